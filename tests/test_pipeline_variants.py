"""The general pipeline against the reference, stage by stage and setting by setting.

Each variant edits a shared file's JSON (its normalizer, pre-tokenizer,
decoder or model settings) or a model the reference trains here on corpus
text (for subword affixes and unknown characters), then compares encoding of
sampled corpus text and edge strings, and decoding of the reference's ids and
of random id runs, with the reference.  Shapes no path reproduces must be
refused with a message naming the section and the stage.
"""

import copy
import json
import random
import subprocess
import sys

import pytest

import testdata

tokenizers = pytest.importorskip("tokenizers")
vantrel = pytest.importorskip("vantrel")

EDGES = [
    "", " ", "  ", "a", " a", "a ", "Hello  World", "I'm don't DON'T", "x\r\n\r\n  y\t\tz  ",
    "a\u00a0b\u3000c\u0085d\u2028e", "12345 \u0661\u0662\u0663 \uff16\uff17 \u00b2\u00b3 \u216b 2024-12-24",
    "e\u0301 \u0301a \u0903x \u00c5ngstr\u00f6m \u1e9e\u00df \u0130stanbul \u03a3\u0391\u03a3",
    "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\u4e2d\u6587abc \ud55c\uad6d\uc5b4",
    "emoji \U0001f600\U0001f600 \U0001f44d\U0001f3fd \U0001f468\u200d\U0001f469", "a/b\n x!/\n a, b ... (x) [y] {z}",
    "\u2581a \u2581\u2581b", "\ufb01 \u2460 \u337f", "    indented\n\tcode()  \n", "camelCaseHTTPServer x_y-z",
    "$5.00 + 3 = 8; 100% <tag> a--b", "x" * 300 + " " + "9" * 40 + " " * 30 + "end",
]


