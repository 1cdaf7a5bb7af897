"""Hostile inputs and load: resource limits of the loader, a catastrophic
split pattern, deep nesting, huge strings, and many threads on one tokenizer."""

import json
import random
import threading
import time

import pytest

from conftest import tiny_tokenizer_json
from vantrel import Tokenizer


def write(tmp_path, data):
    path = tmp_path / "tokenizer.json"
    path.write_text(data if isinstance(data, str) else json.dumps(data), encoding="utf-8")
    return str(path)


def with_added_id(token_id):
    d = tiny_tokenizer_json()
    d["added_tokens"] = [{"id": token_id, "content": "<|x|>", "special": True}]
    return d


@pytest.mark.parametrize("token_id", [4194304, 500_000_000, 4294967294])
def test_sparse_ids_are_refused_before_allocating(tmp_path, token_id):
    with pytest.raises(ValueError) as e:
        Tokenizer(write(tmp_path, with_added_id(token_id)))
    assert str(e.value).startswith("vocabulary too large: a token id of %d with only 266 tokens named" % token_id)


def test_ids_up_to_the_sparse_bound_load(tmp_path):
    tok = Tokenizer(write(tmp_path, with_added_id(4194303)))
    assert tok.n_vocab == 4194304
    assert tok.decode([4194303]) == "<|x|>"


def test_dense_vocabulary_may_exceed_the_sparse_bound(tmp_path):
    # Three million named ids stretched over five million: backed by the file.
    d = tiny_tokenizer_json()
    base = len(d["model"]["vocab"])
    for k in range(3_000_000 - base):
        d["model"]["vocab"]["t%d" % k] = base + k
    d["added_tokens"] = [{"id": 5_000_000, "content": "<|x|>"}]
    tok = Tokenizer(write(tmp_path, d))
    assert tok.n_vocab == 5_000_001
    assert tok.decode([base + 7, 5_000_000]) == "t7<|x|>"


def test_deep_nesting_is_a_json_error(tmp_path):
    model = json.dumps(tiny_tokenizer_json())[:-1]
    for depth, ok in ((120, True), (129, False), (100_000, False)):
        text = model + ', "x": ' + "[" * depth + "]" * depth + "}"
        if ok:
            Tokenizer(write(tmp_path, text))
            continue
        with pytest.raises(ValueError) as e:
            Tokenizer(write(tmp_path, text))
        assert str(e.value).startswith("bad JSON: recursion limit exceeded")


def test_huge_strings_load_and_round_trip(tmp_path):
    d = tiny_tokenizer_json()
    big = "x" * 20_000_000
    d["added_tokens"] = [{"id": 300, "content": big}]
    d["model"]["vocab"]["y" * 5_000_000] = 301
    tok = Tokenizer(write(tmp_path, d))
    assert tok.decode([300]) == big
    assert len(tok.decode([301, 301])) == 10_000_000
    text = "hello " * 2_000_000
    assert tok.decode(tok.encode_ordinary(text)) == text


def test_catastrophic_split_pattern_raises_through_the_budget(tmp_path):
    # The reference's search gives up on this text too (it raises): no ids
    # of another split are made up, on one text or in a batch.
    d = tiny_tokenizer_json()
    d["pre_tokenizer"] = {"type": "Sequence", "pretokenizers": [
        {"type": "Split", "pattern": {"Regex": "(a+)+$"}, "behavior": "Isolated", "invert": False},
        {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]}
    tok = Tokenizer(write(tmp_path, d))
    text = "a" * 200_000 + "!"
    with pytest.raises(RuntimeError, match="gave up"):
        tok.encode_ordinary(text)
    with pytest.raises(RuntimeError, match="gave up"):
        tok.encode_ordinary_batch(["aaa!", text] * 4, 4)
    short = "a" * 20 + "!"
    assert tok.decode(tok.encode_ordinary(short)) == short


def test_threads_calling_every_method_get_sequential_results(tiny_model):
    tok = Tokenizer(tiny_model)
    texts = ["hello world <s> %d " % k * (k + 1) for k in range(40)] + ["", "héllo wörld ☃ <s><s>"]
    rng = random.Random(7)
    tables = [(["<s>"], [262], [False], [False], 0), (["<s>", "wor"], [263, 264], [True, False], [False, True], 1)]
    specials = {}
    for table in tables:
        tok.set_special_tokens(*table)
        specials[table[1][0]] = [tok.encode_special(t) for t in texts]
    calls = {
        "encode_ordinary": lambda t: tok.encode_ordinary(t),
        "no_prefix": lambda t: tok.encode_ordinary_no_prefix(t),
        "stream": lambda t: tok._encode_ordinary_stream(t),
        "scan": lambda t: tok._encode_ordinary_scan(t),
        "count": lambda t: tok.count_tokens(t),
        "bytes": lambda t: tok.encode_to_bytes(t),
        "offsets": lambda t: tok.encode_with_offsets(t),
        "decode": lambda t: tok.decode(tok.encode_ordinary(t)),
        "decode_array": lambda t: tok.decode_array(memoryview(tok.encode_to_bytes(t)).cast("I")),
        "batch": lambda t: tok.encode_ordinary_batch([t, t, t], 3),
        "count_batch": lambda t: tok.count_tokens_batch([t] * 5, 2),
        "decode_batch": lambda t: tok.decode_batch([tok.encode_ordinary(t)] * 3, 2),
    }
    want = {name: [call(t) for t in texts] for name, call in calls.items()}
    stop = time.monotonic() + 3
    errors, mismatches = [], []

    def reader(seed):
        r = random.Random(seed)
        while time.monotonic() < stop:
            name = r.choice(sorted(calls))
            k = r.randrange(len(texts))
            try:
                got = calls[name](texts[k])
                special = tok.encode_special(texts[k])
            except RuntimeError as e:  # readers wait for the writer, never fail
                errors.append(repr(e))
                continue
            if got != want[name][k]:
                mismatches.append((name, k))
            if not any(special == by_table[k] for by_table in specials.values()):
                mismatches.append(("encode_special", k))

    registered = [0]

    def writer():
        while time.monotonic() < stop:
            try:
                tok.set_special_tokens(*rng.choice(tables))
                registered[0] += 1
            except RuntimeError as e:  # the writer waits for the readers, never fails
                errors.append(repr(e))

    threads = [threading.Thread(target=reader, args=(s,)) for s in range(8)] + [threading.Thread(target=writer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert mismatches == []
    assert registered[0] > 0
