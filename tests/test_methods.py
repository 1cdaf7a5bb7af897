"""What each Tokenizer method converts and returns: results against the
reference and against each other, the Python objects built, numpy
conventions and the methods' own error texts."""

import array
import pathlib
import random
import sys
import types

import pytest

from vantrel._core import Tokenizer

np = pytest.importorskip("numpy")

TEXTS = ["hello world", "", " hello  hello\n\tworld!", "héllo wörld ☃ 日本", "x" * 600 + " world" * 50]


@pytest.fixture
def tok(tiny_model):
    return Tokenizer(tiny_model)


@pytest.fixture
def reference(tiny_model):
    tokenizers = pytest.importorskip("tokenizers")
    ref = tokenizers.Tokenizer.from_file(tiny_model)
    return lambda text: ref.encode(text, add_special_tokens=False).ids


def random_texts(seed, count):
    rng = random.Random(seed)
    alphabet = "hello wrd\n\t  é☃日😀'!1"
    return ["".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 40))) for _ in range(count)]


def test_single_text_encodes_agree_with_reference(tok, reference):
    for text in TEXTS + random_texts(1, 200):
        ids = reference(text)
        assert tok.encode_ordinary(text) == ids, text
        for variant in (tok.encode_ordinary_no_prefix, tok._encode_ordinary_stream, tok._encode_ordinary_scan,
                        tok.encode_special):
            assert variant(text) == ids, (variant, text)
        assert tok.count_tokens(text) == len(ids)
        raw = tok.encode_to_bytes(text)
        assert type(raw) is bytes and len(raw) == 4 * len(ids)
        assert np.frombuffer(raw, dtype=np.uint32).tolist() == ids
        got_ids, spans = tok.encode_with_offsets(text)
        assert got_ids == ids
        data = text.encode()
        assert [type(s) for s in spans] == [tuple] * len(ids)
        starts, ends = [s for s, _ in spans], [e for _, e in spans]
        assert starts == ([0] + ends[:-1] if spans else [])
        assert (ends[-1] if spans else 0) == len(data)


def test_offsets_are_byte_offsets(tok):
    ids, spans = tok.encode_with_offsets("é hello")
    assert spans[:2] == [(0, 1), (1, 2)]
    assert tok.decode(ids[:1]) == "\ufffd"
    assert tok.encode_with_offsets("") == ([], [])


def test_decode_round_trip_and_results(tok):
    for text in TEXTS + random_texts(2, 50):
        ids = tok.encode_ordinary(text)
        assert tok.decode(ids) == text
        assert tok.decode(tuple(ids)) == text
        assert tok.decode_array(np.array(ids, dtype=np.uint32)) == text
        assert tok.decode_array(array.array("I", ids)) == text
    assert tok.decode([]) == tok.decode([10**6, 2**32 - 1]) == ""
    assert tok.decode([104, 2**32 - 1, 105]) == "hi"
    assert tok.decode_array(np.array([], dtype=np.uint32)) == tok.decode_array(array.array("I")) == ""

    class Ids(list):
        pass

    assert tok.decode(Ids([104, 105])) == "hi"
    assert tok.decode([104, True]) == "h\x01"
    assert tok.decode(np.array([104, 105], dtype=np.int64)) == "hi"
    sequences = [tok.encode_ordinary(t) for t in TEXTS] * 20
    expected = [tok.decode(s) for s in sequences]
    for threads in (0, 1, 3):
        assert tok.decode_batch(sequences, threads) == expected
    assert tok.decode_batch([]) == []


