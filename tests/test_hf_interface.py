"""vantrel.tokenizers against the reference: every field of an encoding,
decoding, vocabulary lookups, added-token flags, post-processors, padding
and truncation, the transformer-style call and pickles."""

import json
import pickle
import random

import pytest

from vantrel import tokenizers as vt

tokenizers = pytest.importorskip("tokenizers")

MODELS = ["claude", "clip", "deepseek_v3", "falcon", "gpt2", "gpt35turbo", "llama2", "llama3", "olmo2", "phi3",
          "qwen3", "smollm2", "xtts"]
FIELDS = ["ids", "type_ids", "tokens", "offsets", "attention_mask", "special_tokens_mask"]


def both(text):
    """The reference and vantrel.tokenizers built from the same JSON text."""
    return tokenizers.Tokenizer.from_str(text), vt.Tokenizer.from_str(text)


def load_doc(model_path, name):
    with open(model_path(name), encoding="utf-8") as f:
        return json.load(f)


def fields(encoding):
    return {f: getattr(encoding, f) for f in FIELDS}


def same(ref_encoding, our_encoding):
    for f in FIELDS:
        assert getattr(our_encoding, f) == getattr(ref_encoding, f), (f, ref_encoding.tokens)
    assert [fields(o) for o in our_encoding.overflowing] == [fields(o) for o in ref_encoding.overflowing]


def mixed_texts(corpus, contents, seed, count):
    """Corpus slices with added-token strings at both ends, side by side and
    beside spaces and newlines."""
    rng = random.Random(seed)
    glue = ["", " ", "  ", "\n", " \n", "\t"]
    out = []
    for _ in range(count):
        start = rng.randrange(0, max(1, len(corpus) - 200))
        chars = list(corpus[start:start + rng.randrange(0, 200)])
        for _ in range(rng.randrange(0, 4)):
            chars.insert(rng.randrange(0, len(chars) + 1), rng.choice(glue) + rng.choice(contents) + rng.choice(glue))
        if rng.random() < 0.3:
            chars.insert(0, rng.choice(contents))
        if rng.random() < 0.3:
            chars.append(rng.choice(contents) + rng.choice(contents))
        out.append("".join(chars))
    return out


@pytest.fixture(scope="module")
def corpus():
    import testdata
    parts = [testdata.corpus_text(n) for n in ("en_brown", "code_python", "man_ja", "man_ru")]
    if any(p is None for p in parts):
        pytest.skip("shared corpora not available")
    return "".join(p[:30000] for p in parts)


@pytest.mark.parametrize("name", MODELS)
def test_every_field_matches_reference_on_mixed_corpus_text(model_path, corpus, name):
    with open(model_path(name), encoding="utf-8") as f:
        text = f.read()
    ref, ours = both(text)
    contents = [a["content"] for a in json.loads(text)["added_tokens"]] + ["<s>", "</s>", "<|endoftext|>"]
    texts = mixed_texts(corpus, contents, seed=len(name), count=60)
    for special in (True, False):
        for i, t in enumerate(texts):
            same(ref.encode(t, add_special_tokens=special), ours.encode(t, add_special_tokens=special))
            pair = texts[-1 - i]
            same(ref.encode(t, pair, add_special_tokens=special), ours.encode(t, pair, add_special_tokens=special))
        for r, o in zip(ref.encode_batch(texts, add_special_tokens=special),
                        ours.encode_batch(texts, add_special_tokens=special), strict=True):
            same(r, o)


