"""Offsets of vantrel.tokenizers against the reference's: the alignment of
each normalizer (one token per normalized character shows it), hand cases on
the shared models, single and pair, and the general pipeline's variants."""

import json
import random

import pytest

import testdata
from test_pipeline_variants import BYTE_FALLBACK, BYTE_LEVEL, CHARACTERS, base, edited, nseq
from test_pipeline_variants import texts as variant_texts
from vantrel import tokenizers as vt

tokenizers = pytest.importorskip("tokenizers")

# Characters whose normal forms reorder, compose, decompose or change length,
# and characters assigned after the normalizers' Unicode version (9.0) that
# have decompositions today: U+A7F2 (14.0), U+1E030 (15.0), U+10781 (14.0),
# U+1F16D (13.0), which the reference leaves as they are.
POOL = (["a", "e", "o", "s", "A", "I", "J", " ", "  ", "\t", "\n", "\u00a0", "\u3000", "x"] +
        ["\u0301", "\u0323", "\u0302", "\u0327", "\u031b", "\u0345", "\u0307", "\u030c", "\u0308"] +
        ["\u00e9", "\u01d6", "\u1e9b", "\u1e69", "\u1ec7", "\u00c5", "\u212b", "\u0130", "\u1e9e", "\u03a3"] +
        ["\ufb01", "\u2460", "\u338f", "\u00bd", "\u2167", "\uff21", "\u1100", "\u1161", "\u11a8", "\uac00"] +
        ["\ua7f2", "\U0001e030", "\U00010781", "\U0001f16d", "\U0001f600", "\u0f77", "\u0344"])

NORMALIZERS = {
    "nfc": {"type": "NFC"},
    "nfd": {"type": "NFD"},
    "nfkc": {"type": "NFKC"},
    "nfkd": {"type": "NFKD"},
    "lowercase": {"type": "Lowercase"},
    "strip": {"type": "Strip", "strip_left": True, "strip_right": True},
    "strip-accents": nseq({"type": "NFD"}, {"type": "StripAccents"}),
    "replace-regex-runs": {"type": "Replace", "pattern": {"Regex": r"\s+"}, "content": " "},
    "replace-regex-longer": {"type": "Replace", "pattern": {"Regex": r"\s+"}, "content": "<s>"},
    "replace-regex-empty-match": {"type": "Replace", "pattern": {"Regex": r"x*"}, "content": "-"},
    "replace-string-shorter": {"type": "Replace", "pattern": {"String": "ae"}, "content": "\u00e6"},
    "replace-string-removed": {"type": "Replace", "pattern": {"String": "\u0301"}, "content": ""},
    "prepend": {"type": "Prepend", "prepend": "\u00bb "},
    "clip": nseq({"type": "NFC"}, {"type": "Replace", "pattern": {"Regex": r"\s+"}, "content": " "},
                 {"type": "Lowercase"}),
    "bert-like": nseq({"type": "NFKD"}, {"type": "StripAccents"}, {"type": "Lowercase"},
                      {"type": "Strip", "strip_left": True, "strip_right": False}, {"type": "Prepend", "prepend": "#"}),
}


def random_texts(seed, count):
    rng = random.Random(seed)
    return ["".join(rng.choice(POOL) for _ in range(rng.randrange(1, 14))) for _ in range(count)]


def per_character(normalizer, texts):
    """The reference and vantrel.tokenizers on a model with one token per
    normalized character and no pre-tokenizer."""
    probe = tokenizers.Tokenizer.from_str(json.dumps(
        {"version": "1.0", "normalizer": normalizer, "model": {"type": "BPE", "vocab": {}, "merges": []}}))
    chars = sorted({c for t in texts for c in probe.normalizer.normalize_str(t)} | {"[UNK]"})
    doc = json.dumps({"version": "1.0", "normalizer": normalizer, "pre_tokenizer": None,
                      "model": {"type": "BPE", "vocab": {c: i for i, c in enumerate(chars)}, "merges": [],
                                "unk_token": "[UNK]"}})
    return tokenizers.Tokenizer.from_str(doc), vt.Tokenizer.from_str(doc)


