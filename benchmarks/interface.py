"""The interface layers on text seen once, beside what they stand in for.

Per target and corpus, every ~4 KB document of the corpus once, in blocks;
every peer in a process of its own, the peers taking turns block by block
(as in the stream section):
  encode    vantrel.tokenizers Tokenizer.encode(d).ids, one call per
            document, against tokenizers 0.x Tokenizer.encode(d).ids and
            tokenizers 1.x CompiledTokenizer.encode(d).ids (1.x's Tokenizer
            has no encode of its own; the compiled one is what a 1.x user
            calls), one thread each; core is vantrel's own encode_special,
            so that "layer" is what the layer adds to it;
  __call__  batches of 64 documents, padded and truncated to 512 ids, as
            int64 numpy arrays: vantrel.tokenizers __call__(..., padding=True,
            truncation=True, max_length=512, return_tensors="np") against each
            tokenizers line's encode_batch with the same padding and
            truncation, its ids turned into the same array, all on every core;
  encode    for a tiktoken encoding: vantrel.tiktoken encode(d) against
            tiktoken encode(d).
MB/s of UTF-8 input; "x" columns are vantrel's speed-up, the median over the
blocks of the ratio within each block.  Every peer first makes one untimed
call on text from no corpus (imports and thread pools start there).  Ids are
compared in the same run.

Usage: python3 -m benchmarks.interface [--quick] [--models ...] [--corpora ...]
"""

import os
import sys

from . import common, report, stream

MODELS = ("llama3", "llama2", "qwen3")
ENCODINGS = ("cl100k_base", "o200k_base")
CORPORA = ("en_brown", "man_zh_CN")
BATCH = 64
MAX_LENGTH = 512
# row -> worker op, column -> peer, and the threads of its workers (0: every core)
ROWS = {
    "encode": ("encode", {"vantrel": "vt", "core": "core", "hf": "hf", "hf1": "hf1"}, 1),
    "__call__": ("batch", {"vantrel": "vt", "hf": "hf", "hf1": "hf1"}, 0),
    "tiktoken encode": ("encode", {"vantrel": "vtk", "tiktoken": "tiktoken"}, 1),
}
COLUMNS = ("vantrel", "core", "hf", "hf1", "tiktoken")


def batches(texts):
    return [texts[i:i + BATCH] for i in range(0, len(texts), BATCH)]


def open_peer(name, tgt):
    """The interface peer `name` for Target `tgt` (in a worker process):
    common.Peer whose encode gives one document's ids and whose batch gives
    the padded int64 arrays of a list of documents; None when it does not
    serve the target here."""
    try:
        if name in ("vt", "core") and not tgt.encoding:
            from vantrel import tokenizers as vt
            tok = vt.Tokenizer.from_file(tgt.path)
            tok.no_padding()
            tok.no_truncation()
            if name == "core":
                return common.Peer(tok._core.encode_special, None, None, tok)
            return common.Peer(lambda text: tok.encode(text).ids, None, lambda texts, n: [
                tok(b, padding=True, truncation=True, max_length=MAX_LENGTH, return_tensors="np")["input_ids"]
                for b in batches(texts)], tok)
        if name in ("hf", "hf1") and not tgt.encoding:
            import numpy
            import tokenizers
            plain = tokenizers.Tokenizer.from_file(tgt.path)
            if name == "hf":
                plain.no_padding()
                plain.no_truncation()
                padded = tokenizers.Tokenizer.from_file(tgt.path)
                padded.enable_truncation(MAX_LENGTH)
                padded.enable_padding(pad_id=0)
                encode_batch = padded.encode_batch
            else:
                plain = plain.compile()
                padding, truncation = tokenizers.Padding(pad_id=0), tokenizers.Truncation(max_length=MAX_LENGTH)

                def encode_batch(texts):
                    return plain.encode_batch(texts, padding=padding, truncation=truncation)
            return common.Peer(lambda text: plain.encode(text).ids, None, lambda texts, n: [
                numpy.array([e.ids for e in encode_batch(b)], dtype=numpy.int64) for b in batches(texts)], plain)
        if name in ("vtk", "tiktoken") and tgt.encoding:
            if name == "vtk":
                import vantrel.tiktoken as tiktoken
            else:
                import tiktoken
            encoding = tiktoken.get_encoding(tgt.encoding)
            return common.Peer(encoding.encode, None, None, encoding)
    except ImportError:
        return None
    return None