@pytest.mark.parametrize("name", ["xtts"])
def test_tokens_added_beyond_the_file_match_reference(model_path, corpus, name):
    with open(model_path(name), encoding="utf-8") as f:
        text = f.read()
    ref, ours = both(text)
    for module, tok in ((tokenizers, ref), (vt, ours)):  # ids beyond the file's, decoded without a decoder
        tok.add_tokens([module.AddedToken("<new1>", normalized=False)])
        tok.add_special_tokens(["[EXTRA]"])
    contents = [a["content"] for a in json.loads(text)["added_tokens"]][:20] + ["<new1>", "[EXTRA]"]
    texts = mixed_texts(corpus, contents, seed=9, count=60)
    for i, t in enumerate(texts):
        r, o = ref.encode(t, texts[-1 - i]), ours.encode(t, texts[-1 - i])
        same(r, o)
        for skip in (True, False):
            assert ours.decode(r.ids, skip) == ref.decode(r.ids, skip)


def words_of(text, rng):
    """Words as callers pass them: split at single spaces (empty words
    kept) or at whitespace runs."""
    return text.split(" ") if rng.random() < 0.5 else text.split()


@pytest.mark.parametrize("name", MODELS)
def test_pretokenized_input_matches_reference(model_path, corpus, name):
    with open(model_path(name), encoding="utf-8") as f:
        text = f.read()
    ref, ours = both(text)
    contents = [a["content"] for a in json.loads(text)["added_tokens"]][:20]
    rng = random.Random(1)
    texts = mixed_texts(corpus, contents, seed=3, count=30)
    words = [words_of(t, rng) for t in texts]
    for special in (True, False):
        for i, w in enumerate(words):
            for args in ((w,), (w, words[-1 - i])):
                r = ref.encode(*args, is_pretokenized=True, add_special_tokens=special)
                o = ours.encode(*args, is_pretokenized=True, add_special_tokens=special)
                for f in FIELDS + ["word_ids"]:
                    assert getattr(o, f) == getattr(r, f), (f, args)
        batch = words[:10] + [(a, b) for a, b in zip(words[10:20], words[20:])]
        assert [e.ids for e in ours.encode_batch(batch, is_pretokenized=True, add_special_tokens=special)] == \
               [e.ids for e in ref.encode_batch(batch, is_pretokenized=True, add_special_tokens=special)]
    with pytest.raises(ValueError, match="pretokenized input"):
        ours.encode(texts[0]).word_ids


@pytest.mark.parametrize("name", ["claude", "qwen3"])
def test_offsets_through_unicode_normalizers(model_path, name):
    # Text the normalizer changes: compatibility characters, decomposed
    # accents, Hangul jamo and marks with no base.
    ref, ours = both(open(model_path(name), encoding="utf-8").read())
    texts = ["ﬁne ﬂour ①②", "cafe\u0301 nai\u0308ve", "\u1100\u1161\u11a8 \u1100\u1161", "\u0301x \u0301",
             "Å Å ℃ ㎏", "a\u0323\u0302 o\u0302\u0323", "½ ﬀ\u0301"]
    for t in texts:
        same(ref.encode(t), ours.encode(t))


# Added tokens ----------------------------------------------------------------------------

def flagged_model(doc, rng):
    """doc with a few added tokens per flag combination."""
    doc = json.loads(json.dumps(doc))
    vocab = doc["model"]["vocab"]
    words = ["<A>", "<B>", "ing", "the", "<|x|>", "[Y]", "ab", "b c"]
    new = iter(range(max(vocab.values()) + 1, 1 << 30))
    doc["added_tokens"] = [{"id": vocab[w] if w in vocab else next(new), "content": w,
                            "single_word": rng.random() < 0.4, "lstrip": rng.random() < 0.4,
                            "rstrip": rng.random() < 0.4, "normalized": rng.random() < 0.5,
                            "special": rng.random() < 0.5} for w in words]
    return doc, words


