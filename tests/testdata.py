"""Shared test data: decompressed once into a cache beside the project.

The shared folder is found through VANTREL_TEST_DATA (default: ../shared
from the project root).  Run as a script to fill the cache and print its path.
"""

import lzma
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def shared_dir():
    path = pathlib.Path(os.environ.get("VANTREL_TEST_DATA", ROOT.parent / "shared"))
    return path if path.is_dir() else None


def cache_dir():
    return pathlib.Path(os.environ.get("VANTREL_TEST_CACHE", ROOT / ".cache" / "testdata"))


def _unpack(src, dst):
    if dst.exists() and dst.stat().st_mtime >= src.stat().st_mtime:
        return dst
    dst.parent.mkdir(parents=True, exist_ok=True)
    tmp = dst.with_name(dst.name + ".%d.tmp" % os.getpid())
    with lzma.open(src) as fin, open(tmp, "wb") as fout:
        while True:
            block = fin.read(1 << 20)
            if not block:
                break
            fout.write(block)
    os.replace(tmp, dst)
    return dst


def unpacked(kind, name):
    """Path of shared/<kind>/<name>, decompressed when it is stored as .xz."""
    shared = shared_dir()
    if shared is None:
        return None
    src = shared / kind / name
    if src.exists():
        return src
    xz = shared / kind / (name + ".xz")
    if not xz.exists():
        return None
    return _unpack(xz, cache_dir() / kind / name)


def names(kind, suffix):
    shared = shared_dir()
    if shared is None:
        return []
    out = set()
    for p in (shared / kind).iterdir():
        n = p.name[:-3] if p.name.endswith(".xz") else p.name
        if n.endswith(suffix):
            out.add(n[: -len(suffix)])
    return sorted(out)


def model_path(name):
    return unpacked("models", name + ".json")


def corpus_text(name):
    p = unpacked("corpus", name + ".txt")
    return None if p is None else p.read_text(encoding="utf-8")


def unpack_all():
    for n in names("models", ".json"):
        model_path(n)
    for n in names("corpus", ".txt"):
        unpacked("corpus", n + ".txt")
    for n in names("tiktoken", ".tiktoken"):
        unpacked("tiktoken", n + ".tiktoken")


if __name__ == "__main__":
    if shared_dir() is None:
        print("")
        sys.exit(0)
    unpack_all()
    print(cache_dir())
