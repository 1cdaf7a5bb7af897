"""Load benchmark: vantrel Tokenizer(path) against Hugging Face Tokenizer.from_file.

For every target (a shared model, or the converted file of a tiktoken
encoding):
  time    in this process, peers interleaved, one warm-up load each, then the
          median of 5 loads (2 with --quick);
  fresh   the first load of a process, as a program that loads once pays it:
          each in a fresh subprocess that has already imported the library,
          peers taking turns, the median of 3 processes (1 with --quick);
  memory  in the same processes: peak resident set (VmHWM, else ru_maxrss)
          after the load minus the peak before it, so the interpreter and
          the library's import do not count (the median).

Usage: python3 -m benchmarks.load [--quick] [--models ...]
"""

import json
import resource
import statistics
import subprocess
import sys
import time

from . import common, report

PEERS = ("vantrel", "hf")


def loader(peer):
    """A function path -> loaded tokenizer, or None when `peer` does not import."""
    try:
        if peer == "vantrel":
            import vantrel
            return vantrel.Tokenizer
        import tokenizers
        return tokenizers.Tokenizer.from_file
    except ImportError:
        return None


def peak_rss_kib():
    """Peak resident set of this process in KiB.

    Linux's ru_maxrss carries the parent's peak over fork and exec, so a child
    of a large benchmark process would report the parent's; VmHWM belongs to
    this process's own address space."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def child(peer, path):
    """Run in the subprocess: print the time and the peak RSS growth (KiB)
    of its one load."""
    load = loader(peer)
    before = peak_rss_kib()
    start = time.perf_counter()
    tok = load(path)
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "kib": peak_rss_kib() - before}))
    del tok


def fresh_load(peer, path):
    """(seconds, MiB) of the one load of a fresh process."""
    out = subprocess.run(
        [sys.executable, "-m", "benchmarks.load", "--child", peer, path],
        cwd=str(common.ROOT), capture_output=True, text=True, check=True)
    figures = json.loads(out.stdout)
    return figures["seconds"], figures["kib"] / 1024


def fresh_medians(peers, path, processes):
    """peer -> (median seconds, median MiB) over `processes` fresh processes
    each, the peers taking turns."""
    runs = {p: [] for p in peers}
    for _ in range(processes):
        for p in peers:
            runs[p].append(fresh_load(p, path))
    return {p: tuple(statistics.median(x[k] for x in r) for k in (0, 1)) for p, r in runs.items()}


def ratio(a, b):
    return "%.2fx" % (b / a) if a and b else "-"


def run(opts):
    repeat = 5 if not opts.quick else 2
    processes = 3 if not opts.quick else 1
    loaders = {p: loader(p) for p in PEERS}
    notes = ["%s does not import: its columns stay empty" % p for p, fn in loaders.items() if fn is None]
    live = {p: fn for p, fn in loaders.items() if fn is not None and p in common.SELECTED}
    progress = report.Progress("load", len(opts.targets))
    rows, records = [], []
    for name in opts.targets:
        progress.show(name)
        path = common.target(name).path
        times = common.interleaved_medians(
            {p: (lambda fn=fn: fn(path)) for p, fn in live.items()}, repeat=repeat)
        fresh = fresh_medians(live, path, processes)
        first = {p: f[0] for p, f in fresh.items()}
        mem = {p: f[1] for p, f in fresh.items()}
        records.append({"target": name, "path": path, "seconds": times, "fresh_seconds": first,
                        "peak_mib": mem})
        t = [times.get(p) for p in PEERS]
        f = [first.get(p) for p in PEERS]
        m = [mem.get(p) for p in PEERS]
        rows.append((name,
                     *["%.1f" % (x * 1e3) if x is not None else "-" for x in t], ratio(*t),
                     *["%.1f" % (x * 1e3) if x is not None else "-" for x in f], ratio(*f),
                     *["%.1f" % x if x is not None else "-" for x in m], ratio(*m)))
        progress.step(name)
    progress.close()
    notes.append("load time: in-process, 1 warm-up, median of %d, peers interleaved; fresh: the one load of a "
                 "fresh process that has imported the library, and memory: its peak RSS growth, medians of %d "
                 "processes (tiktoken encodings: the converted file)" % (repeat, processes))
    headers = ("target", "vantrel ms", "hf ms", "hf/vantrel", "vantrel fresh ms", "hf fresh ms", "hf/vantrel",
               "vantrel MiB", "hf MiB", "hf/vantrel")
    return report.Section("load time and memory", headers, rows, records, [], notes)


def main(argv=None):
    if argv is None:
        argv = sys.argv[1:]
    if argv[:1] == ["--child"]:
        child(*argv[1:3])
        return 0
    return report.main(argv, only=["load"])


if __name__ == "__main__":
    sys.exit(main())