@pytest.mark.parametrize("name,seed", [("gpt2", 1), ("gpt2", 2), ("llama3", 3), ("qwen3", 4), ("smollm2", 5)])
def test_added_token_flags_match_reference(model_path, name, seed):
    rng = random.Random(seed)
    doc, words = flagged_model(load_doc(model_path, name), rng)
    doc["padding"] = doc["truncation"] = None
    ref, ours = both(json.dumps(doc))
    glue = [" ", "  ", "\n", "\u00a0", "\u3000", "x", "_", "é", "sing", ",", "", "\t "]
    for _ in range(400):
        t = "".join(rng.choice(words) if rng.random() < 0.45 else rng.choice(glue) for _ in range(rng.randrange(1, 9)))
        same(ref.encode(t), ours.encode(t))
        for skip in (True, False):
            ids = ref.encode(t).ids
            assert ours.decode(ids, skip_special_tokens=skip) == ref.decode(ids, skip_special_tokens=skip), t


# gpt35turbo's added tokens leave ids unused below the highest.
@pytest.mark.parametrize("name", ["gpt2", "gpt35turbo", "llama2", "llama3"])
def test_add_tokens_and_lookups_match_reference(model_path, name):
    text = open(model_path(name), encoding="utf-8").read()
    ref, ours = both(text)
    normalized = name != "llama2"  # see test_normalized_added_tokens_refused_where_not_reproduced
    counts = []
    for module, tok in ((tokenizers, ref), (vt, ours)):
        words = [module.AddedToken(w, normalized=normalized) for w in ["<new1>", "hello world", "the"]]
        words.append(module.AddedToken("ing", single_word=True, normalized=False))
        counts.append([tok.add_tokens(words), tok.add_tokens(words[:1]), tok.add_special_tokens(["[CLS]", "<new1>"]),
                       tok.add_special_tokens(["[CLS]"]), tok.add_tokens([""])])
    assert counts[1] == counts[0]
    for with_added in (True, False):
        assert ours.get_vocab(with_added) == ref.get_vocab(with_added)
        assert ours.get_vocab_size(with_added) == ref.get_vocab_size(with_added)
    for token in ["[CLS]", "the", "<new1>", "nope\u0001", "<0x41>", "Ġthe", "▁the"]:
        assert ours.token_to_id(token) == ref.token_to_id(token)
    n = ref.get_vocab_size()
    for i in list(range(0, 300)) + list(range(n - 300, n + 3)) + [-1]:
        if i >= 0:
            assert ours.id_to_token(i) == ref.id_to_token(i), i
    t = "[CLS] hello world the<new1>singing ing [CLS]<|endoftext|>"
    same(ref.encode(t, "the pair"), ours.encode(t, "the pair"))
    ids = ref.encode(t).ids
    for skip in (True, False):
        assert ours.decode(ids, skip_special_tokens=skip) == ref.decode(ids, skip_special_tokens=skip)


# (vocabulary entries beyond the tiny model's, the file's added tokens
# (content, id)); the last ones give tokens the vocabulary lacks ids the
# reference renumbers from the vocabulary's size.
ID_LAYOUTS = [({}, []), ({"zz": 400}, []), ({"zz": 400}, [("zz", 400)]), ({"zz": 300, "yy": 400}, [("zz", 300)]),
              ({"zz": 300}, [("<a>", 266), ("zz", 300)]), ({}, [("h", 104), ("<b>", 265)]),
              ({"zz": 270}, [("zz", 270), ("<b>", 266), ("<c>", 267), ("<d>", 268)]),
              ({}, [("<a>", 300)]), ({"zz": 300}, [("zz", 300), ("<a>", 500), ("<b>", 1)]),
              ({"zz": 400}, [("<a>", 300), ("<b>", 266)])]


@pytest.mark.parametrize("vocab,added", ID_LAYOUTS, ids=str)
def test_new_tokens_get_the_reference_ids(vocab, added):
    from conftest import tiny_tokenizer_json
    doc = tiny_tokenizer_json()
    doc["model"]["vocab"].update(vocab)
    doc["added_tokens"] = [{"id": i, "content": c, "single_word": False, "lstrip": False, "rstrip": False,
                            "normalized": False, "special": True} for c, i in added]
    ref, ours = both(json.dumps(doc))
    for tok in (ref, ours):
        tok.add_tokens(["<x1>", "<x2>"])
        tok.add_special_tokens(["<x3>"])
    assert ours.get_vocab() == ref.get_vocab()
    text = "<x1>h<x3>zz<x2>" + "".join(c for c, _ in added) + " hello"
    ids = ref.encode(text).ids
    assert ours.encode(text).ids == ids
    for skip in (True, False):
        assert ours.decode(ids, skip) == ref.decode(ids, skip)
    assert [ours.id_to_token(i) for i in range(262, 510)] == [ref.id_to_token(i) for i in range(262, 510)]


