"""Hostile inputs: long runs that defeat splitters and mergers (one letter, one
symbol, whitespace, digits, scripts without spaces, emoji, combining marks).

Every peer runs in a worker process of its own (single-threaded) and each
call has a time budget: a peer that is quadratic on an input shows "> N s"
instead of stalling the run, and its worker is restarted for the next input.
Each input's throughput is also given as a fraction of the same peer's
throughput on ordinary text (the en_brown corpus in one call) on the same
target; vantrel's goal is at least 0.2.

Usage: python3 -m benchmarks.hostile [--quick] [--models ...]
"""

import sys

from . import common, report

GOAL = 0.2
ORDINARY = "ordinary text"


def _no_spaces(corpus, size):
    """`size` bytes of the corpus's characters from U+3000 up (kana, CJK
    punctuation and ideographs), repeated as needed, with no space between."""
    chars = "".join(c for c in common.corpora()[corpus] if ord(c) >= 0x3000)
    return (chars * (1 + size // max(1, len(chars.encode("utf-8")))))[:size // 3]


def _repeat(unit, size):
    return unit * max(1, size // len(unit.encode("utf-8")))


# name -> function(size scale) -> text; the sizes are those of the full run
# (--quick takes a tenth).  Half a megabyte or so shows a peer that is
# quadratic (it meets the cap) and keeps make bench inside its 20 minutes:
# the 0.x reference line takes seconds on each input.
INPUTS = {
    ORDINARY: None,
    "letter a": lambda k: "a" * int(50_000 * k),
    "caret ^": lambda k: "^" * int(500_000 * k),
    "spaces": lambda k: " " * int(1_000_000 * k),
    "newlines": lambda k: "\n" * int(1_000_000 * k),
    "letter x": lambda k: "x" * int(250_000 * k),
    "digits": lambda k: _repeat("3141592653589793238462643383279502884197", int(500_000 * k)),
    "Chinese": lambda k: _no_spaces("man_zh_CN", int(500_000 * k)),
    "Japanese": lambda k: _no_spaces("man_ja", int(500_000 * k)),
    "emoji": lambda k: "\U0001F600" * int(50_000 * k),
    "combining marks": lambda k: "e" + "\u0301" * int(125_000 * k),
}


def hostile_texts(input_name, target_name, scale):
    """[text] of one input (also built by the workers)."""
    if input_name == ORDINARY:
        return [common.corpus_for(target_name, "en_brown")]
    return [INPUTS[input_name](scale)]


def run(opts):
    inputs = [n for n in INPUTS if n != ORDINARY or "en_brown" in common.corpora()]
    progress = report.Progress("hostile", len(opts.targets) * len(inputs))
    rows, records, mismatches = [], [], []
    for name in opts.targets:
        workers = {p: common.Worker(p, name).start() for p in common.PEERS if p in common.SELECTED}
        for p in [p for p, w in workers.items() if not w.ready()]:
            workers.pop(p).stop()
        base = {}
        for input_name in inputs:
            progress.show("%s %s" % (name, input_name))
            source = ["benchmarks.hostile", "hostile_texts", input_name, name, opts.hostile_scale]
            nbytes = len(hostile_texts(input_name, name, opts.hostile_scale)[0].encode("utf-8"))
            figs = common.interleaved(
                {p: (lambda w=w: w.call("encode", source, timeout=opts.cap)) for p, w in workers.items()},
                opts.repeat, opts.warmup, long_call=1.0, long_warmup_counts=True)
            differ, remarks = report.compare(name, {p: f.result for p, f in figs.items()
                                     if not isinstance(f.seconds, common.Failed)})
            mismatches += ["%s %s: vantrel vs %s" % (name, input_name, p) for p in differ]
            seconds = {p: f.seconds for p, f in figs.items()}
            rates = {p: report.mb_s(nbytes, s) for p, s in seconds.items()}
            if input_name == ORDINARY:
                base = rates
            fraction = {p: r / base[p] for p, r in rates.items() if r and base.get(p)}
            records.append({"target": name, "input": input_name, "bytes": nbytes, "mb_s": rates,
                            "fraction": fraction, "seconds": {p: report.seconds_json(s) for p, s in seconds.items()},
                            "mismatch": differ, "remark": remarks})
            cells = [name, input_name, "%.2f" % (nbytes / 1e6)]
            for p in common.PEERS:
                frac = fraction.get(p)
                flag = " <%.1f" % GOAL if p == "vantrel" and frac is not None and frac < GOAL else ""
                cells += [report.rate_cell(nbytes, seconds.get(p)),
                          "-" if frac is None else "%.2f%s" % (frac, flag)]
            ours = seconds.get("vantrel")
            rows.append(cells + [report.ratio_cell(ours, seconds.get(p)) for p in common.PEERS if p != "vantrel"]
                        + [report.ids_cell(differ, remarks)])
            progress.step("%s %s" % (name, input_name))
        for w in workers.values():
            w.stop()
    progress.close()
    # one rate and fraction column per peer, then vantrel's speed-up over each other peer
    headers = ("target", "input", "MB", *[h for p in common.PEERS for h in (p, "frac")],
               *["x " + p for p in common.PEERS if p != "vantrel"], "ids")
    notes = ["MB/s, single thread, one call on the whole input; frac = throughput over the same peer's on "
             "ordinary text (goal for vantrel: %.1f); each call capped at %g s; median of %d after %d warm-up "
             "(the warm-up alone when it took over 1 s), peers interleaved" % (GOAL, opts.cap, opts.repeat, opts.warmup)]
    return report.Section("hostile inputs", headers, rows, records, mismatches, notes)


def main(argv=None):
    return report.main(argv, only=["hostile"])


if __name__ == "__main__":
    sys.exit(main())
