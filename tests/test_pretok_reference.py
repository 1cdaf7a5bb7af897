"""The hand-written splitters against the reference's own pre-tokenizers.

The native splitters are compiled into the small piece-dumping program of
benchmarks/bench_pretok.cpp; the reference runs the patterns they stand for
as Isolated Split stages.  Random texts (a fixed seed; VANTREL_DIFF_STRINGS
sets the count) over an alphabet that crosses every class boundary, and the
shared corpora.
"""

import json
import os
import pathlib
import random
import shutil
import subprocess

import pytest

from testdata import ROOT, corpus_text, model_path, unpacked

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import Regex, pre_tokenizers as pt  # noqa: E402

DEFAULT = r"'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"
WITH_MARKS = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}{1,3}"
              r"| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")

# Groups drawn with equal weight, then a member: cased and title-case letters,
# long s and the Kelvin sign (case folding), modifier and other letters,
# marks, digits of several scripts, white space of every kind, ASCII and
# Unicode punctuation and symbols, CJK and kana, controls and format
# characters.
ALPHABET = [
    "abstdmlrvex", "ABSTDMLRVEX", "'",
    "\u01c5\u01c8\u01cb\u01f2\u1f88\u1fbc\u1ffc",
    "\u00c9\u00e9\u03a9\u03c9\u0416\u0436\u00df\u017f\u212a\u0130\u0131\U0001d400\U0001d41a",
    "\u02b0\u1d43\u30fc\u05d0\u0639\u0e01\u3131\U00020000",
    "\u0301\u0903\u20dd\u3099\U0001d167",
    "0159\u0663\u096c\uff10\u00b2\u216b\u00bd\U0001d7ce",
    " ", " \t\r\n\x0b\x0c\u00a0\u3000\u0085\u2028\u2029\u1680\u2003",
    "!.,/-_(\"#$+<=@[\\]^`{|~;:?*&%",
    "\u00ab\u2014\u3002\u3001\u30fb\u309b\u30a0\u20ac\u00a9\u00b0\u2211\U0001f600\U0001f389\U0001f3fb",
    "\u4e2d\u65e5\u9fa5\u9fa6\u306e\u3042\u30ab\u30ff\u3400\ud55c\uac00",
    "\x01\x1f\x7f\u200b\ufeff\u00ad\ue000\u0378\u180e",
]


def split(pattern):
    return pt.Split(Regex(pattern), "isolated")


def model_stages(name):
    path = model_path(name)
    if path is None:
        pytest.skip("no model " + name)
    stages = json.loads(path.read_text(encoding="utf-8"))["pre_tokenizer"]["pretokenizers"]
    return [s["pattern"]["Regex"] for s in stages if s["type"] == "Split"]


def o200k():
    path = unpacked("tiktoken", "o200k_base.meta.json")
    if path is None:
        pytest.skip("no o200k_base.meta.json")
    return json.loads(path.read_text(encoding="utf-8"))["pat_str"]


# Splitter name of the dumping program -> the reference pipeline it stands for.
REFERENCES = {
    "space_prefix": lambda: split(DEFAULT),
    "space_digits": lambda: pt.Sequence([pt.Digits(individual_digits=True), split(DEFAULT)]),
    "char3": lambda: split(model_stages("llama3")[0]),
    "char1": lambda: split(model_stages("qwen3")[0]),
    "char_marks": lambda: split(WITH_MARKS),
    "case": lambda: split(o200k()),
    "cjk": lambda: pt.Sequence([split(p) for p in model_stages("deepseek_v3")]),
}


@pytest.fixture(scope="module")
def dump_tool(tmp_path_factory):
    cxx = shutil.which(os.environ.get("CXX", "g++"))
    if cxx is None:
        pytest.skip("no C++ compiler")
    out = tmp_path_factory.mktemp("pretok") / "bench_pretok"
    sources = ["benchmarks/bench_pretok.cpp", "src/pretok/pretok.cpp", "src/cjk/cjk.cpp"]
    sources += sorted(str(p.relative_to(ROOT)) for p in (ROOT / "src" / "unicode").glob("*.cpp"))
    subprocess.run([cxx, "-std=c++20", "-O2", "-Isrc", *sources, "-o", str(out)], cwd=ROOT, check=True)
    return out


def native_pieces(tool, name, texts):
    run = subprocess.run([str(tool), "--pieces", name], input="\0".join(texts).encode(), capture_output=True,
                         check=True)
    out = []
    for text, line in zip(texts, run.stdout.decode().splitlines()):
        raw, start, pieces = text.encode(), 0, []
        for end in map(int, line.split()):
            pieces.append(raw[start:end].decode())
            start = end
        out.append(pieces)
    return out


def random_texts(count, seed=0x5EED):
    rng = random.Random(seed)
    return ["".join(rng.choice(rng.choice(ALPHABET)) for _ in range(rng.randint(1, 16))) for _ in range(count)]


@pytest.mark.parametrize("name", sorted(REFERENCES))
def test_splitter_matches_reference(dump_tool, name):
    reference = REFERENCES[name]()
    texts = random_texts(int(os.environ.get("VANTREL_DIFF_STRINGS", "5000")))
    for corpus in ("en_brown", "code_python", "man_ja", "man_zh_CN", "man_ru"):
        text = corpus_text(corpus)
        if text is not None:
            texts.append(text[:200000])
    differ = []
    for text, got in zip(texts, native_pieces(dump_tool, name, texts)):
        want = [p for p, _ in reference.pre_tokenize_str(text)]
        if want != got:
            k = next((i for i, (a, b) in enumerate(zip(want, got)) if a != b), min(len(want), len(got)))
            differ.append((want[max(0, k - 2):k + 3], got[max(0, k - 2):k + 3]))
    assert not differ, "%d of %d texts differ (reference, ours): %r" % (len(differ), len(texts), differ[:3])
