"""One benchmark run: options, sections, progress, tables, JSON and chart.

Sections, in the order they run: load, stream, single, batch, interface,
decode, hostile (each a module here with run(opts) -> Section).  Tables go to stdout as
each section ends, a progress bar to stderr while it runs; at the end every
figure and the machine description are written to
benchmarks/results/bench-<time>.json, with a PNG chart beside it when
matplotlib imports.  The exit status is 1 when any ids or decoded texts
differ between peers.
"""

import argparse
import collections
import datetime
import importlib
import json
import os
import pathlib
import platform
import re
import subprocess
import sys
import time

from . import common

SECTIONS = ("load", "stream", "single", "batch", "interface", "decode", "hostile")
QUICK_TARGETS = ("llama3", "cl100k_base")
QUICK_CORPORA = ("en_brown", "man_ja")

# title: the table's heading; rows: its cells; records: the same figures as
# JSON objects; mismatches: one line per case where peers disagree.
Section = collections.namedtuple("Section", "title headers rows records mismatches notes")


def worker_counts(cores):
    """1, 2, 4, ... below `cores`, then `cores`."""
    counts, n = [], 1
    while n < cores:
        counts.append(n)
        n *= 2
    return counts + [cores]


def parse_options(argv, only=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m benchmarks",
        description="vantrel against Hugging Face tokenizers and tiktoken: " + ", ".join(SECTIONS))
    parser.add_argument("--quick", action="store_true", help="a small subset (smoke run, about a minute)")
    parser.add_argument("--models", help="comma-separated models and tiktoken encodings (default: all)")
    parser.add_argument("--corpora", help="comma-separated corpora (default: all)")
    parser.add_argument("--only", help="comma-separated sections of: " + ", ".join(SECTIONS))
    parser.add_argument("--peers", help="comma-separated peers of: %s (default: all; vantrel alone "
                        "shows its own scaling without the others' processes and memory traffic)"
                        % ", ".join(common.PEERS))
    parser.add_argument("--out", default=str(common.ROOT / "benchmarks" / "results"),
                        help="directory for the JSON file and the chart")
    opts = parser.parse_args(argv)

    def pick(given, default, known, what):
        names = given.split(",") if given else list(default)
        unknown = [n for n in names if n not in known]
        if unknown:
            parser.error("unknown %s %s (have: %s)" % (what, ", ".join(unknown), ", ".join(known)))
        return names

    targets, corpora, extra = common.target_names(), list(common.corpora()), common.pipeline_model_names()
    chosen = pick(opts.models, QUICK_TARGETS if opts.quick else targets, targets + extra, "model")
    opts.targets = [t for t in chosen if t not in extra]
    # the stream section also measures the general-pipeline models: all of
    # them unless --models names some (or --quick)
    opts.stream_targets = opts.targets + [t for t in (chosen if opts.models or opts.quick else extra) if t in extra]
    opts.corpora = pick(opts.corpora, QUICK_CORPORA if opts.quick else corpora, corpora, "corpus")
    opts.sections = pick(opts.only, only or SECTIONS, SECTIONS, "section")
    opts.peers = pick(opts.peers, common.PEERS, common.PEERS, "peer")
    common.SELECTED = set(opts.peers)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    opts.threads = [1, cores] if opts.quick else worker_counts(cores)
    if os.environ.get("VANTREL_BENCH_WORKERS"):  # the batch section's worker counts, the first its base
        opts.threads = [int(n) for n in os.environ["VANTREL_BENCH_WORKERS"].split(",")]
    opts.warmup = 1
    opts.repeat = 2 if opts.quick else 3
    opts.doc_budget = (64 if opts.quick else 512) << 10      # bytes of ~4 KB documents per corpus
    # the repeated-text column (single) times each text four times: half the
    # documents keep make bench inside its 20 minutes when the machine is slow
    opts.repeated_budget = (64 if opts.quick else 256) << 10
    opts.whole_budget = 256 << 10 if opts.quick else None  # characters of the whole-file run
    # batch calls per worker count, each on its own share of the documents:
    # fewer and larger calls last longer on every core against scheduling noise
    opts.batch_parts = 2 if opts.quick else 3
    opts.hostile_scale = 0.1 if opts.quick else 1.0
    opts.cap = 5.0 if opts.quick else 10.0                   # seconds a peer call may take
    opts.stream_blocks = 4 if opts.quick else 16             # turns per corpus in the stream
    opts.interface_blocks = 2 if opts.quick else 4           # the same for the interface layers (batches of 64)
    opts.stream_cap = 300.0                                  # seconds one block may take
    return opts


class Progress:
    """A one-line progress bar on stderr."""

    def __init__(self, title, total):
        self.title, self.total, self.done, self.start = title, max(1, total), 0, time.time()

    def show(self, label):
        width = 30
        filled = width * self.done // self.total
        line = "%-8s [%s%s] %d/%d %4.0fs %s" % (self.title, "#" * filled, "." * (width - filled),
                                              self.done, self.total, time.time() - self.start, label)
        sys.stderr.write("\r" + line[:118].ljust(118))
        sys.stderr.flush()

    def step(self, label=""):
        self.done += 1
        self.show(label)

    def close(self):
        sys.stderr.write("\r" + " " * 118 + "\r")
        sys.stderr.flush()


# --- cells shared by the section tables

def mb_s(nbytes, seconds):
    """MB/s of `nbytes` in `seconds` (a float or a Failed); None when absent."""
    if seconds is None or isinstance(seconds, common.Failed):
        return None
    return nbytes / 1e6 / seconds if seconds > 0 else float("inf")


