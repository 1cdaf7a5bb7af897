"""The Python-visible surface of vantrel._core: module, class, argument
binding and conversion, borrow rules, internal failures and pickling."""

import collections
import copy
import inspect
import pathlib
import pickle
import threading

import pytest

import vantrel
import vantrel._pickle as vantrel_pickle
from vantrel import _core
from vantrel._core import Tokenizer

SIGNATURES = {
    "__reduce__": "($self)",
    "from_pretrained": "(repo_id, revision=None)",
    "from_tiktoken": "(name)",
    "from_buffer": "(data)",
    "encode_ordinary": "($self, text)",
    "encode_ordinary_no_prefix": "($self, text)",
    "normalize": "($self, text)",
    "encode_normalized": "($self, text, with_prefix)",
    "normalize_aligned": "($self, text)",
    "encode_offsets": "($self, text, with_prefix, normalized)",
    "set_special_tokens": "($self, contents, ids, lstrip, rstrip, scheme)",
    "encode_special": "($self, text)",
    "encode_special_around": "($self, text, prefix, suffix)",
    "encode_special_around_batch": "($self, texts, prefix, suffix, num_threads=0)",
    "encode_ordinary_unless_special": "($self, text)",
    "encode_special_batch": "($self, texts, num_threads=0)",
    "encode_to_bytes": "($self, text)",
    "_encode_ordinary_stream": "($self, text)",
    "_encode_ordinary_scan": "($self, text)",
    "count_tokens": "($self, text)",
    "encode_with_offsets": "($self, text)",
    "encode_ordinary_batch": "($self, texts, num_threads=0)",
    "encode_ordinary_unless_special_batch": "($self, texts, num_threads=0)",
    "count_tokens_batch": "($self, texts, num_threads=0)",
    "encode_batch": "($self, texts, max_length=None, pad_id=0, num_threads=0)",
    "encode_ordinary_to_buffer": "($self, texts, num_threads=0)",
    "encode_special_padded": "($self, texts, prefix, suffix, max_length=None, pad_id=0, truncation=False, "
    "pad_to_max=False, pad_left=False, trunc_left=False, num_threads=0)",
    "decode_batch": "($self, sequences, num_threads=0)",
    "decode": "($self, tokens)",
    "decode_array": "($self, tokens)",
    "decode_bytes": "($self, tokens)",
    "_special_tokens": "($self)",
}


@pytest.fixture
def tok(tiny_model):
    return Tokenizer(tiny_model)


def test_module_attributes():
    public = {n for n in vars(_core) if not (n.startswith("__") and n.endswith("__"))}
    assert public == {"Tokenizer", "InternalError"}
    assert _core.__version__ == "0.1.3"
    names = list(vars(_core))
    assert names.index("Tokenizer") < names.index("__version__") < names.index("InternalError")
    assert vantrel.InternalError is _core.InternalError and vantrel.Tokenizer is Tokenizer
    assert _core.InternalError.__bases__ == (BaseException,)
    assert _core.__doc__ == ""
    assert Tokenizer.__text_signature__ == "(path)" and Tokenizer.__doc__ == ""
    assert str(inspect.signature(Tokenizer)) == "(path)"


def test_method_table_and_text_signatures():
    slots = {"__new__", "__repr__", "__len__", "__doc__", "__module__", "n_vocab"}
    assert set(vars(Tokenizer)) - slots == set(SIGNATURES)
    for name, signature in SIGNATURES.items():
        assert getattr(Tokenizer, name).__text_signature__ == signature, name
    assert str(inspect.signature(Tokenizer.encode_batch)) == "(self, /, texts, max_length=None, pad_id=0, num_threads=0)"


