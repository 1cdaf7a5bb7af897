"""Calls from several Python threads on one tokenizer: registration waiting
for the calls that run, the interpreter lock released during native work, and
concurrent encodes and decodes giving the sequential results."""

import concurrent.futures
import json
import random
import threading
import time

import pytest

import testdata
from vantrel._core import Tokenizer

np = pytest.importorskip("numpy")


@pytest.fixture(scope="module")
def model():
    path = testdata.model_path("llama3")
    corpus = "".join(testdata.corpus_text(n) or "" for n in ("en_brown", "man_ja", "code_python"))
    if path is None or not corpus:
        pytest.skip("shared test data not available")
    added = json.load(open(path, encoding="utf-8"))["added_tokens"][:10]
    table = ([a["content"] for a in added], [a["id"] for a in added], [False] * 10, [True] * 10, 0)
    return str(path), corpus, table


@pytest.fixture
def tok(model):
    path, _, table = model
    tok = Tokenizer(path)
    tok.set_special_tokens(*table)
    return tok


def text_of(corpus, size, seed):
    """About `size` characters of the corpus from a seeded start, repeated as needed."""
    start = random.Random(seed).randrange(len(corpus))
    text = corpus[start:] + corpus[:start]
    return (text * (1 + size // len(text)))[:size]


def long_texts(corpus, count, size):
    return [text_of(corpus, size, i) for i in range(count)]


# Calls that hold the tokenizer while their native work runs with the lock
# released, given long texts and their ids.
BUSY_CALLS = {
    "encode_ordinary_batch": lambda t, texts, ids: t.encode_ordinary_batch(texts),
    "count_tokens_batch on 3 workers": lambda t, texts, ids: t.count_tokens_batch(texts, 3),
    "encode_special_batch": lambda t, texts, ids: t.encode_special_batch(texts, 2),
    "encode_special_padded":
        lambda t, texts, ids: t.encode_special_padded(texts, [1], [2], num_threads=2)["input_ids"].tolist(),
    "encode_ordinary_to_buffer": lambda t, texts, ids: t.encode_ordinary_to_buffer(texts, 2)["data"].tolist(),
    "decode_batch": lambda t, texts, ids: t.decode_batch(ids * 8, 2),
    "encode_special of one text": lambda t, texts, ids: t.encode_special("".join(texts)),
}


@pytest.mark.parametrize("call", BUSY_CALLS)
def test_registration_waits_for_a_running_call(tok, model, call):
    _, corpus, table = model
    run = BUSY_CALLS[call]
    texts = long_texts(corpus, 16, 200000)
    ids = tok.encode_ordinary_batch(texts)
    # Another table for the same contents: a registration that changed the
    # model under the running call would give a result of neither table.
    shifted = (table[0], [i + 1 for i in table[1]], table[2], table[3], table[4])
    tok.set_special_tokens(*shifted)
    expected_after = run(tok, texts, ids)
    tok.set_special_tokens(*table)
    expected = run(tok, texts, ids)
    started = threading.Event()

    def busy():
        started.set()
        return run(tok, texts, ids)

    try:
        with concurrent.futures.ThreadPoolExecutor(1) as executor:
            result = executor.submit(busy)
            started.wait()
            tok.set_special_tokens(*shifted)
            got = result.result()
            assert got == expected or got == expected_after
        assert tok.encode_special(table[0][0]) == [table[1][0] + 1]
    finally:
        tok.set_special_tokens(*table)


def counting_thread():
    """A pure-Python counter running in its own thread; returns (read, stop)."""
    count = [0]
    stop = threading.Event()

    def loop():
        while not stop.is_set():
            count[0] += 1

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()

    def finish():
        stop.set()
        thread.join()
    return (lambda: count[0]), finish


def counter_rate(read, action):
    start, before = time.perf_counter(), read()
    action()
    return (read() - before) / (time.perf_counter() - start)


@pytest.mark.parametrize("method", ["encode_ordinary", "encode_special", "count_tokens"])
def test_interpreter_lock_released_during_a_long_encode(tok, model, method):
    _, corpus, _ = model
    encode = getattr(tok, method)
    probe = text_of(corpus, 1 << 20, 0)
    encode(probe)
    start = time.perf_counter()
    encode(probe)
    per_char = (time.perf_counter() - start) / len(probe)
    text = text_of(corpus, min(64 << 20, int(0.5 / per_char)), 1)
    read, finish = counting_thread()
    try:
        idle = counter_rate(read, lambda: time.sleep(0.1))
        busy = counter_rate(read, lambda: encode(text))
    finally:
        finish()
    # Were the lock held, the counter would stand still for the whole encode.
    assert busy > 0.2 * idle, (busy, idle)


def test_concurrent_calls_give_sequential_results(tok, model):
    _, corpus, table = model
    rng = random.Random(9)
    specials = table[0]
    texts = []
    for i in range(120):
        text = text_of(corpus, rng.randrange(0, 3000), i)
        if i % 4 == 0:
            text = text[:len(text) // 2] + rng.choice(specials) + text[len(text) // 2:]
        texts.append(text)
    texts[7] = ""
    ordinary = [tok.encode_ordinary(t) for t in texts]
    special = [tok.encode_special(t) for t in texts]
    decoded = [tok.decode(ids) for ids in special]
    padded = tok.encode_batch(texts, 64, 5, 1)["input_ids"].tolist()

    def job(seed):
        """One thread's mix of calls over a slice of the texts; returns mismatches."""
        r = random.Random(seed)
        bad = []
        for _ in range(25):
            lo = r.randrange(0, len(texts))
            hi = min(len(texts), lo + r.randrange(1, 40))
            threads = r.choice((0, 1, 2, 3, 7))
            checks = [
                (lambda: [tok.encode_ordinary(t) for t in texts[lo:hi]], ordinary[lo:hi]),
                (lambda: [tok.encode_special(t) for t in texts[lo:hi]], special[lo:hi]),
                (lambda: tok.encode_ordinary_batch(texts[lo:hi], threads), ordinary[lo:hi]),
                (lambda: tok.encode_special_batch(texts[lo:hi], threads), special[lo:hi]),
                (lambda: tok.count_tokens_batch(texts[lo:hi], threads), [len(s) for s in ordinary[lo:hi]]),
                (lambda: tok.decode_batch(special[lo:hi], threads), decoded[lo:hi]),
                (lambda: [tok.decode_array(np.array(s, dtype=np.uint32)) for s in special[lo:hi]], decoded[lo:hi]),
                (lambda: tok.encode_batch(texts[lo:hi], 64, 5, threads)["input_ids"].tolist(), padded[lo:hi]),
            ]
            call, expected = r.choice(checks)
            if call() != expected:
                bad.append((seed, lo, hi, threads))
        return bad

    barrier = threading.Barrier(6)
    found = []

    def worker(seed):
        barrier.wait()
        found.extend(job(seed))

    workers = [threading.Thread(target=worker, args=(seed,)) for seed in range(6)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert found == []
