"""Encoding speed of the shared models the general pipeline serves, beside
the reference: python3 -m benchmarks.pipeline [--models A,B] [--corpora C,D]

One thread each: vantrel encode_ordinary and Hugging Face tokenizers encode
(truncation and padding off) over every chunk of 4096 characters of a
corpus, less the strings of the model's added tokens (which the reference
always cuts at), timed interleaved (common.interleaved); a row also says whether the
two gave the same ids.  gpt35turbo and olmo2 are the inverted Removed split
that loads on the fast path; falcon, clip and xtts run stage by stage.
"""

import argparse
import sys

from . import common
import parity  # noqa: E402  (tools/, on the path through common)

MODELS = ("falcon", "clip", "xtts", "gpt35turbo", "olmo2")


def peers(path, chunks):
    import tokenizers
    import vantrel
    ours = vantrel.Tokenizer(path)
    ref = tokenizers.Tokenizer.from_file(path)
    ref.no_truncation()
    ref.no_padding()
    return {
        "vantrel": lambda: [ours.encode_ordinary(c) for c in chunks],
        "tokenizers": lambda: [e.ids for e in (ref.encode(c, add_special_tokens=False) for c in chunks)],
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", default=",".join(MODELS))
    parser.add_argument("--corpora", default="")
    parser.add_argument("--repeat", type=int, default=3)
    opts = parser.parse_args(argv)
    if common.testdata.shared_dir() is None:
        print(common.missing_data_message())
        return 1
    corpora = common.corpora()
    wanted = [c for c in opts.corpora.split(",") if c] or sorted(corpora)
    rows, differ = [], 0
    for name in opts.models.split(","):
        path = common.testdata.model_path(name)
        if path is None:
            continue
        for corpus in wanted:
            chunks = [parity.without(c, parity.added_strings(path)) for c in common.chunks(corpora[corpus])]
            size = sum(len(c.encode("utf-8")) for c in chunks) / 1e6
            figures = common.interleaved(peers(str(path), chunks), repeat=opts.repeat)
            ours, ref = figures["vantrel"], figures["tokenizers"]
            same = ours.result == ref.result
            differ += not same
            rows.append((name, corpus, "%.1f" % (size / ours.seconds), "%.1f" % (size / ref.seconds),
                         "%.1fx" % (ref.seconds / ours.seconds), "yes" if same else "NO"))
            print("%s %s done" % (name, corpus), file=sys.stderr, flush=True)
    print(common.format_table(("model", "corpus", "vantrel MB/s", "tokenizers MB/s", "speed-up", "same ids"), rows))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