def test_decode_errors_carry_no_prefix(tok):
    cases = [
        (lambda: tok.decode([-1]), OverflowError, "out of range integral type conversion attempted"),
        (lambda: tok.decode([1, 2**32]), OverflowError, "out of range integral type conversion attempted"),
        (lambda: tok.decode("ab"), TypeError, "str is not accepted as a sequence of items"),
        (lambda: tok.decode(7), TypeError, "'int' object cannot be converted to 'Sequence'"),
        (lambda: tok.decode([1, "2"]), TypeError, "'str' object cannot be interpreted as an integer"),
        (lambda: tok.decode_batch("ab"), TypeError, "argument 'sequences': str is not accepted as a sequence of items"),
        (lambda: tok.decode_batch([[1], "ab"]), TypeError,
         "argument 'sequences': item 1: str is not accepted as a sequence of items"),
        (lambda: tok.decode_batch([[-1]]), OverflowError,
         "argument 'sequences': item 0: out of range integral type conversion attempted"),
        (lambda: tok.decode_array([1, 2]), TypeError, "a bytes-like object is required, not 'list'"),
        (lambda: tok.decode_array(np.arange(8, dtype=np.uint32)[::2]), ValueError,
         "decode_array requires a C-contiguous uint32 buffer"),
        (lambda: tok.decode_array(np.zeros(3, dtype=np.uint64)), BufferError,
         "buffer contents are not compatible with u32"),
        (lambda: tok.decode_array(np.zeros(3, dtype=np.int32)), BufferError,
         "buffer contents are not compatible with u32"),
        (lambda: tok.decode_array(np.zeros(3, dtype=">u4")), BufferError,
         "buffer contents are not compatible with u32"),
        (lambda: tok.decode_array(b"abcd"), BufferError, "buffer contents are not compatible with u32"),
        (lambda: tok.decode_array(np.frombuffer(bytearray(12), dtype=np.uint32, count=2, offset=1)), BufferError,
         "buffer contents are insufficiently aligned for u32"),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind) as err:
            call()
        assert str(err.value) == message


def test_decode_array_accepts_native_formats(tok):
    ids = tok.encode_ordinary("hello world")
    buffer = array.array("I", ids)
    view = memoryview(buffer)
    assert tok.decode_array(view) == "hello world"
    two_d = np.array([ids[:2], ids[:2]], dtype=np.uint32)
    assert tok.decode_array(two_d) == tok.decode(ids[:2] * 2)


def test_lists_of_results_for_every_thread_count(tok):
    texts = TEXTS * 30 + random_texts(3, 100)
    singles = [tok.encode_ordinary(t) for t in texts]
    for threads in (0, 1, 2, 5000):
        assert tok.encode_ordinary_batch(texts, threads) == singles
        assert tok.count_tokens_batch(texts, num_threads=threads) == [len(s) for s in singles]
        assert tok.encode_special_batch(texts, threads) == singles
        flat = tok.encode_ordinary_to_buffer(texts, threads)
        data, offsets = flat["data"], flat["offsets"]
        assert [data[offsets[i]:offsets[i + 1]].tolist() for i in range(len(texts))] == singles
    for method in (tok.encode_ordinary_batch, tok.count_tokens_batch, tok.encode_special_batch):
        assert method([]) == [] and method(()) == []
    assert tok.encode_ordinary_batch(("hello", "world")) == [tok.encode_ordinary("hello"), tok.encode_ordinary("world")]


def test_flat_buffer_layout(tok):
    out = tok.encode_ordinary_to_buffer(["hello", "", "hello world"])
    assert list(out) == ["data", "offsets"]
    data, offsets = out["data"], out["offsets"]
    assert data.dtype == np.uint32 and offsets.dtype == np.int64
    assert offsets.tolist() == [0, 1, 1, 3]
    assert isinstance(data.base.obj, bytearray) and data.flags.writeable and offsets.flags.owndata
    empty = tok.encode_ordinary_to_buffer([])
    assert empty["data"].shape == (0,) and empty["offsets"].tolist() == [0]


def test_encode_batch_arrays(tok):
    texts = ["hello world!", "", "hello world hello world"]
    rows = [tok.encode_ordinary(t) for t in texts]
    width = max(len(r) for r in rows)
    out = tok.encode_batch(texts, pad_id=7)
    assert list(out) == ["input_ids", "attention_mask"]
    ids, mask = out["input_ids"], out["attention_mask"]
    assert ids.dtype == np.uint32 and mask.dtype == np.uint8 and ids.shape == mask.shape == (3, width)
    assert ids.flags.owndata and ids.flags.writeable and ids.flags.c_contiguous
    assert ids.tolist() == [r + [7] * (width - len(r)) for r in rows]
    assert mask.tolist() == [[1] * len(r) + [0] * (width - len(r)) for r in rows]
    assert tok.encode_batch(texts, max_length=2)["input_ids"].tolist() == [(r + [0, 0])[:2] for r in rows]
    assert tok.encode_batch(texts, 0)["input_ids"].shape == (3, 0)
    assert tok.encode_batch([])["input_ids"].shape == (0, 0)
    assert tok.encode_batch([], 4)["attention_mask"].shape == (0, 4)


