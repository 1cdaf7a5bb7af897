"""Batch encode by worker count: vantrel encode_ordinary_batch,
encode_ordinary_to_buffer and count_tokens_batch (num_threads=n), tiktoken encode_ordinary_batch
(num_threads=n) and Hugging Face tokenizers 1.x encode_batch of its compiled
tokenizer (set_max_threads(n)), in a worker process of its own environment
started with n threads.

The batch per target is ~4 KB documents sampled from every chosen corpus.
MB/s of UTF-8 input; "scale" is the speed at n workers over the speed at 1.

Usage: python3 -m benchmarks.batch [--quick] [--models ...] [--corpora ...]
"""

import sys

from . import common, report

PEERS = ("vantrel", "buffer", "count", "hf1", "tiktoken")


def batch_texts(target_name, corpora, budget):
    """The batch for one target (also built by the Hugging Face worker)."""
    return [d for corpus in corpora for d in common.documents(target_name, corpus, budget)]


def buffer_digest(out):
    import numpy  # not in the environment of the tokenizers 1.x worker, which imports this module
    lengths = numpy.diff(out["offsets"]).astype(numpy.uint64)
    return common.flat_digest(out["data"].tobytes(), lengths.tobytes())


def calls(peers, hf_worker, texts, source, n, cap):
    """name -> function returning (Measured or) a digest of the batch ids."""
    out = {}
    if "vantrel" in peers:
        tok = peers["vantrel"].tok
        out["vantrel"] = common.timed_then(lambda: tok.encode_ordinary_batch(texts, num_threads=n), common.digest)
        out["buffer"] = common.timed_then(lambda: tok.encode_ordinary_to_buffer(texts, num_threads=n),
                                          buffer_digest)
        out["count"] = lambda: tok.count_tokens_batch(texts, num_threads=n)
    if hf_worker is not None:
        out["hf1"] = lambda: hf_worker.call("batch", source, n, timeout=cap)
    if "tiktoken" in peers:
        batch = peers["tiktoken"].batch
        out["tiktoken"] = common.timed_then(lambda: batch(texts, n), common.digest)
    return out


def run(opts):
    progress = report.Progress("batch", len(opts.targets) * len(opts.threads))
    rows, records, mismatches = [], [], []
    for name in opts.targets:
        source = ["benchmarks.batch", "batch_texts", name, opts.corpora, opts.batch_budget]
        texts = batch_texts(*source[2:])
        nbytes = sum(len(t.encode("utf-8")) for t in texts)
        # Every pool size loads in its own process while the others run.
        workers = ({n: common.Worker("hf1", name, threads=n).start() for n in opts.threads}
                   if "hf1" in common.SELECTED else {})
        peers = common.open_peers(common.target(name), ("vantrel", "tiktoken"))
        counts = ([len(ids) for ids in peers["vantrel"].tok.encode_ordinary_batch(texts)]
                  if "vantrel" in peers else None)
        base = {}
        for n in opts.threads:
            progress.show("%s %d workers" % (name, n))
            hf = workers[n] if n in workers and workers[n].ready() else None
            figs = common.interleaved(calls(peers, hf, texts, source, n, opts.cap), opts.repeat, opts.warmup)
            if n in workers:
                workers[n].stop()
            differ, remarks = report.compare(name, {p: f.result for p, f in figs.items() if p != "count"})
            if "count" in figs and figs["count"].result != counts:
                differ.append("count_tokens_batch")
            mismatches += ["%s %d workers: vantrel vs %s" % (name, n, p) for p in differ]
            seconds = {p: f.seconds for p, f in figs.items()}
            rates = {p: report.mb_s(nbytes, s) for p, s in seconds.items()}
            if n == 1:
                base = rates
            scale = {p: r / base[p] for p, r in rates.items() if r and base.get(p)}
            records.append({"target": name, "workers": n, "texts": len(texts), "bytes": nbytes,
                            "mb_s": rates, "scale": scale,
                            "seconds": {p: report.seconds_json(s) for p, s in seconds.items()},
                            "mismatch": differ, "remark": remarks})
            cells = [name, n]
            for p in PEERS:
                cells += [report.rate_cell(nbytes, seconds.get(p)),
                          "%.1f" % scale[p] if p in scale else "-"]
            ours = seconds.get("vantrel")
            rows.append(cells + [report.ratio_cell(ours, seconds.get("hf1")),
                                 report.ratio_cell(ours, seconds.get("tiktoken")),
                                 report.ids_cell(differ, remarks)])
            progress.step("%s %d workers" % (name, n))
    progress.close()
    headers = ("target", "workers", "vantrel", "scale", "buffer", "scale", "count", "scale", "hf1", "scale",
               "tiktoken", "scale", "x hf1", "x tk", "ids")
    notes = ["MB/s of UTF-8 input: vantrel = encode_ordinary_batch, buffer = encode_ordinary_to_buffer, "
             "count = count_tokens_batch, hf1 = tokenizers 1.x encode_batch; "
             "batches of ~4 KB documents (%d KiB per corpus); median of %d after %d warm-up, peers interleaved"
             % (opts.batch_budget >> 10, opts.repeat, opts.warmup)]
    return report.Section("batch encode by worker count", headers, rows, records, mismatches, notes)


def main(argv=None):
    return report.main(argv, only=["batch"])


if __name__ == "__main__":
    sys.exit(main())
