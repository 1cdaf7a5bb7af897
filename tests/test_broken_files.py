"""Files the reference refuses to load are refused here too, with a message
that names the key and the entry; torn files (the start of one model, the
rest of another) load only where the reference loads them, with its ids."""

import copy
import json
import random

import pytest

from vantrel import Tokenizer

tokenizers = pytest.importorskip("tokenizers")

BASE = {
    "version": "1.0",
    "truncation": None,
    "padding": None,
    "added_tokens": [
        {"id": 4, "content": "<|end|>", "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": True},
    ],
    "normalizer": None,
    "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
    "post_processor": None,
    "decoder": None,
    "model": {
        "type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
        "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
        "vocab": {"h": 0, "e": 1, "he": 2, "!": 3},
        "merges": ["h e"],
    },
}


def vocab_value(value):
    return lambda d: d["model"]["vocab"].__setitem__("h", value)


def merges(value):
    return lambda d: d["model"].__setitem__("merges", value)


def root(key, value):
    return lambda d: d.__setitem__(key, value)


def model(key, value):
    return lambda d: d["model"].__setitem__(key, value)


def added(**changes):
    token = dict(BASE["added_tokens"][0], **changes)
    return lambda d: d.__setitem__("added_tokens", [{k: v for k, v in token.items() if v is not ...}])


BYTE_LEVEL_POST = {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False, "use_regex": True}

# (change to BASE, the start of our message)
REFUSED = [
    (vocab_value(-1), 'model.vocab["h"]: -1 is not a token id'),
    (vocab_value(1.5), 'model.vocab["h"]: 1.5 is not a token id'),
    (vocab_value(2.0), 'model.vocab["h"]: 2.0 is not a token id'),
    (vocab_value("7"), 'model.vocab["h"]: the string "7" is not a token id'),
    (vocab_value(None), 'model.vocab["h"]: null is not a token id'),
    (vocab_value(2**32 + 33), 'model.vocab["h"]: 4294967329 is not a token id'),
    (merges(["h x"]), 'model.merges[0]: token "x" is not in the vocabulary'),
    (merges(["h e", "e h"]), 'model.merges[1]: token "eh" is not in the vocabulary'),
    (merges(["he"]), 'model.merges[0]: "he" is not two tokens separated by one space'),
    (merges(["h  e"]), 'model.merges[0]: "h  e" is not two tokens separated by one space'),
    (merges(["h e !"]), 'model.merges[0]: "h e !" is not two tokens separated by one space'),
    (merges([["h"]]), "model.merges[0]: a list is not a string"),
    (merges([["h", "e", "!"]]), "model.merges[0]: a list is not a string"),
    (merges([["h", 1]]), "model.merges[0]: a list is not a string"),
    (merges([7]), "model.merges[0]: 7 is not a string"),
    (merges(["h e", ["h", "e"]]), "model.merges[1]: a list among merges written as strings (one form for all)"),
    (merges([["h", "e"], "h e"]), 'model.merges[1]: the string "h e" among merges written as lists'),
    (merges("h e"), "model.merges: not a list"),
    (merges({}), "model.merges: not a list"),
    (merges(None), "model.merges: not a list"),
    (model("byte_fallback", "x"), 'model.byte_fallback: the string "x" is not true or false'),
    (model("ignore_merges", 1), "model.ignore_merges: 1 is not true or false"),
    (model("unk_token", 1), "model.unk_token: 1 is not a string"),
    (root("added_tokens", {}), "added_tokens: an object is not a list"),
    (root("added_tokens", None), "added_tokens: null is not a list"),
    (root("added_tokens", [5]), "added_tokens[0]: 5 is not an object"),
    (added(id=-3), 'added_tokens[0]: "id" -3 is not a token id'),
    (added(id=4.0), 'added_tokens[0]: "id" 4.0 is not a token id'),
    (added(id=...), 'added_tokens[0]: "id" is missing'),
    (added(content=5), 'added_tokens[0]: "content" 5 is not a string'),
    (added(lstrip=None), 'added_tokens[0]: "lstrip" null is not true or false'),
    (added(special=1), 'added_tokens[0]: "special" 1 is not true or false'),
    (root("normalizer", {"type": "Sequence"}), 'normalizer: a Sequence needs "normalizers" as a list'),
    (root("normalizer", {"type": "Sequence", "normalizers": {}}),
     'normalizer: a Sequence needs "normalizers" as a list, not an object'),
    (root("normalizer", {"type": "Sequence", "normalizers": [{"type": "NFC"}, 5]}),
     "normalizer.normalizers[1]: 5 is not an object"),
    (root("normalizer", {"type": "Sequence", "normalizers": [{"type": "Sequence"}]}),
     'normalizer.normalizers[0]: a Sequence needs "normalizers" as a list'),
    (root("pre_tokenizer", {"type": "Sequence"}), 'pre_tokenizer: a Sequence needs "pretokenizers" as a list'),
    (root("decoder", {"type": "Sequence", "decoders": None}), 'decoder: a Sequence needs "decoders" as a list'),
    (root("post_processor", {"type": "Foo"}), 'post_processor: unknown post-processor type "Foo"'),
    (root("post_processor", {}), 'post_processor: no "type" and not the fields of any post-processor'),
    (root("post_processor", "ByteLevel"), 'post_processor: the string "ByteLevel" is not an object'),
    (root("post_processor", {"type": "ByteLevel"}), 'post_processor (ByteLevel): "add_prefix_space" is missing'),
    (root("post_processor", dict(BYTE_LEVEL_POST, use_regex=1)),
     'post_processor (ByteLevel): "use_regex" is malformed: 1'),
    (root("post_processor", {"type": "TemplateProcessing", "single": [], "pair": []}),
     'post_processor (TemplateProcessing): "special_tokens" is missing'),
    (root("post_processor", {"type": "BertProcessing", "sep": ["[SEP]", -1], "cls": ["[CLS]", 0]}),
     'post_processor (BertProcessing): "sep" is malformed: a list'),
    (root("post_processor", {"type": "Sequence", "processors": {}}),
     'post_processor (Sequence): "processors" is malformed: an object'),
    (root("post_processor", {"type": "Sequence", "processors": [BYTE_LEVEL_POST, {"type": "X"}]}),
     'post_processor.processors[1]: unknown post-processor type "X"'),
]

