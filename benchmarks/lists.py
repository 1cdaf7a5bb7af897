"""The cost of a list of ids alone, in ns a token.

Each (target, corpus) runs in fresh processes: the encoder first sees every
~4 KB document once through count_tokens (no Python list); then, in two
passes, each document is encoded once more untimed (its encoder lines in
cache) and timed with count_tokens and with encode_ordinary, which one goes
first alternating from document to document.  The difference over the
tokens is what making the list costs: on the first pass the process has
made no list yet, on the second the same ids come again.  Dropping the list
is timed on its own (one reference released per item).  Medians over
--rounds processes.

Usage: python3 -m benchmarks.lists [--models llama3,...] [--corpora en_brown,...] [--rounds 5]
"""

import argparse
import json
import statistics
import subprocess
import sys
import time

from . import common


def one(name, corpus):
    """ns a token of making (first pass, second pass) and of dropping."""
    from vantrel._core import Tokenizer
    tok = Tokenizer(common.target(name).path)
    docs = common.chunks(common.corpus_for(name, corpus))
    for d in docs:
        tok.count_tokens(d)
    clock = time.perf_counter
    figures = []
    tokens = make = drop = 0.0

    def count(d):
        nonlocal make
        start = clock()
        tok.count_tokens(d)
        make -= clock() - start

    def listed(d):
        nonlocal make, drop, tokens
        start = clock()
        ids = tok.encode_ordinary(d)
        middle = clock()
        tokens += len(ids)
        del ids
        make += middle - start
        drop += clock() - middle

    for _ in range(2):
        tokens = make = drop = 0.0
        for k, d in enumerate(docs):
            tok.count_tokens(d)  # the encoder's lines for d in cache for both timed calls
            for call in (count, listed) if k % 2 else (listed, count):
                call(d)
        figures.append((make * 1e9 / tokens, drop * 1e9 / tokens))
    return {"first": figures[0][0], "second": figures[1][0], "drop": figures[1][1]}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--models", default="llama3,qwen3,o200k_base")
    ap.add_argument("--corpora", default="en_brown,code_python,man_ja")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--one", nargs=2, help=argparse.SUPPRESS)
    opts = ap.parse_args(argv)
    if opts.one:
        print(json.dumps(one(*opts.one)))
        return
    pairs = [(m, c) for m in opts.models.split(",") for c in opts.corpora.split(",")]
    runs = {p: [] for p in pairs}
    for _ in range(opts.rounds):
        for p in pairs:
            out = subprocess.run([sys.executable, "-m", "benchmarks.lists", "--one", *p],
                                 check=True, capture_output=True, text=True, cwd=common.ROOT)
            runs[p].append(json.loads(out.stdout))
    rows = []
    for (m, c), figs in runs.items():
        med = {k: statistics.median(f[k] for f in figs) for k in ("first", "second", "drop")}
        rows.append([m, c] + ["%.2f" % med[k] for k in ("first", "second", "drop")])
    print(common.format_table(["target", "corpus", "make, first pass", "make, second pass", "drop"], rows))


if __name__ == "__main__":
    main()
