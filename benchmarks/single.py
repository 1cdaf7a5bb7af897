"""Single-thread encode of repeated text: vantrel encode_ordinary and
count_tokens against Hugging Face tokenizers encode (pool of one thread) and
tiktoken encode_ordinary, in this process.  Every text is timed several
times, so caches hold what it needs: the figures of text seen once are the
stream section's.

For every target and corpus (less the target's added-token strings), two
runs: ~4 KB documents sampled over the corpus, each encoded alone, and the
whole file in one call.  MB/s of UTF-8 input; "x" columns say how many times
faster vantrel is.  The ids of the timed calls are compared in the same run.

Usage: python3 -m benchmarks.single [--quick] [--models ...] [--corpora ...]
"""

import sys

from . import common, report


# A call whose warm-up took longer is its own figure (tokenizers 0.x on a
# whole file), as in the hostile section: these figures are the
# repeated-text column, and the run's time goes to the stream.
LONG_CALL = 0.5


def measure(peers, texts, opts):
    """Figures of every peer's encode and of vantrel's count_tokens on `texts`."""
    calls = {name: (lambda enc=p.encode: [enc(t) for t in texts]) for name, p in peers.items()}
    if "vantrel" in peers:
        count = peers["vantrel"].tok.count_tokens
        calls["count"] = lambda: [count(t) for t in texts]
    return common.interleaved(calls, opts.repeat, opts.warmup, long_call=LONG_CALL, long_warmup_counts=True)


def run(opts):
    progress = report.Progress("single", len(opts.targets) * len(opts.corpora))
    rows, records, mismatches = [], [], []
    for name in opts.targets:
        peers = common.open_peers(common.target(name))
        for corpus in opts.corpora:
            progress.show("%s %s" % (name, corpus))
            runs = {"docs": common.documents(name, corpus, opts.repeated_budget),
                    "whole": [common.prefix(common.corpus_for(name, corpus), opts.whole_budget)]}
            cells, row_differ, row_remarks = [name, corpus], [], []
            for mode, texts in runs.items():
                figs = measure(peers, texts, opts)
                nbytes = sum(len(t.encode("utf-8")) for t in texts)
                results = {p: figs[p].result for p in peers}
                differ, remarks = report.compare(name, results)
                if "count" in figs and figs["count"].result != [len(ids) for ids in results["vantrel"]]:
                    differ.append("count_tokens")
                mismatches += ["%s %s %s: vantrel vs %s" % (name, corpus, mode, p) for p in differ]
                row_differ += differ
                row_remarks += remarks
                seconds = {p: f.seconds for p, f in figs.items()}
                records.append({
                    "target": name, "corpus": corpus, "mode": mode, "texts": len(texts), "bytes": nbytes,
                    "tokens": sum(map(len, results.get("vantrel", []))),
                    "mb_s": {p: report.mb_s(nbytes, s) for p, s in seconds.items()},
                    "seconds": {p: report.seconds_json(s) for p, s in seconds.items()},
                    "mismatch": differ, "remark": remarks})
                ours = seconds.get("vantrel")
                cells += [report.rate_cell(nbytes, ours)]
                if mode == "docs":
                    cells += [report.rate_cell(nbytes, seconds.get("hf")),
                              report.rate_cell(nbytes, seconds.get("tiktoken")),
                              report.rate_cell(nbytes, seconds.get("count"))]
                cells += [report.ratio_cell(ours, seconds.get("hf")),
                          report.ratio_cell(ours, seconds.get("tiktoken"))]
            rows.append(cells + [report.ids_cell(sorted(set(row_differ)), row_remarks)])
            progress.step("%s %s" % (name, corpus))
    progress.close()
    headers = ("target", "corpus", "vantrel", "hf", "tiktoken", "count", "x hf", "x tk",
               "whole vantrel", "whole x hf", "whole x tk", "ids")
    notes = ["MB/s of UTF-8 input, single thread, every text timed repeatedly; docs: ~4 KB documents (%d KiB per corpus), "
             "whole: the file in one call; count = vantrel count_tokens; x = vantrel's speed-up; "
             "median of %d after %d warm-up (the warm-up alone when it took over %g s), peers interleaved"
             % (opts.repeated_budget >> 10, opts.repeat, opts.warmup, LONG_CALL)]
    return report.Section("single-thread encode, repeated text", headers, rows, records, mismatches, notes)


def main(argv=None):
    return report.main(argv, only=["single"])


if __name__ == "__main__":
    sys.exit(main())
