"""vantrel.tokenizers and both lines of the reference, 0.23 and 1.x, on
every shared model: corpus text with the model's added tokens (and a few
more, special or not) mixed in, single and pair, with and without special
tokens, padded and truncated, batched, decoded.

0.23 stays the reference: vantrel must equal it everywhere.  1.x runs in its
own environment, found through VANTREL_TOKENIZERS1_PYTHON (a Python with
tokenizers 1.x; without it the comparison is skipped), and may differ from
0.23 only where KNOWN_DIFFERENCES says how.  Run as a script to print every
difference between the lines on every model:

    VANTREL_TOKENIZERS1_PYTHON=/path/to/python python tests/test_hf_tokenizers1.py [model ...]
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

import pytest

import testdata
from test_hf_interface import POST_PROCESSORS, mixed_texts
from vantrel import tokenizers as vt

tokenizers = pytest.importorskip("tokenizers")

MODELS = ["claude", "clip", "deepseek_v3", "falcon", "gpt2", "gpt35turbo", "llama2", "llama3", "olmo2", "phi3",
          "qwen3", "smollm2", "xtts"]
DUMP = pathlib.Path(__file__).with_name("tokenizers1_dump.py")
# Tokens added beside the file's: matched on the raw text, as vantrel adds
# them under every normalizer.
EXTRA = [{"content": "<new1>", "single_word": False, "lstrip": False, "rstrip": False, "normalized": False},
         {"content": "hello world", "single_word": True, "lstrip": False, "rstrip": True, "normalized": False}]
EXTRA_SPECIAL = [{"content": "[EXTRA]", "single_word": False, "lstrip": True, "rstrip": False, "normalized": False}]
SETTINGS = [
    {},  # the file's own padding and truncation
    {"padding": None, "truncation": None},
    {"padding": {"length": 48, "pad_id": 3, "pad_token": "<p>", "direction": "left"},
     "truncation": {"max_length": 40, "strategy": "longest_first", "direction": "right"}},
    {"padding": {"pad_to_multiple_of": 8, "pad_type_id": 2}, "truncation": {"max_length": 12, "strategy": "only_first",
                                                                            "direction": "left"}},
]
# Where 1.x answers otherwise than 0.23: model -> the kinds of answer that
# differ, and why.
_RENUMBERED = {"encode ids", "batch ids", "encode tokens", "batch tokens", "encode type_ids", "batch type_ids",
               "encode attention_mask", "batch attention_mask", "decode", "token_to_id", "id_to_token"}
KNOWN_DIFFERENCES = {
    # The tokens added here get ids the vocabulary leaves unused (100261...),
    # where 0.23 goes on from the highest added id (100277...).
    "gpt35turbo": _RENUMBERED,
    # The first token added here gets 5411, the vocabulary's id of
    # "dakara", which it then hides (0.23: 5413, past the highest id).
    "xtts": _RENUMBERED,
    # The three added tokens the vocabulary holds are counted twice, once
    # respelled in the byte-level alphabet (get_vocab_size 128818, not 128815).
    "deepseek_v3": {"vocab_size"},
}


def tokenizers1_python():
    return os.environ.get("VANTREL_TOKENIZERS1_PYTHON")


def request_for(path, doc, corpus):
    contents = [a["content"] for a in doc.get("added_tokens", [])][:40] + [e["content"] for e in EXTRA + EXTRA_SPECIAL]
    texts = mixed_texts(corpus, contents, seed=len(path), count=24)
    encode = [dict(setting, input=x, add_special_tokens=special)
              for setting in SETTINGS for special in (True, False)
              for i, t in enumerate(texts) for x in (t, [t, texts[-1 - i]])]
    batch = [dict(setting, inputs=inputs, add_special_tokens=special)
             for setting in SETTINGS for special in (True, False)
             for inputs in (texts, [[t, texts[-1 - i]] for i, t in enumerate(texts)])]
    return {"path": path, "added": EXTRA, "special": EXTRA_SPECIAL, "encode": encode, "batch": batch,
            "token_to_id": contents + ["Ġthe", "▁the", "the", "<0x41>", "nope\u0001"],
            "id_to_token": list(range(0, 50)) + list(range(len(doc["model"]["vocab"]) - 5,
                                                           len(doc["model"]["vocab"]) + 60))}


class Local:
    """The request answered in this process by a tokenizer with the 0.23
    interface (the reference, or vantrel.tokenizers)."""

    def __init__(self, module, path):
        self.module = module
        self.tok = module.Tokenizer.from_file(path)
        self.file_settings = (self.tok.padding, self.tok.truncation)

    def configure(self, case):
        padding, truncation = self.file_settings
        padding = case.get("padding", padding)
        truncation = case.get("truncation", truncation)
        self.tok.no_padding()
        self.tok.no_truncation()
        if padding is not None:
            self.tok.enable_padding(**padding)
        if truncation is not None:
            self.tok.enable_truncation(**truncation)

    def fields(self, encoding):
        return {"ids": encoding.ids, "type_ids": encoding.type_ids, "attention_mask": encoding.attention_mask,
                "tokens": [self.tok.id_to_token(i) for i in encoding.ids]}

    def outcome(self, call):
        try:
            return call()
        except Exception as e:  # noqa: BLE001 - the answer of the line, compared as such
            return {"error": str(e)}

    def answer(self, request):
        added = lambda entries: [self.module.AddedToken(**e) for e in entries]  # noqa: E731
        self.tok.add_tokens(added(request["added"]))
        self.tok.add_special_tokens(added(request["special"]))
        out = {"encode": [], "batch": [], "decode": []}
        for case in request["encode"]:
            self.configure(case)
            args = [case["input"]] if isinstance(case["input"], str) else case["input"]
            enc = self.outcome(lambda: self.tok.encode(*args, add_special_tokens=case["add_special_tokens"]))
            out["encode"].append(enc if isinstance(enc, dict) else self.fields(enc))
        for case in request["batch"]:
            self.configure(case)
            inputs = [x if isinstance(x, str) else tuple(x) for x in case["inputs"]]
            encs = self.outcome(lambda: self.tok.encode_batch(inputs, add_special_tokens=case["add_special_tokens"]))
            out["batch"].append(encs if isinstance(encs, dict) else [self.fields(e) for e in encs])
        out["vocab_size"] = [self.tok.get_vocab_size(True), self.tok.get_vocab_size(False)]
        out["token_to_id"] = [self.tok.token_to_id(t) for t in request["token_to_id"]]
        out["id_to_token"] = [self.tok.id_to_token(i) for i in request["id_to_token"]]
        return out

    def decode(self, decode):
        return [self.outcome(lambda: self.tok.decode(ids, skip_special_tokens=skip)) for ids, skip in decode]


def with_decode(request, reference):
    """The request plus the decoding of every id sequence the reference gave."""
    ids = [e["ids"] for e in reference["encode"] if "ids" in e][::3]
    return dict(request, decode=[[i, skip] for i in ids for skip in (True, False)])


def run_tokenizers1(python, request):
    done = subprocess.run([python, str(DUMP)], input=json.dumps(request), capture_output=True, text=True,
                          check=False)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


def differences(request, a, b):
    """(what, detail) where two answers differ."""
    out = []
    for kind in ("encode", "batch"):
        for case, x, y in zip(request[kind], a[kind], b[kind]):
            if x != y:
                rows = [(x, y)] if isinstance(x, dict) or isinstance(y, dict) else zip(x, y)
                for rx, ry in rows:
                    for f in sorted(set(rx) | set(ry)):
                        if rx.get(f) != ry.get(f):
                            out.append(("%s %s" % (kind, f), (case.get("input", "batch"), rx.get(f), ry.get(f))))
    for case, x, y in zip(request["decode"], a["decode"], b["decode"]):
        if x != y:
            out.append(("decode", (case, x, y)))
    for f in ("vocab_size", "token_to_id", "id_to_token"):
        for i, (x, y) in enumerate(zip(a[f], b[f])):
            if x != y:
                out.append((f, (request[f][i] if f != "vocab_size" else i, x, y)))
    return out


def corpus_or_none():
    parts = [testdata.corpus_text(n) for n in ("en_brown", "code_python", "man_ja", "man_ru")]
    return None if any(p is None for p in parts) else "".join(p[:20000] for p in parts)


def answers(name, with_1x, post=None, folder=None):
    """The request for a shared model (with `post` as its post-processor,
    written to a file in `folder`) and the answers of 0.23, vantrel and,
    given its Python, 1.x."""
    path = testdata.model_path(name)
    corpus = corpus_or_none()
    if path is None or corpus is None:
        pytest.skip("shared test data not available")
    path = str(path)
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    if post is not None:
        doc["post_processor"] = post
        path = str(pathlib.Path(folder) / ("%s-%s.json" % (name, post["type"])))
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f)
    request = request_for(path, doc, corpus)
    ref, ours = Local(tokenizers, path), Local(vt, path)
    r, o = ref.answer(request), ours.answer(request)
    request = with_decode(request, r)
    r["decode"], o["decode"] = ref.decode(request["decode"]), ours.decode(request["decode"])
    one = run_tokenizers1(with_1x, request) if with_1x else None
    return request, r, o, one


def check(name, request, r, o, one):
    assert differences(request, r, o) == []
    known = KNOWN_DIFFERENCES.get(name, {})
    assert [d for d in differences(request, r, one) if d[0] not in known] == []


def needs_tokenizers1():
    python = tokenizers1_python()
    if not python:
        pytest.skip("no tokenizers 1.x environment (set VANTREL_TOKENIZERS1_PYTHON)")
    return python


@pytest.mark.parametrize("name", MODELS)
def test_both_lines_of_the_reference(name):
    check(name, *answers(name, needs_tokenizers1()))


@pytest.mark.parametrize("post", POST_PROCESSORS, ids=lambda p: p["type"])
def test_both_lines_on_every_post_processor(tmp_path, post):
    check("gpt2", *answers("gpt2", needs_tokenizers1(), post, tmp_path))


def main(names):
    python = tokenizers1_python()
    if not python:
        sys.exit("set VANTREL_TOKENIZERS1_PYTHON to a Python with tokenizers 1.x")
    runs = [(name, None) for name in names or MODELS]
    if not names:
        runs += [("gpt2", post) for post in POST_PROCESSORS]
    with tempfile.TemporaryDirectory() as folder:
        for name, post in runs:
            request, r, o, one = answers(name, python, post, folder)
            ours = differences(request, r, o)
            lines = differences(request, r, one)
            label = name if post is None else "%s with %s" % (name, post["type"])
            print("%s: vantrel vs 0.23: %d differences; 1.x vs 0.23: %d" % (label, len(ours), len(lines)))
            for what, detail in (ours + lines)[:40]:
                print("   ", what, json.dumps(detail, ensure_ascii=False)[:400])


if __name__ == "__main__":
    main(sys.argv[1:])
