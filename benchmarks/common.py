"""Helpers shared by the benchmarks, the parity script and the demo.

Shared data comes through tests/testdata.py (the folder named by
VANTREL_TEST_DATA, decompressed into .cache/testdata).  Timings are medians of
repeated runs after warm-up; peers are run interleaved, round by round, so
that drift in machine load (frequency scaling, other processes) falls on
every peer alike instead of on whichever ran last.
"""

import array
import collections
import functools
import hashlib
import importlib.util
import json
import os
import pathlib
import select
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tools"))
import testdata  # noqa: E402

# Shared models that load; the remaining shared model exists to be refused.
MODELS = ("llama3", "qwen3", "deepseek_v3", "llama2", "claude")
# Shared models that only the stream section measures: they run the general
# pipeline stage by stage.
PIPELINE_MODELS = ("falcon", "clip", "xtts")
TIKTOKEN_ENCODINGS = ("cl100k_base", "o200k_base", "r50k_base", "p50k_base")


def model_paths():
    """name -> path of every shared model in MODELS that is present."""
    out = {}
    for name in MODELS:
        path = testdata.model_path(name)
        if path is not None:
            out[name] = str(path)
    return out


@functools.lru_cache(maxsize=None)
def _corpora():
    return {name: testdata.corpus_text(name) for name in testdata.names("corpus", ".txt")}


def corpora():
    """name -> text of every shared corpus."""
    return dict(_corpora())


def tiktoken_rank_dir():
    """Directory holding the shared "<name>.tiktoken" rank files, or None."""
    found = [testdata.unpacked("tiktoken", n + ".tiktoken") for n in TIKTOKEN_ENCODINGS]
    if any(p is None for p in found):
        return None
    return str(found[0].parent)


def fill_tiktoken_cache(directory):
    """Make the shared rank files visible to tiktoken from `directory`, under
    the names its download cache uses.  False when the shared files are absent."""
    rank_dir = tiktoken_rank_dir()
    if rank_dir is None:
        return False
    converter = tiktoken_converter()
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    for name in TIKTOKEN_ENCODINGS:
        link = directory / converter.tiktoken_cache_name(name)
        if not link.exists():
            link.symlink_to(pathlib.Path(rank_dir) / (name + ".tiktoken"))
    return True


def use_shared_rank_files():
    """Point vantrel (VANTREL_TIKTOKEN_DIR) and, unless they already find their
    rank files, tiktoken (TIKTOKEN_CACHE_DIR) at the shared rank files.
    True when they are present."""
    rank_dir = tiktoken_rank_dir()
    if rank_dir is None:
        return False
    os.environ.setdefault("VANTREL_TIKTOKEN_DIR", rank_dir)
    converter = tiktoken_converter()
    own = converter.tiktoken_cache_dir()
    if own is None or not all((own / converter.tiktoken_cache_name(n)).is_file()
                              for n in TIKTOKEN_ENCODINGS):
        directory = testdata.cache_dir() / "tiktoken-cache"
        fill_tiktoken_cache(directory)
        os.environ["TIKTOKEN_CACHE_DIR"] = str(directory)
    return True


def tiktoken_converter():
    """The module vantrel._tiktoken: the installed one, else the source tree's
    (it is pure Python, so conversions can be checked before the native part
    builds)."""
    try:
        import vantrel._tiktoken
        return vantrel._tiktoken
    except ImportError:
        path = ROOT / "python" / "vantrel" / "_tiktoken.py"
        module_spec = importlib.util.spec_from_file_location("_vantrel_tiktoken_source", path)
        module = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(module)
        return module


def missing_data_message():
    return ("shared test data not found: set VANTREL_TEST_DATA to the shared folder "
            "(models/, corpus/, tiktoken/), default %s" % (ROOT.parent / "shared"))


def chunks(text, size=4096):
    """Cut `text` at line boundaries into chunks of at least `size` characters
    (the last one may be shorter)."""
    out, cur, n = [], [], 0
    for line in text.splitlines(keepends=True):
        cur.append(line)
        n += len(line)
        if n >= size:
            out.append("".join(cur))
            cur, n = [], 0
    if cur:
        out.append("".join(cur))
    return out