# Near misses of the cases above that both load, with the reference's ids.
LOADED = [
    vocab_value(7),
    merges([["h", "e"]]),
    merges(["h e", "h e"]),
    model("byte_fallback", None),
    model("unk_token", None),
    root("normalizer", {"type": "Sequence", "normalizers": []}),
    root("post_processor", BYTE_LEVEL_POST),
    root("post_processor", {"type": "TemplateProcessing", "single": [{"Sequence": {"id": "A", "type_id": 0}}],
                            "pair": [], "special_tokens": {}}),
    root("post_processor", {"type": "Sequence", "processors": [BYTE_LEVEL_POST]}),
    root("post_processor", {"sep": ["[SEP]", 1], "cls": ["[CLS]", 0]}),
]


def changed(change):
    d = copy.deepcopy(BASE)
    change(d)
    return json.dumps(d)


@pytest.mark.parametrize("change, message", REFUSED, ids=[m for _, m in REFUSED])
def test_refused_like_the_reference_naming_the_entry(change, message):
    text = changed(change)
    with pytest.raises(Exception):
        tokenizers.Tokenizer.from_str(text)
    with pytest.raises(ValueError) as caught:
        Tokenizer.from_buffer(text)
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize("change", LOADED)
def test_near_misses_load_with_the_reference_ids(change):
    text = changed(change)
    expected = tokenizers.Tokenizer.from_str(text).encode("he! hhe", add_special_tokens=False).ids
    assert Tokenizer.from_buffer(text).encode_ordinary("he! hhe") == expected


def torn_files(first, second, count, seed):
    """The start of one text and the rest of the other, cut at the same
    offset, both ways round."""
    rng = random.Random(seed)
    for _ in range(count):
        cut = rng.randrange(1, min(len(first), len(second)))
        yield first[:cut] + second[cut:]
        yield second[:cut] + first[cut:]


@pytest.mark.parametrize("pair", [("gpt2", "smollm2"), ("llama3", "qwen3")])
def test_torn_files_load_only_where_the_reference_loads_them(model_path, corpus_text, pair):
    texts = []
    for name in pair:
        with open(model_path(name), encoding="utf-8") as f:
            texts.append(f.read())
    sample = "Torn files: 1234 " + corpus_text("code_python")[:2000]
    loaded = 0
    for k, text in enumerate(torn_files(*texts, count=12, seed=len(texts[0]))):
        try:
            reference = tokenizers.Tokenizer.from_str(text)
        except Exception:
            with pytest.raises(ValueError):
                Tokenizer.from_buffer(text)
            continue
        try:
            ours = Tokenizer.from_buffer(text)
        except ValueError as e:  # a pipeline this library refuses as a whole
            assert "unsupported" in str(e), (k, str(e))
            continue
        loaded += 1
        assert ours.encode_ordinary(sample) == reference.encode(sample, add_special_tokens=False).ids, k