def row_names(target_name):
    return ["tiktoken encode"] if common.target(target_name).encoding else ["encode", "__call__"]


def start_workers(target_name, row):
    op, peers, threads = ROWS[row]
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    workers = {c: common.Worker("benchmarks.interface:" + p, target_name, threads=threads or cores).start()
               for c, p in peers.items() if ("vantrel" if c == "core" else c) in common.SELECTED}
    return {c: w for c, w in workers.items() if w.ready()}


def chosen(opts):
    targets = [t for t in opts.targets if t in MODELS + ENCODINGS]
    corpora = [c for c in opts.corpora if c in CORPORA] or opts.corpora[:2]
    return targets, corpora


def run(opts):
    targets, corpora = chosen(opts)
    progress = report.Progress("interface", len(targets) * len(corpora))
    rows, records, mismatches, versions = [], [], [], {}
    blocks = opts.interface_blocks
    for name in targets:
        workers = {row: start_workers(name, row) for row in row_names(name)}
        for row, ws in workers.items():
            versions.update({c: w.version for c, w in ws.items()})
            # one untimed batch of text from no corpus: imports (numpy) and
            # thread pools start outside the figures
            for w in ws.values():
                w.call(ROWS[row][0], ["benchmarks.batch", "warmup", BATCH], ROWS[row][2], timeout=opts.stream_cap)
        for corpus in corpora:
            progress.show("%s %s" % (name, corpus))
            sources = [["benchmarks.stream", "block", name, corpus, b, blocks] for b in range(blocks)]
            nbytes = sum(len(t.encode("utf-8")) for t in stream.whole(name, corpus))
            for row, ws in workers.items():
                op, _, threads = ROWS[row]
                figs = stream.timed_stream(ws, sources, opts.stream_cap, op=op, threads=threads)
                results = {c: f.result for c, f in figs.items() if c != "core"}
                differ, remarks = report.compare(name, results)
                mismatches += ["%s %s %s: vantrel vs %s" % (row, name, corpus, p) for p in differ]
                seconds = {c: f.seconds for c, f in figs.items()}
                ratios = {c: stream.block_ratio(figs, c) for c in figs if c != "vantrel"}
                records.append({"call": row, "target": name, "corpus": corpus, "bytes": nbytes, "blocks": blocks,
                                "mb_s": {c: report.mb_s(nbytes, s) for c, s in seconds.items()},
                                "ratio": ratios, "mismatch": differ, "remark": remarks,
                                "seconds": {c: report.seconds_json(s) for c, s in seconds.items()}})
                layer = ratios.get("core")
                rows.append([row, name, corpus] + [report.rate_cell(nbytes, seconds.get(c)) for c in COLUMNS]
                            + [stream.ratio_cell(figs, c) if c in figs else "-" for c in ("hf", "hf1", "tiktoken")]
                            + ["%+.0f%%" % (100 / layer - 100) if layer else "-",
                               report.ids_cell(differ, remarks)])
            progress.step("%s %s" % (name, corpus))
        for ws in workers.values():
            for w in ws.values():
                w.stop()
    progress.close()
    headers = ("call", "target", "corpus") + COLUMNS + ("x hf", "x hf1", "x tk", "layer", "ids")
    notes = ["MB/s of UTF-8 input, each ~4 KB document encoded once, %d blocks, peers taking turns: encode = "
             "Tokenizer.encode(d).ids (vantrel.tokenizers; hf = tokenizers %s, hf1 = tokenizers %s compiled; "
             "one thread), core = vantrel's encode_special, layer = what vantrel.tokenizers adds to it; "
             "__call__ = batches of %d padded and truncated to %d as int64 numpy (hf, hf1: encode_batch with "
             "that padding and truncation), every core; tiktoken encode = vantrel.tiktoken against tiktoken %s"
             % (blocks, versions.get("hf") or "0.x", versions.get("hf1") or "1.x", BATCH, MAX_LENGTH,
                versions.get("tiktoken") or "")]
    return report.Section("interface layers, text seen once", headers, rows, records, mismatches, notes)


def main(argv=None):
    return report.main(argv, only=["interface"])


if __name__ == "__main__":
    sys.exit(main())
