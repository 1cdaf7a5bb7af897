#!/usr/bin/env python3
"""Measures which Unicode version the reference pipelines classify and
normalise by, the numbers tools/gen_unicode.py builds its tables from.

    python3 tools/unicode_versions.py [--tok1 PYTHON] [--cache DIR]

Classes: every character whose general category differs between 14.0, 15.0,
15.1, 16.0 and 17.0 (plus a fixed random sample) is put after a character of
the class and run through the reference's regex as \\p{..}: tokenizers' Split
pre-tokenizer (behaviour Removed, a WordLevel model naming what is left) and
tiktoken (a pattern "\\x01\\p{..}|[\\s\\S]" over ranks that merge "\\x01" and
the character only inside one piece).  A version fits when no probe differs.

Digits: the characters that are numbers in some of these versions only, each
between two letters, through tokenizers' Digits pre-tokenizer.

Normalisers: the decomposition or combining class of every character that
has one in 17.0 is applied (or not) by tokenizers' NFD and NFKD; the counts
are listed by the Age of the character (DerivedAge.txt of the Unicode data
files, /usr/share/unicode, then the first unicodedata2 version assigning it).

The unicodedata2 versions (15.0 and later; 14.0 is Python 3.11's own) are
installed into --cache with pip, as tools/gen_unicode.py does.  --tok1 names
a Python with tokenizers 1.x, measured in a subprocess beside the installed
0.x.
"""

import argparse
import collections
import json
import os
import random
import subprocess
import sys
import tempfile

from gen_unicode import categories

VERSIONS = ["14.0.0", "15.0.0", "15.1.0", "16.0.0", "17.0.0"]
# Class name -> (regex, a member of the class in every version).
CLASSES = {
    "L": (r"\p{L}", "a"), "Lu": (r"\p{Lu}", "A"), "Ll": (r"\p{Ll}", "a"), "Lt": (r"\p{Lt}", "\u01c5"),
    "Lm": (r"\p{Lm}", "\u02b0"), "Lo": (r"\p{Lo}", "\u05d0"), "M": (r"\p{M}", "\u0300"),
    "Mn": (r"\p{Mn}", "\u0300"), "Mc": (r"\p{Mc}", "\u0903"), "N": (r"\p{N}", "1"), "Nd": (r"\p{Nd}", "1"),
    "Nl": (r"\p{Nl}", "\u16ee"), "No": (r"\p{No}", "\u00b2"), "P": (r"\p{P}", "!"), "S": (r"\p{S}", "+"),
    "So": (r"\p{So}", "\u00a9"), "C": (r"\p{C}", "\x01"),
}


def word_level(pre_tokenizer, normalizer, vocab):
    from tokenizers import Tokenizer
    j = {"version": "1.0", "truncation": None, "padding": None, "added_tokens": [], "normalizer": normalizer,
         "pre_tokenizer": pre_tokenizer, "post_processor": None, "decoder": None,
         "model": {"type": "WordLevel", "vocab": vocab, "unk_token": "<unk>"}}
    t = Tokenizer.from_str(json.dumps(j))
    return t.compile() if hasattr(t, "compile") else t


def probe_tokenizers_classes(cands):
    out = {}
    for name, (rx, sep) in CLASSES.items():
        cs = [c for c in cands if chr(c) != sep]
        vocab = {"<unk>": 0}
        for c in cs:
            vocab[chr(c)] = len(vocab)
        split = {"type": "Split", "pattern": {"Regex": rx}, "behavior": "Removed", "invert": False}
        ids = set(word_level(split, None, vocab).encode(sep + sep.join(map(chr, cs)) + sep,
                                                        add_special_tokens=False).ids)
        out[name] = sorted(c for c in cs if vocab[chr(c)] not in ids)
    return out


def probe_tokenizers_digits(cands):
    """The candidates that the Digits pre-tokenizer cuts out of "a_b"."""
    vocab = {"<unk>": 0, "a": 1, "b": 2}
    for c in cands:
        vocab[chr(c)] = len(vocab)
    tok = word_level({"type": "Digits", "individual_digits": True}, None, vocab)
    encs = tok.encode_batch(["a" + chr(c) + "b" for c in cands], add_special_tokens=False)
    return [c for c, e in zip(cands, encs) if len(e.ids) == 3]


def probe_tiktoken_classes(cands):
    import tiktoken
    ranks = {bytes([b]): b for b in range(256)}
    for c in cands:
        x = b"\x01" + chr(c).encode()
        for k in range(2, len(x) + 1):
            ranks.setdefault(x[:k], len(ranks))
    out = {}
    text = "".join("\x01" + chr(c) for c in cands)
    for name, (rx, _) in CLASSES.items():
        enc = tiktoken.Encoding("probe_" + name, pat_str=r"\x01" + rx + r"|[\s\S]", mergeable_ranks=ranks,
                                special_tokens={})
        got = {enc.decode_single_token_bytes(t) for t in enc.encode_ordinary(text)}
        out[name] = sorted(c for c in cands if b"\x01" + chr(c).encode() in got)
    return out


def probe_tokenizers_normalizers(tests):
    """tests: (form, text, normalised text); returns whether each was applied."""
    applied = []
    for form in ("NFD", "NFKD"):
        ts = [t for t in tests if t[0] == form]
        vocab = {"<unk>": 0}
        for _, s, n in ts:
            vocab.setdefault(s, len(vocab))
            vocab.setdefault(n, len(vocab))
        tok = word_level(None, {"type": form}, vocab)
        for (_, s, n), e in zip(ts, tok.encode_batch([s for _, s, _ in ts], add_special_tokens=False)):
            applied.append(e.ids == [vocab[n]])
    return applied


