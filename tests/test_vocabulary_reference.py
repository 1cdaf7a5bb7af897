"""Vocabularies and merge lists against the reference: pairs listed more
than once, bytes or characters without a token (with an unk_token, fused or
not), on small tables, generated vocabularies and real merge lists."""

import copy
import json
import random

import pytest

from vantrel import Tokenizer

from conftest import byte_alphabet, tiny_tokenizer_json

tokenizers = pytest.importorskip("tokenizers")

ALPHABET = byte_alphabet()
TEXT_PIECES = ["a", "b", "h", "e", "l", "o", "he", "hello", " ", "  ", "!", "?", "!!", ",", "1", "23",
               "\u00e9", "\u20ac", "\U0001F600", "\u00e9\u00e9", "\n", "'s", "\u2581", "x", "\u4e2d"]


def reference_ids(text_json, text):
    return tokenizers.Tokenizer.from_str(text_json).encode(text, add_special_tokens=False).ids


def random_texts(rng, count):
    return ["".join(rng.choice(TEXT_PIECES) for _ in range(rng.randint(1, 14))) for _ in range(count)]


def byte_level_file(vocab, merges, unk=None, fuse=False):
    d = tiny_tokenizer_json()
    d["model"].update(vocab=vocab, merges=merges, unk_token=unk, fuse_unk=fuse)
    return json.dumps(d)


def test_a_pair_listed_twice_ranks_where_it_is_listed_last():
    # Which of "a b" and "b c" applies first decides whether "abc" is one
    # token or a + bc; each list gives one answer at the last listing and the
    # other at the first.
    vocab = {c: i for i, c in enumerate(ALPHABET)}
    for token in ["ab", "bc", "abc"]:
        vocab[token] = len(vocab)
    cases = [
        (["a b", "b c", "a b", "ab c"], "abc ab bc"),
        ([["a", "b"], ["b", "c"], ["a", "b"], ["ab", "c"]], "abc abcabc"),
        (["b c", "a b", "b c", "ab c"], "abc bcab"),
        (["b c", "b c", "a b", "ab c", "a b", "b c"], "abc cab"),
    ]
    for merges, text in cases:
        text_json = byte_level_file(vocab, merges)
        expected = reference_ids(text_json, text)
        assert Tokenizer.from_buffer(text_json).encode_ordinary(text) == expected, merges
        keys = [m if isinstance(m, str) else " ".join(m) for m in merges]
        first_listings = [m for i, m in enumerate(merges) if keys[i] not in keys[:i]]
        assert reference_ids(byte_level_file(vocab, first_listings), text) != expected, merges


def test_a_real_merge_list_with_repeated_pairs(model_path, corpus_text):
    # xtts lists 1,745 merges of pairs listed before.  Its vocabulary and
    # merges under the byte-level pipeline (characters it lacks, the space
    # among them, become its unk token) give the reference's ids only when
    # each repeated pair ranks at its last listing.
    with open(model_path("xtts"), encoding="utf-8") as f:
        model = json.load(f)["model"]
    merges = [tuple(m.split(" ")) if isinstance(m, str) else tuple(m) for m in model["merges"]]
    assert len(merges) - len(set(merges)) == 1745
    text_json = byte_level_file(model["vocab"], model["merges"], unk=model["unk_token"])
    ours = Tokenizer.from_buffer(text_json)
    first_wins = byte_level_file(model["vocab"], list(dict.fromkeys(model["merges"])), unk=model["unk_token"])
    text = corpus_text("en_brown")[:200_000].lower()
    expected = reference_ids(text_json, text)
    assert ours.encode_ordinary(text) == expected
    # The same list with each pair at its first listing is another tokenizer.
    assert Tokenizer.from_buffer(first_wins).encode_ordinary(text) != expected


