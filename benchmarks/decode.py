"""Decode: vantrel decode against Hugging Face tokenizers decode and tiktoken
decode of the same ids (vantrel's encode of ~4 KB documents of every
corpus), one call per document.  MB/s of decoded UTF-8 text; the decoded
texts are compared in the same run.

Usage: python3 -m benchmarks.decode [--quick] [--models ...] [--corpora ...]
"""

import sys

from . import common, report


def run(opts):
    progress = report.Progress("decode", len(opts.targets) * len(opts.corpora))
    rows, records, mismatches = [], [], []
    for name in opts.targets:
        peers = common.open_peers(common.target(name))
        if "vantrel" not in peers:
            continue
        for corpus in opts.corpora:
            progress.show("%s %s" % (name, corpus))
            ids = [peers["vantrel"].encode(t) for t in common.documents(name, corpus, opts.doc_budget)]
            figs = common.interleaved(
                {p: (lambda dec=peer.decode: [dec(x) for x in ids]) for p, peer in peers.items()},
                opts.repeat, opts.warmup)
            texts = {p: f.result for p, f in figs.items()}
            differ, remarks = report.compare(name, texts)
            mismatches += ["%s %s: vantrel decode vs %s" % (name, corpus, p) for p in differ]
            nbytes = sum(len(t.encode("utf-8")) for t in texts["vantrel"])
            seconds = {p: f.seconds for p, f in figs.items()}
            records.append({"target": name, "corpus": corpus, "texts": len(ids), "bytes": nbytes,
                            "tokens": sum(map(len, ids)),
                            "mb_s": {p: report.mb_s(nbytes, s) for p, s in seconds.items()},
                            "seconds": {p: report.seconds_json(s) for p, s in seconds.items()},
                            "mismatch": differ, "remark": remarks})
            ours = seconds["vantrel"]
            rows.append([name, corpus, sum(map(len, ids))]
                        + [report.rate_cell(nbytes, seconds.get(p)) for p in common.PEERS]
                        + [report.ratio_cell(ours, seconds.get("hf")),
                           report.ratio_cell(ours, seconds.get("tiktoken")),
                           report.ids_cell(differ, remarks)])
            progress.step("%s %s" % (name, corpus))
    progress.close()
    headers = ("target", "corpus", "tokens", "vantrel", "hf", "tiktoken", "x hf", "x tk", "text")
    notes = ["MB/s of decoded text, one decode call per ~4 KB document; "
             "median of %d after %d warm-up, peers interleaved" % (opts.repeat, opts.warmup),
             "\"same as tiktoken, not hf\": tokenizers decodes the converted file differently from tiktoken "
             "(the reference for tiktoken encodings)"]
    return report.Section("decode", headers, rows, records, mismatches, notes)


def main(argv=None):
    return report.main(argv, only=["decode"])


if __name__ == "__main__":
    sys.exit(main())