# (raw tokens, normalized tokens, whether one pass of the core's table
# cuts text as the reference's two passes do), all of them words of the
# vocabulary, so that only how they meet decides: a normalized token that
# starts before a raw one and runs into it or holds it keeps them apart.
KIND_MIXES = [(["Hello", "ab"], ["world", ">>"], True), (["bc"], ["ab"], False), (["here"], ["ther"], False),
              (["c"], ["abc"], False)]


@pytest.mark.parametrize("raw,normed,one_pass", KIND_MIXES, ids=str)
def test_raw_and_normalized_tokens_together_match_reference(model_path, raw, normed, one_pass):
    ref, ours = both(open(model_path("gpt2"), encoding="utf-8").read())
    for module, tok in ((tokenizers, ref), (vt, ours)):
        tok.add_tokens([module.AddedToken(t, normalized=False) for t in raw])
        tok.add_tokens([module.AddedToken(t, normalized=True) for t in normed])
    assert ours._native == one_pass  # the table's pass is what these cases test
    rng = random.Random(len(raw) + len(normed))
    words = raw + normed + ["a", "b", "c", "h", "e", "r", "t", "o", "w", "<", ">", " ", "  ", "\n"]
    for _ in range(300):
        t = "".join(rng.choice(words) for _ in range(rng.randrange(1, 10)))
        same(ref.encode(t), ours.encode(t))
    texts = ["".join(rng.choice(words) for _ in range(12)) for _ in range(40)]
    assert [e.ids for e in ours.encode_batch(texts)] == [e.ids for e in ref.encode_batch(texts)]


def test_overlap_of_token_lists_against_every_pair():
    from vantrel.tokenizers import _overlapping

    def pair_overlaps(a, b):
        return a in b or b in a or any(b.startswith(a[k:]) for k in range(1, len(a)) if len(a) - k < len(b)) or \
            any(a.startswith(b[k:]) for k in range(1, len(b)) if len(b) - k < len(a))

    rng = random.Random(5)
    for _ in range(3000):
        firsts, seconds = ([rng.choice("ab") + "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 4)))
                            for _ in range(rng.randrange(1, 4))] for alphabet in ("abc", "bcd"))
        assert _overlapping(firsts, seconds) == any(pair_overlaps(a, b) for a in firsts for b in seconds), \
            (firsts, seconds)


def test_normalized_added_tokens_refused_where_not_reproduced(model_path):
    # Through llama2's Prepend/Replace normalizer the reference matches the
    # token's normalized content; vantrel says it does not.
    tok = vt.Tokenizer.from_file(model_path("llama2"))
    with pytest.raises(ValueError, match="normalized=False"):
        tok.add_tokens(["hello world"])
    tok.add_tokens([vt.AddedToken("hello world", normalized=False)])
    assert tok.encode("a hello world").tokens[-1] == "hello world"


