"""JSON error descriptions and positions against the reference reader.

Randomly damaged JSON values are placed as the value of "normalizer", which
the reference reads as a generic value before looking at it, so a syntax
error inside the value is reported by both readers; the loader's message is
then "bad JSON: " + the reference's message exactly.
"""

import random
import re

import pytest

tokenizers = pytest.importorskip("tokenizers")
_core = pytest.importorskip("vantrel._core")

PREFIX = '{"normalizer":'
SEEDS = [
    '{"a": [1, 2.5, -3, true, false, null], "b": {"c": "d\\u00e9\\n"}}',
    '[{"k": "Strip", "content": " ", "start": 1}, [], {}, "\\uD83D\\uDE00"]',
    "[0, -0, 1e5, 1E-5, 12.25e+3, 18446744073709551615, -9223372036854775808, 123456789012345678901234]",
    '{"x":\n  [\n    "y",\n    {"z": [[[1]]]}\n  ]\n}',
    '"\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041"',
    '["\u0120the", "\u4e2d\u6587", "a b", 1.5e308]',
]
PIECES = list('[]{}",:\\ \n\t-+.0123456789eEtrufalsn') + ["\\u", "D8", "DC", "00", "\x01", "\x1f", "x", "\u00e9"]
SYNTAX = re.compile(
    r"(EOF while parsing|expected|invalid|number out of range|control character|key must be|"
    r"lone leading|trailing|unexpected end|recursion).* at line \d+ column \d+$"
)


def damaged(rng):
    text = rng.choice(SEEDS)
    for _ in range(rng.randint(1, 3)):
        i = rng.randrange(len(text) + 1)
        op = rng.randrange(4)
        if op == 0:
            text = text[:i] + text[i + 1 :]
        elif op == 1:
            text = text[:i] + rng.choice(PIECES) + text[i:]
        elif op == 2:
            text = text[:i]
        else:
            text = text[:i] + rng.choice(PIECES) * rng.randint(2, 4) + text[i:]
    return text


def load_error(path, text):
    path.write_text(text, encoding="utf-8")
    try:
        _core.Tokenizer(str(path))
    except ValueError as e:
        return str(e)
    return None


def reference_error(text):
    try:
        tokenizers.Tokenizer.from_str(text)
    except Exception as e:  # the reference raises a plain Exception
        return str(e)
    return None


def test_damaged_values_report_like_the_reference(tmp_path):
    rng = random.Random(20240611)
    path = tmp_path / "tokenizer.json"
    compared = 0
    for _ in range(1500):
        text = PREFIX + damaged(rng)
        want = reference_error(text)
        if want is None or not SYNTAX.match(want):
            continue  # the value itself is well-formed
        compared += 1
        assert load_error(path, text) == "bad JSON: " + want, repr(text)
    assert compared > 500


@pytest.mark.parametrize("tail", [" x", "\n\n  ]", "\r\n}"])
def test_trailing_characters_after_a_real_model(tmp_path, model_path, tail):
    text = open(model_path("llama2"), encoding="utf-8").read() + tail
    want = reference_error(text)
    assert want.startswith("trailing characters")
    assert load_error(tmp_path / "tokenizer.json", text) == "bad JSON: " + want
