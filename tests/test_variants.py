"""Every pipeline that loading accepts gives the reference ids; the others are refused.

Each variant keeps a shared model's vocabulary and merges and swaps its
normalizer, pre-tokenizer or model settings.  Accepted variants are compared
with the reference on corpus samples and on strings chosen to exercise the
splitters; refused ones must name the feature in the load error.
"""

import copy
import json

import pytest

import testdata

tokenizers = pytest.importorskip("tokenizers")
vantrel = pytest.importorskip("vantrel")

DEFAULT = r"'(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"
CL100K = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|"
          r" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")
QWEN = CL100K.replace(r"\p{N}{1,3}", r"\p{N}")
O200K = (r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|"
         r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|"
         r"\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+")
CJK = [r"\p{N}{1,3}", "[\u4e00-\u9fa5\u3040-\u309f\u30a0-\u30ff]+",
       "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+[\r\n]*|\\s*[\r\n]+|\\s+(?!\\S)|\\s+"]

TRICKY = [
    "", " ", "  ", "a", " a", "Hello  world", "I'm don't DON'T they'LL we'Ve",
    "aǅ ǅa Ǆǅǆ HTMLParser getHTTPResponse", "x\r\n\r\n  y\t\tz  ", "a\u00a0b\u3000c\u0085d\u2028e",
    "12345 ١٢٣٤ ６７ ²³ Ⅻ 2024-12-24", "e\u0301 \u0301a \u0903x", "日本語のテキスト中文abc 한국어",
    "emoji 😀😀 👍🏽 family 👨‍👩‍👧", "a/b\n x!/\n a, b ... (x) [y] {z}", "\u2581a \u2581\u2581b",
    "ﬁ ﬀ Å Å ① ㍿", "    indented\n\tcode()  \n", "x" * 300 + " " + "9" * 40 + " " * 300 + "end",
]


def samples():
    out = list(TRICKY)
    for name in testdata.names("corpus", ".txt"):
        text = testdata.corpus_text(name)
        lines = text.splitlines(keepends=True)
        for start in (0, len(lines) // 2):
            out.append("".join(lines[start:start + 40]))
    return out


@pytest.fixture(scope="module")
def texts():
    return samples()


def base(name):
    path = testdata.model_path(name)
    if path is None:
        pytest.skip("shared models not available")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


_BASES = {}


def variant(name, **changes):
    if name not in _BASES:
        _BASES[name] = base(name)
    d = copy.deepcopy(_BASES[name])
    for key, value in changes.items():
        if key.startswith("model_"):
            d["model"][key[len("model_"):]] = value
        else:
            d[key] = value
    return d


def split(pattern):
    return {"type": "Split", "pattern": {"Regex": pattern}, "behavior": "Isolated", "invert": False}


def byte_level(use_regex=False, add_prefix_space=False):
    return {"type": "ByteLevel", "add_prefix_space": add_prefix_space, "trim_offsets": True, "use_regex": use_regex}


def seq(*stages):
    return {"type": "Sequence", "pretokenizers": list(stages)}


def digits(individual):
    return {"type": "Digits", "individual_digits": individual}


def norm_seq(*stages):
    return {"type": "Sequence", "normalizers": list(stages)}


PREPEND = {"type": "Prepend", "prepend": "\u2581"}
REPLACE = {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}


def metaspace(**keys):
    stage = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True}
    stage.update(keys)
    return {k: v for k, v in stage.items() if v is not None}


