"""Every batch method against its single-text operation, for every kind of
num_threads (default pool, calling thread, sized pools, the capped size):
input order, empty lists and strings, one very long text among short ones,
dtypes and shapes of the arrays, and the padded-batch layout."""

import json
import random

import pytest

import testdata
from vantrel._core import Tokenizer

np = pytest.importorskip("numpy")

THREADS = (0, 1, 2, 3, 7, 5000)
LONG_TEXT_BYTES = 1 << 20
WIDTH = 40  # padded widths are capped so the long row does not make huge arrays


@pytest.fixture(scope="module")
def path():
    found = testdata.model_path("llama3")
    if found is None:
        pytest.skip("shared test data not available: model llama3")
    return str(found)


@pytest.fixture(scope="module")
def specials(path):
    return json.load(open(path, encoding="utf-8"))["added_tokens"][:20]


@pytest.fixture(scope="module")
def tok(path, specials):
    tok = Tokenizer(path)
    n = len(specials)
    tok.set_special_tokens([a["content"] for a in specials], [a["id"] for a in specials],
                           [i % 3 == 0 for i in range(n)], [i % 2 == 0 for i in range(n)], 0)
    return tok


@pytest.fixture(scope="module")
def texts(specials):
    """Short lines of several scripts with special tokens spliced in, empty
    strings, and one text of about 1 MB in the middle."""
    corpus = "".join(testdata.corpus_text(n) or "" for n in ("en_brown", "man_ja", "code_c", "man_ru"))
    if not corpus:
        pytest.skip("shared corpora not available")
    rng = random.Random(3)
    out = []
    for _ in range(300):
        start = rng.randrange(0, len(corpus) - 200)
        chars = list(corpus[start:start + rng.randrange(0, 200)])
        if rng.random() < 0.3:
            chars.insert(rng.randrange(0, len(chars) + 1), " " + rng.choice(specials)["content"] + " ")
        out.append("".join(chars))
    out[5] = out[77] = out[-1] = ""
    long_text = (corpus * (1 + LONG_TEXT_BYTES // len(corpus.encode())))[:LONG_TEXT_BYTES]
    out.insert(150, long_text[:700000] + specials[3]["content"] + long_text[700000:])
    return out


@pytest.fixture(scope="module")
def singles(tok, texts):
    ordinary = [tok.encode_ordinary(t) for t in texts]
    special = [tok.encode_special(t) for t in texts]
    assert special != ordinary and max(map(len, special)) > 100000
    return {"ordinary": ordinary, "special": special}


def unpad(ids_row, mask_row):
    """The values of a padded row under its mask, and whether they sit at the
    row's left or right end (both when the row is full or empty)."""
    mask = mask_row.tolist()
    n = sum(mask)
    right = mask == [1] * n + [0] * (len(mask) - n)
    left = mask == [0] * (len(mask) - n) + [1] * n
    return [v for v, m in zip(ids_row.tolist(), mask) if m], left, right


def check_padded(out, rows, dtypes, width, pad_id, pad_left=False):
    ids, mask = out["input_ids"], out["attention_mask"]
    assert list(out) == ["input_ids", "attention_mask"]
    assert (ids.dtype, mask.dtype) == dtypes
    assert ids.shape == mask.shape == (len(rows), width)
    assert ids.flags.c_contiguous and ids.flags.owndata and mask.flags.owndata
    for i, expected in enumerate(rows):
        values, left, right = unpad(ids[i], mask[i])
        assert values == expected, i
        assert (left if pad_left else right), i
        assert (ids[i][mask[i] == 0] == pad_id).all(), i


@pytest.mark.parametrize("threads", THREADS)
def test_list_results_equal_single_text_results(tok, texts, singles, threads):
    ordinary, special = singles["ordinary"], singles["special"]
    assert tok.encode_ordinary_batch(texts, threads) == ordinary
    assert tok.count_tokens_batch(texts, threads) == [len(s) for s in ordinary]
    assert tok.encode_special_batch(texts, num_threads=threads) == special
    clean = [i for i, t in enumerate(texts) if tok.encode_ordinary_unless_special(t) is not None]
    assert 0 < len(clean) < len(texts)
    assert tok.encode_ordinary_unless_special_batch([texts[i] for i in clean], threads) == [ordinary[i] for i in clean]
    assert tok.encode_ordinary_unless_special_batch(texts, threads) is None
    # ids past the shared ints among those put around every row
    for prefix, suffix in (([128000], []), ([], [1 << 18, 5]), ([2**32 - 1, 7], [128001])):
        assert tok.encode_special_around_batch(texts, prefix, suffix, threads) == [prefix + s + suffix for s in special]
    assert tok.decode_batch(special, threads) == [tok.decode(s) for s in special]


@pytest.mark.parametrize("threads", THREADS)
def test_flat_buffer_equals_single_text_results(tok, texts, singles, threads):
    out = tok.encode_ordinary_to_buffer(texts, threads)
    assert list(out) == ["data", "offsets"]
    data, offsets = out["data"], out["offsets"]
    assert (data.dtype, data.ndim, offsets.dtype, offsets.shape) == (np.uint32, 1, np.int64, (len(texts) + 1,))
    assert offsets.tolist() == np.cumsum([0] + [len(s) for s in singles["ordinary"]]).tolist()
    assert [data[offsets[i]:offsets[i + 1]].tolist() for i in range(len(texts))] == singles["ordinary"]


@pytest.mark.parametrize("threads", THREADS)
def test_flat_buffer_of_more_ids_than_it_was_sized_for(tok, threads):
    """Rare CJK characters give about one id per byte, twice what the buffer
    is first sized for: it grows while rows are copied, rows before and
    after the growth in place."""
    rng = random.Random(11)
    rare = ["".join(chr(rng.randrange(0x20000, 0x2A6E0)) for _ in range(rng.randrange(0, 3000)))
            for _ in range(120)]
    texts = [t if i % 4 else "plain words " * 50 for i, t in enumerate(rare)]
    expected = [tok.encode_ordinary(t) for t in texts]
    assert sum(map(len, expected)) > sum(len(t.encode()) for t in texts) * 3 // 4
    out = tok.encode_ordinary_to_buffer(texts, threads)
    assert out["offsets"].tolist() == np.cumsum([0] + [len(e) for e in expected]).tolist()
    assert out["data"].tolist() == sum(expected, [])


@pytest.mark.parametrize("threads", THREADS)
def test_padded_batches_equal_single_text_results(tok, texts, singles, threads):
    ordinary, special = singles["ordinary"], singles["special"]
    out = tok.encode_batch(texts, WIDTH, 9, threads)
    check_padded(out, [s[:WIDTH] for s in ordinary], (np.uint32, np.uint8), WIDTH, 9)
    prefix, suffix = [-1, 128000], [128001]
    budget = WIDTH - len(prefix) - len(suffix)
    for pad_left, trunc_left in ((False, False), (True, True)):
        out = tok.encode_special_padded(texts, prefix, suffix, WIDTH, -7, True, False, pad_left, trunc_left, threads)
        kept = [(s[len(s) - budget:] if trunc_left and len(s) > budget else s[:budget]) for s in special]
        width = max(len(prefix) + len(k) + len(suffix) for k in kept)
        check_padded(out, [prefix + k + suffix for k in kept], (np.int64, np.int64), width, -7, pad_left)
    short = [t for t in texts if len(t) < 1000]
    rows = [s for t, s in zip(texts, ordinary) if len(t) < 1000]
    check_padded(tok.encode_batch(short, num_threads=threads), rows, (np.uint32, np.uint8),
                 max(map(len, rows)), 0)


@pytest.mark.parametrize("threads", THREADS)
def test_empty_and_tiny_batches(tok, threads):
    for texts in ([], [""], ["", ""], ["hello"]):
        expected = [tok.encode_ordinary(t) for t in texts]
        assert tok.encode_ordinary_batch(texts, threads) == expected
        assert tok.count_tokens_batch(texts, threads) == [len(e) for e in expected]
        assert tok.encode_special_batch(texts, threads) == expected
        assert tok.decode_batch(expected, threads) == texts
        flat = tok.encode_ordinary_to_buffer(texts, threads)
        assert flat["data"].tolist() == sum(expected, [])
        assert flat["offsets"].tolist() == np.cumsum([0] + [len(e) for e in expected]).tolist()
        width = max(map(len, expected), default=0)
        check_padded(tok.encode_batch(texts, num_threads=threads), expected, (np.uint32, np.uint8), width, 0)
        check_padded(tok.encode_special_padded(texts, [], [], num_threads=threads), expected,
                     (np.int64, np.int64), width, 0)
    assert tok.decode_batch([[], []], threads) == ["", ""]


def test_padded_worked_example(tiny_model):
    tok = Tokenizer(tiny_model)
    marks = ["<a>", "<b>", "<c>", "<d>", "<e>", "<f>"]
    tok.set_special_tokens(marks, [10, 11, 12, 13, 14, 20], [False] * 6, [False] * 6, 0)
    texts = ["".join(marks[:5]), "<f>"]
    assert [tok.encode_special(t) for t in texts] == [[10, 11, 12, 13, 14], [20]]
    cases = [
        ({}, [[1, 10, 11, 12, 2], [1, 20, 2, 0, 0]], [[1, 1, 1, 1, 1], [1, 1, 1, 0, 0]]),
        ({"trunc_left": True}, [[1, 12, 13, 14, 2], [1, 20, 2, 0, 0]], [[1, 1, 1, 1, 1], [1, 1, 1, 0, 0]]),
        ({"pad_left": True}, [[1, 10, 11, 12, 2], [0, 0, 1, 20, 2]], [[1, 1, 1, 1, 1], [0, 0, 1, 1, 1]]),
    ]
    for threads in (1, 0):
        for flags, ids, mask in cases:
            out = tok.encode_special_padded(texts, [1], [2], max_length=5, truncation=True, pad_id=0,
                                            num_threads=threads, **flags)
            assert out["input_ids"].tolist() == ids and out["attention_mask"].tolist() == mask, flags


def test_pad_to_max_narrower_than_reserved_ids_is_refused(tiny_model):
    tok = Tokenizer(tiny_model)
    texts = ["hello", "world"]
    for max_length, prefix, suffix in ((2, [1, 1], [2]), (None, [1], []), (0, [], [5]), (1, [7], [7])):
        for threads in (1, 0):
            with pytest.raises(ValueError):
                tok.encode_special_padded(texts, prefix, suffix, max_length, pad_to_max=True, num_threads=threads)
    # A width of exactly the reserved ids fits: every row keeps no content.
    out = tok.encode_special_padded(texts, [1, 1], [2], 3, pad_to_max=True)
    assert out["input_ids"].tolist() == [[1, 1, 2]] * 2 and out["attention_mask"].tolist() == [[1, 1, 1]] * 2


def fresh(text):
    """A new str equal to `text`, without the UTF-8 that a conversion may
    have left cached in `text`."""
    return (text + "\0")[:-1]


# One text per storage width of a str (1, 2, 4 bytes a character) and their
# UTF-8 edges: latin-1 above 0x7F, the 2/3/4-byte boundaries, astral.
WIDTHS = ("caf\xe9 \x80\xff na\xefve " * 40, "\u07ff\u0800 \u65e5\u672c\u8a9e \uffff" * 40,
          "emoji \U0001F600 \U00010000\U0010FFFF \xfc" * 40, "ascii only", "")


@pytest.mark.parametrize("threads", (1, 3))
def test_batches_of_texts_not_yet_in_utf8(tok, threads):
    """Texts fresh from a file hold no UTF-8 yet; the batches make it
    themselves, also beside texts that hold it."""
    cached = list(WIDTHS * 30)
    expected = [tok.encode_ordinary(t) for t in cached]  # leaves their UTF-8 cached
    texts = [fresh(t) if i % 3 else t for i, t in enumerate(cached)]
    assert tok.encode_ordinary_batch(texts, threads) == expected
    assert tok.count_tokens_batch([fresh(t) for t in texts], threads) == [len(e) for e in expected]
    assert tok.encode_special_batch([fresh(t) for t in texts], threads) == [tok.encode_special(t) for t in cached]
    flat = tok.encode_ordinary_to_buffer(tuple(fresh(t) for t in texts), threads)
    assert flat["data"].tolist() == sum(expected, [])
    rows = tok.encode_batch([fresh(t) for t in texts], num_threads=threads)["input_ids"]
    assert [r[:len(e)].tolist() for r, e in zip(rows, expected)] == expected


@pytest.mark.parametrize("threads", (0, 1, 3))
@pytest.mark.parametrize("surrogate", ("x\ud800", "\U0001F600 \udfff"))
def test_lone_surrogate_in_a_batch_raises_as_the_conversion_does(tok, surrogate, threads):
    """The worker that meets the surrogate stops the batch, also once others
    have encoded (and the lists been made for) many texts before it."""
    before = [fresh(t) for t in WIDTHS * 60]
    texts = before + [surrogate] + [fresh(WIDTHS[1])] * 30
    with pytest.raises(UnicodeEncodeError) as first:
        tok.encode_ordinary(surrogate)
    position = first.value.start
    for call in (tok.encode_ordinary_batch, tok.count_tokens_batch, tok.encode_ordinary_to_buffer,
                 tok.encode_special_batch, tok.encode_batch, tok.encode_special_padded):
        with pytest.raises(UnicodeEncodeError) as err:
            if call == tok.encode_special_padded:
                call([fresh(t) for t in texts], [], [], num_threads=threads)
            else:
                call([fresh(t) for t in texts], num_threads=threads)
        assert err.value.start == position
        assert str(err.value).endswith("argument 'texts': item %d: surrogates not allowed" % len(before))
