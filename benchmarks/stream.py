"""Single-thread encode of text seen once: the headline figures.

What a user who tokenises a dataset sees: every corpus is cut at line
boundaries into ~4 KB documents and each library encodes each document
exactly once, in the same order.  Every library runs in a process of its own
(tokenizers 1.x from its own environment); the documents go in blocks and
the libraries take turns block by block, the first of each turn changing, so
that drift in machine load falls on all of them alike.  "whole" is one call
per corpus file in another fresh process, on text it has not seen before.
Ids are compared block by block in the same run.  Beside the models and
encodings of the other sections it measures the models that load through
the general pipeline (common.PIPELINE_MODELS).

MB/s of UTF-8 input; "x" columns say how many times faster vantrel is.

Usage: python3 -m benchmarks.stream [--quick] [--models ...] [--corpora ...]
"""

import collections
import statistics
import sys

from . import common, report

PEERS = ("vantrel", "hf1", "hf", "tiktoken")


def documents(target_name, corpus):
    """The whole corpus as ~4 KB documents."""
    return common.chunks(common.corpus_for(target_name, corpus))


def block(target_name, corpus, index, blocks):
    """Block `index` of `blocks` consecutive runs of documents."""
    docs = documents(target_name, corpus)
    return docs[index * len(docs) // blocks:(index + 1) * len(docs) // blocks]


def whole(target_name, corpus):
    return [common.corpus_for(target_name, corpus)]


def start_workers(name):
    """peer -> a started Worker, for the peers that serve target `name`."""
    chosen = [p for p in PEERS if p in common.SELECTED]
    workers = {p: common.Worker(p, name).start() for p in chosen}
    return {p: w for p, w in workers.items() if w.ready()}


def turns(peers, index):
    """The peers in the order they take turn `index`."""
    k = index % len(peers)
    return peers[k:] + peers[:k]


# seconds: summed over the sources, or the Failed that stopped the peer;
# per_source: the seconds of each source; result: the digests of its sources.
Streamed = collections.namedtuple("Streamed", "seconds per_source result")


def timed_stream(workers, sources, cap, op="encode", threads=1):
    """peer -> Streamed, every source encoded once by every peer (each text
    alone, or the worker op `op` on `threads`)."""
    seconds = {p: 0.0 for p in workers}
    per_source = {p: [] for p in workers}
    digests = {p: [] for p in workers}
    for index, source in enumerate(sources):
        for p in turns(list(workers), index):
            if isinstance(seconds[p], common.Failed):
                continue
            try:
                out = workers[p].call(op, source, threads, timeout=cap)
            except common.Failed as exc:
                seconds[p] = exc
                continue
            seconds[p] += out.seconds
            per_source[p].append(out.seconds)
            digests[p].append(out.result)
    return {p: Streamed(seconds[p], per_source[p], None if isinstance(seconds[p], common.Failed) else digests[p])
            for p in workers}


def block_ratio(figs, theirs):
    """vantrel's speed-up over peer `theirs`: the median over the blocks of
    the ratio within each block, whose peers ran close together in time, so
    that a burst of load on the machine moves one block, not the figure.
    None when either has no figure."""
    ours, other = figs.get("vantrel"), figs.get(theirs)
    if (ours is None or other is None or isinstance(ours.seconds, common.Failed)
            or isinstance(other.seconds, common.Failed)):
        return None
    ratios = [t / o for t, o in zip(other.per_source, ours.per_source) if o > 0]
    return statistics.median(ratios) if ratios else None


def ratio_cell(figs, theirs):
    ratio = block_ratio(figs, theirs)
    if ratio is None:
        ours, other = figs.get("vantrel"), figs.get(theirs)
        return report.ratio_cell(ours and ours.seconds, other and other.seconds)
    return "%.2fx" % ratio


def lines_cell(results):
    """Whether the two tokenizers lines gave the same ids."""
    if results.get("hf") is None or results.get("hf1") is None:
        return "-"
    return "same" if results["hf"] == results["hf1"] else "DIFFER"


def run(opts):
    progress = report.Progress("stream", len(opts.stream_targets) * len(opts.corpora))
    rows, records, mismatches, versions = [], [], [], {}
    for name in opts.stream_targets:
        streams, fresh = start_workers(name), start_workers(name)
        versions.update({p: w.version for p, w in streams.items()})
        for index, corpus in enumerate(opts.corpora):
            progress.show("%s %s" % (name, corpus))
            cells, row_differ, row_remarks, lines = [name, corpus], [], [], []
            for mode in ("docs", "whole"):
                if mode == "docs":
                    sources = [["benchmarks.stream", "block", name, corpus, b, opts.stream_blocks]
                               for b in range(opts.stream_blocks)]
                    figs = timed_stream(streams, sources, opts.stream_cap)
                else:
                    source = ["benchmarks.stream", "whole", name, corpus]
                    figs = timed_stream(dict((p, fresh[p]) for p in turns(list(fresh), index)), [source],
                                        opts.stream_cap)
                nbytes = sum(len(t.encode("utf-8")) for t in whole(name, corpus))
                results = {p: f.result for p, f in figs.items()}
                seconds = {p: f.seconds for p, f in figs.items()}
                differ, remarks = report.compare(name, results)
                mismatches += ["%s %s %s: vantrel vs %s" % (name, corpus, mode, p) for p in differ]
                row_differ += differ
                row_remarks += remarks
                lines.append(lines_cell(results))
                records.append({
                    "target": name, "corpus": corpus, "mode": mode, "bytes": nbytes,
                    "blocks": len(sources) if mode == "docs" else 1,
                    "mb_s": {p: report.mb_s(nbytes, s) for p, s in seconds.items()},
                    "ratio": {p: block_ratio(figs, p) for p in figs if p != "vantrel"},
                    "seconds": {p: report.seconds_json(s) for p, s in seconds.items()},
                    "mismatch": differ, "remark": remarks, "hf_lines": lines[-1]})
                if mode == "docs":
                    cells += [report.rate_cell(nbytes, seconds.get(p)) for p in PEERS]
                    cells += [ratio_cell(figs, p) for p in ("hf1", "hf", "tiktoken")]
                else:
                    cells += [report.rate_cell(nbytes, seconds.get("vantrel")),
                              ratio_cell(figs, "hf1"), ratio_cell(figs, "tiktoken")]
            line = "same" if all(c in ("same", "-") for c in lines) else "DIFFER"
            rows.append(cells + [report.ids_cell(sorted(set(row_differ)), row_remarks), line])
            progress.step("%s %s" % (name, corpus))
        for w in list(streams.values()) + list(fresh.values()):
            w.stop()
    progress.close()
    headers = ("target", "corpus", "vantrel", "hf1", "hf", "tiktoken", "x hf1", "x hf", "x tk",
               "whole vantrel", "whole x hf1", "whole x tk", "ids", "hf1 vs hf")
    notes = ["MB/s of UTF-8 input, single thread, each document encoded once: the whole corpus in ~4 KB "
             "documents, %d blocks, peers taking turns; whole: the file in one call in a fresh process; "
             "hf1 = tokenizers %s compiled, hf = tokenizers %s; x = vantrel's speed-up, the median over "
             "the blocks of the ratio within each block"
             % (opts.stream_blocks, versions.get("hf1") or "1.x", versions.get("hf") or "0.x")]
    return report.Section("single-thread encode, text seen once", headers, rows, records, mismatches, notes)


def main(argv=None):
    return report.main(argv, only=["stream"])


if __name__ == "__main__":
    sys.exit(main())
