"""Shared pytest fixtures.

model_path(name) / corpus_text(name): the shared test data (tests/testdata.py),
skipping the test when it is absent.  tiny_model: a hand-made byte-level
tokenizer.json in a temporary directory, so binding tests need no shared data.
"""

import json

import pytest

import testdata


def _present(value, what):
    if value is None:
        pytest.skip("shared test data not available: " + what)
    return value


@pytest.fixture
def model_path():
    return lambda name: str(_present(testdata.model_path(name), "model " + name))


@pytest.fixture
def corpus_text():
    return lambda name: _present(testdata.corpus_text(name), "corpus " + name)


def byte_alphabet():
    """The 256 characters that spell the bytes of byte-level vocabularies."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars = {b: chr(b) for b in printable}
    extra = 0
    for b in range(256):
        if b not in chars:
            chars[b] = chr(256 + extra)
            extra += 1
    return [chars[b] for b in range(256)]


# Merges of the tiny model, in rank order; "Ġ" spells the space byte.
TINY_MERGES = ["h e", "l l", "he ll", "hell o", "Ġ w", "o r", "Ġw or", "Ġwor l", "Ġworl d"]


def tiny_tokenizer_json():
    alphabet = byte_alphabet()
    vocab = {c: i for i, c in enumerate(alphabet)}
    for merge in TINY_MERGES:
        vocab[merge.replace(" ", "")] = len(vocab)
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [],
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {
            "type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
            "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
            "vocab": vocab, "merges": TINY_MERGES,
        },
    }


@pytest.fixture
def tiny_model(tmp_path):
    """Path (str) of the tiny byte-level model: 256 byte tokens plus TINY_MERGES."""
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(tiny_tokenizer_json()), encoding="utf-8")
    return str(path)