def normaliser_tests(cache):
    """Characters with a decomposition or a combining class in the newest version, with
    texts that show whether a normaliser applies it."""
    target = os.path.join(cache, VERSIONS[-1])
    code = r'''
import json, sys, unicodedata2 as u
out = []
for form in ("NFD", "NFKD"):
    for c in range(0x110000):
        if 0xD800 <= c < 0xE000: continue
        n = u.normalize(form, chr(c))
        if n != chr(c): out.append((c, form, chr(c), n))
for c in range(0x110000):
    k = u.combining(chr(c))
    if k == 0 or u.normalize("NFD", chr(c)) != chr(c): continue
    if k == 1: out.append((c, "NFD", "a\u0315" + chr(c), "a" + chr(c) + "\u0315"))
    else: out.append((c, "NFD", "a" + chr(c) + "\u0334", "a\u0334" + chr(c)))
json.dump(out, sys.stdout)
'''
    env = dict(os.environ, PYTHONPATH=target)
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def read_ages(path):
    age = {}
    for line in open(path, encoding="utf-8"):
        line = line.split("#")[0].strip()
        if line:
            r, a = [x.strip() for x in line.split(";")]
            lo, hi = (r.split("..") + [r])[:2]
            for c in range(int(lo, 16), int(hi, 16) + 1):
                age[c] = a
    return age


def report_classes(who, got, cands, cats):
    fits = []
    for v in VERSIONS:
        bad = 0
        for name, members in got.items():
            sep = CLASSES[name][1]
            want = {c for c in cands if chr(c) != sep and (cats[v][2 * c:2 * c + 2] == name if len(name) == 2
                                                         else cats[v][2 * c] == name)}
            bad += len(want ^ set(members))
        fits.append(f"{v}: {bad}")
    print(f"{who}: classes differing from each version over {len(cands)} probes x {len(got)} classes: "
          + ", ".join(fits))


def run_child(mode, payload, python):
    """Runs a probe of this script under another Python (tokenizers 1.x)."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(payload, f)
    try:
        out = subprocess.run([python, __file__, "--child", mode, f.name], check=True, capture_output=True, text=True)
        return json.loads(out.stdout)
    finally:
        os.unlink(f.name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tok1", help="a Python with tokenizers 1.x")
    ap.add_argument("--cache", default=os.path.expanduser("~/.cache/vantrel/unicodedata2"))
    ap.add_argument("--ucd", default="/usr/share/unicode")
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        mode, path = args.child
        payload = json.load(open(path))
        fn = {"classes": probe_tokenizers_classes, "digits": probe_tokenizers_digits,
              "normalizers": probe_tokenizers_normalizers}[mode]
        json.dump(fn(payload), sys.stdout)
        return

    import tokenizers
    cats = {v: categories(v, args.cache) for v in VERSIONS}
    cands = {c for c in range(0x110000) if len({cats[v][2 * c:2 * c + 2] for v in VERSIONS}) > 1}
    cands |= set(random.Random(1).sample([c for c in range(0x110000) if not 0xD800 <= c < 0xE000], 3000))
    cands = sorted(cands)
    report_classes(f"tokenizers {tokenizers.__version__} Split", probe_tokenizers_classes(cands), cands, cats)
    if args.tok1:
        report_classes("tokenizers 1.x Split", run_child("classes", cands, args.tok1), cands, cats)
    numbers = [c for c in range(0x110000) if len({cats[v][2 * c] == "N" for v in VERSIONS}) > 1]
    runs = [(f"tokenizers {tokenizers.__version__}", probe_tokenizers_digits(numbers))]
    if args.tok1:
        runs.append(("tokenizers 1.x", run_child("digits", numbers, args.tok1)))
    for who, got in runs:
        fits = ", ".join("%s: %d" % (v, len(set(got) ^ {c for c in numbers if cats[v][2 * c] == "N"}))
                         for v in VERSIONS)
        print(f"{who} Digits: numbers differing from each version over {len(numbers)} probes: {fits}")
    import tiktoken
    report_classes(f"tiktoken {tiktoken.__version__}", probe_tiktoken_classes(cands), cands, cats)

    tests = normaliser_tests(args.cache)
    age = read_ages(os.path.join(args.ucd, "DerivedAge.txt"))
    for c in {t[0] for t in tests} - set(age):
        age[c] = next(v[:-2] for v in VERSIONS if cats[v][2 * c:2 * c + 2] != "Cn")
    triples = [(f, s, n) for _, f, s, n in tests]
    # The order probe_tokenizers_normalizers answers in.
    ordered = [t for form in ("NFD", "NFKD") for t in tests if t[1] == form]
    runs = [(f"tokenizers {tokenizers.__version__}", probe_tokenizers_normalizers(triples))]
    if args.tok1:
        runs.append(("tokenizers 1.x", run_child("normalizers", triples, args.tok1)))
    for who, applied in runs:
        by_age = collections.defaultdict(lambda: [0, 0])
        for t, ok in zip(ordered, applied):
            by_age[age[t[0]]][ok] += 1
        key = lambda a: tuple(int(x) for x in a.split("."))
        print(f"{who} normalisers, decompositions and classes applied / left alone, by Age:")
        print("  " + ", ".join(f"{a}: {n[1]}/{n[0]}" for a, n in sorted(by_age.items(), key=lambda kv: key(kv[0]))))


if __name__ == "__main__":
    main()