def test_constructor_binding(tiny_model):
    assert len(Tokenizer(path=tiny_model)) == len(Tokenizer(tiny_model))
    cases = [
        ((), {}, "Tokenizer.__new__() missing 1 required positional argument: 'path'"),
        ((tiny_model, 1), {}, "Tokenizer.__new__() takes 1 positional arguments but 2 were given"),
        ((), {"pth": tiny_model}, "Tokenizer.__new__() got an unexpected keyword argument 'pth'"),
        ((tiny_model,), {"path": tiny_model}, "Tokenizer.__new__() got multiple values for argument 'path'"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError) as err:
            Tokenizer(*args, **kwargs)
        assert str(err.value) == message
    with pytest.raises(TypeError, match=r"^argument 'path': 'PosixPath' object cannot be converted to 'str'$"):
        Tokenizer(pathlib.Path(tiny_model))


def test_binder_messages(tok):
    cases = [
        (lambda: tok.encode_ordinary(), "Tokenizer.encode_ordinary() missing 1 required positional argument: 'text'"),
        (lambda: tok.encode_ordinary("a", "b"),
         "Tokenizer.encode_ordinary() takes 1 positional arguments but 2 were given"),
        (lambda: tok.encode_special_padded(["a"]),
         "Tokenizer.encode_special_padded() missing 2 required positional arguments: 'prefix' and 'suffix'"),
        (lambda: tok.encode_special_padded(),
         "Tokenizer.encode_special_padded() missing 3 required positional arguments: 'texts', 'prefix', and 'suffix'"),
        (lambda: tok.set_special_tokens([], [], rstrip=[], scheme=0),
         "Tokenizer.set_special_tokens() missing 1 required positional argument: 'lstrip'"),
        (lambda: tok.encode_batch(["a"], None, 0, 0, 1),
         "Tokenizer.encode_batch() takes from 1 to 4 positional arguments but 5 were given"),
        (lambda: tok.decode_batch([], 0, num_threads=1),
         "Tokenizer.decode_batch() got multiple values for argument 'num_threads'"),
        (lambda: tok.count_tokens(txt="a"), "Tokenizer.count_tokens() got an unexpected keyword argument 'txt'"),
        # keywords are checked before surplus positionals, as CPython does
        (lambda: tok.count_tokens("a", "b", txt="a"), "Tokenizer.count_tokens() got an unexpected keyword argument 'txt'"),
        (lambda: Tokenizer.from_tiktoken(), "Tokenizer.from_tiktoken() missing 1 required positional argument: 'name'"),
        (lambda: Tokenizer.from_pretrained("a", "b", "c"),
         "Tokenizer.from_pretrained() takes from 1 to 2 positional arguments but 3 were given"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == message


def test_keywords_bind_like_positionals(tok):
    assert tok.encode_ordinary(text="hello") == tok.encode_ordinary("hello")
    assert tok.encode_batch(texts=["hello"], num_threads=1, pad_id=3)["input_ids"].tolist() == [
        tok.encode_ordinary("hello")
    ]


def test_repr_len_and_n_vocab(tmp_path, tiny_model, monkeypatch):
    tok = Tokenizer(tiny_model)
    assert len(tok) == tok.n_vocab == 256 + 9
    assert repr(tok) == 'Tokenizer(n_vocab=265, path="%s")' % tiny_model
    odd = tmp_path / 'we"ird\\dir'
    odd.mkdir()
    (odd / "t.json").write_bytes(pathlib.Path(tiny_model).read_bytes())
    assert repr(Tokenizer(str(odd / "t.json"))).endswith('path="%s")' % str(odd / "t.json").replace("\\", "\\\\").replace('"', '\\"'))
    monkeypatch.chdir(tmp_path)
    assert repr(Tokenizer("tokenizer.json")) == 'Tokenizer(n_vocab=265, path="tokenizer.json")'
    with pytest.raises(AttributeError):
        tok.n_vocab = 3
    with pytest.raises(AttributeError):
        del tok.n_vocab


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_conversion_errors(tok):
    np = pytest.importorskip("numpy")
    cases = [
        # str
        (lambda: tok.encode_ordinary(b"x"), TypeError, "argument 'text': 'bytes' object cannot be converted to 'str'"),
        (lambda: tok.encode_ordinary("\ud800"), UnicodeEncodeError, None),
        # sequence of str
        (lambda: tok.encode_ordinary_batch("ab"), TypeError, "argument 'texts': str is not accepted as a sequence of items"),
        (lambda: tok.count_tokens_batch(5), TypeError, "argument 'texts': 'int' object cannot be converted to 'Sequence'"),
        (lambda: tok.encode_special_batch(["a", 1]), TypeError, "argument 'texts': item 1: 'int' object cannot be converted to 'str'"),
        (lambda: tok.count_tokens_batch(["a"] * 5 + ["\ud800"]), UnicodeEncodeError,
         "'utf-8' codec can't encode character '\\ud800' in position 0: argument 'texts': item 5: surrogates not allowed"),
        (lambda: tok.encode_batch(collections.deque(["a", "b", b"c"])), TypeError, "argument 'texts': item 2: 'bytes' object cannot be converted to 'str'"),
        (lambda: tok.encode_ordinary_to_buffer({"a"}), TypeError, "argument 'texts': 'set' object cannot be converted to 'Sequence'"),
        # unsigned: narrow and wide
        (lambda: tok.set_special_tokens([], [-1], [], [], 0), OverflowError, "argument 'ids': item 0: out of range integral type conversion attempted"),
        (lambda: tok.set_special_tokens([], [2**32], [], [], 0), OverflowError, "argument 'ids': item 0: out of range integral type conversion attempted"),
        (lambda: tok.set_special_tokens([], [], [], [], 256), OverflowError, "argument 'scheme': out of range integral type conversion attempted"),
        (lambda: tok.set_special_tokens([], [], [], [], 2**70), OverflowError, "argument 'scheme': out of range integral type conversion attempted"),
        (lambda: tok.encode_batch([], pad_id=-1), OverflowError, "argument 'pad_id': out of range integral type conversion attempted"),
        (lambda: tok.encode_batch([], max_length=-1), OverflowError, "argument 'max_length': can't convert negative int to unsigned"),
        (lambda: tok.encode_ordinary_batch([], num_threads=-1), OverflowError, "argument 'num_threads': can't convert negative int to unsigned"),
        (lambda: tok.encode_special_padded([], [1, -2**64], []), OverflowError, "argument 'prefix': item 1: int too big to convert"),
        (lambda: tok.count_tokens_batch([], 2**64), OverflowError, None),
        (lambda: tok.decode_batch([], num_threads=1.0), TypeError, "argument 'num_threads': 'float' object cannot be interpreted as an integer"),
        (lambda: tok.set_special_tokens([], ["1"], [], [], 0), TypeError, "argument 'ids': item 0: 'str' object cannot be interpreted as an integer"),
        # signed 64
        (lambda: tok.encode_special_padded([], [2**63], []), OverflowError, None),
        (lambda: tok.encode_special_padded([], [], [], pad_id="0"), TypeError, "argument 'pad_id': 'str' object cannot be interpreted as an integer"),
        # bool
        (lambda: tok.encode_special_padded([], [], [], truncation=1), TypeError, "argument 'truncation': 'int' object cannot be converted to 'bool'"),
        (lambda: tok.set_special_tokens([], [], [None], [], 0), TypeError, "argument 'lstrip': item 0: 'NoneType' object cannot be converted to 'bool'"),
        (lambda: tok.set_special_tokens(["<q>"], [1], [False], np.array([True]), 0), None, None),
        # str or None
        (lambda: Tokenizer.from_pretrained("a", revision=3), TypeError, "argument 'revision': 'int' object cannot be converted to 'str'"),
        (lambda: Tokenizer.from_pretrained(None), TypeError, "argument 'repo_id': 'NoneType' object cannot be converted to 'str'"),
    ]
    for call, kind, message in cases:
        if kind is None:
            call()
            continue
        with pytest.raises(kind) as err:
            call()
        if message is not None:
            assert str(err.value) == message


def test_integer_like_and_numpy_values_are_accepted(tok):
    np = pytest.importorskip("numpy")
    tok.set_special_tokens(["<x>", "<y>"], [Index(7), np.uint32(9)], [np.bool_(True), False],
                           (np.bool_(False), True), Index(2))
    assert tok.encode_special("<x><y>") == [7, 9]
    assert tok.decode_batch((np.array([104, 105]), range(3)), Index(1)) == ["hi", "\x00\x01\x02"]


def test_prefix_keeps_cause(tok):
    class Bad:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as e:
                raise TypeError("nope") from e

    with pytest.raises(TypeError) as err:
        tok.count_tokens_batch([], Bad())
    assert str(err.value) == "argument 'num_threads': nope"
    assert isinstance(err.value.__cause__, KeyError)

    class Fails:
        def __index__(self):
            raise ValueError("kept")

    with pytest.raises(ValueError, match="^kept$"):
        tok.count_tokens_batch([], Fails())


def test_failed_registration_keeps_the_old_table(tok):
    tok.set_special_tokens(["<x>"], [260], [False], [False], 0)
    bad_calls = [
        (["<y>"], [-1], [False], [False], 0),
        (["<y>"], [1], [False], [False], 256),
        ("<y>", [1], [False], [False], 0),
        (["<y>"], [265], [False], [False], 0),
        (["<y>"], [1], [False], [False], 3),
    ]
    for bad in bad_calls:
        with pytest.raises((TypeError, OverflowError, ValueError)):
            tok.set_special_tokens(*bad)
    assert tok.encode_special("a<x>") == tok.encode_ordinary("a") + [260]


def test_registration_checks_its_table(tok):
    # Each of these once registered, then failed or put foreign ids in the
    # output of the next encode.
    cases = [
        ((["<a>", "<b>"], [1], [False], [False], 0), "argument 'ids': 1 items for 2 contents (one per item of 'contents')"),
        ((["<a>"], [1], [], [False], 0), "argument 'lstrip': 0 items for 1 contents (one per item of 'contents')"),
        ((["<a>"], [1], [False], [False, True], 0), "argument 'rstrip': 2 items for 1 contents (one per item of 'contents')"),
        ((["<a>", "<b>"], [1, 10**8], [False] * 2, [False] * 2, 0), "argument 'ids': item 1: id 100000000 is not below n_vocab (265)"),
        ((["<a>"], [265], [False], [False], 0), "argument 'ids': item 0: id 265 is not below n_vocab (265)"),
        ((["<a>"], [1], [False], [False], 7), "argument 'scheme': 7 is not a prepend scheme (0 none, 1 always, 2 first)"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as err:
            tok.set_special_tokens(*args)
        assert str(err.value) == message
    tok.set_special_tokens(["<a>", "<b>"], [264, 0], [False, True], [True, False], 2)
    assert tok.encode_special("<a> <b>") == [264, 0]


def test_registration_waits_for_a_running_call(tiny_model):
    tok = Tokenizer(tiny_model)
    texts = ["hello world <x> " * 2000] * 400
    plain = tok.count_tokens(texts[0])
    started = threading.Event()
    results = []

    def batch():
        started.set()
        results.append(tok.count_tokens_batch(texts, 1))
        results.append(tok.encode_special(texts[0]))

    worker = threading.Thread(target=batch)
    worker.start()
    started.wait()
    # Waits for the batch (no "Already borrowed"), and the batch, begun
    # before it, counts with the table it began with.
    tok.set_special_tokens(["<x>"], [7], [False], [False], 0)
    worker.join()
    assert results[0] == [plain] * 400
    assert 7 in results[1] and tok.count_tokens_batch(texts[:1]) == [plain]


def test_registration_succeeds_on_a_busy_tokenizer(tiny_model):
    tok = Tokenizer(tiny_model)
    stop = threading.Event()
    seen = []

    def reader(k):
        while not stop.is_set():
            seen.append(len(tok.encode_special_batch(["hello <x> world"] * 50, 1 + k % 3)[0]))

    readers = [threading.Thread(target=reader, args=(k,)) for k in range(8)]
    for r in readers:
        r.start()
    try:
        for k in range(30):
            tok.set_special_tokens(["<x>"], [k], [False], [False], 0)
    finally:
        stop.set()
        for r in readers:
            r.join()
    assert seen and tok.encode_special("<x>") == [29]


def test_exclusive_borrow_blocks_readers(tok):
    seen = []

    class Reentrant:
        def __index__(self):
            for call in (lambda: tok.encode_ordinary("x"), lambda: repr(tok), lambda: len(tok)):
                try:
                    call()
                except RuntimeError as e:
                    seen.append(str(e))
            return 5

    tok.set_special_tokens(["<x>"], [Reentrant()], [False], [False], 0)
    assert seen == ["Already mutably borrowed"] * 3
    assert tok.encode_special("<x>") == [5]


def test_internal_failure_class_is_exported_and_misuse_does_not_reach_it(tok):
    kind = vantrel.InternalError
    assert kind.__bases__ == (BaseException,) and not issubclass(kind, Exception)

    class Endless:
        """A sequence whose length hint no vector could hold."""

        def __init__(self, items):
            self.items = items

        def __getitem__(self, i):
            return self.items[i]

        def __length_hint__(self):
            return 2**62

    misuse = [
        lambda: tok.set_special_tokens(["<x>"], [], [False], [False], 0),
        lambda: tok.set_special_tokens(["<x>", ""], [1, 2], [False] * 2, [False] * 2, 0),
        lambda: tok.encode_batch(["a"], max_length=2**62),
        lambda: tok.encode_special_padded(["a"], [1], [2], max_length=2**62, pad_to_max=True),
    ]
    for call in misuse:
        with pytest.raises(Exception):
            call()
    assert tok.count_tokens_batch(Endless(["hello", " world"])) == [1, 1]
    assert tok.decode(Endless([104, 105])) == "hi"
    assert tok.encode_special("no token") == tok.encode_ordinary("no token")


def test_pickle_and_copy_carry_text_and_tokens(tok, tiny_model):
    tok.set_special_tokens(["<x>"], [260], [False], [False], 0)
    restore, (text, specials) = tok.__reduce__()
    assert restore is vantrel_pickle.restore_core
    assert text == open(tiny_model, "rb").read() and specials == (("<x>",), (260,), (False,), (False,), 0)
    for clone in (pickle.loads(pickle.dumps(tok)), copy.copy(tok), copy.deepcopy(tok)):
        assert type(clone) is Tokenizer and clone is not tok
        assert clone.n_vocab == tok.n_vocab
        assert clone.encode_special("<x>") == [260]