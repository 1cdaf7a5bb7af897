"""Batch encode by worker count, on text seen once: vantrel
encode_ordinary_batch (lists), encode_ordinary_to_buffer and
count_tokens_batch (num_threads=n), Hugging Face tokenizers 1.x encode_batch
of its compiled tokenizer (set_max_threads(n)) and tiktoken
encode_ordinary_batch (num_threads=n).

Every chosen corpus is cut into ~4 KB documents and the corpora are dealt
out in turn, so that each batch mixes them; the documents are split into
parts, one batch call per part.  For every worker count each peer runs in a
fresh process of its own (vantrel's three calls too, so that none sees the
documents another has encoded), warms up on text from no corpus, then
encodes every part once; the peers take turns part by part, the first of
each turn changing.  MB/s of UTF-8 input over all parts; "scale" is the speed at n
workers over the speed at 1; "x" columns are the median over the parts of
the in-part ratio.  Ids and counts are compared part by part.

"ceiling" (at the two largest worker counts) is what the machine gives n
encoders that share nothing, measured at the same time as the batches: n processes of one thread each count every
document, each in an order of its own, all at once; n times the bytes over
the time from the first request to the last reply, over the one-worker
count.  Batches scale below it by
what is ours (waking the workers, the tail, per-call costs); the machine's
shared caches, memory and clock, and the load of other programs, lower both.

Usage: python3 -m benchmarks.batch [--quick] [--models ...] [--corpora ...]
(VANTREL_BENCH_WORKERS=1,4,8 runs those worker counts only; the first is
the base of the scale.)
"""

import functools
import random
import statistics
import sys
import time

from . import common, report

# table column -> (worker peer, worker op)
PEERS = {"vantrel": ("vantrel", "batch"), "buffer": ("vantrel", "buffer"), "count": ("vantrel", "count"),
         "hf1": ("hf1", "batch"), "tiktoken": ("tiktoken", "batch")}
# the columns whose results are ids (count gives token counts only)
IDS = ("vantrel", "buffer", "hf1", "tiktoken")


@functools.lru_cache(maxsize=4)
def _documents(target_name, corpora):
    lists = [common.chunks(common.corpus_for(target_name, c)) for c in corpora]
    return [docs[i] for i in range(max(map(len, lists), default=0)) for docs in lists if i < len(docs)]


def part(target_name, corpora, index, parts):
    """Part `index` of `parts` of every document of `corpora`, dealt out in
    turn (the corpora interleaved, so that every part mixes them)."""
    return _documents(target_name, tuple(corpora))[index::parts]


def warmup(count):
    """`count` texts of ~4 KB from no corpus: the first call starts the pools
    (every worker gets some, as a timed call gives them) and touches the
    tables without seeing what is timed."""
    return ["Warm-up line %d: the pool starts before it is timed.\n" % i * 80 for i in range(count)]


def shuffled(target_name, corpora, seed):
    """Every document of `corpora` in an order of its own (`seed`): what each
    process of the ceiling encodes."""
    docs = list(_documents(target_name, tuple(corpora)))
    random.Random(seed).shuffle(docs)
    return docs


def ceiling(name, corpora, n, cap):
    """MB/s of n one-thread processes that count every document at once, from
    the first request sent to the last reply (see the module's doc), or None
    when one fails."""
    workers = [common.Worker("vantrel", name).start() for _ in range(n)]
    try:
        if not all(w.ready() for w in workers):
            return None
        # builds the documents and warms up, untimed, so that the timed calls
        # start within a pipe write of each other
        for w in workers:
            w.request("count", ["benchmarks.batch", "part", name, corpora, 0, 1000], timeout=cap)
        nbytes = sum(len(t.encode("utf-8")) for t in _documents(name, tuple(corpora)))
        start = time.perf_counter()
        for k, w in enumerate(workers):
            w.send("count", ["benchmarks.batch", "shuffled", name, corpora, k])
        for w in workers:
            w.reply(cap)
        return report.mb_s(n * nbytes, time.perf_counter() - start)
    except common.Failed:
        return None
    finally:
        for w in workers:
            w.stop()


def start_workers(name, threads):
    """column -> a started Worker of every peer that serves target `name`."""
    workers = {p: common.Worker(peer, name, threads=threads).start()
               for p, (peer, _) in PEERS.items() if peer in common.SELECTED}
    return {p: w for p, w in workers.items() if w.ready()}


