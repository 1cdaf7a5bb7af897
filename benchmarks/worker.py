"""Benchmark worker process: one peer on one target, driven over its pipes.

Started by common.Worker as `python3 -m benchmarks.worker PEER TARGET`.  It
prints {"loaded": bool, "version": the library's} once, then answers every request line
{"op", "source", "threads"} with {"seconds", "digest"} of one call on the
texts that the source function builds (kept until another source is asked
for, so repeated calls time the encode alone).
"""

import importlib
import json
import sys

from . import common


def texts_of(source):
    module, function, *args = source
    return getattr(importlib.import_module(module), function)(*args)


def serve(peer_name, target_name):
    peer = common.open_peer(peer_name, common.target(target_name))
    library = type(peer.tok).__module__.split(".")[0] if peer is not None else None
    version = getattr(sys.modules.get(library), "__version__", None)
    print(json.dumps({"loaded": peer is not None, "version": version}), flush=True)
    key = texts = None
    for line in sys.stdin:
        request = json.loads(line)
        if request["source"] != key:
            key, texts = request["source"], texts_of(request["source"])
        if request["op"] == "batch":
            seconds, out = common.timed(lambda: peer.batch(texts, request["threads"]))
        else:
            seconds, out = common.timed(lambda: [peer.encode(t) for t in texts])
        print(json.dumps({"seconds": seconds, "digest": common.digest(out)}), flush=True)


if __name__ == "__main__":
    common.pin_peer_threads()
    serve(*sys.argv[1:3])
