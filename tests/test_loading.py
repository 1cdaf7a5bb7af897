"""Loading: from a path, from text in memory, and files that cannot be read
or that change while they are read."""

import copy
import json
import os
import pickle
import subprocess
import sys

import pytest

from vantrel import Tokenizer

from conftest import tiny_tokenizer_json

def test_unreadable_paths_raise_the_os_error_of_the_system(tmp_path):
    (tmp_path / "dir.json").mkdir()
    cases = [
        (tmp_path / "missing.json", FileNotFoundError),
        (tmp_path / "dir.json", IsADirectoryError),
        (tmp_path / "missing" / "tokenizer.json", FileNotFoundError),
    ]
    if os.geteuid() != 0:  # root reads files whatever their mode
        locked = tmp_path / "locked.json"
        locked.write_text(json.dumps(tiny_tokenizer_json()))
        locked.chmod(0)
        cases.append((locked, PermissionError))
    for path, error in cases:
        with pytest.raises(error) as caught:
            Tokenizer(str(path))
        assert caught.value.filename == str(path)
        assert str(path) in str(caught.value)


def test_a_file_that_is_not_a_tokenizer_stays_a_value_error(tmp_path):
    not_utf8 = "cannot read %s: stream did not contain valid UTF-8"
    cases = [
        (tmp_path / "empty.json", b"", "bad JSON: EOF while parsing a value at line 1 column 0"),
        (tmp_path / "list.json", b"[]", "no model"),
        (tmp_path / "latin1.json", b'{"model": "\xff"}', not_utf8),
        # not UTF-8 outside a string, and after a syntax error: the encoding is named first
        (tmp_path / "bare.json", b'{"model": \xff}', not_utf8),
        (tmp_path / "broken.json", b'{"model" 1, "m": "\xe9t\xe9"}', not_utf8),
    ]
    cases = [(path, content, message % path if "%s" in message else message)
             for path, content, message in cases]
    for path, content, message in cases:
        path.write_bytes(content)
        with pytest.raises(ValueError) as caught:
            Tokenizer(str(path))
        assert not isinstance(caught.value, OSError)
        assert str(caught.value) == message


def test_from_buffer_loads_every_form_of_the_text_as_the_file_does(model_path):
    path = model_path("gpt2")
    with open(path, "rb") as f:
        data = f.read()
    text = "Buffers and files, \u00e9t\u00e9 \U0001F600 and 1234567 ids."
    expected = Tokenizer(path).encode_ordinary(text)
    for form in (data, data.decode("utf-8"), bytearray(data), memoryview(data)):
        tok = Tokenizer.from_buffer(form)
        assert tok.encode_ordinary(text) == expected
        assert tok.n_vocab == 50257


@pytest.mark.parametrize(
    "data, error, message",
    [
        (b'{"model": "\xff"}', ValueError, "stream did not contain valid UTF-8"),
        ("", ValueError, "bad JSON: EOF while parsing a value at line 1 column 0"),
        (b"[]", ValueError, "no model"),
        (5, TypeError, "argument 'data': expected str or a bytes-like object, got int"),
        (memoryview(b"{}x")[::2], TypeError, "argument 'data': expected str or a bytes-like object"),
    ],
)
def test_from_buffer_refusals(data, error, message):
    with pytest.raises(error, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
        Tokenizer.from_buffer(data)


WRITER = """
import sys
path, first, second = sys.argv[1:]
texts = [open(first, "rb").read(), open(second, "rb").read()]
with open(path, "r+b", buffering=0) as f:
    k = 0
    while True:
        data = texts[k % 2]
        f.seek(0)
        f.write(data[: len(data) // 2])
        f.write(data[len(data) // 2:])
        k += 1
"""


def test_a_file_rewritten_while_it_loads_gives_one_model_or_a_refusal(tmp_path):
    # Two versions of one file, of one size, whose merged tokens differ
    # ("hello" and "HELLO"): any mixture of the two names tokens that its
    # vocabulary lacks.  Another process rewrites the file in place, in two
    # halves, while loads run; each load gives the ids of one version or is
    # refused, never a mixture's.
    first = tiny_tokenizer_json()
    second = copy.deepcopy(first)
    # The first 256 tokens are the byte alphabet, the same in both.
    second["model"]["vocab"] = {t if i < 256 else t.upper(): i for i, t in enumerate(first["model"]["vocab"])}
    second["model"]["merges"] = [m.upper() for m in first["model"]["merges"]]
    texts = [json.dumps(first).encode(), json.dumps(second).encode()]
    assert len(texts[0]) == len(texts[1])
    sample = "hello world HELLO WORLD"
    expected = [Tokenizer.from_buffer(t).encode_ordinary(sample) for t in texts]
    assert expected[0] != expected[1]
    paths = [tmp_path / "first.json", tmp_path / "second.json", tmp_path / "tokenizer.json"]
    for path, data in zip(paths, texts + texts[:1]):
        path.write_bytes(data)

    writer = subprocess.Popen([sys.executable, "-c", WRITER] + [str(p) for p in (paths[2], paths[0], paths[1])])
    try:
        for _ in range(300):
            try:
                ids = Tokenizer(str(paths[2])).encode_ordinary(sample)
            except ValueError:
                continue
            assert ids in expected
    finally:
        writer.kill()
        writer.wait()


def test_a_tokenizer_from_a_buffer_is_pickled_with_its_text():
    text = json.dumps(tiny_tokenizer_json())
    tok = Tokenizer.from_buffer(text)
    assert tok.__reduce__()[1][0] == text.encode()
    for clone in (pickle.loads(pickle.dumps(tok)), copy.copy(tok)):
        assert clone.n_vocab == tok.n_vocab
        assert clone.encode_ordinary("hello world") == tok.encode_ordinary("hello world")
