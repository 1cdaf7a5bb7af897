"""Special-aware encoding against the reference: each shared model with its
own added tokens registered, and a copy of one model whose tokens absorb
whitespace on either side."""

import json
import random

import pytest

from vantrel._core import Tokenizer

tokenizers = pytest.importorskip("tokenizers")


def register(tok, added, scheme=0):
    tok.set_special_tokens([a["content"] for a in added], [a["id"] for a in added],
                           [a["lstrip"] for a in added], [a["rstrip"] for a in added], scheme)


def reference_ids(path):
    ref = tokenizers.Tokenizer.from_file(path)
    return lambda text: ref.encode(text, add_special_tokens=False).ids


def spliced_texts(corpus, added, seed, count):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        start = rng.randrange(0, max(1, len(corpus) - 300))
        chars = list(corpus[start:start + rng.randrange(0, 300)])
        for _ in range(rng.randrange(0, 4)):
            chars.insert(rng.randrange(0, len(chars) + 1), rng.choice(added)["content"])
        out.append("".join(chars))
    return out


@pytest.mark.parametrize("name", ["llama3", "qwen3", "deepseek_v3", "llama2", "claude"])
def test_registered_added_tokens_match_reference(model_path, corpus_text, name):
    path = model_path(name)
    added = json.load(open(path, encoding="utf-8"))["added_tokens"]
    tok = Tokenizer(path)
    register(tok, added)
    ref = reference_ids(path)
    texts = spliced_texts(corpus_text("en_brown") + corpus_text("man_ja")[:20000], added, 5, 150)
    assert tok.encode_special_batch(texts) == [ref(t) for t in texts]


def test_strip_flags_match_reference(model_path, tmp_path):
    model = json.load(open(model_path("llama3"), encoding="utf-8"))
    rng = random.Random(1)
    added = model["added_tokens"][:30]
    for a in added:
        a["lstrip"], a["rstrip"] = rng.random() < 0.5, rng.random() < 0.5
    path = tmp_path / "stripping.json"
    path.write_text(json.dumps(model), encoding="utf-8")
    tok = Tokenizer(str(path))
    register(tok, model["added_tokens"])
    ref = reference_ids(str(path))
    pieces = [" ", "  ", "\n", "\t", " \n ", "hello", "world", "12", "\n\n", "é"]
    texts = ["".join(rng.choice(added)["content"] if rng.random() < 0.4 else rng.choice(pieces)
                     for _ in range(rng.randrange(1, 8))) for _ in range(1500)]
    assert [tok.encode_special(t) for t in texts] == [ref(t) for t in texts]


def test_strips_take_the_white_space_the_reference_takes(tiny_model):
    # Every character up to U+3000 and a few beyond, alone and doubled, on
    # the side of a token that strips and on the side of one that does not.
    model = json.load(open(tiny_model, encoding="utf-8"))
    model["added_tokens"] = [
        {"id": 265 + k, "content": content, "single_word": False, "lstrip": lstrip, "rstrip": rstrip,
         "normalized": False, "special": True}
        for k, (content, lstrip, rstrip) in enumerate([("<L>", True, False), ("<R>", False, True)])]
    text_json = json.dumps(model)
    tok = Tokenizer.from_buffer(text_json)
    register(tok, model["added_tokens"])
    reference = tokenizers.Tokenizer.from_str(text_json)
    chars = [chr(c) for c in range(0x3001) if not 0xD800 <= c < 0xE000] + ["\ufeff", "\U0001D159", "\U000E0020"]
    texts = [form.format(c) for c in chars for form in ("h{0}<L>{0}o", "h{0}{0}<R>{0}{0}o", "<L>{0}<R>")]
    expected = [e.ids for e in reference.encode_batch(texts, add_special_tokens=False)]
    assert tok.encode_special_batch(texts) == expected
