"""Loading: from a path, from text in memory, and files that cannot be read
or that change while they are read."""

import json
import os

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
    latin1 = tmp_path / "latin1.json"
    cases = [
        (tmp_path / "empty.json", b"", "bad JSON: EOF while parsing a value at line 1 column 0"),
        (tmp_path / "list.json", b"[]", "no model"),
        (latin1, b'{"model": "\xff"}', "cannot read %s: stream did not contain valid UTF-8" % latin1),
    ]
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
