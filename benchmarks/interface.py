"""Speed of the interface layers beside what they stand in for:
python3 -m benchmarks.interface [--models A,B] [--corpora C,D] [--repeat N]

Per model and corpus, over every chunk of 4096 characters:
  encode      vantrel.tokenizers Tokenizer.encode(c).ids, one call per chunk,
              against the reference's Tokenizer.encode(c).ids (one thread
              each), with the core's encode_special beside them for the
              layer's own cost;
  __call__    one call on batches of 64 chunks, padded and truncated to 512
              ids, as int64 numpy arrays, against the reference's
              encode_batch with the same padding and truncation turned into
              the same arrays (both on every core);
  tiktoken    vantrel.tiktoken encode against tiktoken encode on the shared
              encodings (one thread each).
Rows say whether the peers gave the same ids.
"""

import argparse
import hashlib
import os
import sys

from . import common

MODELS = ("llama3", "llama2", "gpt2", "qwen3")
ENCODINGS = ("cl100k_base", "o200k_base")
BATCH = 64
MAX_LENGTH = 512


def encode_peers(path, chunks):
    import tokenizers
    from vantrel import tokenizers as vt
    ref = tokenizers.Tokenizer.from_file(path)
    ours = vt.Tokenizer.from_file(path)
    for tok in (ref, ours):
        tok.no_padding()
        tok.no_truncation()
    core = ours._core
    return {
        "vantrel": lambda: [ours.encode(c).ids for c in chunks],
        "core": lambda: [core.encode_special(c) for c in chunks],
        "tokenizers": lambda: [ref.encode(c).ids for c in chunks],
    }


def call_peers(path, chunks):
    import numpy as np
    import tokenizers
    from vantrel import tokenizers as vt
    ref = tokenizers.Tokenizer.from_file(path)
    ours = vt.Tokenizer.from_file(path)
    ours.no_padding()
    ours.no_truncation()
    ref.enable_truncation(MAX_LENGTH)
    ref.enable_padding(pad_id=0)
    batches = [chunks[i:i + BATCH] for i in range(0, len(chunks), BATCH)]

    def reference():
        out = []
        for b in batches:
            encodings = ref.encode_batch(b)
            out.append(np.array([e.ids for e in encodings], dtype=np.int64))
        return out

    def vantrel():
        return [ours(b, padding=True, truncation=True, max_length=MAX_LENGTH,
                     return_tensors="np")["input_ids"] for b in batches]

    return {"vantrel": common.timed_then(vantrel, arrays_digest),
            "tokenizers": common.timed_then(reference, arrays_digest)}


def arrays_digest(arrays):
    return hashlib.sha256(b"".join(repr(a.shape).encode() + a.tobytes() for a in arrays)).hexdigest()


def tiktoken_peers(name, chunks):
    import tiktoken
    import vantrel.tiktoken as vtk
    ref = tiktoken.get_encoding(name)
    ours = vtk.get_encoding(name)
    return {
        "vantrel": lambda: [ours.encode(c, disallowed_special=()) for c in chunks],
        "tiktoken": lambda: [ref.encode(c, disallowed_special=()) for c in chunks],
    }


def rows_of(label, target, corpus, size, figures, names):
    base = figures[names[0]]
    row = [label, target, corpus]
    for n in names:
        row.append("%.1f" % (size / figures[n].seconds))
    row.append("yes" if all(figures[n].result == base.result for n in names if n != "core") else "NO")
    return tuple(row)


def corpus_chunks(names):
    """(corpus, chunks, megabytes) of each named shared corpus."""
    corpora = common.corpora()
    out = []
    for corpus in names.split(","):
        if corpus in corpora:
            chunks = common.chunks(corpora[corpus])
            out.append((corpus, chunks, sum(len(c.encode("utf-8")) for c in chunks) / 1e6))
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", default=",".join(MODELS))
    parser.add_argument("--encodings", default=",".join(ENCODINGS))
    parser.add_argument("--corpora", default="en_brown,man_zh_CN")
    parser.add_argument("--repeat", type=int, default=3)
    opts = parser.parse_args(argv)
    if common.testdata.shared_dir() is None:
        print(common.missing_data_message())
        return 1
    texts = corpus_chunks(opts.corpora)
    encode_rows, call_rows, tiktoken_rows = [], [], []
    paths = [(m, common.testdata.model_path(m)) for m in opts.models.split(",") if m]
    for name, path in [(m, p) for m, p in paths if p is not None]:
        for corpus, chunks, size in texts:
            figures = common.interleaved(encode_peers(str(path), chunks), repeat=opts.repeat)
            encode_rows.append(rows_of("encode", name, corpus, size, figures, ("vantrel", "core", "tokenizers")))
            figures = common.interleaved(call_peers(str(path), chunks), repeat=opts.repeat)
            call_rows.append(rows_of("__call__", name, corpus, size, figures, ("vantrel", "tokenizers")))
            print("%s %s done" % (name, corpus), file=sys.stderr, flush=True)
    encodings = [e for e in opts.encodings.split(",") if e] if common.use_shared_rank_files() else []
    for name in encodings:
        for corpus, chunks, size in texts:
            figures = common.interleaved(tiktoken_peers(name, chunks), repeat=opts.repeat)
            tiktoken_rows.append(rows_of("encode", name, corpus, size, figures, ("vantrel", "tiktoken")))
    head = ("call", "model", "corpus")
    print(common.format_table(head + ("vantrel MB/s", "core MB/s", "tokenizers MB/s", "same ids"), encode_rows))
    print()
    print(common.format_table(head + ("vantrel MB/s", "tokenizers MB/s", "same ids"), call_rows))
    if tiktoken_rows:
        print()
        print(common.format_table(("call", "encoding", "corpus", "vantrel MB/s", "tiktoken MB/s", "same ids"),
                                  tiktoken_rows))
    differ = [r for r in encode_rows + call_rows + tiktoken_rows if r[-1] != "yes"]
    return 1 if differ else 0


if __name__ == "__main__":
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "true")
    sys.exit(main())
