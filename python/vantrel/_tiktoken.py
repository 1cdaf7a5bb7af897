"""tiktoken encodings as byte-level BPE tokenizer.json files.

`get_cached_tokenizer_path(name)` finds the encoding's rank file, checks its
SHA-256, converts it once and returns the path of the cached tokenizer.json.

Rank file sources, first hit wins: the directory named by VANTREL_TIKTOKEN_DIR
(files "<name>.tiktoken"); tiktoken's own download cache; a download from the
encoding's public URL.

A rank file lists "base64(token bytes) rank" per line.  tiktoken merges the
adjacent pair whose concatenation has the lowest rank.  The merge list written
here reproduces that: for every token of two or more bytes we replay the same
merge order on its bytes, restricted to lower ranks, until two parts remain;
those two parts are the token's merge, and merges are listed in the token's
rank order, so merge priority equals token rank.
"""

import base64
import hashlib
import http.client
import json
import os
import pathlib
import tempfile
import urllib.request

_CL100K_PATTERN = (
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|"
    r" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)
_O200K_PATTERN = "|".join([
    r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?",
    r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?",
    r"\p{N}{1,3}",
    r" ?[^\s\p{L}\p{N}]+[\r\n/]*",
    r"\s*[\r\n]+",
    r"\s+(?!\S)",
    r"\s+",
])
_GPT2_PATTERN = r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"

_URL = "https://openaipublic.blob.core.windows.net/encodings/%s.tiktoken"

# name -> (SHA-256 of the rank file, split pattern, special tokens).
# The GPT-2 era encodings (split pattern _GPT2_PATTERN) are written with a lone
# ByteLevel pre-tokenizer, whose built-in pattern is the same split.
ENCODINGS = {
    "cl100k_base": (
        "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7",
        _CL100K_PATTERN,
        {
            "<|endoftext|>": 100257,
            "<|fim_prefix|>": 100258,
            "<|fim_middle|>": 100259,
            "<|fim_suffix|>": 100260,
            "<|endofprompt|>": 100276,
        },
    ),
    "o200k_base": (
        "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d",
        _O200K_PATTERN,
        {"<|endoftext|>": 199999, "<|endofprompt|>": 200018},
    ),
    "r50k_base": (
        "306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930",
        _GPT2_PATTERN,
        {"<|endoftext|>": 50256},
    ),
    "p50k_base": (
        "94b5ca7dff4d00767bc256fdd1b27e5b17361d7b8a5f968547f9f23eb70d2069",
        _GPT2_PATTERN,
        {"<|endoftext|>": 50256},
    ),
}


def _check_name(name):
    if name not in ENCODINGS:
        raise ValueError(
            "unknown tiktoken encoding %r (known: %s)" % (name, ", ".join(ENCODINGS))
        )


def _sha256(data):
    return hashlib.sha256(data).hexdigest()


def _verified(data, name, where):
    expected = ENCODINGS[name][0]
    actual = _sha256(data)
    if actual != expected:
        raise ValueError(
            "rank file %s for %s has SHA-256 %s, expected %s"
            % (where, name, actual, expected)
        )
    return data


def tiktoken_cache_dir():
    """tiktoken's download cache directory, or None when its caching is off.

    A variable that is set but empty switches tiktoken's cache off; it does
    not fall through to the next one.
    """
    for var in ("TIKTOKEN_CACHE_DIR", "DATA_GYM_CACHE_DIR"):
        if var in os.environ:
            return pathlib.Path(os.environ[var]) if os.environ[var] else None
    return pathlib.Path(tempfile.gettempdir()) / "data-gym-cache"


def tiktoken_cache_name(name):
    """File name under which tiktoken caches the rank file of `name`."""
    return hashlib.sha1((_URL % name).encode()).hexdigest()


def _rank_file_candidates(name):
    own = os.environ.get("VANTREL_TIKTOKEN_DIR")
    if own:
        yield pathlib.Path(own) / (name + ".tiktoken")
    cache = tiktoken_cache_dir()
    if cache is not None:
        yield cache / tiktoken_cache_name(name)


def read_rank_file(name):
    """The verified bytes of the rank file of `name`."""
    _check_name(name)
    for path in _rank_file_candidates(name):
        if path.is_file():
            return _verified(path.read_bytes(), name, str(path))
    url = _URL % name
    try:
        with urllib.request.urlopen(url, timeout=60) as response:
            data = response.read()
    except (OSError, http.client.HTTPException) as exc:
        raise OSError(
            "cannot download the %s rank file from %s (%s); without network, "
            "set VANTREL_TIKTOKEN_DIR to a directory and put the file there as "
            "$VANTREL_TIKTOKEN_DIR/%s.tiktoken (SHA-256 %s)"
            % (name, url, exc, name, ENCODINGS[name][0])
        ) from exc
    return _verified(data, name, url)


def parse_ranks(data):
    """Token bytes -> rank."""
    ranks = {}
    for line in data.splitlines():
        if line:
            token, rank = line.split()
            ranks[base64.b64decode(token)] = int(rank)
    return ranks


def merge_parts(token, rank, ranks):
    """The two parts that tiktoken's merge order joins last to form `token`.

    Replays the lowest-rank-pair-first merge (leftmost on ties) over the
    token's bytes, using only tokens ranked below `rank`.
    """
    parts = [token[i:i + 1] for i in range(len(token))]
    none = rank  # pairs ranked at or above `rank` are never taken
    pair = [ranks.get(parts[i] + parts[i + 1], none) for i in range(len(parts) - 1)]
    while len(parts) > 2:
        best = min(range(len(pair)), key=pair.__getitem__)
        if pair[best] >= rank:
            raise ValueError("rank %d (%r) cannot be reached by merges" % (rank, token))
        parts[best:best + 2] = [parts[best] + parts[best + 1]]
        del pair[best]
        if best > 0:
            pair[best - 1] = ranks.get(parts[best - 1] + parts[best], none)
        if best < len(pair):
            pair[best] = ranks.get(parts[best] + parts[best + 1], none)
    return parts


def byte_level_alphabet():
    """The 256 characters that spell bytes in byte-level vocabularies."""
    direct = set(range(33, 127)) | set(range(161, 173)) | set(range(174, 256))
    out, extra = [], 256
    for b in range(256):
        if b in direct:
            out.append(chr(b))
        else:
            out.append(chr(extra))
            extra += 1
    return out


def tokenizer_json(name, data):
    """The tokenizer.json document (a dict) for the rank file bytes `data`."""
    _check_name(name)
    _, pattern, specials = ENCODINGS[name]
    return document(pattern, parse_ranks(data), specials)


def document(pattern, ranks, specials, total=True):
    """The tokenizer.json document (a dict) of an encoding: its split
    pattern, token bytes -> rank and special token -> id.  A pattern that
    may leave text unmatched (total=False) drops that text, as tiktoken does."""
    alphabet = byte_level_alphabet()

    def spell(token):
        return "".join(alphabet[b] for b in token)

    vocab = {}
    merges = []
    for token, rank in sorted(ranks.items(), key=lambda item: item[1]):
        vocab[spell(token)] = rank
        if len(token) > 1:
            left, right = merge_parts(token, rank, ranks)
            merges.append([spell(left), spell(right)])

    if pattern == _GPT2_PATTERN and total:
        pre_tokenizer = {
            "type": "ByteLevel", "add_prefix_space": False,
            "trim_offsets": True, "use_regex": True,
        }
    else:
        pre_tokenizer = {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": pattern},
             "behavior": "Isolated" if total else "Removed", "invert": not total},
            {"type": "ByteLevel", "add_prefix_space": False,
             "trim_offsets": True, "use_regex": False},
        ]}
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": i, "content": s, "single_word": False, "lstrip": False,
             "rstrip": False, "normalized": False, "special": True}
            for s, i in sorted(specials.items(), key=lambda item: item[1])
        ],
        "normalizer": None,
        "pre_tokenizer": pre_tokenizer,
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True,
                    "trim_offsets": True, "use_regex": True},
        "model": {
            "type": "BPE", "dropout": None, "unk_token": None,
            "continuing_subword_prefix": None, "end_of_word_suffix": None,
            "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
            "vocab": vocab, "merges": merges,
        },
    }


def cache_dir():
    for var, sub in (("VANTREL_CACHE_DIR", ""), ("XDG_CACHE_HOME", "vantrel")):
        if os.environ.get(var):
            return pathlib.Path(os.environ[var]) / sub
    return pathlib.Path.home() / ".cache" / "vantrel"


def cached_path(name):
    """Where the converted file of `name` lives; the name carries the source hash,
    so a changed source never matches an old conversion."""
    return cache_dir() / ("%s-%s.tokenizer.json" % (name, ENCODINGS[name][0][:16]))


def write_atomically(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=path.name + ".", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(tmp, 0o644)  # mkstemp's 0600 would hide a shared cache
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def get_cached_tokenizer_path(name):
    """Path (str) of the tokenizer.json for the tiktoken encoding `name`."""
    _check_name(name)
    path = cached_path(name)
    if not path.is_file():
        doc = tokenizer_json(name, read_rank_file(name))
        write_atomically(path, json.dumps(doc, ensure_ascii=False))
    return str(path)
