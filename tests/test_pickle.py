"""Pickling and copying carry the tokenizer.json text and the registered
special tokens: every protocol, no file needed (a replaced or deleted file
changes nothing), one load per text and tokens in a process, and tokenizers
handed to spawned worker processes."""

import copy
import pathlib
import json
import multiprocessing
import pickle
import shutil

import pytest

import testdata
from vantrel._core import Tokenizer


@pytest.fixture
def llama3(tmp_path):
    """A private copy of the llama3 model (tests below rewrite it) and its added tokens."""
    source = testdata.model_path("llama3")
    if source is None:
        pytest.skip("shared test data not available: model llama3")
    path = tmp_path / "llama3.json"
    shutil.copyfile(source, path)
    return str(path), json.load(open(path, encoding="utf-8"))["added_tokens"]


def register(tok, added):
    tok.set_special_tokens([a["content"] for a in added], [a["id"] for a in added],
                           [a["lstrip"] for a in added], [a["rstrip"] for a in added], 0)


def clones(tok):
    """Every way of copying a tokenizer through the pickle protocol."""
    out = [pickle.loads(pickle.dumps(tok, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
    return out + [copy.copy(tok), copy.deepcopy(tok), copy.deepcopy([tok, tok])[1]]


def test_clones_carry_the_text_and_special_tokens(llama3):
    path, added = llama3
    tok = Tokenizer(path)
    register(tok, added)
    text = "Hello <|begin_of_text|> wörld 日本語\n\n  x"
    assert tok.encode_special(text) != tok.encode_ordinary(text)
    for clone in clones(tok):
        assert type(clone) is Tokenizer and clone is not tok
        assert clone.n_vocab == tok.n_vocab
        assert clone.encode_ordinary(text) == tok.encode_ordinary(text)
        assert clone.encode_special(text) == tok.encode_special(text)
    plain = Tokenizer(path)
    assert pickle.loads(pickle.dumps(plain)).encode_special(text) == plain.encode_ordinary(text)


def test_clones_keep_the_model_they_were_made_from(llama3, tiny_model):
    path, _ = llama3
    tok = Tokenizer(path)
    pickled = pickle.dumps(tok)
    shutil.copyfile(tiny_model, path)
    pathlib.Path(path).unlink()
    for clone in [pickle.loads(pickled)] + clones(tok):
        assert clone.n_vocab == 128256
        assert clone.encode_ordinary("hello world") == tok.encode_ordinary("hello world")


def test_the_same_pickle_loads_once(llama3):
    path, added = llama3
    tok = Tokenizer(path)
    pickled = pickle.dumps(tok)
    first, second = pickle.loads(pickled), pickle.loads(pickled)
    assert first is second
    register(tok, added)
    with_tokens = pickle.loads(pickle.dumps(tok))
    assert with_tokens is not first and first.encode_special("<|begin_of_text|>") != [128000]
    # Tokens registered on a shared clone since: the next unpickle loads afresh.
    register(first, added[:1])
    assert pickle.loads(pickled) is not first


def test_reduce_refused_while_exclusively_borrowed(tiny_model):
    tok = Tokenizer(tiny_model)
    probed = []

    class PicklesWhileConverted:
        """An id whose conversion, inside set_special_tokens, tries to copy the tokenizer."""

        def __index__(self):
            for attempt in (tok.__reduce__, lambda: pickle.dumps(tok), lambda: copy.copy(tok)):
                with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                    attempt()
                probed.append(attempt)
            return 260

    tok.set_special_tokens(["<x>"], [PicklesWhileConverted()], [False], [False], 0)
    assert len(probed) == 3 and tok.encode_special("<x>") == [260]


def test_spawned_workers_encode_like_the_parent(llama3, corpus_text):
    path, added = llama3
    tok = Tokenizer(path)
    register(tok, added)
    lines = [line for name in ("en_brown", "man_ja", "code_python")
             for line in corpus_text(name).splitlines()[:300] if line]
    halves = [lines[::2], lines[1::2]]
    context = multiprocessing.get_context("spawn")
    with context.Pool(2) as pool:
        # A bound method pickles its tokenizer, so each task carries one.
        ids = pool.map(tok.encode_ordinary_batch, halves, chunksize=1)
        special = pool.map(tok.encode_special, ["a<|begin_of_text|>b"])
    assert ids == [tok.encode_ordinary_batch(h) for h in halves]
    assert special == [tok.encode_special("a<|begin_of_text|>b")]
