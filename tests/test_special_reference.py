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
