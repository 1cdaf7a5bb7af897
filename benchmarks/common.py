"""Helpers shared by the benchmarks, the parity script and the demo.

Shared data comes through tests/testdata.py (the folder named by
VANTREL_TEST_DATA, decompressed into .cache/testdata).  Timings are medians of
repeated runs after warm-up; peers are run interleaved, round by round, so
that drift in machine load (frequency scaling, other processes) falls on
every peer alike instead of on whichever ran last.
"""

import importlib.util
import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import testdata  # noqa: E402

# Shared models that load; the remaining shared model exists to be refused.
MODELS = ("llama3", "qwen3", "deepseek_v3", "llama2", "claude")
TIKTOKEN_ENCODINGS = ("cl100k_base", "o200k_base", "r50k_base", "p50k_base")


def model_paths():
    """name -> path of every shared model in MODELS that is present."""
    out = {}
    for name in MODELS:
        path = testdata.model_path(name)
        if path is not None:
            out[name] = str(path)
    return out


def corpora():
    """name -> text of every shared corpus."""
    return {name: testdata.corpus_text(name) for name in testdata.names("corpus", ".txt")}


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
        spec = importlib.util.spec_from_file_location("_vantrel_tiktoken_source", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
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


def interleaved_medians(peers, repeat=5, warmup=1):
    """name -> median seconds of `repeat` calls of each peer's function, after
    `warmup` untimed calls; each round calls every peer once."""
    for _ in range(warmup):
        for fn in peers.values():
            fn()
    times = {name: [] for name in peers}
    for _ in range(repeat):
        for name, fn in peers.items():
            times[name].append(timed(fn)[0])
    return {name: statistics.median(t) for name, t in times.items()}


def format_table(headers, rows):
    """Plain-text table with columns sized to their contents."""
    cells = [[str(h) for h in headers]] + [[str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(headers))]
    lines = ["  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in cells]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)
