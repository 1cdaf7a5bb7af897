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
import sys

import pytest

from testdata import ROOT, corpus_text, model_path, names, unpacked

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import Regex, pre_tokenizers as pt  # noqa: E402

DEFAULT = r"'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"
WITH_MARKS = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}{1,3}"
              r"| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")

# Groups drawn with equal weight, then a member: cased and title-case letters,
# long s and the Kelvin sign (case folding), modifier and other letters,
# marks, digits of several scripts, white space of every kind, ASCII and
# Unicode punctuation and symbols, CJK and kana, controls and format
# characters; characters the classes' Unicode version (16.0) assigned after
# 15.0 and characters of 17.0, which it leaves unassigned.
NEWER = ("\U0002ebf0\U0002ee5d\u1c89\u1c8a\U00010d50\U00010d70\U00010d4e\U000105c0\u0295"
         "\ua7ce\ua7cf\U00011380\U00016100",
         "\u0897\U000113b8\U0001171e\u1acf\U00010d40\U00011de0\U00016ff4\u2427\u2ffc\U00010d6e\u20c1\u2b96")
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
    *NEWER,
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
    sources = ["benchmarks/bench_pretok.cpp", "src/pretok/pretok.cpp", "src/pretok/block.cpp", "src/cjk/cjk.cpp"]
    sources += sorted(str(p.relative_to(ROOT)) for p in (ROOT / "src" / "unicode").glob("*.cpp"))
    subprocess.run([cxx, "-std=c++20", "-O2", "-Isrc", *sources, "-o", str(out)], cwd=ROOT, check=True)
    return out


def native_pieces(tool, name, texts, *flags):
    run = subprocess.run([str(tool), *flags, "--pieces", name], input="\0".join(texts).encode(),
                         capture_output=True, check=True)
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
    wants = [[p for p, _ in reference.pre_tokenize_str(text)] for text in texts]
    # The blocks as this CPU classifies them (AVX2 where it has it), then without AVX2.
    for flags in ([], ["--sse2"]):
        differ = []
        for want, got in zip(wants, native_pieces(dump_tool, name, texts, *flags)):
            if want != got:
                k = next((i for i, (a, b) in enumerate(zip(want, got)) if a != b), min(len(want), len(got)))
                differ.append((want[max(0, k - 2):k + 3], got[max(0, k - 2):k + 3]))
        assert not differ, "%s: %d of %d texts differ (reference, ours): %r" % (flags, len(differ), len(texts),
                                                                               differ[:3])


# Contractions, punctuation and code around the newer characters.
AROUND = ["'re", "'M", "'s", "\u2019s", "<div", "#include", " ", "  ", "\n", "x", "X", "7", "123", "!", "(", "\u00e9",
          "\u0301", "\u65e5"]


def newer_texts(count=400, seed=0x0A11CE):
    rng = random.Random(seed)
    letters = [c for group in NEWER for c in group]
    return ["".join(rng.choice(letters) if rng.random() < 0.4 else rng.choice(AROUND)
                    for _ in range(rng.randint(1, 10))) for _ in range(count)]


def without_added(texts, path):
    added = [t["content"] for t in json.loads(path.read_text(encoding="utf-8")).get("added_tokens") or []
             if t.get("content")]
    return [t for t in texts if not any(a in t for a in added)]


@pytest.mark.parametrize("name", names("models", ".json"))
def test_newer_characters_on_every_model(name):
    vantrel = pytest.importorskip("vantrel")
    path = model_path(name)
    if path is None:
        pytest.skip("no model " + name)
    ref = tokenizers.Tokenizer.from_file(str(path))
    ref.no_padding()
    ref.no_truncation()
    try:
        ours = vantrel.Tokenizer(str(path))
    except ValueError as refused:
        pytest.skip("refused at load: %s" % refused)
    texts = without_added(newer_texts(), path)
    want = [e.ids for e in ref.encode_batch(texts, add_special_tokens=False)]
    got = [list(ids) for ids in ours.encode_ordinary_batch(texts)]
    differ = [(t, w, g) for t, w, g in zip(texts, want, got) if w != g]
    assert not differ, "%d of %d texts differ (text, reference, ours): %r" % (len(differ), len(texts), differ[:3])


@pytest.mark.parametrize("name", ["cl100k_base", "o200k_base", "r50k_base", "p50k_base"])
def test_newer_characters_on_every_encoding(name, tmp_path, monkeypatch):
    vantrel = pytest.importorskip("vantrel")
    tiktoken = pytest.importorskip("tiktoken")
    sys.path.insert(0, str(ROOT))
    from benchmarks import common
    if common.tiktoken_rank_dir() is None:
        pytest.skip("shared tiktoken rank files not available")
    common.fill_tiktoken_cache(tmp_path)
    monkeypatch.setenv("TIKTOKEN_CACHE_DIR", str(tmp_path))
    monkeypatch.setenv("VANTREL_TIKTOKEN_DIR", common.tiktoken_rank_dir())
    monkeypatch.setenv("VANTREL_CACHE_DIR", str(tmp_path / "vantrel"))
    ref = tiktoken.get_encoding(name)
    ours = vantrel.Tokenizer.from_tiktoken(name)
    texts = newer_texts()
    differ = [(t, ref.encode_ordinary(t), list(ours.encode_ordinary(t))) for t in texts]
    differ = [d for d in differ if d[1] != d[2]]
    assert not differ, "%d of %d texts differ (text, reference, ours): %r" % (len(differ), len(texts), differ[:3])