def sample(items, count):
    """`count` items spread evenly over `items` (all of them when fewer)."""
    if len(items) <= count:
        return list(items)
    step = len(items) / count
    return [items[int(i * step)] for i in range(count)]


def timed(fn):
    """(seconds, result) of one call."""
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def timed_then(fn, post):
    """A peer function whose figure times `fn` alone and whose result is
    post(fn()): a digest of a large result is not the peer's work."""
    def call():
        seconds, result = timed(fn)
        return Measured(seconds, post(result))
    return call


class Failed(Exception):
    """A peer call that gave no result: it ran past its budget of `seconds`,
    or its process died (seconds None; detail: its last words).  str() is
    the table cell."""

    def __init__(self, text, seconds=None, detail=None):
        super().__init__(text)
        self.seconds, self.detail = seconds, detail


# A call that measured itself (in another process): its own seconds count,
# not the wall time of asking for it.
Measured = collections.namedtuple("Measured", "seconds result")

# seconds: median of the timed calls, or the Failed that stopped the peer;
# result: what its last call returned.
Figure = collections.namedtuple("Figure", "seconds result")


def _measure(fn):
    seconds, result = timed(fn)
    if isinstance(result, Measured):
        return result
    return Measured(seconds, result)


def interleaved(peers, repeat=5, warmup=1, long_call=None, long_warmup_counts=False):
    """name -> Figure of each peer's function: `warmup` untimed calls, then the
    median of `repeat` timed ones, every round calling every peer once.  A peer
    whose warm-up took longer than `long_call` seconds is timed once only, or
    with `long_warmup_counts` keeps the warm-up's time (where nothing warms
    up: a call that long has no start-up cost to leave out).  One that raises
    Failed keeps it as its figure and drops out."""
    times = {name: [] for name in peers}
    rounds = dict.fromkeys(peers, repeat)
    last, stopped = {}, {}
    for r in range(warmup + repeat):
        for name, fn in peers.items():
            if name in stopped or r >= warmup + rounds[name]:
                continue
            try:
                seconds, last[name] = _measure(fn)
            except Failed as exc:
                stopped[name] = exc
                continue
            if r < warmup:
                if long_call is not None and seconds > long_call:
                    rounds[name] = 0 if long_warmup_counts else 1
                    if long_warmup_counts:
                        times[name].append(seconds)
            else:
                times[name].append(seconds)
    return {name: Figure(stopped.get(name) or statistics.median(times[name]), last.get(name))
            for name in peers}


def interleaved_medians(peers, repeat=5, warmup=1):
    """name -> median seconds of `repeat` calls of each peer's function, after
    `warmup` untimed calls; each round calls every peer once."""
    return {name: f.seconds for name, f in interleaved(peers, repeat, warmup).items()}


def digest(sequences):
    """Short fingerprint of a list of id sequences: equal exactly when the ids
    and the sequence boundaries are equal (up to hash collisions)."""
    flat = b"".join(array.array("I", ids).tobytes() for ids in sequences)
    return flat_digest(flat, array.array("Q", [len(ids) for ids in sequences]).tobytes())


def flat_digest(ids, lengths):
    """digest() of ids given as native uint32 bytes and the sequence lengths
    as native uint64 bytes (the form of a flat token buffer)."""
    return hashlib.sha1(lengths + b"|" + ids).hexdigest()[:16]


# --- what is benchmarked: targets, their texts and the peers that encode them

# tokenizers sizes its worker pool once per process from RAYON_NUM_THREADS;
# a benchmark process runs it with the count its parent put here (1 unless
# it is a batch worker).
THREADS_VAR = "VANTREL_BENCH_THREADS"
# hf: the tokenizers line importable here (the 0.x line that applications
# pin, also the tests' reference); hf1: the 1.x line, which `pip install
# tokenizers` gives today, through its compiled tokenizer, run from an
# environment of its own (see peer_python).
PEERS = ("vantrel", "hf", "hf1", "tiktoken")
# Peers that only run in worker processes of another interpreter.
OUT_OF_PROCESS = {"hf1"}
HF1_REQUIREMENT = "tokenizers==1.0.0"
HF1_PYTHON_VAR = "VANTREL_BENCH_HF1_PYTHON"
# The peers a run measures (--peers); the others' columns stay empty.
SELECTED = set(PEERS)