def dropped_vocab(rng, base_vocab, merges, candidates):
    """base_vocab without a few one-character tokens, renumbered, and the
    merges that still name only tokens it has."""
    dropped = set(rng.sample(candidates, rng.randint(1, 6)))
    vocab = {}
    for token in base_vocab:
        if token not in dropped:
            vocab[token] = len(vocab)
    kept = [m for m in merges if all(part in vocab for part in m.split(" ")) and m.replace(" ", "") in vocab]
    return vocab, kept


@pytest.mark.parametrize("fuse", [False, True])
def test_byte_level_bytes_without_a_token_become_the_unk_token(fuse):
    rng = random.Random(7 + fuse)
    base = tiny_tokenizer_json()["model"]
    base_vocab = dict(base["vocab"], **{"[UNK]": len(base["vocab"])})
    # Bytes of the sample pieces: ASCII, the bytes of é, € and the emoji.
    wanted = sorted(set("".join(TEXT_PIECES).encode()))
    candidates = [ALPHABET[b] for b in wanted]
    for _ in range(12):
        vocab, merges = dropped_vocab(rng, base_vocab, base["merges"], candidates)
        text_json = byte_level_file(vocab, merges, unk="[UNK]", fuse=fuse)
        ours = Tokenizer.from_buffer(text_json)
        reference = tokenizers.Tokenizer.from_str(text_json)
        texts = random_texts(rng, 30)
        # All of them as one text too: hundreds of pieces, so that the
        # dropped and unk bytes also fall inside and across runs of pieces.
        for text in texts + ["".join(texts)]:
            expected = reference.encode(text, add_special_tokens=False).ids
            assert ours.encode_ordinary(text) == expected, (text, sorted(set(base_vocab) - set(vocab)))
            assert ours.encode_with_offsets(text)[0] == expected


def byte_fallback_file(vocab, unk, fuse):
    return json.dumps({
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": [],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Prepend", "prepend": "\u2581"},
            {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]},
        "pre_tokenizer": None, "post_processor": None, "decoder": None,
        "model": {"type": "BPE", "dropout": None, "unk_token": unk, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": fuse, "byte_fallback": True,
                  "ignore_merges": False, "vocab": vocab, "merges": []},
    })


@pytest.mark.parametrize("fuse", [False, True])
def test_byte_fallback_characters_without_tokens_become_the_unk_token(fuse):
    # A character with neither a token nor all its byte tokens is the unk
    # token, placed where the reference places it: after the byte tokens of
    # the characters that follow it, before the next character with a token.
    rng = random.Random(11 + fuse)
    base_vocab = {"<unk>": 0}
    for b in range(256):
        base_vocab["<0x%02X>" % b] = len(base_vocab)
    for c in "abehlo\u2581!":
        base_vocab[c] = len(base_vocab)
    candidates = ["<0x%02X>" % b for b in sorted(set("\u00e9\u20ac\U0001F600\u4e2d".encode()))]
    candidates += ["a", "h", "!"]
    for _ in range(12):
        vocab, _ = dropped_vocab(rng, base_vocab, [], candidates)
        text_json = byte_fallback_file(vocab, "<unk>", fuse)
        ours = Tokenizer.from_buffer(text_json)
        reference = tokenizers.Tokenizer.from_str(text_json)
        for text in random_texts(rng, 30):
            assert ours.encode_ordinary(text) == reference.encode(text, add_special_tokens=False).ids, text


def test_an_unk_token_outside_the_vocabulary_is_refused_when_a_byte_needs_it():
    vocab = {c: i for i, c in enumerate(ALPHABET) if c != "!"}
    vocab = {c: i for i, c in enumerate(vocab)}
    text_json = byte_level_file(vocab, [], unk="<nope>")
    with pytest.raises(Exception):
        reference_ids(text_json, "a!")
    with pytest.raises(ValueError, match=r'^model.unk_token "<nope>" is not in the vocabulary, and byte 33 has'):
        Tokenizer.from_buffer(text_json)
    # With every byte present it is never needed, there as here.
    full = byte_level_file({c: i for i, c in enumerate(ALPHABET)}, [], unk="<nope>")
    assert Tokenizer.from_buffer(full).encode_ordinary("a!") == reference_ids(full, "a!")