def test_encode_special_padded(tok):
    tok.set_special_tokens(["<a>", "<b>"], [262, 263], [False, True], [False, False], 0)
    texts = ["hello hello <b>", "<a>"]
    first = tok.encode_ordinary("hello hello") + [263]
    assert [tok.encode_special(t) for t in texts] == [first, [262]]
    out = tok.encode_special_padded(texts, [1], [2], max_length=4, truncation=True, pad_id=-5)
    assert list(out) == ["input_ids", "attention_mask"]
    ids, mask = out["input_ids"], out["attention_mask"]
    assert ids.dtype == mask.dtype == np.int64
    assert ids.tolist() == [[1] + first[:2] + [2], [1, 262, 2, -5]]
    assert mask.tolist() == [[1, 1, 1, 1], [1, 1, 1, 0]]
    left = tok.encode_special_padded(texts, [-1], [], max_length=3, truncation=True, pad_left=True,
                                     trunc_left=True, num_threads=1)
    assert left["input_ids"].tolist() == [[-1] + first[-2:], [0, -1, 262]]
    assert left["attention_mask"].tolist() == [[1, 1, 1], [0, 1, 1]]
    wide = tok.encode_special_padded(texts, [], [], max_length=8, pad_to_max=True)
    assert wide["attention_mask"].tolist() == [[1] * len(first) + [0] * (8 - len(first)), [1] + [0] * 7]
    assert tok.encode_special_padded([], [], [])["input_ids"].shape == (0, 0)
    assert tok.encode_special_padded([], [], [], 3, pad_to_max=np.bool_(True))["input_ids"].shape == (0, 3)
    with pytest.raises(ValueError):
        tok.encode_special_padded(texts, [1, 1], [2], max_length=2, pad_to_max=True)


def test_encode_special_around_and_unless_special(tok):
    for text in TEXTS:
        assert tok.encode_ordinary_unless_special(text) == tok.encode_ordinary(text)  # no table yet
    tok.set_special_tokens(["<a>", "<b>"], [262, 263], [False, True], [False, False], 0)
    for text in TEXTS + ["hello <b>", "<a>", "x<a"]:
        special = tok.encode_special(text)
        assert tok.encode_special_around(text, [1, 2], [3]) == [1, 2] + special + [3]
        assert tok.encode_special_around(text, [], []) == special
        plain = None if "<a>" in text or "<b>" in text else tok.encode_ordinary(text)
        assert tok.encode_ordinary_unless_special(text) == plain
    with pytest.raises(OverflowError, match="argument 'prefix'"):
        tok.encode_special_around("x", [-1], [])
    with pytest.raises(TypeError, match="argument 'suffix'"):
        tok.encode_special_around("x", [], None)
    with pytest.raises(OverflowError, match="argument 'suffix'"):
        tok.encode_special_around_batch(["x", "y"], [1], [2**32])
    with pytest.raises(UnicodeEncodeError):
        tok.encode_ordinary_unless_special("a \ud800")


@pytest.mark.parametrize("call,message", [
    (lambda t: t.encode_batch(["hello"]), "encode_batch requires numpy (pip install numpy)"),
    (lambda t: t.encode_special_padded(["hello"], [], []), "return_tensors requires numpy (pip install numpy)"),
    (lambda t: t.encode_ordinary_to_buffer(["hello"]),
     "encode_ordinary_to_buffer requires numpy (pip install numpy)"),
])
def test_numpy_missing(tok, monkeypatch, call, message):
    monkeypatch.setitem(sys.modules, "numpy", None)
    with pytest.raises(ImportError) as err:
        call(tok)
    assert str(err.value) == message and isinstance(err.value.__cause__, ImportError)