# name: what it is called in tables; path: its tokenizer.json (for a tiktoken
# encoding the converted file, which the Hugging Face peer loads); encoding:
# the tiktoken name or None; strip: added-token strings, removed from the
# texts because the Hugging Face peer always cuts at them.
Target = collections.namedtuple("Target", "name path encoding strip")


def pin_peer_threads():
    threads = os.environ.setdefault(THREADS_VAR, "1")
    os.environ["RAYON_NUM_THREADS"] = threads
    os.environ["TOKENIZERS_PARALLELISM"] = "false" if threads == "1" else "true"


def pipeline_model_names():
    """The PIPELINE_MODELS that are present."""
    return [name for name in PIPELINE_MODELS if testdata.model_path(name) is not None]


def target_names():
    names = list(model_paths())
    if tiktoken_rank_dir() is not None:
        names += TIKTOKEN_ENCODINGS
    return names


@functools.lru_cache(maxsize=None)
def target(name):
    import parity
    if name in TIKTOKEN_ENCODINGS:
        if not use_shared_rank_files():
            raise ValueError("tiktoken rank files not found for %s" % name)
        path, encoding = tiktoken_converter().get_cached_tokenizer_path(name), name
    else:
        path, encoding = str(testdata.model_path(name)), None
    return Target(name, path, encoding, tuple(parity.added_strings(path)))


@functools.lru_cache(maxsize=64)
def corpus_for(target_name, corpus):
    """The corpus text less the target's added-token strings."""
    import parity
    return parity.without(_corpora()[corpus], target(target_name).strip)