def timed_parts(workers, sources, threads, cap):
    """column -> (seconds per source, or the Failed that stopped it; replies)."""
    seconds = {p: [] for p in workers}
    replies = {p: [] for p in workers}
    for p, w in workers.items():
        w.request(PEERS[p][1], ["benchmarks.batch", "warmup", 16 * threads], threads, timeout=cap)
    for index, source in enumerate(sources):
        order = list(workers)
        k = index % len(order)
        for p in order[k:] + order[:k]:
            if isinstance(seconds[p], common.Failed):
                continue
            try:
                out = workers[p].request(PEERS[p][1], source, threads, timeout=cap)
            except common.Failed as exc:
                seconds[p] = exc
                continue
            seconds[p].append(out["seconds"])
            replies[p].append(out)
    return seconds, replies


def in_part_ratio(seconds, theirs):
    """Median over the parts of vantrel's lists' speed-up over `theirs`."""
    ours, other = seconds.get("vantrel"), seconds.get(theirs)
    if not isinstance(ours, list) or not isinstance(other, list) or not ours or not other:
        return None
    return statistics.median(t / o for t, o in zip(other, ours) if o > 0)


def run(opts):
    progress = report.Progress("batch", len(opts.targets) * len(opts.threads))
    rows, records, mismatches = [], [], []
    parts = opts.batch_parts
    for name in opts.targets:
        sources = [["benchmarks.batch", "part", name, opts.corpora, i, parts] for i in range(parts)]
        nbytes = sum(len(t.encode("utf-8")) for s in sources for t in part(*s[2:]))
        base = {}
        for n in opts.threads:
            progress.show("%s %d workers" % (name, n))
            workers = start_workers(name, n)
            seconds, replies = timed_parts(workers, sources, n, opts.cap)
            for w in workers.values():
                w.stop()
            results = {p: None if isinstance(seconds[p], common.Failed) else tuple(r["digest"] for r in replies[p])
                       for p in IDS if p in replies}
            differ, remarks = report.compare(name, results)
            if "count" in replies and [r["counts"] for r in replies["count"]] != [
                    r["counts"] for r in replies.get("vantrel", [])]:
                differ.append("count")
            mismatches += ["%s %d workers: vantrel vs %s" % (name, n, p) for p in differ]
            total = {p: s if isinstance(s, common.Failed) else sum(s) for p, s in seconds.items()}
            rates = {p: report.mb_s(nbytes, s) for p, s in total.items()}
            if n == opts.threads[0]:
                base = rates
            scale = {p: r / base[p] for p, r in rates.items() if r and base.get(p)}
            ratios = {p: in_part_ratio(seconds, p) for p in ("hf1", "tiktoken")}
            # at the two largest counts only, where the scaling is in question:
            # n process loads per count would otherwise add minutes to a full run
            wanted = n > 1 and n in opts.threads[-2:] and "count" in base
            machine = ceiling(name, opts.corpora, n, opts.cap) if wanted else None
            if machine and base.get("count"):
                scale["ceiling"] = machine / base["count"]
            records.append({"target": name, "workers": n, "parts": parts, "bytes": nbytes,
                            "mb_s": rates, "scale": scale, "ratio": ratios, "ceiling_mb_s": machine,
                            "seconds": {p: s if isinstance(s, list) else report.seconds_json(s)
                                        for p, s in seconds.items()},
                            "mismatch": differ, "remark": remarks})
            cells = [name, n]
            for p in PEERS:
                cells += [report.rate_cell(nbytes, total.get(p)), "%.1f" % scale[p] if p in scale else "-"]
                if p == "count":
                    cells.append("%.1f" % scale["ceiling"] if "ceiling" in scale else "-")
            cells += ["%.2fx" % ratios[p] if ratios[p] else report.ratio_cell(total.get("vantrel"), total.get(p))
                      for p in ("hf1", "tiktoken")]
            rows.append(cells + [report.ids_cell(differ, remarks)])
            progress.step("%s %d workers" % (name, n))
    progress.close()
    headers = ("target", "workers", "vantrel", "scale", "buffer", "scale", "count", "scale", "ceiling", "hf1", "scale",
               "tiktoken", "scale", "x hf1", "x tk", "ids")
    notes = ["MB/s of UTF-8 input seen once: vantrel = encode_ordinary_batch (lists), buffer = "
             "encode_ordinary_to_buffer, count = count_tokens_batch, hf1 = tokenizers 1.x encode_batch of its "
             "compiled tokenizer; each peer in a fresh process per worker count, every ~4 KB document of %s "
             "(%.1f MB per target) once, in %d batches; scale = speed over the one-worker speed; "
             "ceiling = n one-thread processes counting every document at once, their speed together "
             "over the one-worker count; x = vantrel lists' speed-up, median over the batches"
             % (", ".join(opts.corpora), nbytes / 1e6, parts)]
    return report.Section("batch encode by worker count, text seen once", headers, rows, records, mismatches,
                          notes)


def main(argv=None):
    return report.main(argv, only=["batch"])


if __name__ == "__main__":
    sys.exit(main())
