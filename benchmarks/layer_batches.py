"""The interface layers' batch calls against the core call each wraps, on
the batch section's documents (every ~4 KB document of the chosen corpora,
dealt out in three parts): `vantrel.tokenizers` `encode_batch(texts)` (with
the post-processor's ids, `.ids` of every encoding taken) against the core's
`encode_special_around_batch`, and `vantrel.tiktoken` `encode_batch(texts)`
(its defaults: text holding a special token is refused) against
`encode_ordinary_batch`.  What the layer adds on top of the core is what
this measures; the two should be level.

Each (target, worker count) runs in a fresh process with
VANTREL_NUM_THREADS set to the count (`vantrel.tokenizers` takes the default
pool; `vantrel.tiktoken` is given the count as num_threads), one
untimed call of each first, then every part --rounds times, layer and core
alternating which goes first.  MB/s of UTF-8 input, medians over the calls.

Usage: python3 -m benchmarks.layer_batches [--models llama2,cl100k_base] [--workers 1,8,15]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

from . import batch, common


def calls(name, n):
    """(layer call, core call) of target `name` on `n` workers: texts -> lists of ids."""
    tgt = common.target(name)
    if tgt.encoding:
        from vantrel import tiktoken as vtk
        enc = vtk.get_encoding(tgt.encoding)
        return (lambda texts: enc.encode_batch(texts, num_threads=n),
                lambda texts: enc._core.encode_ordinary_batch(texts, n))
    from vantrel import tokenizers as vt
    tok = vt.Tokenizer.from_file(tgt.path)
    prefix, suffix = tok._model.around or ([], [])
    return (lambda texts: [e.ids for e in tok.encode_batch(texts)],
            lambda texts: tok._core.encode_special_around_batch(texts, prefix, suffix))


def one(name, n, corpora, rounds):
    layer, core = calls(name, n)
    parts = [batch.part(name, corpora, i, 3) for i in range(3)]
    warm = batch.warmup(64)
    layer(warm), core(warm)
    seconds = {"layer": [], "core": []}
    for r in range(rounds):
        for k, texts in enumerate(parts):
            order = (("layer", layer), ("core", core)) if (r + k) % 2 else (("core", core), ("layer", layer))
            for key, call in order:
                start = time.perf_counter()
                out = call(texts)
                seconds[key].append(time.perf_counter() - start)
                del out
    mb = sum(len(t.encode("utf-8")) for p in parts for t in p) / len(parts) / 1e6
    return {k: mb / statistics.median(v) for k, v in seconds.items()}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--models", default="llama2,deepseek_v3,cl100k_base,o200k_base")
    ap.add_argument("--corpora", default=",".join(common.corpora()))
    ap.add_argument("--workers", default="1,8,%d" % len(os.sched_getaffinity(0)))
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--one", nargs=2, help=argparse.SUPPRESS)
    opts = ap.parse_args(argv)
    corpora = tuple(opts.corpora.split(","))
    if opts.one:
        print(json.dumps(one(opts.one[0], int(opts.one[1]), corpora, opts.rounds)))
        return
    rows = []
    for name in opts.models.split(","):
        for n in opts.workers.split(","):
            env = dict(os.environ, VANTREL_NUM_THREADS=n)
            out = subprocess.run([sys.executable, "-m", "benchmarks.layer_batches", "--one", name, n,
                                  "--corpora", opts.corpora, "--rounds", str(opts.rounds)],
                                 check=True, capture_output=True, text=True, cwd=common.ROOT, env=env)
            rate = json.loads(out.stdout)
            rows.append([name, n, "%.1f" % rate["layer"], "%.1f" % rate["core"],
                         "%.2f" % (rate["layer"] / rate["core"])])
    print(common.format_table(["target", "workers", "layer MB/s", "core MB/s", "layer / core"], rows))


if __name__ == "__main__":
    main()
