"""vantrel.tiktoken against tiktoken: every function of the module and of
Encoding, results and errors, on every encoding whose rank file is shared."""

import pathlib
import pickle
import random
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tools"))
from benchmarks import common  # noqa: E402
import parity  # noqa: E402

import vantrel.tiktoken as vt  # noqa: E402
from test_tiktoken import shared  # noqa: E402,F401  (rank files for both, no network)

tiktoken = pytest.importorskip("tiktoken")

# gpt2's own files (encoder.json, vocab.bpe) are not shared; its ranks are r50k_base's.
NAMES = ["r50k_base", "p50k_base", "p50k_edit", "cl100k_base", "o200k_base", "o200k_harmony"]


@pytest.fixture(scope="module")
def texts():
    out = []
    for text in common.corpora().values():
        out += common.sample(common.chunks(text), 12)
    return out + parity.random_texts(seed=11, count=150)


def outcome(call):
    try:
        return ("ok", call())
    except (KeyError, ValueError, OverflowError, UnicodeDecodeError) as e:
        return (type(e).__name__, str(e).split("\n")[0])


def pair(name):
    return tiktoken.get_encoding(name), vt.get_encoding(name)


@pytest.mark.parametrize("name", NAMES)
def test_attributes(shared, name):
    ref, ours = pair(name)
    for attr in ("name", "n_vocab", "max_token_value", "eot_token", "special_tokens_set", "_pat_str",
                 "_special_tokens"):
        assert getattr(ours, attr) == getattr(ref, attr), attr
    assert repr(ours) == repr(ref)
    if name in ("r50k_base", "cl100k_base"):
        assert ours._mergeable_ranks == ref._mergeable_ranks
        assert ours.token_byte_values() == ref.token_byte_values()


@pytest.mark.parametrize("name", NAMES)
def test_encode_and_decode_match_on_corpus_and_random_text(shared, texts, name):
    ref, ours = pair(name)
    specials = sorted(ref.special_tokens_set)[:40]
    rng = random.Random(3)
    mixed = [t[:rng.randrange(len(t) + 1)] + rng.choice(specials) + t[rng.randrange(len(t) + 1):] for t in texts[:80]]
    assert ours.encode_ordinary_batch(texts) == ref.encode_ordinary_batch(texts)
    for t in texts[:60] + mixed:
        assert ours.encode_ordinary(t) == ref.encode_ordinary(t)
        for allowed in ("all", set(specials[:2]), set()):
            assert outcome(lambda: ours.encode(t, allowed_special=allowed)) == \
                   outcome(lambda: ref.encode(t, allowed_special=allowed)), (t, allowed)
        assert ours.encode(t, disallowed_special=()) == ref.encode(t, disallowed_special=())
        assert ours.encode(t, allowed_special={specials[0]}, disallowed_special=()) == \
               ref.encode(t, allowed_special={specials[0]}, disallowed_special=())
    assert ours.encode_batch(mixed, allowed_special="all") == ref.encode_batch(mixed, allowed_special="all")
    assert outcome(lambda: ours.encode_batch(mixed)) == outcome(lambda: ref.encode_batch(mixed))
    corpus_only = texts[:90]
    assert ours.encode_batch(corpus_only) == ref.encode_batch(corpus_only)
    assert outcome(lambda: ours.encode_batch(texts)) == outcome(lambda: ref.encode_batch(texts))
    one_special = corpus_only[:50] + mixed[3:4] + corpus_only[50:60] + mixed[:1]
    for threads in (1, 4):
        assert outcome(lambda: ours.encode_batch(one_special, num_threads=threads)) == \
               outcome(lambda: ref.encode_batch(one_special, num_threads=threads))
    ids = [ref.encode(t, allowed_special="all") for t in mixed]
    assert ours.decode_batch(ids) == ref.decode_batch(ids)
    assert ours.decode_bytes_batch(ids) == ref.decode_bytes_batch(ids)
    for seq in ids[:30]:
        assert ours.decode_tokens_bytes(seq) == ref.decode_tokens_bytes(seq)
        assert outcome(lambda: ours.decode_with_offsets(seq)) == outcome(lambda: ref.decode_with_offsets(seq))
        assert (ours.encode_to_numpy(ref.decode(seq), disallowed_special=()).tolist() ==
                ref.encode_to_numpy(ref.decode(seq), disallowed_special=()).tolist())


