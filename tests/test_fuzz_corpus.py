"""The loader's fuzz corpus (fuzz/corpus/load, crash inputs among it) through
the Python entry: every input loads or is refused with a ValueError, and a
model that loads encodes and decodes."""

import pathlib

import pytest

from vantrel import Tokenizer

CORPUS = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "corpus" / "load"
TEXTS = ["Hello world, it's 2024!  \n\n\ttabs", "\u65e5\u672c\u8a9e \u00e9\u0301 \ufb01 \U0001F389", ""]


def test_every_kept_loader_input_loads_or_is_refused():
    inputs = sorted(CORPUS.glob("*")) if CORPUS.is_dir() else []
    if not inputs:
        pytest.skip("no fuzz corpus for the loader")
    loaded = 0
    for path in inputs:
        try:
            tok = Tokenizer.from_buffer(path.read_bytes())
        except ValueError:
            continue
        loaded += 1
        for text in TEXTS:
            ids = tok.encode_ordinary(text)
            assert all(0 <= i < tok.n_vocab for i in ids), path.name
            tok.decode(ids)
    assert loaded > 0