def test_tokens_matched_on_normalized_text_match_reference(model_path, corpus):
    # clip's <|startoftext|> has normalized=True under NFC + \s+ -> " " +
    # Lowercase: case variants and whitespace runs around it match only in the
    # normalized text, and the text between is encoded without normalizing it
    # again (J + caron lowercases to j + caron, which NFC then composes).
    with open(model_path("clip"), encoding="utf-8") as f:
        text = f.read()
    ref, ours = both(text)
    for module, tok in ((tokenizers, ref), (vt, ours)):
        tok.add_tokens([module.AddedToken("hello world", normalized=True),
                        module.AddedToken("İx", normalized=True)])
    contents = ["<|startoftext|>", "<|STARTOFTEXT|>", "<|StartOfText|>", "<|endoftext|>", "<|ENDOFTEXT|>",
                "HELLO\t\n WORLD", "hello world", "J\u030c", "İX", "i\u0307x"]
    texts = ["J\u030c<|StartOfText|>J\u030c", "  <|STARTOFTEXT|>  Hi\n\n<|endoftext|><|startoftext|>",
             "a<|ENDOFTEXT|>b <|endoftext|>  c", "x\t<|startoftext|>\u00a0y", "", "\u3000\u2028",
             "Hello   World<|startoftext|>hello  world"]
    texts += mixed_texts(corpus, contents, seed=15, count=80)
    checked = ("ids", "type_ids", "tokens", "offsets", "attention_mask", "special_tokens_mask")
    for special in (True, False):
        for i, t in enumerate(texts):
            for r, o in ((ref.encode(t, add_special_tokens=special), ours.encode(t, add_special_tokens=special)),
                         (ref.encode(t, texts[-1 - i], add_special_tokens=special),
                          ours.encode(t, texts[-1 - i], add_special_tokens=special))):
                for f in checked:
                    assert getattr(o, f) == getattr(r, f), (f, t)
            for skip in (True, False):
                ids = ref.encode(t, add_special_tokens=special).ids
                assert ours.decode(ids, skip_special_tokens=skip) == ref.decode(ids, skip_special_tokens=skip)
        for r, o in zip(ref.encode_batch(texts, add_special_tokens=special),
                        ours.encode_batch(texts, add_special_tokens=special), strict=True):
            same(r, o)
    for token in ("İx", "i\u0307x", "hello world", "<|startoftext|>"):
        assert ours.token_to_id(token) == ref.token_to_id(token)
    for id_ in range(49405, 49411):
        assert ours.id_to_token(id_) == ref.id_to_token(id_)


# Decoding --------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["llama2", "phi3"])
def test_byte_fallback_decode_gives_one_replacement_per_byte(model_path, name):
    ref, ours = both(open(model_path(name), encoding="utf-8").read())
    byte = {b: ref.token_to_id("<0x%02X>" % b) for b in range(256)}
    hi = ref.token_to_id("▁Hi")
    cases = [[byte[0xF0], byte[0x9F]], [byte[0xF0], byte[0x9F], byte[0x98], byte[0x80], byte[0xF0]],
             [hi, byte[0xE2], hi, byte[0xE2], byte[0x82], byte[0xAC]], [byte[0x80]], [1, byte[0xC3], 2, hi],
             [hi, byte[0x20], byte[0xFF], hi]]
    rng = random.Random(7)
    cases += [[rng.choice(list(byte.values()) + [hi, 1, 2, 29871]) for _ in range(rng.randrange(1, 12))]
              for _ in range(300)]
    for ids in cases:
        for skip in (True, False):
            assert ours.decode(ids, skip_special_tokens=skip) == ref.decode(ids, skip_special_tokens=skip), ids
    assert ours.decode_batch(cases[:20]) == ref.decode_batch(cases[:20])


# Post-processors -------------------------------------------------------------------------

POST_PROCESSORS = [
    {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0], "trim_offsets": True, "add_prefix_space": True},
    {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0], "trim_offsets": True, "add_prefix_space": False},
    {"type": "BertProcessing", "sep": ["[SEP]", 102], "cls": ["[CLS]", 101]},
    {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True},
    {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True},
    {"type": "TemplateProcessing",
     "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                {"SpecialToken": {"id": "<e>", "type_id": 0}}],
     "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
              {"Sequence": {"id": "B", "type_id": 1}}, {"SpecialToken": {"id": "<e>", "type_id": 1}}],
     "special_tokens": {"<s>": {"id": "<s>", "ids": [5], "tokens": ["&"]},
                        "<e>": {"id": "<e>", "ids": [7, 8], "tokens": ["(", ")"]}}},
    {"type": "Sequence", "processors": [
        {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True},
        {"type": "TemplateProcessing", "single": [{"Sequence": {"id": "A", "type_id": 0}},
                                                  {"SpecialToken": {"id": "<e>", "type_id": 0}}],
         "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
         "special_tokens": {"<e>": {"id": "<e>", "ids": [50256], "tokens": ["<|endoftext|>"]}}}]},
]


