"""Benchmark worker process: one peer on one target, driven over its pipes.

Started by common.Worker as `python3 -m benchmarks.worker PEER TARGET`.  It
prints {"loaded": bool, "version": the library's} once, then answers every
request line {"op", "source", "threads"} with {"seconds", "digest",
"counts"} of one call on the texts that the source function builds (kept
until another source is asked for, so repeated calls time the call alone).
A PEER of the form module:name is opened by that module's open_peer(name,
target) instead of common's.
"""

import array
import hashlib
import importlib
import json
import sys

from . import common

# op -> the call it times on (peer, texts, threads).  encode: each text
# alone; batch: the peer's batch call; count and buffer: vantrel's
# count_tokens_batch and encode_ordinary_to_buffer.
OPS = {
    "encode": lambda peer, texts, n: [peer.encode(t) for t in texts],
    "batch": lambda peer, texts, n: peer.batch(texts, n),
    "count": lambda peer, texts, n: peer.tok.count_tokens_batch(texts, num_threads=n),
    "buffer": lambda peer, texts, n: peer.tok.encode_ordinary_to_buffer(texts, num_threads=n),
}


def counts_digest(counts):
    return hashlib.sha1(array.array("Q", counts).tobytes()).hexdigest()[:16]


def summary(op, out):
    """(digest of the ids, digest of the token count per text) of a result;
    a batch given as 2-D arrays (a padded call) counts its rows as texts."""
    if op == "count":
        return None, counts_digest(out)
    if op == "buffer":
        import numpy
        lengths = numpy.diff(out["offsets"]).astype(numpy.uint64)
        return common.flat_digest(out["data"].tobytes(), lengths.tobytes()), counts_digest(lengths.tolist())
    if out and hasattr(out[0], "ndim") and out[0].ndim == 2:
        out = [row.tolist() for matrix in out for row in matrix]
    return common.digest(out), counts_digest([len(ids) for ids in out])


def texts_of(source):
    module, function, *args = source
    return getattr(importlib.import_module(module), function)(*args)


def open_peer(peer_name, target_name):
    module, _, name = peer_name.rpartition(":")
    opener = importlib.import_module(module).open_peer if module else common.open_peer
    return opener(name, common.target(target_name))


def serve(peer_name, target_name):
    peer = open_peer(peer_name, target_name)
    library = type(peer.tok).__module__.split(".")[0] if peer is not None else None
    version = getattr(sys.modules.get(library), "__version__", None)
    print(json.dumps({"loaded": peer is not None, "version": version}), flush=True)
    key = texts = None
    for line in sys.stdin:
        request = json.loads(line)
        if request["source"] != key:
            key, texts = request["source"], texts_of(request["source"])
        call = OPS[request["op"]]
        seconds, out = common.timed(lambda: call(peer, texts, request["threads"]))
        digest, counts = summary(request["op"], out)
        print(json.dumps({"seconds": seconds, "digest": digest, "counts": counts}), flush=True)


def settle_numpy():
    """Imports numpy, when installed, before anything is timed.  Its BLAS
    starts a thread per core at import that spins for about a tenth of a
    second: imported by the first call that returns arrays (the untimed
    warm-up), those threads took the cores from the timed batches that
    followed (buffers at 15 workers: 207 -> 408 MB/s in fresh processes)."""
    try:
        import numpy  # noqa: F401
    except ImportError:
        pass


if __name__ == "__main__":
    common.pin_peer_threads()
    settle_numpy()
    serve(*sys.argv[1:3])