@pytest.mark.parametrize("name", ["cl100k_base", "o200k_harmony", "p50k_edit"])
def test_errors_and_edge_inputs_match(shared, name):
    ref, ours = pair(name)
    n = ref.n_vocab
    for call in [
        lambda e: e.encode("a <|endoftext|> b"),
        lambda e: e.encode("<|endoftext|>", disallowed_special={"<|endoftext|>"}, allowed_special="all"),
        lambda e: e.encode("\ud83d\ude00 \ud800 x \udfff", allowed_special="all"),
        lambda e: e.encode("x \ud800 y"),
        lambda e: e.encode("\ud800 <|endoftext|>"),
        lambda e: e.encode("a <|endoftext|> b", allowed_special=frozenset(), disallowed_special="all"),
        lambda e: e.encode_ordinary("lone \udc00"),
        lambda e: e.encode_batch(["\ud800", "x"]),
        lambda e: e.encode_to_numpy("a \ud800 <|endoftext|>", allowed_special="all").tolist(),
        lambda e: e.decode([n - 1, n + 5]),
        lambda e: e.decode([0, 100256 if n > 100256 else 50256 - 1]),
        lambda e: e.decode_bytes([n]),
        lambda e: e.decode_single_token_bytes(n),
        lambda e: e.decode_single_token_bytes(e.eot_token),
        lambda e: e.decode_tokens_bytes([1, 2, e.eot_token]),
        lambda e: e.decode_with_offsets(e.encode("héllo 😀 x") + [e.eot_token]),
        lambda e: e.decode_with_offsets(e.encode("😀")[:1]),
        lambda e: e.decode(e.encode("😀")[:1], errors="strict"),
        lambda e: e.decode(e.encode("😀")[:1], errors="ignore"),
        lambda e: e.encode_single_token("hello"),
        lambda e: e.encode_single_token(b" the"),
        lambda e: e.encode_single_token("<|endoftext|>"),
        lambda e: e.encode_single_token("hello world"),
        lambda e: e.is_special_token(e.eot_token) and not e.is_special_token(0),
        lambda e: e._encode_bytes(b"hello \xff\xfe  \xe4\xb8"),
        lambda e: e._encode_bytes(b"a  \n\t \xff"),
        lambda e: e._encode_bytes(b"\x80abc"),
        lambda e: e._encode_bytes("straße 日本".encode()),
    ]:
        assert outcome(lambda: call(ours)) == outcome(lambda: call(ref))
    known = set(ref._mergeable_ranks.values()) | set(ref._special_tokens.values())
    holes = [i for i in range(n) if i not in known]
    for i in holes[:5]:
        assert outcome(lambda: ours.decode([i])) == outcome(lambda: ref.decode([i]))
        assert outcome(lambda: ours.decode_single_token_bytes(i)) == outcome(lambda: ref.decode_single_token_bytes(i))


@pytest.mark.parametrize("name", ["r50k_base", "cl100k_base", "o200k_base"])
def test_encode_bytes_matches_on_text_with_broken_tails(shared, texts, name):
    # The valid prefix is split by pat_str in Python: whitespace runs before
    # the broken bytes (U+001C..U+001F are no whitespace to the split),
    # letters, digits, contractions, trailing newlines.
    ref, ours = pair(name)
    rng = random.Random(5)
    tails = [b"\xff", b"\x80abc", b"\xe4\xb8", b" \xf0\x9f", b"\xc3"]
    heads = ["a  \n\t ", "x\x1c\x1d ", "x \x1f", "123456 ", "don'T ", "\u3000\u2028 ", "a\r\n\r\n", "é\u0301 ", ""]
    cases = [h.encode() + t for h in heads for t in tails]
    cases += [rng.choice(texts)[:rng.randrange(1, 80)].encode() + rng.choice(tails) for _ in range(150)]
    cases += [c[:rng.randrange(1, len(c) + 1)] for c in cases[:60]]  # cut inside a character
    for data in cases:
        assert ours._encode_bytes(data) == ref._encode_bytes(data), data


