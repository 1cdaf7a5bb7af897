"""tiktoken encodings: rank file sources, conversion, cache, and vantrel ids."""

import base64
import hashlib
import io
import json
import pathlib
import sys
import urllib.error

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tools"))
from benchmarks import common  # noqa: E402
import parity  # noqa: E402

tk = common.tiktoken_converter()
tiktoken = pytest.importorskip("tiktoken")
tokenizers = pytest.importorskip("tokenizers")

ENCODINGS = common.TIKTOKEN_ENCODINGS
CHUNKS_PER_CORPUS = 30


@pytest.fixture(scope="session")
def shared(tmp_path_factory):
    """Rank files for vantrel (VANTREL_TIKTOKEN_DIR) and for tiktoken (its
    cache directory, under the names it looks for), a fresh conversion cache,
    and no network needed."""
    if common.tiktoken_rank_dir() is None:
        pytest.skip("shared tiktoken rank files not available")
    with pytest.MonkeyPatch.context() as mp:
        cache = tmp_path_factory.mktemp("tiktoken-cache")
        common.fill_tiktoken_cache(cache)
        mp.setenv("TIKTOKEN_CACHE_DIR", str(cache))
        mp.setenv("VANTREL_TIKTOKEN_DIR", common.tiktoken_rank_dir())
        mp.setenv("VANTREL_CACHE_DIR", str(tmp_path_factory.mktemp("vantrel-cache")))
        yield pathlib.Path(common.tiktoken_rank_dir())


@pytest.fixture(scope="session")
def samples():
    """Evenly sampled chunks of every shared corpus, plus random texts."""
    texts = []
    for text in common.corpora().values():
        texts += common.sample(common.chunks(text), CHUNKS_PER_CORPUS)
    return texts + parity.random_texts(seed=7, count=300)


def assert_same(ours, ref, texts, decode, strip=()):
    out = parity.compare(ours, ref, texts, decode, strip)
    assert out.identical == out.chunks, out.first