def rate_cell(nbytes, seconds):
    if isinstance(seconds, common.Failed):
        return str(seconds)
    rate = mb_s(nbytes, seconds)
    return "-" if rate is None else "%.1f" % rate


def ratio_cell(ours, theirs):
    """How many times faster `ours` is than `theirs` (seconds or Failed)."""
    if ours is None or theirs is None or isinstance(ours, common.Failed):
        return "-"
    if isinstance(theirs, common.Failed):
        return ">%.0fx" % (theirs.seconds / ours) if theirs.seconds and ours > 0 else "-"
    return "%.2fx" % (theirs / ours) if ours > 0 else "-"


def seconds_json(seconds):
    if isinstance(seconds, common.Failed):
        return {"failed": str(seconds), "timeout_s": seconds.seconds, "detail": seconds.detail}
    return seconds


def compare(target_name, results):
    """(mismatches, remarks): the peers whose result differs from vantrel's.
    For a tiktoken encoding tiktoken is the reference and the Hugging Face
    peers read the converted file: a difference of theirs, with tiktoken
    agreeing, is a remark on how that library reads the file rather than a
    mismatch."""
    if results.get("vantrel") is None:
        return [], []
    differ = [p for p, r in results.items() if p != "vantrel" and r is not None and r != results["vantrel"]]
    hf = [p for p in differ if p.startswith("hf")]
    if (common.target(target_name).encoding and hf
            and results.get("tiktoken") is not None and "tiktoken" not in differ):
        return [p for p in differ if p not in hf], hf
    return differ, []


def ids_cell(differ, remarks=()):
    if differ:
        return "MISMATCH vs " + ",".join(differ)
    return "same as tiktoken, not %s" % ",".join(sorted(set(remarks))) if remarks else "same"


# --- the machine

def _compiler(binary):
    """Compiler recorded in the .comment section of the built extension."""
    try:
        data = pathlib.Path(binary).read_bytes()
    except OSError:
        return None
    found = re.findall(rb"(GCC: \([^)\x00]*\) [0-9][^\x00]*|clang version [0-9][^\x00]*)", data)
    return found[-1].decode("ascii", "replace") if found else None


def _version(module):
    try:
        return importlib.import_module(module).__version__
    except ImportError:
        return None


def machine():
    cpu = platform.processor()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), cpu)
    except OSError:
        pass
    try:
        import vantrel._core as core
        compiler = _compiler(core.__file__)
    except ImportError:
        compiler = None
    try:
        commit = subprocess.run(["git", "describe", "--always", "--dirty"], cwd=str(common.ROOT),
                                capture_output=True, text=True).stdout.strip() or None
    except OSError:
        commit = None
    return {
        "cpu": cpu,
        "logical_cores": os.cpu_count(),
        "usable_cores": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "platform": platform.platform(),
        "python": sys.version.split()[0],
        "compiler": compiler,
        "commit": commit,
        "versions": {m: _version(m) for m in ("vantrel", "tokenizers", "tiktoken", "numpy", "matplotlib")},
    }


def run(opts):
    common.pin_peer_threads()
    try:
        import vantrel  # noqa: F401
    except ImportError as exc:
        print("vantrel does not import (%s): build and install it with `make install`" % exc)
        return 1, None
    if common.testdata.shared_dir() is None:
        print(common.missing_data_message())
        return 1, None
    info = machine()
    print("vantrel %s on %s (%s cores), %s; tokenizers %s, tiktoken %s" % (
        info["versions"]["vantrel"], info["cpu"], info["usable_cores"], info["compiler"] or "compiler unknown",
        info["versions"]["tokenizers"], info["versions"]["tiktoken"]))
    print("targets: %s; corpora: %s; workers: %s%s\n" % (
        ", ".join(opts.stream_targets), ", ".join(opts.corpora), ", ".join(map(str, opts.threads)),
        " (quick)" if opts.quick else ""), flush=True)
    started = datetime.datetime.now()
    out = {"started": started.isoformat(timespec="seconds"), "machine": info,
           "options": {k: getattr(opts, k) for k in ("quick", "targets", "stream_targets", "corpora", "sections",
                                                      "threads", "warmup", "repeat", "cap")},
           "sections": {}, "section_seconds": {}, "mismatches": []}
    for name in opts.sections:
        module = importlib.import_module("benchmarks." + name)
        begun = time.time()
        section = module.run(opts)
        out["section_seconds"][name] = round(time.time() - begun, 1)
        print("== %s: %s (%.0f s)" % (name, section.title, out["section_seconds"][name]))
        print(common.format_table(section.headers, section.rows))
        for note in section.notes:
            print(note)
        print(flush=True)
        out["sections"][name] = section.records
        out["mismatches"] += ["%s: %s" % (name, m) for m in section.mismatches]
    out["seconds"] = round((datetime.datetime.now() - started).total_seconds(), 1)

    directory = pathlib.Path(opts.out)
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / ("bench-%s.json" % started.strftime("%Y%m%d-%H%M%S"))
    path.write_text(json.dumps(out, indent=1) + "\n")
    print("figures: %s" % path)
    from . import chart
    print(chart.draw(out, path.with_suffix(".png")))
    for line in out["mismatches"]:
        print("!!! MISMATCH %s" % line)
    print("run took %.0f s" % out["seconds"])
    return (1 if out["mismatches"] else 0), out


def main(argv=None, only=None):
    return run(parse_options(sys.argv[1:] if argv is None else argv, only))[0]
