"""Full parity run: vantrel ids against the reference on every shared corpus.

Rows, each over every shared corpus cut at line boundaries into chunks:
  <model>                 vantrel Tokenizer(path).encode_ordinary vs Hugging Face
                          tokenizers encode(chunk, add_special_tokens=False)
  tiktoken:<encoding>     vantrel Tokenizer.from_tiktoken vs tiktoken encode_ordinary
  converted:<encoding>    Hugging Face tokenizers on the converted tokenizer.json vs
                          tiktoken (checks the conversion alone; needs no vantrel)

The reference always cuts text at a model's added tokens, so their strings
are removed from each chunk before a model row compares it.

Usage: python3 tools/parity.py [--size CHARS] [--only NAME ...]
"""

import argparse
import collections
import json
import pathlib
import random
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from benchmarks import common  # noqa: E402

Outcome = collections.namedtuple("Outcome", "chunks identical first")

# Every shared model that loads: the benchmarked ones and the rest.
MODELS = common.MODELS + ("gpt35turbo", "olmo2", "gpt2", "smollm2", "phi3", "falcon", "clip", "xtts")


# Fragments that sit on the edges of the split patterns: contractions in both
# cases and both apostrophes, digit runs of several scripts, letters with
# combining marks, title-case letters, case changes, line-break and
# whitespace runs, punctuation before line breaks and slashes, scripts
# without spaces, astral characters and lone control characters.
FRAGMENTS = (
    "a", "Z", "word", "WORD", "Word", "camelCase", "HTTPServer", "'s", "'S", "'ll",
    "'LL", "'d", "\u2019s", "'", "''", "1", "12", "1234", "1234567", "\u0661\u0662\u0663\u0664",
    "\u00bd", "\u00e9", "e\u0301", "\u01c5", "\u00df", "\u0130", "\u65e5\u672c\u8a9e",
    "\ud55c\uad6d", "\u0416\u0436", "\u05e9\u05dc", "\U0001f600", "\U0001f468\u200d\U0001f469",
    " ", "  ", "   ", "\t", "\n", "\r\n", "\n\n", "\r", "\u00a0", "\u3000", "\u2028",
    "\x00", "\x7f", "!", "...", "?!", "/", "//", "-", "_", "$", "(", ")", "\"", "#",
    "<|endoftext|>", "\ufeff", "\u200b",
)


def random_texts(seed, count, longest=40):
    """Random strings built from FRAGMENTS, reproducible from `seed`."""
    rng = random.Random(seed)
    return ["".join(rng.choice(FRAGMENTS) for _ in range(rng.randint(1, longest)))
            for _ in range(count)]


def added_strings(path):
    """Contents of the added tokens of a tokenizer.json file."""
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    return [t["content"] for t in doc.get("added_tokens") or [] if t.get("content")]


def without(text, strings):
    """`text` with every occurrence of `strings` removed (until none is left,
    since a removal can join the halves of another one)."""
    changed = True
    while changed:
        changed = False
        for s in strings:
            if s in text:
                text = text.replace(s, "")
                changed = True
    return text


def first_mismatch(ours, ref):
    """Index of the first differing id (the shorter length when one is a prefix)."""
    for i, (a, b) in enumerate(zip(ours, ref)):
        if a != b:
            return i
    return min(len(ours), len(ref))


def describe(text, ours, ref, decode):
    i = first_mismatch(ours, ref)
    pieces = [decode(ids[i:i + 3]) for ids in (ours, ref)]
    return "chunk of %d chars, id %d: ours %s %r, ref %s %r" % (
        len(text), i, ours[i:i + 3], pieces[0], ref[i:i + 3], pieces[1])


def compare(ours, ref, texts, decode, strip=()):
    """Run both encoders on `texts` (less the strings `strip`); the first
    difference is shown on the smallest differing text, where it is easiest
    to read."""
    bad = []
    for text in texts:
        text = without(text, strip)
        a, b = ours(text), ref(text)
        if a != b:
            bad.append((len(text), text, a, b))
    first = ""
    if bad:
        _, text, a, b = min(bad, key=lambda item: item[0])
        first = describe(text, a, b, decode)
    return Outcome(len(texts), len(texts) - len(bad), first)


def hf_encoder(path):
    """(encode, decode) of the reference Hugging Face tokenizer at `path`."""
    import tokenizers
    hf = tokenizers.Tokenizer.from_file(str(path))
    # Some files carry truncation or padding, which ordinary encoding ignores.
    hf.no_truncation()
    hf.no_padding()
    return (lambda t: hf.encode(t, add_special_tokens=False).ids), hf.decode


def tiktoken_encoder(name):
    import tiktoken
    enc = tiktoken.get_encoding(name)
    return enc.encode_ordinary, (lambda ids: enc.decode(ids))


def rows(size, only):
    """Yield (row name, corpus, Outcome) for every comparison that can run."""
    try:
        import vantrel
    except ImportError as exc:
        print("vantrel does not import (%s): only the converted:* rows run" % exc)
        vantrel = None
    converter = common.tiktoken_converter()
    texts = {name: common.chunks(text, size) for name, text in common.corpora().items()}

    def wanted(name):
        return not only or name in only

    if vantrel is not None:
        for name in MODELS:
            path = common.testdata.model_path(name)
            if path is None or not wanted(name):
                continue
            path = str(path)
            strip = added_strings(path)
            ref, decode = hf_encoder(path)
            ours = vantrel.Tokenizer(path).encode_ordinary
            for corpus, chunk_list in texts.items():
                yield name, corpus, compare(ours, ref, chunk_list, decode, strip)
    if not common.use_shared_rank_files():
        print("tiktoken rank files not found: tiktoken rows skipped")
        return
    for enc in common.TIKTOKEN_ENCODINGS:
        ref, decode = tiktoken_encoder(enc)
        converted = converter.get_cached_tokenizer_path(enc)
        # The converted file registers the specials as added tokens, which
        # Hugging Face tokenizers always cuts at; tiktoken's ordinary encode
        # does not, and neither does vantrel's.
        peers = [("converted:" + enc, hf_encoder(converted)[0], added_strings(converted))]
        if vantrel is not None:
            peers.insert(0, ("tiktoken:" + enc, vantrel.Tokenizer.from_tiktoken(enc).encode_ordinary, ()))
        for row, ours, strip in peers:
            if wanted(row) or wanted(enc):
                for corpus, chunk_list in texts.items():
                    yield row, corpus, compare(ours, ref, chunk_list, decode, strip)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=4096, help="chunk size in characters")
    parser.add_argument("--only", nargs="*", default=[], help="row names or encodings")
    args = parser.parse_args()
    if common.testdata.shared_dir() is None:
        print(common.missing_data_message())
        return 1
    table, failed = [], 0
    for row, corpus, out in rows(args.size, set(args.only)):
        table.append((row, corpus, out.chunks, out.identical, out.first or "-"))
        failed += out.chunks - out.identical
        print("%s %s: %d/%d" % (row, corpus, out.identical, out.chunks), file=sys.stderr, flush=True)
    print(common.format_table(("row", "corpus", "chunks", "identical", "first difference"), table))
    print("all identical" if not failed else "%d chunks differ" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