class FailingImport:
    """A finder that fails any import of numpy with `error`."""

    def __init__(self, error):
        self.error = error

    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            raise self.error
        return None


@pytest.mark.parametrize("error", [KeyboardInterrupt(), RuntimeError("broken install")])
def test_numpy_import_failure_passes_as_it_is(tok, monkeypatch, error):
    for name in [n for n in sys.modules if n == "numpy" or n.startswith("numpy.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(sys, "meta_path", [FailingImport(error)] + sys.meta_path)
    with pytest.raises(type(error)) as err:
        tok.encode_batch(["hello"])
    assert err.value is error


def test_from_pretrained(tiny_model, monkeypatch):
    calls = []
    hub = types.ModuleType("huggingface_hub")

    def hf_hub_download(*args, **kwargs):
        calls.append((args, kwargs))
        return tiny_model

    hub.hf_hub_download = hf_hub_download
    monkeypatch.setitem(sys.modules, "huggingface_hub", hub)
    for kwargs in ({}, {"revision": None}, {"revision": "main"}):
        tok = Tokenizer.from_pretrained("some/repo", **kwargs)
        assert type(tok) is Tokenizer and tok.__reduce__()[1][0] == pathlib.Path(tiny_model).read_bytes()
    assert calls == [(("some/repo", "tokenizer.json"), {})] * 2 + [(("some/repo", "tokenizer.json"), {"revision": "main"})]
    hub.hf_hub_download = lambda *a, **k: 5
    with pytest.raises(TypeError) as err:
        Tokenizer.from_pretrained("some/repo")
    assert str(err.value) == "'int' object cannot be converted to 'str'"
    hub.hf_hub_download = lambda *a, **k: "/nonexistent/tokenizer.json"
    with pytest.raises(FileNotFoundError):
        Tokenizer.from_pretrained("some/repo")
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)
    with pytest.raises(ValueError) as err:
        Tokenizer.from_pretrained("some/repo")
    assert str(err.value) == "from_pretrained requires huggingface_hub (pip install huggingface_hub)"


def test_from_tiktoken(tiny_model, monkeypatch):
    helper = types.ModuleType("vantrel._tiktoken")
    names = []

    def get_cached_tokenizer_path(name):
        names.append(name)
        if name == "missing":
            raise KeyError(name)
        return tiny_model

    helper.get_cached_tokenizer_path = get_cached_tokenizer_path
    monkeypatch.setitem(sys.modules, "vantrel._tiktoken", helper)
    assert Tokenizer.from_tiktoken("cl100k_base").n_vocab == Tokenizer(tiny_model).n_vocab
    with pytest.raises(KeyError):
        Tokenizer.from_tiktoken(name="missing")
    assert names == ["cl100k_base", "missing"]


def test_offsets_refusal_for_byte_fallback(model_path):
    tok = Tokenizer(model_path("llama2"))
    with pytest.raises(ValueError, match=r"^encode_with_offsets is only available for ByteLevel models"):
        tok.encode_with_offsets("")


@pytest.mark.parametrize("name", ["llama3", "llama2"])
def test_shared_models_every_path_agrees(model_path, corpus_text, name):
    tokenizers = pytest.importorskip("tokenizers")
    path = model_path(name)
    ref = tokenizers.Tokenizer.from_file(path)
    tok = Tokenizer(path)
    lines = [line for line in corpus_text("en_brown").splitlines() if line][:200]
    lines += [line for line in corpus_text("man_ja").splitlines() if line][:50]
    expected = [ref.encode(line, add_special_tokens=False).ids for line in lines]
    assert [tok.encode_ordinary(line) for line in lines] == expected
    assert tok.encode_ordinary_batch(lines) == expected
    padded = tok.encode_batch(lines)
    assert [row[:len(e)].tolist() for row, e in zip(padded["input_ids"], expected)] == expected
    assert tok.decode_batch(expected) == [ref.decode(e) for e in expected]
