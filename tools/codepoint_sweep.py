#!/usr/bin/env python3
"""Every code point in a handful of templates, ours against the reference.

    python3 tools/codepoint_sweep.py [--models NAME ...] [--step N] [--list N]

Each code point (surrogates aside) is put alone, after a space, before "'s",
between letters and after a digit, and encoded by vantrel (encode_ordinary)
and by tokenizers (encode without added special tokens) for each shared
model.  Prints, per model and template, how many code points give other ids,
and the first of them as ranges, with their general category and what the
reference's normaliser makes of them.  --step N takes every Nth code point
only.  Exits non-zero when anything differs.
"""

import argparse
import pathlib
import sys

try:  # the classes' version when it is installed (tools/gen_unicode.py pins it)
    import unicodedata2 as unicodedata
except ImportError:
    import unicodedata

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tools"))
import testdata  # noqa: E402
from gen_unicode import ranges_of  # noqa: E402

MODELS = ["llama3", "qwen3", "claude", "deepseek_v3"]
TEMPLATES = {"alone": "{}", "after a space": " {}", "before 's": "{}'s", "between letters": "a{}b",
             "after a digit": "7{}"}


def code_points(step=1, offset=0):
    return [c for c in range(offset, 0x110000, step) if not 0xD800 <= c < 0xE000]


def added_strings(path):
    import json
    doc = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
    return [t["content"] for t in doc.get("added_tokens") or [] if t.get("content")]


def differing(ours, ref, cps, template, skip=()):
    """Code points whose text gives other ids with `ours` than with `ref`."""
    texts = [template.format(chr(c)) for c in cps]
    keep = [i for i, t in enumerate(texts) if not any(s in t for s in skip)]
    texts = [texts[i] for i in keep]
    a = ours.encode_ordinary_batch(texts)
    b = [e.ids for e in ref.encode_batch(texts, add_special_tokens=False)]
    return [cps[keep[i]] for i in range(len(texts)) if list(a[i]) != b[i]]


def load(name):
    import tokenizers
    import vantrel
    path = testdata.model_path(name)
    if path is None:
        return None
    ref = tokenizers.Tokenizer.from_file(str(path))
    ref.no_padding()
    ref.no_truncation()
    return vantrel.Tokenizer(str(path)), ref, added_strings(path)


def describe(ref, cps, limit):
    normalizer = ref.normalizer
    parts = []
    for a, b in ranges_of(cps)[:limit]:
        span = "U+%04X" % a if a == b else "U+%04X-U+%04X" % (a, b)
        note = "%s in %s" % (unicodedata.category(chr(a)), unicodedata.unidata_version)
        if normalizer is not None and normalizer.normalize_str(chr(a)) != chr(a):
            note += ", normalised to %r" % normalizer.normalize_str(chr(a))
        parts.append("%s (%s)" % (span, note))
    return "; ".join(parts)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--models", nargs="*", default=MODELS, help="shared model names, or 'all'")
    ap.add_argument("--step", type=int, default=1)
    ap.add_argument("--list", type=int, default=8, help="ranges listed per row")
    args = ap.parse_args()
    if testdata.shared_dir() is None:
        print("no shared test data (VANTREL_TEST_DATA)")
        return 1
    models = testdata.names("models", ".json") if args.models == ["all"] else args.models
    cps = code_points(args.step)
    total = 0
    for name in models:
        try:
            loaded = load(name)
        except ValueError as refused:
            print("%s: refused at load (%s)" % (name, refused))
            continue
        if loaded is None:
            print("%s: not in the shared data" % name)
            continue
        ours, ref, skip = loaded
        for label, template in TEMPLATES.items():
            bad = differing(ours, ref, cps, template, skip)
            total += len(bad)
            line = "%-12s %-17s %7d of %d differ" % (name, label, len(bad), len(cps))
            print(line + (": " + describe(ref, bad, args.list) if bad else ""), flush=True)
    print("all identical" if not total else "%d differ" % total)
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
