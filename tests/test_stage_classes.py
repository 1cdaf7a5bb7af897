"""The character classes of single-character stages against the reference,
over every code point: Lowercase (case mappings), Punctuation and
BertPreTokenizer (punctuation) and StripAccents (marks) each classify by a
Unicode version of their own, so a character assigned or recategorised in
any version since shows up here and nowhere in corpus text.  Whitespace,
Digits and the letters-numbers-others split check the class tables that
those splits read.
"""

import json
import random

import pytest

tokenizers = pytest.importorskip("tokenizers")
vantrel = pytest.importorskip("vantrel")

BYTE_LEVEL = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}


def alphabet():
    """The byte-level alphabet: the character that stands for each byte."""
    kept = [*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
    shifted = iter(range(0x100, 0x200))
    return [chr(b) if b in kept else chr(next(shifted)) for b in range(256)]


def fixture(stages):
    """A byte-level model that merges "a" with every byte after it, so a
    character split off from the "a" before it gives other ids than one
    left joined to it."""
    chars = alphabet()
    vocab = {c: i for i, c in enumerate(chars)}
    for c in chars:
        vocab.setdefault("a" + c, len(vocab))
    doc = {"version": "1.0", "truncation": None, "padding": None, "added_tokens": [], "normalizer": None,
           "pre_tokenizer": BYTE_LEVEL, "post_processor": None,
           "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
           "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                     "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                     "vocab": vocab, "merges": [["a", c] for c in chars]}}
    doc.update(stages)
    return doc


def pre(stage):
    return {"pre_tokenizer": {"type": "Sequence", "pretokenizers": [stage, BYTE_LEVEL]}}


STAGES = {
    "lowercase": {"normalizer": {"type": "Lowercase"}},
    "strip-accents": {"normalizer": {"type": "StripAccents"}},
    "punctuation": pre({"type": "Punctuation", "behavior": "Isolated"}),
    "punctuation-removed": pre({"type": "Punctuation", "behavior": "Removed"}),
    "punctuation-contiguous": pre({"type": "Punctuation", "behavior": "Contiguous"}),
    "bert": pre({"type": "BertPreTokenizer"}),
    "whitespace": pre({"type": "Whitespace"}),
    "digits": pre({"type": "Digits", "individual_digits": True}),
    "digits-runs": pre({"type": "Digits", "individual_digits": False}),
    "letters-numbers-others": pre({"type": "Split", "behavior": "Removed", "invert": True, "pattern": {
        "Regex": r"<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+"}}),
}


def every_code_point(per_text=400):
    """Each character between two letters, a few hundred to a text."""
    cps = [c for c in range(0x110000) if not 0xD800 <= c < 0xE000]
    return ["".join("a%sb" % chr(c) for c in cps[i:i + per_text]) for i in range(0, len(cps), per_text)]


@pytest.mark.parametrize("name", sorted(STAGES))
def test_stage_classifies_every_code_point_as_the_reference(tmp_path, name):
    file = tmp_path / (name + ".json")
    file.write_text(json.dumps(fixture(STAGES[name])), encoding="utf-8")
    ref = tokenizers.Tokenizer.from_file(str(file))
    ref.no_truncation()
    ref.no_padding()
    ours = vantrel.Tokenizer(str(file))
    texts = every_code_point()
    want = [e.ids for e in ref.encode_batch(texts, add_special_tokens=False)]
    got = [list(ids) for ids in ours.encode_ordinary_batch(texts)]
    differ = [t for t, w, g in zip(texts, want, got) if w != g]
    # Narrow each differing text down to its characters for the message.
    chars = [t[i] for t in differ[:3] for i in range(1, len(t), 3)
             if ref.encode("a%sb" % t[i], add_special_tokens=False).ids != list(ours.encode_ordinary("a%sb" % t[i]))]
    assert not differ, "%d texts differ, first characters: %s" % (
        len(differ), " ".join("U+%04X" % ord(c) for c in chars[:20]))


RUN_CHARS = "aZ09 .,!?-_()\u3002\u3001\u300c\u4e2d\u6587\u306e\u0434\u00e9\uff01\u2014\u0661\u00b2\t\n\U0001f600"


@pytest.mark.parametrize("name", ["punctuation-contiguous", "digits-runs"])
def test_class_runs_match_the_reference_on_random_text(tmp_path, name):
    """Runs of a class next to each other, in and out of ASCII stretches
    longer than a block: where the run split cuts."""
    rng = random.Random(13)
    doc = fixture(STAGES[name])
    # Pairs of the ASCII characters merge too, so that a run cut where the
    # reference keeps it whole gives other ids.
    ascii_chars = [c for c in RUN_CHARS if "!" <= c <= "~"]
    for x in ascii_chars:
        for y in ascii_chars:
            if x + y not in doc["model"]["vocab"]:
                doc["model"]["vocab"][x + y] = len(doc["model"]["vocab"])
                doc["model"]["merges"].append([x, y])
    file = tmp_path / (name + ".json")
    file.write_text(json.dumps(doc), encoding="utf-8")
    ref = tokenizers.Tokenizer.from_file(str(file))
    ours = vantrel.Tokenizer(str(file))
    texts = ["".join(rng.choice(RUN_CHARS[:13] if k % 2 else RUN_CHARS) for _ in range(rng.randint(1, 300)))
             for k in range(400)]
    want = [e.ids for e in ref.encode_batch(texts, add_special_tokens=False)]
    got = [list(ids) for ids in ours.encode_ordinary_batch(texts)]
    assert [t for t, w, g in zip(texts, want, got) if w != g] == []
