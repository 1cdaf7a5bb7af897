"""vantrel on the shared models, tiktoken encodings and corpora.

For each model: its repr and load time; for each corpus, encoded whole with
encode_ordinary: tokens, throughput, and whether the ids equal the reference
(Hugging Face tokenizers for tokenizer.json models, with the model's added-token
strings removed from the text first since the reference always cuts at them;
tiktoken's encode_ordinary for tiktoken encodings).  vantrel's throughput is
one timed call after an untimed warm-up on the same corpus; the reference's is
its one call (it is the slow part of the run), on one text as vantrel's.

Usage: python3 tools/demo.py [--skip-reference]
"""

import argparse
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tools"))
from benchmarks import common  # noqa: E402
import parity  # noqa: E402

def mb_per_s(nbytes, seconds):
    return "%.1f" % (nbytes / 1e6 / seconds) if seconds > 0 else "-"


def warm_timed(fn, text):
    fn(text)
    return common.timed(lambda: fn(text))


def run(title, make, reference, texts, strip=()):
    """Load with `make`, then encode every corpus and compare with `reference`
    (an encode function or None).  Returns the number of corpora that differ."""
    try:
        seconds, tok = common.timed(make)
    except ValueError as exc:
        print("%s: refused: %s\n" % (title, exc))
        return 0
    print("%s: %r, loaded in %.1f ms" % (title, tok, seconds * 1e3))
    rows, differ = [], 0
    for corpus, text in texts.items():
        text = parity.without(text, strip)
        nbytes = len(text.encode("utf-8"))
        t_ours, ids = warm_timed(tok.encode_ordinary, text)
        row = [corpus, "%.2f" % (nbytes / 1e6), len(ids), mb_per_s(nbytes, t_ours)]
        if reference is not None:
            t_ref, ref = common.timed(lambda: reference(text))
            same = ids == ref
            differ += not same
            row += [mb_per_s(nbytes, t_ref), "yes" if same else
                    "NO (first at id %d)" % parity.first_mismatch(ids, ref)]
        rows.append(row)
    headers = ["corpus", "MB", "tokens", "MB/s"]
    if reference is not None:
        headers += ["ref MB/s", "same ids"]
    print(common.format_table(headers, rows) + "\n")
    return differ


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--skip-reference", action="store_true",
                        help="do not run the reference tokenizers")
    args = parser.parse_args()
    try:
        import vantrel
    except ImportError as exc:
        print("vantrel does not import (%s): build and install it with `make install`" % exc)
        return 1
    if common.testdata.shared_dir() is None:
        print(common.missing_data_message())
        return 1
    texts = common.corpora()
    if not texts:
        print("no corpora found: the shared folder needs corpus/NAME.txt.xz")
        return 1
    print("vantrel %s; corpora: %s\n" % (vantrel.__version__, ", ".join(texts)))

    differ = 0
    for name in parity.MODELS:
        path = common.testdata.model_path(name)
        if path is None:
            print("%s: not in the shared folder (models/%s.json.xz)\n" % (name, name))
            continue
        reference = None
        if not args.skip_reference:
            reference = parity.hf_encoder(path)[0]
        differ += run(name, lambda: vantrel.Tokenizer(str(path)), reference, texts,
                      parity.added_strings(path))

    if not common.use_shared_rank_files():
        print("tiktoken encodings skipped: the shared folder needs tiktoken/NAME.tiktoken.xz")
    else:
        converter = common.tiktoken_converter()
        for enc in common.TIKTOKEN_ENCODINGS:
            converter.get_cached_tokenizer_path(enc)  # converted once, outside the load time
            reference = None if args.skip_reference else parity.tiktoken_encoder(enc)[0]
            differ += run(enc, lambda: vantrel.Tokenizer.from_tiktoken(enc), reference, texts)

    print("all ids equal the references" if not differ else
          "%d model/corpus pairs differ from the reference" % differ)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
