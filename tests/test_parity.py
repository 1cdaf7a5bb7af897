"""vantrel encode_ordinary against Hugging Face tokenizers on every shared model
that loads, over sampled corpus chunks and random texts (the full run over
every chunk is tools/parity.py)."""

import json
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tools"))
from benchmarks import common  # noqa: E402
import parity  # noqa: E402

pytest.importorskip("tokenizers")
vantrel = pytest.importorskip("vantrel")

CHUNKS_PER_CORPUS = 30


@pytest.fixture(scope="module")
def corpus_chunks():
    found = common.corpora()
    if not found:
        pytest.skip("shared corpora not available")
    return {name: common.sample(common.chunks(text), CHUNKS_PER_CORPUS)
            for name, text in found.items()}


@pytest.mark.parametrize("model", parity.MODELS)
def test_encode_ordinary_matches_reference(model, corpus_chunks):
    path = common.testdata.model_path(model)
    if path is None:
        pytest.skip("shared model %s not available" % model)
    ours = vantrel.Tokenizer(str(path)).encode_ordinary
    ref, decode = parity.hf_encoder(path)
    strip = parity.added_strings(path)
    texts = [c for chunks in corpus_chunks.values() for c in chunks]
    texts += parity.random_texts(seed=model, count=300)
    out = parity.compare(ours, ref, texts, decode, strip)
    assert out.identical == out.chunks, out.first


def test_refused_model_names_the_stage(tmp_path):
    path = common.testdata.model_path("llama2")
    if path is None:
        pytest.skip("shared model llama2 not available")
    doc = json.loads(path.read_text(encoding="utf-8"))
    doc["normalizer"] = {"type": "Precompiled", "precompiled_charsmap": ""}
    variant = tmp_path / "precompiled.json"
    variant.write_text(json.dumps(doc), encoding="utf-8")
    with pytest.raises(ValueError, match=r'^unsupported normalizer: Precompiled$'):
        vantrel.Tokenizer(str(variant))
