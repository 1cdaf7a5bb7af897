"""Load benchmark: vantrel Tokenizer(path) against Hugging Face Tokenizer.from_file.

For every shared model (and the converted tiktoken files when the rank files
are present):
  time    in this process, peers interleaved, one warm-up load each, then the
          median of --repeat loads;
  memory  each load in a fresh subprocess that has already imported the
          library: peak resident set (VmHWM, else ru_maxrss) after the load
          minus the peak before it, so the interpreter and the library's
          import do not count.

Usage: python3 -m benchmarks.load [--repeat N]
"""

import argparse
import json
import resource
import subprocess
import sys

from . import common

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
    """Run in the subprocess: print the peak RSS growth of one load in KiB."""
    load = loader(peer)
    before = peak_rss_kib()
    tok = load(path)
    print(json.dumps({"kib": peak_rss_kib() - before}))
    del tok


def load_memory_mib(peer, path):
    out = subprocess.run(
        [sys.executable, "-m", "benchmarks.load", "--child", peer, path],
        cwd=str(common.ROOT), capture_output=True, text=True, check=True)
    return json.loads(out.stdout)["kib"] / 1024


def files():
    """name -> tokenizer.json path of every file to load."""
    out = dict(common.model_paths())
    if common.use_shared_rank_files():
        converter = common.tiktoken_converter()
        for enc in common.TIKTOKEN_ENCODINGS:
            out[enc] = converter.get_cached_tokenizer_path(enc)
    return out


def ratio(a, b):
    return "%.2fx" % (b / a) if a and b else "-"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--child", nargs=2, metavar=("PEER", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child(*args.child)
        return 0
    paths = files()
    if not paths:
        print(common.missing_data_message())
        return 1
    loaders = {p: loader(p) for p in PEERS}
    for peer, fn in loaders.items():
        if fn is None:
            print("%s does not import: its columns stay empty" % peer)
    live = {p: fn for p, fn in loaders.items() if fn is not None}

    print("load time: in-process, 1 warm-up, median of %d, peers interleaved; "
          "memory: peak RSS growth of one load in a fresh process" % args.repeat)
    rows = []
    for name, path in paths.items():
        times = common.interleaved_medians(
            {p: (lambda fn=fn: fn(path)) for p, fn in live.items()}, repeat=args.repeat)
        mem = {p: load_memory_mib(p, path) for p in live}
        t = [times.get(p) for p in PEERS]
        m = [mem.get(p) for p in PEERS]
        rows.append((name,
                     *["%.1f" % (x * 1e3) if x is not None else "-" for x in t], ratio(*t),
                     *["%.1f" % x if x is not None else "-" for x in m], ratio(*m)))
        print("  %s done" % name, file=sys.stderr, flush=True)
    print(common.format_table(
        ("model", "vantrel ms", "hf ms", "hf/vantrel", "vantrel MiB", "hf MiB", "hf/vantrel"),
        rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