BYTE_LEVEL_VARIANTS = {
    "bytelevel-default": dict(pre_tokenizer={"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True}),
    "split-default": dict(pre_tokenizer=seq(split(DEFAULT), byte_level())),
    "split-default-digits": dict(pre_tokenizer=seq(split(DEFAULT), digits(True), byte_level())),
    "digits-bytelevel-regex": dict(pre_tokenizer=seq(digits(True), byte_level(use_regex=True))),
    "split-default-digits-runs": dict(pre_tokenizer=seq(split(DEFAULT), digits(False), byte_level())),
    "split-cl100k": dict(pre_tokenizer=seq(split(CL100K), byte_level())),
    "removed-inverted-cl100k": dict(pre_tokenizer=seq(dict(split(CL100K), behavior="Removed", invert=True), byte_level())),
    "removed-inverted-default": dict(pre_tokenizer=seq(dict(split(DEFAULT), behavior="Removed", invert=True), byte_level())),
    "split-qwen": dict(pre_tokenizer=seq(split(QWEN), byte_level())),
    "split-o200k": dict(pre_tokenizer=seq(split(O200K), byte_level())),
    "split-cl100k-digits": dict(pre_tokenizer=seq(split(CL100K), digits(True), byte_level())),
    "split-cl100k-digit-runs": dict(pre_tokenizer=seq(split(CL100K), digits(False), byte_level())),
    "split-o200k-digits": dict(pre_tokenizer=seq(split(O200K), digits(True), byte_level())),
    "split-cl100k-lookalike": dict(pre_tokenizer=seq(split(CL100K.replace(r"\p{L}+|", r"\p{L}{1,4}|\p{L}+|")), byte_level())),
    "cjk": dict(pre_tokenizer=seq(*(split(p) for p in CJK), byte_level())),
    "split-then-bytelevel-regex": dict(pre_tokenizer=seq(split(r"\p{N}+"), byte_level(use_regex=True))),
    "two-splits": dict(pre_tokenizer=seq(split(r"\p{N}{1,3}"), split(DEFAULT), byte_level())),
    "nfc": dict(normalizer={"type": "NFC"}),
    "nfd": dict(normalizer={"type": "NFD"}),
    "nfkc": dict(normalizer={"type": "NFKC"}),
    "nfkd": dict(normalizer={"type": "NFKD"}),
    "nfd-then-nfc": dict(normalizer=norm_seq({"type": "NFD"}, {"type": "NFC"})),
    "nfc-then-nfkd": dict(normalizer=norm_seq({"type": "NFC"}, {"type": "NFKD"})),
    "ignore-merges": dict(model_ignore_merges=True),
    "empty-prefix-and-suffix": dict(model_continuing_subword_prefix="", model_end_of_word_suffix=""),
}

# Shapes the fast paths do not serve, which run on the general path.
BYTE_LEVEL_VARIANTS.update({
    "bytelevel-prefix-space": dict(pre_tokenizer=byte_level(use_regex=True, add_prefix_space=True)),
    "metaspace-normalizer-on-bytelevel": dict(normalizer=norm_seq(PREPEND, REPLACE)),
    "end-of-word-suffix": dict(model_end_of_word_suffix="</w>"),
})

REFUSED_BYTE_LEVEL = {
    "dropout": (dict(model_dropout=0.1), "dropout"),
    "wordpiece": (dict(model_type="WordPiece"), "WordPiece"),
    "precompiled": (dict(normalizer={"type": "Precompiled", "precompiled_charsmap": ""}),
                    "unsupported normalizer: Precompiled"),
    "merged-with-scattered": (dict(pre_tokenizer=seq(dict(split(CL100K), behavior="Scattered"), byte_level())),
                              'unsupported pre_tokenizer: Split with behavior "Scattered"'),
}

BYTE_FALLBACK_VARIANTS = {
    "as-shipped": dict(),
    "replace-only": dict(normalizer=norm_seq(REPLACE)),
    "nfkc-prepend-replace": dict(normalizer=norm_seq({"type": "NFKC"}, PREPEND, REPLACE)),
    "metaspace-split": dict(normalizer=None, pre_tokenizer=metaspace()),
    "metaspace-no-split": dict(normalizer=None, pre_tokenizer=metaspace(split=False)),
    "metaspace-never": dict(normalizer=None, pre_tokenizer=metaspace(prepend_scheme="never")),
    "metaspace-first": dict(normalizer=None, pre_tokenizer=metaspace(prepend_scheme="first")),
    "metaspace-defaults": dict(normalizer=None, pre_tokenizer={"type": "Metaspace", "replacement": "\u2581"}),
    "metaspace-legacy-prefix": dict(normalizer=None, pre_tokenizer={"type": "Metaspace", "replacement": "\u2581",
                                                                    "add_prefix_space": True}),
    "regex-split": dict(normalizer=None, pre_tokenizer=seq(split(r"\p{N}|\s+"), digits(False))),
    "no-split": dict(normalizer=None, pre_tokenizer=None),
}

BYTE_FALLBACK_VARIANTS.update({
    "bytelevel-on-byte-fallback": dict(normalizer=None, pre_tokenizer=seq(split(r"\p{N}"), byte_level())),
    "metaspace-replacement": dict(normalizer=None, pre_tokenizer=metaspace(replacement="_")),
    "prepend-without-replace": dict(normalizer=norm_seq(PREPEND)),
    "metaspace-normalizer-with-split": dict(pre_tokenizer=seq(split(r"\p{N}"), byte_level())),
    "metaspace-in-sequence": dict(normalizer=None, pre_tokenizer=seq(split(r"\p{N}"), metaspace())),
})

REFUSED_BYTE_FALLBACK = {
    "unicode-scripts": (dict(pre_tokenizer={"type": "UnicodeScripts"}), "unsupported pre_tokenizer: UnicodeScripts"),
}


def check_exact(tmp_path, name, doc, texts, strip_added=True):
    path = tmp_path / (name + ".json")
    path.write_text(json.dumps(doc), encoding="utf-8")
    ref = tokenizers.Tokenizer.from_file(str(path))
    ours = vantrel.Tokenizer(str(path))
    added = [t["content"] for t in doc.get("added_tokens") or []]
    for text in texts:
        if strip_added:
            for a in added:
                text = text.replace(a, "")
        want = ref.encode(text, add_special_tokens=False).ids
        got = ours.encode_ordinary(text)
        assert got == want, (name, text[:200])


def check_refused(tmp_path, name, doc, needle):
    path = tmp_path / (name + ".json")
    path.write_text(json.dumps(doc), encoding="utf-8")
    with pytest.raises(ValueError) as e:
        vantrel.Tokenizer(str(path))
    assert needle in str(e.value)


@pytest.mark.parametrize("name", sorted(BYTE_LEVEL_VARIANTS))
def test_byte_level_variant_is_exact(tmp_path, texts, name):
    check_exact(tmp_path, name, variant("claude", **BYTE_LEVEL_VARIANTS[name]), texts)


@pytest.mark.parametrize("name", sorted(REFUSED_BYTE_LEVEL))
def test_byte_level_variant_is_refused(tmp_path, name):
    changes, needle = REFUSED_BYTE_LEVEL[name]
    check_refused(tmp_path, name, variant("claude", **changes), needle)


@pytest.mark.parametrize("name", sorted(BYTE_FALLBACK_VARIANTS))
def test_byte_fallback_variant_is_exact(tmp_path, texts, name):
    check_exact(tmp_path, name, variant("llama2", **BYTE_FALLBACK_VARIANTS[name]), texts)


@pytest.mark.parametrize("name", sorted(REFUSED_BYTE_FALLBACK))
def test_byte_fallback_variant_is_refused(tmp_path, name):
    changes, needle = REFUSED_BYTE_FALLBACK[name]
    check_refused(tmp_path, name, variant("llama2", **changes), needle)


def test_metaspace_token_across_a_space(tmp_path):
    # A vocabulary token that holds U+2581 after another character: the
    # reference, which has no splitting stage here, merges across the space.
    vocab = {"a": 0, "b": 1, "\u2581": 2, "a\u2581": 3, "a\u2581b": 4, "\u2581b": 5}
    doc = {
        "model": {"type": "BPE", "byte_fallback": True, "vocab": vocab,
                  "merges": ["a \u2581", "a\u2581 b", "\u2581 b"]},
        "normalizer": norm_seq(REPLACE),
        "pre_tokenizer": None,
        "decoder": None,
    }
    check_exact(tmp_path, "crossing", doc, ["a b", "b a b", "a  b", "ab a", " a b "])