@pytest.mark.parametrize("post", POST_PROCESSORS, ids=lambda p: p["type"])
def test_post_processors_match_reference(model_path, post):
    doc = load_doc(model_path, "gpt2")
    doc["post_processor"] = post
    ref, ours = both(json.dumps(doc))
    texts = [" Hi  there x", "  b c ", "", " ", "a\n\n b", "\u00a0x  ", "é  😀 "]
    for special in (True, False):
        for a in texts:
            same(ref.encode(a, add_special_tokens=special), ours.encode(a, add_special_tokens=special))
            for b in texts:
                same(ref.encode(a, b, add_special_tokens=special), ours.encode(a, b, add_special_tokens=special))
    assert ours.num_special_tokens_to_add(True) == ref.num_special_tokens_to_add(True)


@pytest.mark.parametrize("post", [POST_PROCESSORS[2], POST_PROCESSORS[5]], ids=["bert", "template"])
def test_fields_read_late_are_those_of_the_encode_call(model_path, post):
    # Most fields are made when first read; truncation and padding set in
    # between must not reach them.
    doc = load_doc(model_path, "gpt2")
    doc["post_processor"] = post
    ref, ours = both(json.dumps(doc))
    texts = [" Hi  there x", "a\n\n b", ""]
    for special in (True, False):
        refs = [ref.encode(t, add_special_tokens=special) for t in texts]
        encodings = [ours.encode(t, add_special_tokens=special) for t in texts]
        ours.enable_truncation(2)
        ours.enable_padding(length=20, pad_id=3)
        for r, o in zip(refs, encodings):
            same(r, o)
        ours.no_truncation()
        ours.no_padding()


# Padding and truncation ------------------------------------------------------------------

def outcome(call):
    try:
        return call()
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # the reference's errors are plain Exceptions, or panics
        # A stride the window cannot hold: the reference panics, we raise.
        if type(e).__name__ == "PanicException" or "Stride" in str(e):
            return "stride"
        return str(e)


TRUNCATIONS = [dict(max_length=5), dict(max_length=8, stride=2), dict(max_length=6, direction="left", stride=1),
               dict(max_length=7, strategy="only_first"), dict(max_length=9, strategy="only_second"),
               dict(max_length=1), dict(max_length=2), dict(max_length=3, direction="left"), dict(max_length=4)]
PADDINGS = [None, dict(), dict(length=12, pad_id=9, pad_token="<p>"), dict(direction="left", pad_type_id=3),
            dict(pad_to_multiple_of=4, pad_id=7)]


@pytest.mark.parametrize("truncation", TRUNCATIONS, ids=str)
@pytest.mark.parametrize("padding", PADDINGS, ids=str)
def test_padding_and_truncation_match_reference(model_path, truncation, padding):
    doc = load_doc(model_path, "gpt2")
    doc["post_processor"] = POST_PROCESSORS[2]
    ref, ours = both(json.dumps(doc))
    for t in (ref, ours):
        t.enable_truncation(**truncation)
        if padding is not None:
            t.enable_padding(**padding)
    assert ours.truncation == ref.truncation and ours.padding == ref.padding
    texts = ["a b c d e f g h i j k", "x", "one two three", "", "p q r s t u v w"]
    pairs = ["g h i", "u", "a b c d e f g h", "k l"]
    for a in texts:
        r = outcome(lambda: ref.encode(a))
        o = outcome(lambda: ours.encode(a))
        if isinstance(r, str):
            assert o == r
        else:
            same(r, o)
        for b in pairs:
            r = outcome(lambda: ref.encode(a, b))
            o = outcome(lambda: ours.encode(a, b))
            if isinstance(r, str):
                assert o == r
                continue
            assert fields(o) == fields(r)
            assert [fields(x) for x in o.overflowing] == [fields(x) for x in r.overflowing]
    r = outcome(lambda: ref.encode_batch(texts))
    o = outcome(lambda: ours.encode_batch(texts))
    if isinstance(r, str):
        assert o == r
    else:
        for x, y in zip(r, o):
            same(x, y)