def test_model_names_and_registry(shared):
    assert vt.list_encoding_names() == tiktoken.list_encoding_names()
    for model in ["gpt-4o", "gpt-4", "gpt-3.5-turbo", "gpt-3.5-turbo-0613", "text-davinci-003", "gpt-4o-mini-2024",
                  "o1-preview", "o1", "o3-mini", "gpt-4.1-nano", "text-embedding-3-small", "davinci", "gpt2",
                  "code-davinci-edit-001", "gpt-5", "gpt-oss-120b", "ft:gpt-4o:org", "babbage-002", "o4-mini",
                  "chatgpt-4o-latest", "text-similarity-ada-001", "cushman-codex", "gpt-35-turbo", "llama",
                  "gpt-4-turbo", "text-ada-001", "gpt-4.5-preview"]:
        assert outcome(lambda: vt.encoding_name_for_model(model)) == \
               outcome(lambda: tiktoken.encoding_name_for_model(model)), model
    assert vt.encoding_for_model("gpt-4") is vt.get_encoding("cl100k_base")
    with pytest.raises(ValueError, match="Unknown encoding nope"):
        vt.get_encoding("nope")


def test_extended_encoding_and_pickles(shared):
    base_ref, base = pair("cl100k_base")
    specials = {**base._special_tokens, "<|im_start|>": 100264, "<|im_end|>": 100265}
    ref = tiktoken.Encoding("cl100k_im", pat_str=base_ref._pat_str, mergeable_ranks=base_ref._mergeable_ranks,
                            special_tokens=specials)
    ours = vt.Encoding("cl100k_im", pat_str=base._pat_str, mergeable_ranks=base._mergeable_ranks,
                       special_tokens=specials)
    text = "<|im_start|>user\nhi there<|im_end|><|endoftext|>"
    assert ours.encode(text, allowed_special="all") == ref.encode(text, allowed_special="all")
    ids = ref.encode(text, allowed_special="all")
    assert ours.decode(ids) == ref.decode(ids) and ours.n_vocab == ref.n_vocab
    for enc in (base, ours, vt.get_encoding("o200k_harmony")):
        again = pickle.loads(pickle.dumps(enc))
        assert again.name == enc.name and again.encode(text, allowed_special="all") == enc.encode(text, allowed_special="all")
    assert len(pickle.dumps(base)) < 200  # a named encoding travels as its name
    assert pickle.loads(pickle.dumps(base))._core is base._core


def test_small_constructed_encoding():
    # An encoding built from its parts alone, no rank file: the pieces
    # follow pat_str and the merges follow the ranks.
    ranks = {bytes([b]): b for b in range(256)}
    for token in [b"ab", b"cd", b"abcd", b" a", b"abc"]:
        ranks[token] = len(ranks)
    ours = vt.Encoding("tiny", pat_str=r" ?\p{L}+|\p{N}+|\s+", mergeable_ranks=ranks,
                       special_tokens={"<|end|>": 261}, explicit_n_vocab=262)
    ref = tiktoken.Encoding("tiny", pat_str=r" ?\p{L}+|\p{N}+|\s+", mergeable_ranks=ranks,
                            special_tokens={"<|end|>": 261}, explicit_n_vocab=262)
    for text in ["abcd abc ab", " abcdab<|end|>", "x1 a  abc"]:
        assert ours.encode(text, allowed_special="all") == ref.encode(text, allowed_special="all")
        assert ours._encode_bytes(text.encode() + b"\xff") == ref._encode_bytes(text.encode() + b"\xff")