@pytest.mark.parametrize("name", sorted(NORMALIZERS))
def test_normalizer_aligns_each_character_as_reference(name):
    texts = random_texts(name, 400) + ["a   b\t\n c", "  ", "", "ﬁ\u2460\u1e9b\u0323", "e\u0301\u0323x", "\u0130"]
    ref, ours = per_character(NORMALIZERS[name], texts)
    for t in texts:
        want = ref.encode(t)
        got = ours.encode(t)
        assert (got.tokens, got.offsets) == (want.tokens, want.offsets), (name, t)


# (model, text, pair): whitespace runs under clip's regex Replace, normal
# forms that change length, combining marks, [UNK] stretches, byte fallback,
# added tokens beside all of them.
CASES = [
    ("clip", "Hello   \t World\n\n again  ", None),
    ("clip", "<|startoftext|>  HELLO\u00a0\u00a0there <|endoftext|>", "x \n\n y"),
    ("clip", "Cafe\u0301 I\u0307stanbul \u1e9e\u00df \u0130I", "\ufb01"),
    ("claude", "\ufb01ne \u2460\u2461 \u338f \u1e9b\u0323 \ua7f2\U0001e030 \u00bd", "e\u0301\u0323 \uac00\u11a8"),
    ("qwen3", "a\u0323\u0302\u0301 e\u0301 \u1100\u1161\u11a8 \u212b \ua7f2", "x<|im_end|>\u0301"),
    ("xtts", "a \u2603\u2603\u2603 b \u222f\u222f x\u2603y", "\u2603 [UNK] \u2603"),
    ("xtts", "\U0001f600\U0001f600 hi!!  \u0301", None),
    ("llama2", "  x \U0001f600 \u2581a  <s> b</s>", "\u00e9\u0301 z"),
    ("phi3", "<|user|>\n\ufb01 \U0001f44d\U0001f3fd<|end|>", None),
    ("falcon", "x  12345 !!! \u00e9 ", "y"),
    ("gpt2", " \u00e9 \U0001f600x <|endoftext|>", None),
    ("llama3", "<|begin_of_text|> hi\u00a0 \u0301<|eot_id|>", "\U00010781"),
    ("olmo2", "a\u0301 b  \n c", "d"),
    ("gpt35turbo", "'s 'T x\u0301", None),
    ("smollm2", "12 3\u00b2 \u0661", None),
    ("deepseek_v3", "\u4e2d\u6587abc 123456", None),
]


@pytest.mark.parametrize("name,text,pair", CASES)
def test_offsets_match_reference_on_hand_cases(model_path, name, text, pair):
    with open(model_path(name), encoding="utf-8") as f:
        doc = f.read()
    ref, ours = tokenizers.Tokenizer.from_str(doc), vt.Tokenizer.from_str(doc)
    for special in (True, False):
        want, got = ref.encode(text, pair, add_special_tokens=special), ours.encode(text, pair, add_special_tokens=special)
        assert (got.ids, got.tokens, got.offsets) == (want.ids, want.tokens, want.offsets)


VARIANTS = ([("gpt2", n, BYTE_LEVEL[n]) for n in sorted(BYTE_LEVEL)] +
            [("llama2", n, BYTE_FALLBACK[n]) for n in sorted(BYTE_FALLBACK)] +
            [("xtts", n, CHARACTERS[n]) for n in sorted(CHARACTERS)])


@pytest.fixture(scope="module")
def samples():
    if testdata.shared_dir() is None:
        pytest.skip("shared test data not available")
    return variant_texts()


@pytest.mark.parametrize("model,name,changes", VARIANTS, ids=["%s-%s" % (m, n) for m, n, _ in VARIANTS])
def test_offsets_match_reference_on_pipeline_variants(samples, model, name, changes):
    doc = json.dumps(edited(base(model), **changes))
    ref, ours = tokenizers.Tokenizer.from_str(doc), vt.Tokenizer.from_str(doc)
    ref.no_truncation()
    ours.no_truncation()
    for text in samples:
        want, got = ref.encode(text, add_special_tokens=False), ours.encode(text, add_special_tokens=False)
        assert got.offsets == want.offsets, (name, text[:80])