@pytest.mark.parametrize("post", [None, POST_PROCESSORS[2]], ids=["plain", "bert"])
def test_truncation_edges_match_reference(model_path, post):
    # Windows that leave a sequence exactly empty, or no room at all beside
    # the post-processor's ids, for every strategy and direction.
    doc = load_doc(model_path, "gpt2")
    doc["post_processor"] = post
    ref, ours = both(json.dumps(doc))
    inputs = [("a b c", "d e"), ("a b c",), ("d e", "a b c"), ("", "a b"), ("a b", "")]
    windows = lambda e: (e.ids, [o.ids for o in e.overflowing])  # noqa: E731
    for strategy in ("only_first", "only_second", "longest_first"):
        for direction in ("right", "left"):
            for max_length in range(0, 7):
                for t in (ref, ours):
                    t.enable_truncation(max_length, strategy=strategy, direction=direction)
                for args in inputs:
                    got = [outcome(lambda: windows(t.encode(*args))) for t in (ref, ours)]
                    assert got[1] == got[0], (strategy, direction, max_length, args)


def test_stride_beyond_the_window_is_an_error(model_path):
    tok = vt.Tokenizer.from_file(model_path("gpt2"))
    tok.enable_truncation(3, stride=3)
    with pytest.raises(vt.TruncationError, match="Stride"):
        tok.encode("a b c d e f")


@pytest.mark.parametrize("name", ["smollm2", "phi3"])
def test_file_padding_and_truncation_apply(model_path, corpus, name):
    ref, ours = both(open(model_path(name), encoding="utf-8").read())
    assert ours.padding == ref.padding and ours.truncation == ref.truncation
    texts = [corpus[i * 3000:i * 3000 + 3000] for i in range(4)] + ["short", ""]
    for r, o in zip(ref.encode_batch(texts), ours.encode_batch(texts)):
        same(r, o)


# The transformer-style call ------------------------------------------------------------------

# llama2's post-processor puts <s> before the text, llama3's adds nothing.
@pytest.mark.parametrize("name", ["llama3", "llama2"])
def test_call_returns_int64_padded_arrays(model_path, name):
    np = pytest.importorskip("numpy")
    path = model_path(name)
    ref = tokenizers.Tokenizer.from_file(path)
    ours = vt.Tokenizer.from_file(path)
    texts = ["Hello world, this is a longer sentence.", "Hi", "", "<|begin_of_text|>x"]
    got = ours(texts, padding=True, return_tensors="np")
    assert got["input_ids"].dtype == np.int64 and got["attention_mask"].dtype == np.int64
    rows = [e.ids for e in ref.encode_batch(texts)]
    width = max(map(len, rows))
    assert got["input_ids"].tolist() == [r + [0] * (width - len(r)) for r in rows]
    assert got["attention_mask"].tolist() == [[1] * len(r) + [0] * (width - len(r)) for r in rows]
    assert ours(texts[0])["input_ids"] == rows[0]
    assert ours(texts)["input_ids"] == rows
    ref.enable_padding(pad_id=0, length=8)
    fixed = ours(texts, padding="max_length", truncation=True, max_length=8, return_tensors="np")
    assert fixed["input_ids"].shape == (4, 8)
    ref.enable_truncation(8)
    assert fixed["input_ids"].tolist() == [e.ids for e in ref.encode_batch(texts)]
    multiple = ours(texts, padding=True, pad_to_multiple_of=16, return_tensors="np")
    assert multiple["input_ids"].shape == (4, 16)
    # The tokenizer's directions: padding and truncation on the left.
    for tok in (ref, ours):
        tok.enable_padding(pad_id=5, direction="left")
        tok.enable_truncation(6, direction="left")
    left = ours(texts, padding=True, truncation=True, max_length=6, return_tensors="np")
    want = ref.encode_batch(texts)
    assert left["input_ids"].tolist() == [e.ids for e in want]
    assert left["attention_mask"].tolist() == [e.attention_mask for e in want]
    with pytest.raises(ValueError):
        ours(texts, return_tensors="tf")


