"""Decoding against the references: round trips of sampled corpus chunks and
random id sequences (ids that split UTF-8 characters, added-token ids, ids
beyond the vocabulary) on every shared model and tiktoken encoding."""

import hashlib
import json
import pathlib
import random
import sys
import unicodedata

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from benchmarks import common  # noqa: E402
from conftest import byte_alphabet  # noqa: E402

from vantrel._core import Tokenizer

tokenizers = pytest.importorskip("tokenizers")

CHUNKS_PER_CORPUS = 6
BYTE_LEVEL = ("llama3", "qwen3", "deepseek_v3", "claude")
NORMAL_FORM = {"qwen3": "NFC", "claude": "NFKC"}


@pytest.fixture(scope="module")
def chunks():
    found = common.corpora()
    if not found:
        pytest.skip("shared corpora not available")
    return [c for text in found.values() for c in common.sample(common.chunks(text), CHUNKS_PER_CORPUS)]


def id_sequences(encodings, pool, extra, seed, count=400):
    """Random id sequences: ids drawn from `pool`, slices of real encodings cut
    at random places (so that multi-byte characters are split between
    tokens), and either kind with ids from `extra` (added tokens) spliced in."""
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        if rng.random() < 0.5:
            ids = [rng.choice(pool) for _ in range(rng.randrange(0, 12))]
        else:
            source = rng.choice(encodings)
            start = rng.randrange(0, len(source) + 1)
            ids = source[start:start + rng.randrange(0, 12)]
        for _ in range(rng.randrange(0, 3) if extra else 0):
            ids.insert(rng.randrange(0, len(ids) + 1), rng.choice(extra))
        out.append(ids)
    return out


def bytes_with_token(doc):
    """Byte values that have a token of their own: a <0xHH> token in a
    byte-fallback model, a single-character token otherwise."""
    vocab = doc["model"]["vocab"]
    if doc["model"].get("byte_fallback"):
        return {b for b in range(256) if "<0x%02X>" % b in vocab}
    return {b for b, c in enumerate(byte_alphabet()) if c in vocab}


def assert_decodes_like(ours, ref, sequences):
    bad = [(ids, ours(ids), ref(ids)) for ids in sequences if ours(ids) != ref(ids)]
    assert not bad, "%d of %d differ, shortest: %r" % (len(bad), len(sequences), min(bad, key=lambda b: len(b[0])))


@pytest.mark.parametrize("name", BYTE_LEVEL + ("llama2",))
def test_round_trip_of_corpus_chunks(model_path, chunks, name):
    path = model_path(name)
    tok = Tokenizer(path)
    covered = bytes_with_token(json.load(open(path, encoding="utf-8")))
    form = NORMAL_FORM.get(name)
    texts = [t for t in chunks if set(t.encode()) <= covered]
    assert len(texts) > len(chunks) // 2
    for text in texts:
        expected = unicodedata.normalize(form, text) if form else text
        assert tok.decode(tok.encode_ordinary(text)) == expected


@pytest.mark.parametrize("name", BYTE_LEVEL + ("llama2",))
def test_decode_matches_reference(model_path, chunks, name):
    path = model_path(name)
    tok = Tokenizer(path)
    hf = tokenizers.Tokenizer.from_file(path)
    ref = lambda ids: hf.decode(ids, skip_special_tokens=False)
    encodings = tok.encode_ordinary_batch(chunks)
    added = [a["id"] for a in json.load(open(path, encoding="utf-8"))["added_tokens"]]
    sequences = encodings + id_sequences(encodings, range(tok.n_vocab + 50), added, seed=name)
    if name == "llama2":
        kept = [ids for ids in sequences if not has_invalid_byte_run(hf, ids)]
        assert len(kept) > 0.8 * len(sequences)
        sequences = kept
    assert_decodes_like(tok.decode, ref, sequences)
    assert tok.decode_batch(sequences) == [ref(ids) for ids in sequences]


def has_invalid_byte_run(hf, ids):
    """Whether `ids` holds a run of consecutive <0xHH> tokens that is not valid
    UTF-8 as a whole.  The reference's byte-fallback decoder turns every byte
    of such a run into U+FFFD; this decoder replaces each maximal ill-formed
    subsequence by one U+FFFD and keeps the valid characters."""
    run = bytearray()
    for token in [hf.id_to_token(i) for i in ids] + [None]:
        if token is not None and len(token) == 6 and token.startswith("<0x") and token.endswith(">"):
            run.append(int(token[3:5], 16))
            continue
        try:
            run.decode("utf-8")
        except UnicodeDecodeError:
            return True
        run.clear()
    return False


def test_byte_fallback_runs_replace_maximal_subparts(model_path):
    tok = Tokenizer(model_path("llama2"))
    byte = lambda b: 3 + b  # <0x00> is id 3
    hell = tok.encode_ordinary("hell")  # "▁hell"
    cases = [
        ([byte(0xE6), byte(0x97), byte(0xA5)], "日"),
        ([byte(0xE6), byte(0x97)], "\ufffd"),
        ([byte(0xFF), byte(0x41)], "\ufffdA"),
        ([byte(0xE6), byte(0x97)] + hell, "\ufffd hell"),
        ([byte(0xED), byte(0xA0), byte(0x80)], "\ufffd" * 3),
        ([byte(0x20), byte(0x20)] + hell, "  hell"),
    ]
    for ids, expected in cases:
        assert tok.decode(ids) == expected, ids
    assert tok.decode_batch([ids for ids, _ in cases], 2) == [e for _, e in cases]


@pytest.fixture(scope="module")
def tiktoken_env():
    """Rank files for both sides and a conversion cache kept between runs, in
    a directory named after the converter's source so a changed converter
    never reads an old conversion."""
    tiktoken = pytest.importorskip("tiktoken")
    if common.tiktoken_rank_dir() is None:
        pytest.skip("shared tiktoken rank files not available")
    source = ROOT / "python" / "vantrel" / "_tiktoken.py"
    tag = hashlib.sha256(source.read_bytes()).hexdigest()[:12]
    with pytest.MonkeyPatch.context() as mp:
        cache = common.testdata.cache_dir() / "tiktoken-cache"
        common.fill_tiktoken_cache(cache)
        mp.setenv("TIKTOKEN_CACHE_DIR", str(cache))
        mp.setenv("VANTREL_TIKTOKEN_DIR", common.tiktoken_rank_dir())
        mp.setenv("VANTREL_CACHE_DIR", str(common.testdata.cache_dir() / ("converted-" + tag)))
        yield tiktoken


@pytest.mark.parametrize("name", common.TIKTOKEN_ENCODINGS)
def test_tiktoken_decode_matches_tiktoken(tiktoken_env, chunks, name):
    tok = Tokenizer.from_tiktoken(name)
    enc = tiktoken_env.get_encoding(name)
    encodings = tok.encode_ordinary_batch(chunks)
    for text, ids in zip(chunks, encodings):
        assert tok.decode(ids) == text
    # tiktoken refuses ids it has no token for, so only those it knows are drawn.
    known = sorted(set(enc._mergeable_ranks.values()))
    specials = sorted(enc._special_tokens.values())
    sequences = id_sequences(encodings, known, specials, seed=name)
    assert_decodes_like(tok.decode, enc.decode, sequences)