def documents(target_name, corpus, budget):
    """About `budget` bytes of ~4 KB documents spread over the corpus."""
    docs = chunks(corpus_for(target_name, corpus))
    average = max(1, len(corpus_for(target_name, corpus).encode("utf-8")) // max(1, len(docs)))
    return sample(docs, max(1, budget // average))


def prefix(text, budget):
    """The lines of `text` that fit in about `budget` characters (all when None)."""
    if budget is None or len(text) <= budget:
        return text
    cut = text.rfind("\n", 0, budget)
    return text[:cut + 1 if cut > 0 else budget]


# encode: str -> ids; decode: ids -> str; batch: (texts, threads) -> list of
# ids (the Hugging Face peer's pool is sized per process, so it ignores
# threads); tok: the library's own object.
Peer = collections.namedtuple("Peer", "encode decode batch tok")


def open_peer(peer, tgt):
    """Peer `peer` loaded for Target `tgt`, or None when the library does not
    import or does not serve that target."""
    try:
        if peer == "vantrel":
            import vantrel
            tok = (vantrel.Tokenizer.from_tiktoken(tgt.encoding) if tgt.encoding
                   else vantrel.Tokenizer(tgt.path))
            return Peer(tok.encode_ordinary, tok.decode,
                        lambda texts, n: tok.encode_ordinary_batch(texts, num_threads=n), tok)
        if peer == "hf":
            import tokenizers
            tok = tokenizers.Tokenizer.from_file(tgt.path)
            return Peer(lambda text: tok.encode(text, add_special_tokens=False).ids, tok.decode,
                        lambda texts, n: [e.ids for e in tok.encode_batch(texts, add_special_tokens=False)],
                        tok)
        if peer == "hf1":
            import tokenizers
            tok = tokenizers.Tokenizer.from_file(tgt.path).compile()

            def batch(texts, n):
                tokenizers.set_max_threads(n)
                return [e.ids for e in tok.encode_batch(texts, add_special_tokens=False)]
            return Peer(lambda text: tok.encode(text, add_special_tokens=False).ids, tok.decode, batch, tok)
        if peer == "tiktoken" and tgt.encoding:
            import tiktoken
            tok = tiktoken.get_encoding(tgt.encoding)
            return Peer(tok.encode_ordinary, tok.decode,
                        lambda texts, n: tok.encode_ordinary_batch(texts, num_threads=n), tok)
    except ImportError:
        return None
    return None


def open_peers(tgt, names=PEERS):
    """name -> Peer of every peer of `names` that serves `tgt` in this process."""
    peers = {name: open_peer(name, tgt) for name in names if name in SELECTED and name not in OUT_OF_PROCESS}
    return {name: p for name, p in peers.items() if p is not None}


def peer_python(peer):
    """The interpreter that runs `peer`'s worker processes (a peer
    module:name by name's).  hf1 gets an environment of its own, with numpy
    for the interface section's arrays, made on first use under .cache/ (or
    the one named by VANTREL_BENCH_HF1_PYTHON), so that both tokenizers
    lines are measured on one machine; None when it cannot be made."""
    if peer.rpartition(":")[2] not in OUT_OF_PROCESS:
        return sys.executable
    given = os.environ.get(HF1_PYTHON_VAR)
    if given:
        return given if os.access(given, os.X_OK) else None
    venv = ROOT / ".cache" / "bench-tokenizers1"
    python = venv / "bin" / "python"
    probe = [str(python), "-c", "import numpy, tokenizers, sys; sys.exit(tokenizers.__version__ != %r)"
             % HF1_REQUIREMENT.split("==")[1]]
    if python.exists() and subprocess.run(probe, capture_output=True).returncode == 0:
        return str(python)
    sys.stderr.write("making %s with %s (once)\n" % (venv, HF1_REQUIREMENT))
    made = subprocess.run([sys.executable, "-m", "venv", str(venv)], capture_output=True).returncode == 0
    made = made and subprocess.run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                                    HF1_REQUIREMENT, "numpy"], capture_output=True).returncode == 0
    return str(python) if made else None


class Worker:
    """One peer on one target in a process of its own (see worker.py), so that
    its thread pool can have its own size and a call that runs too long can be
    stopped.  Texts are named by a source [module, function, args...] that
    the worker calls to build them, so that megabytes do not cross the pipe."""

    def __init__(self, peer, target_name, threads=1):
        self.python = peer_python(peer)
        self.argv = [self.python, "-m", "benchmarks.worker", peer, target_name]
        self.env = dict(os.environ, **{THREADS_VAR: str(threads)})
        self.proc = self.loaded = self.errors = self.version = None

    def start(self):
        """Start the process (loading runs while the caller does other work)."""
        if self.python is None:
            self.loaded = False
        elif self.proc is None or self.proc.poll() is not None:
            self.errors = tempfile.TemporaryFile("w+")
            self.proc = subprocess.Popen(self.argv, cwd=str(ROOT), env=self.env, text=True,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors)
            self.loaded = None
        return self

    def _reply(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else ""
        if line:
            return json.loads(line)
        self.stop()
        if not ready:
            raise Failed("> %g s" % timeout, timeout)
        self.errors.seek(0)
        last = ([l.strip() for l in self.errors if l.strip()] or ["no message"])[-1]
        raise Failed("crashed", detail=last)

    def ready(self, timeout=300):
        """True when the peer loaded; False when it does not serve the target."""
        self.start()
        if self.loaded is None:
            reply = self._reply(timeout)
            self.loaded, self.version = reply["loaded"], reply.get("version")
        return self.loaded

    def send(self, op, source, threads=1):
        """Ask for one call of `op` (see worker.OPS) on the texts of `source`
        without waiting: several workers can thus run at once."""
        self.ready()
        try:
            self.proc.stdin.write(json.dumps({"op": op, "source": source, "threads": threads}) + "\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass  # it died: the reply says how

    def reply(self, timeout=None):
        """The reply {"seconds", "digest", "counts"} to the call sent last."""
        return self._reply(timeout)

    def request(self, op, source, threads=1, timeout=None):
        """The worker's reply to one call of `op` on the texts of `source`."""
        self.send(op, source, threads)
        return self._reply(timeout)

    def call(self, op, source, threads=1, timeout=None):
        """Measured(seconds, digest) of request()."""
        out = self.request(op, source, threads, timeout)
        return Measured(out["seconds"], out["digest"])

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None


def format_table(headers, rows):
    """Plain-text table with columns sized to their contents."""
    cells = [[str(h) for h in headers]] + [[str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(headers))]
    lines = ["  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in cells]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)