CALLS = [dict(padding=True), dict(padding="max_length", truncation=True, max_length=8),
         dict(padding=True, pad_to_multiple_of=16), dict(padding=True, return_attention_mask=False),
         dict(padding=True, truncation=True, max_length=3), dict()]


@pytest.mark.parametrize("name", ["llama3", "llama2"])
@pytest.mark.parametrize("side", ["right", "left"])
@pytest.mark.parametrize("kwargs", CALLS, ids=str)
def test_call_gives_torch_tensors_when_installed(model_path, side, kwargs, name):
    torch = pytest.importorskip("torch")
    ours = vt.Tokenizer.from_file(model_path(name))
    ours.enable_padding(direction=side, pad_id=7)
    texts = ["Hello world, this is a longer sentence.", "Hi", "", "<|begin_of_text|>x"]
    if not kwargs.get("padding") and not kwargs.get("truncation"):
        texts = texts[:1]  # rows of one length need no padding
    for batch in (texts, texts[0]):
        pt = ours(batch, return_tensors="pt", **kwargs)
        arrays = ours(batch, return_tensors="np", **kwargs)
        rows = ours([batch] if isinstance(batch, str) else batch, **kwargs)
        assert list(pt) == list(arrays) == list(rows)
        for key, tensor in pt.items():
            assert tensor.dtype == torch.int64 and tuple(tensor.shape) == arrays[key].shape
            assert tensor.tolist() == arrays[key].tolist() == rows[key]
            # The tensor holds the array built for it (a copy would own a
            # resizable storage of its own).
            assert tensor.is_contiguous() and not tensor.untyped_storage().resizable()
        if "attention_mask" in pt:
            pads = pt["attention_mask"] == 0
            assert bool((pt["input_ids"][pads] == 7).all())
            for mask in pt["attention_mask"].tolist():
                assert mask == sorted(mask, reverse=side == "right")
    with pytest.raises(ValueError, match="padding"):
        ours(["a b c", "a"], return_tensors="pt")


# Pickles -----------------------------------------------------------------------------------------

def test_pickle_carries_content_and_tokens_and_loads_once(model_path, tmp_path):
    path = tmp_path / "tok.json"
    path.write_bytes(open(model_path("llama3"), "rb").read())
    tok = vt.Tokenizer.from_file(str(path))
    plain = pickle.dumps(tok)
    tok.add_special_tokens(["<extra>"])
    tok.enable_padding(pad_id=3, length=16)
    extended = pickle.dumps(tok)
    path.unlink()  # a pickle must not need the file
    a, b = pickle.loads(plain), pickle.loads(plain)
    assert a._core is b._core  # the same content is loaded once per process
    c = pickle.loads(extended)
    assert c._core is not a._core  # its own token table
    text = "<|begin_of_text|>Hi <extra> there"
    assert c.encode(text).ids == tok.encode(text).ids and len(c.encode(text).ids) == 16
    assert a.encode(text).ids == vt.Tokenizer.from_file(model_path("llama3")).encode(text).ids
    assert "<extra>" not in a.get_vocab()