def texts():
    out = list(EDGES)
    for name in testdata.names("corpus", ".txt"):
        lines = testdata.corpus_text(name).splitlines(keepends=True)
        for start in (len(lines) // 3, 2 * len(lines) // 3):
            out.append("".join(lines[start:start + 12]))
    return out


@pytest.fixture(scope="module")
def samples():
    if testdata.shared_dir() is None:
        pytest.skip("shared test data not available")
    return texts()


_BASES = {}


def base(name):
    if name not in _BASES:
        path = testdata.model_path(name)
        if path is None:
            pytest.skip("shared model %s not available" % name)
        _BASES[name] = json.loads(path.read_text(encoding="utf-8"))
    return copy.deepcopy(_BASES[name])


def edited(doc, **changes):
    for key, value in changes.items():
        if key.startswith("model_"):
            doc["model"][key[len("model_"):]] = value
        else:
            doc[key] = value
    return doc


def regex(p):
    return {"Regex": p}


def split(pattern, behavior="Isolated", invert=False):
    return {"type": "Split", "pattern": pattern, "behavior": behavior, "invert": invert}


def byte_level(use_regex=True, add_prefix_space=False):
    return {"type": "ByteLevel", "add_prefix_space": add_prefix_space, "trim_offsets": True, "use_regex": use_regex}


def seq(*stages):
    return {"type": "Sequence", "pretokenizers": list(stages)}


def nseq(*stages):
    return {"type": "Sequence", "normalizers": list(stages)}


def dseq(*stages):
    return {"type": "Sequence", "decoders": list(stages)}


def metaspace(prepend_scheme="always", split_=True, replacement="\u2581"):
    return {"type": "Metaspace", "replacement": replacement, "prepend_scheme": prepend_scheme, "split": split_}


BEHAVIORS = ["Removed", "Isolated", "MergedWithPrevious", "MergedWithNext", "Contiguous"]
# A class, a run, an empty match before capitals, a literal and a literal
# that overlaps itself.
PATTERNS = {"digit": regex(r"\p{N}"), "spaces": regex(r"\s+"), "before-capital": regex(r"(?=\p{Lu})"),
            "space": {"String": " "}, "dashes": {"String": "--"}}
BL = byte_level(use_regex=False)

BYTE_LEVEL = {}  # on gpt2: pre-tokenizers and normalizers in front of a ByteLevel vocabulary
for b in BEHAVIORS:
    for pname, p in PATTERNS.items():
        for invert in (False, True):
            BYTE_LEVEL["split-%s-%s%s" % (b, pname, "-inverted" if invert else "")] = dict(
                pre_tokenizer=seq(split(p, b, invert), BL))
    BYTE_LEVEL["punctuation-" + b] = dict(pre_tokenizer=seq({"type": "Punctuation", "behavior": b}, BL))
BYTE_LEVEL.update({
    "nfkc-string-splits": dict(normalizer={"type": "NFKC"},
                               pre_tokenizer=seq(split({"String": "\n"}, "Removed"), split({"String": "ab"}, "Isolated"),
                                                 {"type": "Digits", "individual_digits": True}, byte_level())),
    "digits-individual": dict(pre_tokenizer=seq({"type": "Digits", "individual_digits": True}, BL)),
    "digits-runs": dict(pre_tokenizer=seq({"type": "Digits", "individual_digits": False}, BL)),
    "whitespace": dict(pre_tokenizer=seq({"type": "Whitespace"}, BL)),
    "whitespace-split": dict(pre_tokenizer=seq({"type": "WhitespaceSplit"}, BL)),
    "char-delimiter": dict(pre_tokenizer=seq({"type": "CharDelimiterSplit", "delimiter": "e"}, BL)),
    "bert": dict(pre_tokenizer=seq({"type": "BertPreTokenizer"}, BL)),
    "prefix-space": dict(pre_tokenizer=byte_level(add_prefix_space=True)),
    "prefix-space-no-regex": dict(pre_tokenizer=byte_level(use_regex=False, add_prefix_space=True)),
    "prefix-space-after-split": dict(pre_tokenizer=seq({"type": "WhitespaceSplit"}, byte_level(True, True))),
    "bytelevel-first": dict(pre_tokenizer=seq(byte_level(), {"type": "Digits", "individual_digits": True},
                                              split(regex(r"\p{L}+"), "MergedWithNext"))),
    "bytelevel-twice": dict(pre_tokenizer=seq(byte_level(False), byte_level(False))),
    # Splits of a ByteLevel stage's pieces judged on their bytes (classes, and
    # regexes that cannot match where no byte spells a character they start
    # with), as falcon's.
    "bytelevel-then-classes": dict(pre_tokenizer=seq(
        byte_level(), {"type": "Punctuation", "behavior": "Isolated"}, {"type": "Digits", "individual_digits": False},
        {"type": "WhitespaceSplit"}, split(regex("[0-9][0-9][0-9]")), split(regex("\u00b2+|\u0120x"), "Removed"))),
    "bytelevel-then-digits-individual": dict(pre_tokenizer=seq(
        {"type": "Punctuation", "behavior": "MergedWithPrevious"}, byte_level(),
        {"type": "Digits", "individual_digits": True}, split({"String": "e"}, "MergedWithNext"))),
    "nested-sequence": dict(pre_tokenizer=seq(seq({"type": "Punctuation", "behavior": "Isolated"}, {"type": "Digits", "individual_digits": False}), byte_level())),
    "metaspace-then-bytelevel": dict(pre_tokenizer=seq(metaspace(), BL)),
    "lowercase": dict(normalizer={"type": "Lowercase"}),
    "strip": dict(normalizer={"type": "Strip", "strip_left": True, "strip_right": True}),
    "strip-right": dict(normalizer={"type": "Strip", "strip_left": False, "strip_right": True}),
    "strip-accents": dict(normalizer=nseq({"type": "NFD"}, {"type": "StripAccents"})),
    "replace-string": dict(normalizer={"type": "Replace", "pattern": {"String": "  "}, "content": "\t"}),
    "replace-regex": dict(normalizer={"type": "Replace", "pattern": regex(r"\s+"), "content": " "}),
    "prepend": dict(normalizer={"type": "Prepend", "prepend": "\u00bb "}),
    "nfkc-after-replace": dict(normalizer=nseq({"type": "Replace", "pattern": {"String": "a"}, "content": "\u2460"},
                                               {"type": "NFKC"})),
    "lowercase-nfkd-nested": dict(normalizer=nseq(nseq({"type": "NFKD"}), {"type": "Lowercase"}),
                                  pre_tokenizer=byte_level(add_prefix_space=True)),
})

BYTE_FALLBACK = {  # on llama2
    "replace-split-merged-with-previous": dict(
        normalizer={"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
        pre_tokenizer=split({"String": "\u2581"}, "MergedWithPrevious")),
    "metaspace-after-digits": dict(normalizer=None, pre_tokenizer=seq({"type": "Digits", "individual_digits": True},
                                                                      metaspace())),
    "metaspace-first-after-split": dict(normalizer=None, pre_tokenizer=seq({"type": "WhitespaceSplit"},
                                                                           metaspace("first"))),
    "metaspace-never-no-split": dict(normalizer=None, pre_tokenizer=seq({"type": "Punctuation"},
                                                                        metaspace("never", False))),
    "metaspace-other-replacement": dict(normalizer=None, pre_tokenizer=metaspace(replacement="_"),
                                        decoder=dseq({"type": "Metaspace", "replacement": "_", "prepend_scheme": "always"},
                                                     {"type": "ByteFallback"}, {"type": "Fuse"})),
    "lowercase-prepend-replace": dict(normalizer=nseq({"type": "Lowercase"}, {"type": "Prepend", "prepend": "\u2581"},
                                                      {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"})),
    "metaspace-decoder": dict(normalizer=None, pre_tokenizer=metaspace(),
                              decoder=dseq({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"},
                                           {"type": "ByteFallback"}, {"type": "Fuse"},
                                           {"type": "Strip", "content": " ", "start": 1, "stop": 0})),
}

CHARACTERS = {  # on xtts: a character vocabulary with [UNK]
    "as-shipped": dict(),
    "fuse-unk": dict(model_fuse_unk=True),
    "ignore-merges": dict(model_ignore_merges=True),
    "lowercase-punctuation": dict(normalizer={"type": "Lowercase"},
                                  pre_tokenizer=seq({"type": "WhitespaceSplit"}, {"type": "Punctuation"})),
    "no-pre-tokenizer": dict(pre_tokenizer=None, decoder={"type": "Fuse"}),
    "replace-decoder": dict(decoder=dseq({"type": "Replace", "pattern": regex(r"\p{Lu}"), "content": "?"},
                                         {"type": "Fuse"})),
}

REFUSED = {
    "precompiled": (dict(normalizer={"type": "Precompiled", "precompiled_charsmap": ""}),
                    "unsupported normalizer: Precompiled"),
    "unicode-scripts": (dict(pre_tokenizer={"type": "UnicodeScripts"}), "unsupported pre_tokenizer: UnicodeScripts"),
    "split-behavior": (dict(pre_tokenizer=split(regex("x"), "Scattered")),
                       'unsupported pre_tokenizer: Split with behavior "Scattered"'),
    "ctc-decoder": (dict(pre_tokenizer={"type": "Whitespace"}, decoder={"type": "CTC"}), "unsupported decoder: CTC"),
    "dropout": (dict(model_dropout=0.25), "unsupported model setting dropout"),
    # The regex engine has no exact form of a backreference.
    "split-backreference": (dict(pre_tokenizer=seq(split(regex(r"(\p{L})\1+"), "Isolated"), BL)),
                            r'unsupported pre_tokenizer: Split with pattern "(\\p{L})\\1+"'),
}


def load_both(tmp_path, name, doc):
    path = tmp_path / (name + ".json")
    path.write_text(json.dumps(doc), encoding="utf-8")
    ref = tokenizers.Tokenizer.from_file(str(path))
    ref.no_truncation()
    ref.no_padding()
    return path, ref, vantrel.Tokenizer(str(path))


def check_exact(tmp_path, name, doc, samples):
    path, ref, ours = load_both(tmp_path, name, doc)
    added = [t["content"] for t in doc.get("added_tokens") or []]
    encodings = []
    for text in samples:
        for a in added:
            text = text.replace(a, "")
        want = ref.encode(text, add_special_tokens=False).ids
        assert ours.encode_ordinary(text) == want, (name, text[:120])
        encodings.append(want)
    rng = random.Random(name)
    runs = [e[s:s + rng.randrange(1, 16)] for e in encodings if e for s in [rng.randrange(len(e))]]
    runs += [[rng.randrange(ours.n_vocab) for _ in range(rng.randrange(12))] for _ in range(100)]
    for ids in encodings + runs:
        assert ours.decode(ids) == ref.decode(ids, skip_special_tokens=False), (name, ids[:20])
    return path


# The shared files that the first core refused, each as it is published.
SHARED = ("falcon", "clip", "xtts", "gpt35turbo", "olmo2")


@pytest.mark.parametrize("name", SHARED)
def test_shared_model_is_exact(tmp_path, samples, name):
    check_exact(tmp_path, name, base(name), samples)


@pytest.mark.parametrize("name", sorted(BYTE_LEVEL))
def test_byte_level_stage_is_exact(tmp_path, samples, name):
    check_exact(tmp_path, name, edited(base("gpt2"), **BYTE_LEVEL[name]), samples)


@pytest.mark.parametrize("name", sorted(BYTE_FALLBACK))
def test_byte_fallback_stage_is_exact(tmp_path, samples, name):
    check_exact(tmp_path, name, edited(base("llama2"), **BYTE_FALLBACK[name]), samples)


@pytest.mark.parametrize("name", sorted(CHARACTERS))
def test_character_model_is_exact(tmp_path, samples, name):
    check_exact(tmp_path, name, edited(base("xtts"), **CHARACTERS[name]), samples)


@pytest.mark.parametrize("fuse_unk", [False, True])
def test_character_model_merging_unk_is_exact(tmp_path, samples, fuse_unk):
    """Where rules take unk (two in a row, a letter before it), the word is
    not merged apart at each unk."""
    doc = base("xtts")
    vocab = doc["model"]["vocab"]
    for token in ("[UNK][UNK]", "e[UNK]"):
        vocab[token] = max(vocab.values()) + 1
    doc["model"]["merges"][:0] = ["[UNK] [UNK]", "e [UNK]"]
    doc["model"]["fuse_unk"] = fuse_unk
    check_exact(tmp_path, "unk-merges", doc, samples + ["e\u65e5\u672c x\u4e2d\u6587\u4e2de", "\u65e5e\u672c"])


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_unreproducible_stage_is_refused_by_name(tmp_path, name):
    changes, message = REFUSED[name]
    path = tmp_path / (name + ".json")
    path.write_text(json.dumps(edited(base("gpt2"), **changes)), encoding="utf-8")
    with pytest.raises(ValueError) as e:
        vantrel.Tokenizer(str(path))
    assert str(e.value).startswith(message)


# Models the reference trains on corpus text, so that their vocabularies
# hold the affixed tokens their settings ask for.
TRAINED = {
    "prefix": dict(continuing_subword_prefix="##"),
    "suffix": dict(end_of_word_suffix="</w>"),
    "prefix-and-suffix": dict(continuing_subword_prefix="##", end_of_word_suffix="</w>"),
}


@pytest.fixture(scope="module")
def training_text():
    if testdata.shared_dir() is None:
        pytest.skip("shared test data not available")
    return [line for name in ("en_brown", "man_de", "man_ru", "code_c")
            for line in testdata.corpus_text(name).splitlines()[:3000]]


@pytest.mark.parametrize("name", sorted(TRAINED))
def test_trained_affix_model_is_exact(tmp_path, samples, training_text, name):
    from tokenizers import Tokenizer, models, pre_tokenizers, trainers, decoders
    settings = TRAINED[name]
    tok = Tokenizer(models.BPE(unk_token="[UNK]", **settings))
    tok.pre_tokenizer = pre_tokenizers.Whitespace()
    if "end_of_word_suffix" in settings:
        tok.decoder = decoders.BPEDecoder(suffix=settings["end_of_word_suffix"])
    trainer = trainers.BpeTrainer(vocab_size=3000, special_tokens=["[UNK]"], show_progress=False, **settings)
    tok.train_from_iterator(training_text, trainer)
    doc = json.loads(tok.to_str())
    check_exact(tmp_path, name, doc, samples)
    doc["normalizer"] = {"type": "Lowercase"}
    doc["pre_tokenizer"] = seq({"type": "Punctuation", "behavior": "Isolated"}, {"type": "Digits", "individual_digits": False}, {"type": "WhitespaceSplit"})
    check_exact(tmp_path, name + "-split", doc, samples)


TOK1 = "/work/venvs/tok1/bin/python"
TOK1_SCRIPT = """
import json, sys, tokenizers
tok = tokenizers.Tokenizer.from_file(sys.argv[1]).compile()
texts = json.load(open(sys.argv[2]))
print(json.dumps([tok.encode(t, add_special_tokens=False).ids for t in texts]))
"""


@pytest.mark.parametrize("name", SHARED)
def test_shared_model_matches_reference_line_one(tmp_path, samples, name):
    """The 1.x reference line, where installed, gives the same ids."""
    import os
    if not os.path.exists(TOK1):
        pytest.skip("no tokenizers 1.x environment")
    path = testdata.model_path(name)
    if path is None:
        pytest.skip("shared model %s not available" % name)
    doc = json.loads(path.read_text(encoding="utf-8"))
    added = [t["content"] for t in doc.get("added_tokens") or []]
    cleaned = []
    for text in samples:
        for a in added:
            text = text.replace(a, "")
        cleaned.append(text)
    (tmp_path / "texts.json").write_text(json.dumps(cleaned), encoding="utf-8")
    out = subprocess.run([TOK1, "-c", TOK1_SCRIPT, str(path), str(tmp_path / "texts.json")],
                         capture_output=True, text=True, check=True)
    ours = vantrel.Tokenizer(str(path))
    assert [ours.encode_ordinary(t) for t in cleaned] == json.loads(out.stdout)
