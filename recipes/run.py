"""Runs every route of recipes/routes.py with vantrel and with Hugging Face
tokenizers on the shared corpora and prints each route's throughput beside
one process (`make recipes`; not part of CI).

Each (route, engine) runs in a process of its own, which starts and stops
its local cluster, so that no cluster, thread pool or loaded model outlives
its run.  Figures: MB of text per second over the median of --rounds timed
calls (cluster start and worker warm-up excluded; sending batches and
gathering ids included); the ids of every run are checked against vantrel's
in one process.
"""

import argparse
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "recipes"))

ENGINES = ("vantrel", "tokenizers")


def documents(model, copies):
    """~4 KB chunks of every shared corpus, less the model's added-token
    strings (which the peer would match), `copies` times over."""
    from benchmarks import common
    docs = [d for corpus in sorted(common.corpora()) for d in common.chunks(common.corpus_for(model, corpus))]
    return docs * copies


def digest(results):
    h = hashlib.sha256()
    for data, offsets in results:
        h.update(memoryview(data.astype("<u4")).cast("B"))
        h.update(memoryview((offsets - offsets[0]).astype("<i8")).cast("B"))
    return h.hexdigest()


def run_one(args):
    """In the child: one route, one engine; a JSON line on stdout."""
    import routes
    from benchmarks import common
    path = common.target(args.model).path
    docs = documents(args.model, args.copies)
    batches = [docs[i:i + args.batch] for i in range(0, len(docs), args.batch)]
    times = []
    with routes.ROUTES[args.route](args.engine, path, args.workers, batches) as encode:
        for _ in range(max(args.rounds, 1)):
            start = time.perf_counter()
            results = encode()
            times.append(time.perf_counter() - start)
    seconds = sorted(times)[len(times) // 2]
    # Routes that return one table give one (ids, offsets) for the corpus:
    # the digest covers the documents, not the batching.
    import numpy as np
    results = [routes.flat(r) for r in results]
    data = np.concatenate([d for d, _ in results])
    lengths = np.concatenate([np.diff(o) for _, o in results])
    offsets = np.zeros(len(lengths) + 1, "int64")
    np.cumsum(lengths, out=offsets[1:])
    size = sum(len(d.encode("utf-8")) for d in docs)
    print(json.dumps({"seconds": seconds, "bytes": size, "tokens": int(len(data)),
                      "digest": digest([(data, offsets)])}))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--model", default="llama3", help="shared model name")
    p.add_argument("--workers", type=int, default=min(4, os.cpu_count() or 1))
    p.add_argument("--copies", type=int, default=8, help="times the shared corpora are repeated")
    p.add_argument("--batch", type=int, default=128, help="documents per batch (task)")
    p.add_argument("--rounds", type=int, default=3, help="timed calls per route (median)")
    p.add_argument("--routes", default=None, help="comma-separated subset of the routes")
    p.add_argument("--engines", default=",".join(ENGINES))
    p.add_argument("--route", help=argparse.SUPPRESS)
    p.add_argument("--engine", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.route:
        return run_one(args)

    import routes
    from benchmarks import common
    if not common.corpora() or common.testdata.model_path(args.model) is None:
        sys.exit("recipes need the shared corpora and model " + args.model + ": " + common.missing_data_message())
    names = args.routes.split(",") if args.routes else list(routes.ROUTES)
    engines = args.engines.split(",")
    figures, failed = {}, False
    for route in names:
        for engine in engines:
            # A worker encodes on one thread; one process uses every worker's core.
            threads = str(args.workers) if route in ("one process", "arrow (one process)") else "1"
            env = dict(os.environ, RAYON_NUM_THREADS=threads, TOKENIZERS_PARALLELISM="true")
            cmd = [sys.executable, __file__, "--route", route, "--engine", engine, "--model", args.model,
                   "--workers", str(args.workers), "--copies", str(args.copies), "--batch", str(args.batch),
                   "--rounds", str(args.rounds)]
            done = subprocess.run(cmd, env=env, capture_output=True, text=True)
            lines = [x for x in done.stdout.splitlines() if x.startswith("{")]
            if done.returncode != 0 or not lines:
                failed = True
                print("%-22s %-10s FAILED\n%s" % (route, engine, done.stderr[-3000:]), flush=True)
                continue
            figures[route, engine] = json.loads(lines[-1])
            f = figures[route, engine]
            print("%-22s %-10s %8.1f MB/s" % (route, engine, f["bytes"] / 1e6 / f["seconds"]), flush=True)

    reference = figures.get(("one process", "vantrel"))
    print("\n%d workers, %.1f MB of ~4 KB documents (model %s), batches of %d documents"
          % (args.workers, (reference or next(iter(figures.values())))["bytes"] / 1e6, args.model, args.batch))
    header = "%-22s" % "route" + "".join("%17s %9s" % (e + " MB/s", "x 1 proc") for e in engines) \
        + "%12s  %s" % ("x peer", "ids")
    print(header)
    for route in names:
        row = "%-22s" % route
        speeds = {}
        for engine in engines:
            f = figures.get((route, engine))
            base = figures.get(("one process", engine))
            if f is None:
                row += "%17s %9s" % ("failed", "")
                continue
            speeds[engine] = f["bytes"] / 1e6 / f["seconds"]
            ratio = speeds[engine] / (base["bytes"] / 1e6 / base["seconds"]) if base else float("nan")
            row += "%17.1f %9.2f" % (speeds[engine], ratio)
        peer = speeds["vantrel"] / speeds["tokenizers"] if len(speeds) == 2 else float("nan")
        if reference is None:
            print(row + "%12.1f  %s" % (peer, "(no one-process run to check against)"))
            continue
        same = all(figures[route, e]["digest"] == reference["digest"] for e in engines if (route, e) in figures)
        failed |= not same
        print(row + "%12.1f  %s" % (peer, "same" if same else "DIFFER"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