@pytest.fixture
def isolated(tmp_path, monkeypatch):
    """No rank file source and an empty conversion cache; downloads fail."""
    for var in ("VANTREL_TIKTOKEN_DIR", "DATA_GYM_CACHE_DIR"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("TIKTOKEN_CACHE_DIR", "")
    monkeypatch.setenv("VANTREL_CACHE_DIR", str(tmp_path / "cache"))

    def offline(url, timeout=None):
        raise urllib.error.URLError("no network in tests")

    monkeypatch.setattr(tk.urllib.request, "urlopen", offline)
    return tmp_path


def tiny_rank_file():
    """256 single bytes, then "ab" 256, "cd" 257, "abcd" 258 and "abc" 259."""
    tokens = [bytes([b]) for b in range(256)] + [b"ab", b"cd", b"abcd", b"abc"]
    return b"".join(base64.b64encode(t) + b" %d\n" % r for r, t in enumerate(tokens))


@pytest.fixture
def tiny(isolated, monkeypatch):
    """A small made-up encoding "tiny_base" whose rank file is in
    VANTREL_TIKTOKEN_DIR; returns a function that rewrites that file."""
    source = isolated / "ranks"
    source.mkdir()
    monkeypatch.setenv("VANTREL_TIKTOKEN_DIR", str(source))

    def write(data):
        (source / "tiny_base.tiktoken").write_bytes(data)
        monkeypatch.setitem(tk.ENCODINGS, "tiny_base", (
            hashlib.sha256(data).hexdigest(), tk.ENCODINGS["cl100k_base"][1], {"<|end|>": 300}))

    write(tiny_rank_file())
    return write


def test_embedded_patterns_and_specials_match_meta_files():
    for name in ENCODINGS:
        meta = common.testdata.unpacked("tiktoken", name + ".meta.json")
        if meta is None:
            pytest.skip("shared tiktoken meta files not available")
        expected = json.loads(meta.read_text(encoding="utf-8"))
        _, pattern, specials = tk.ENCODINGS[name]
        assert (pattern, specials) == (expected["pat_str"], expected["special_tokens"]), name


def test_tiktoken_reads_rank_files_from_its_cache(shared):
    for name in ENCODINGS:
        enc = tiktoken.get_encoding(name)
        assert enc.decode(enc.encode_ordinary("hello world")) == "hello world"


@pytest.mark.parametrize("name", ENCODINGS)
def test_converted_file_gives_tiktoken_ids(shared, samples, name):
    path = tk.get_cached_tokenizer_path(name)
    ours, decode = parity.hf_encoder(path)
    enc = tiktoken.get_encoding(name)
    assert_same(ours, enc.encode_ordinary, samples, decode, parity.added_strings(path))


@pytest.mark.parametrize("name", ENCODINGS)
def test_converted_file_shape(shared, name):
    doc = json.loads(pathlib.Path(tk.get_cached_tokenizer_path(name)).read_text(encoding="utf-8"))
    enc = tiktoken.get_encoding(name)
    model = doc["model"]
    ids = sorted(model["vocab"].values()) + [t["id"] for t in doc["added_tokens"]]
    # p50k_base's one gap in ranks (50256) is its end-of-text special.
    assert len(ids) == len(set(ids))
    assert max(ids) + 1 == enc.n_vocab
    assert len(model["merges"]) == len(model["vocab"]) - 256
    assert all(t["special"] and not t["normalized"] for t in doc["added_tokens"])


def test_merge_parts_follow_tiktoken_merge_order():
    # "abc" is reached through "ab" (rank 256) although "bc" exists, because
    # "ab" ranks lower; "abcd" joins "ab"+"cd", never "abc"+"d".
    # Equal pairs merge leftmost first: "aaa" is "aa"+"a".
    ranks = tk.parse_ranks(tiny_rank_file())
    ranks.update({b"bc": 300, b"aa": 301, b"aaa": 302})
    assert tk.merge_parts(b"abc", ranks[b"abc"], ranks) == [b"ab", b"c"]
    assert tk.merge_parts(b"abcd", ranks[b"abcd"], ranks) == [b"ab", b"cd"]
    assert tk.merge_parts(b"aaa", ranks[b"aaa"], ranks) == [b"aa", b"a"]


def test_byte_level_alphabet():
    alphabet = tk.byte_level_alphabet()
    assert len(set(alphabet)) == 256
    assert alphabet[ord("A")] == "A" and alphabet[32] == "\u0120" and alphabet[0] == "\u0100"
    assert alphabet[173] == "\u0143" and alphabet[255] == "\u00ff"


def test_unknown_name(isolated):
    with pytest.raises(ValueError, match="cl100k_base, o200k_base, r50k_base, p50k_base"):
        tk.get_cached_tokenizer_path("gpt2")


def test_hash_mismatch_names_file_and_both_hashes(isolated, monkeypatch):
    bad = isolated / "r50k_base.tiktoken"
    bad.write_bytes(b"not a rank file\n")
    monkeypatch.setenv("VANTREL_TIKTOKEN_DIR", str(isolated))
    with pytest.raises(ValueError) as err:
        tk.get_cached_tokenizer_path("r50k_base")
    message = str(err.value)
    assert str(bad) in message
    assert hashlib.sha256(b"not a rank file\n").hexdigest() in message
    assert tk.ENCODINGS["r50k_base"][0] in message
    assert not (isolated / "cache").exists() or not any((isolated / "cache").iterdir())


def test_offline_error_says_where_to_put_the_file(isolated):
    with pytest.raises(OSError, match=r"VANTREL_TIKTOKEN_DIR/o200k_base\.tiktoken"):
        tk.get_cached_tokenizer_path("o200k_base")


def test_download_is_verified_and_used(tiny, monkeypatch):
    data = tiny_rank_file()
    monkeypatch.delenv("VANTREL_TIKTOKEN_DIR")
    seen = []

    def serve(url, timeout=None):
        seen.append(url)
        return io.BytesIO(data)

    monkeypatch.setattr(tk.urllib.request, "urlopen", serve)
    path = tk.get_cached_tokenizer_path("tiny_base")
    assert seen == ["https://openaipublic.blob.core.windows.net/encodings/tiny_base.tiktoken"]
    assert json.loads(pathlib.Path(path).read_text(encoding="utf-8"))["model"]["vocab"]["abc"] == 259


@pytest.mark.parametrize("where", ["TIKTOKEN_CACHE_DIR", "DATA_GYM_CACHE_DIR", "both"])
def test_tiktoken_cache_is_a_source(tiny, isolated, monkeypatch, where):
    moved = isolated / "tiktoken"
    moved.mkdir()
    (isolated / "ranks" / "tiny_base.tiktoken").rename(moved / tk.tiktoken_cache_name("tiny_base"))
    monkeypatch.delenv("VANTREL_TIKTOKEN_DIR")
    monkeypatch.delenv("TIKTOKEN_CACHE_DIR")
    if where == "both":
        # An empty TIKTOKEN_CACHE_DIR switches tiktoken's cache off entirely.
        monkeypatch.setenv("TIKTOKEN_CACHE_DIR", "")
        monkeypatch.setenv("DATA_GYM_CACHE_DIR", str(moved))
        with pytest.raises(OSError):
            tk.get_cached_tokenizer_path("tiny_base")
    else:
        monkeypatch.setenv(where, str(moved))
        assert pathlib.Path(tk.get_cached_tokenizer_path("tiny_base")).is_file()


def test_vantrel_dir_comes_before_tiktoken_cache(tiny, isolated, monkeypatch):
    broken = isolated / "tiktoken"
    broken.mkdir()
    (broken / tk.tiktoken_cache_name("tiny_base")).write_bytes(b"broken")
    monkeypatch.setenv("TIKTOKEN_CACHE_DIR", str(broken))
    assert pathlib.Path(tk.get_cached_tokenizer_path("tiny_base")).is_file()


def test_cache_is_reused_and_rebuilt_when_the_source_changes(tiny, isolated):
    first = pathlib.Path(tk.get_cached_tokenizer_path("tiny_base"))
    (isolated / "ranks" / "tiny_base.tiktoken").unlink()
    assert tk.get_cached_tokenizer_path("tiny_base") == str(first)  # no source needed

    changed = tiny_rank_file() + base64.b64encode(b"xy") + b" 260\n"
    tiny(changed)
    second = pathlib.Path(tk.get_cached_tokenizer_path("tiny_base"))
    assert second != first
    assert json.loads(second.read_text(encoding="utf-8"))["model"]["vocab"]["xy"] == 260


def test_cache_write_is_atomic(tiny, isolated, monkeypatch):
    def crash(src, dst):
        raise OSError("disk full")

    monkeypatch.setattr(tk.os, "replace", crash)
    with pytest.raises(OSError, match="disk full"):
        tk.get_cached_tokenizer_path("tiny_base")
    assert list((isolated / "cache").iterdir()) == []


def test_cache_dir_follows_environment(monkeypatch, tmp_path):
    monkeypatch.delenv("VANTREL_CACHE_DIR", raising=False)
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    assert tk.cache_dir() == tmp_path / "vantrel"
    monkeypatch.setenv("VANTREL_CACHE_DIR", str(tmp_path / "own"))
    assert tk.cache_dir() == tmp_path / "own"


@pytest.fixture(scope="session")
def vantrel():
    try:
        import vantrel
    except ImportError as exc:
        pytest.skip("vantrel does not import: %s" % exc)
    return vantrel


# Texts on which the fast splitters chosen for these encodings must cut
# exactly as the encodings' patterns: digit groups of three, case-insensitive
# contractions, letter runs cut by case (o200k_base), punctuation before line
# breaks and slashes, whitespace runs before words, marks after letters.
FAST_PATH_TEXTS = (
    "1234567 12 1", "I'M DON'T you'Re it'S", "HTTPServer camelCaseWord ABCdef's WORD'S",
    "path/to/file//\n", "!!!\n\n  x", "a   \n\n  b", "$hello (world)", "\r\n\r\n\t x",
    "e\u0301t\u00e9 \u01c5ungla", "\u0661\u0662\u0663\u0664\u0665", "x'", "'s", " 's  's",
    "trailing   ", "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8", "<|endoftext|> and <|fim_prefix|>",
)


@pytest.mark.parametrize("name", ENCODINGS)
def test_vantrel_from_tiktoken_matches_tiktoken(shared, samples, vantrel, name):
    ours = vantrel.Tokenizer.from_tiktoken(name)
    enc = tiktoken.get_encoding(name)
    assert_same(ours.encode_ordinary, enc.encode_ordinary,
                list(FAST_PATH_TEXTS) + samples, enc.decode)
    assert ours.n_vocab == enc.n_vocab


def test_vantrel_from_tiktoken_unknown_name(vantrel, isolated):
    with pytest.raises(ValueError, match="unknown tiktoken encoding"):
        vantrel.Tokenizer.from_tiktoken("nope")
