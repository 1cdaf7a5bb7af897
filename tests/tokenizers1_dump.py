"""Runs under a Python with `tokenizers` 1.x: reads one JSON request on
stdin, writes the results as JSON on stdout.

The request names a tokenizer.json and what to ask of it; tests/
test_hf_tokenizers1.py builds the requests and compares the answers with
the 0.23 line and with vantrel.tokenizers.  1.x encodes through
`Tokenizer.compile()`; its encodings carry ids, type ids and the attention
mask, and tokens are the vocabulary strings of the ids.
"""

import json
import sys

import tokenizers


def added_token(entry):
    return tokenizers.AddedToken(entry["content"], single_word=entry["single_word"], lstrip=entry["lstrip"],
                                 rstrip=entry["rstrip"], normalized=entry["normalized"])


def options(request):
    """padding= and truncation= arguments of an encode call; left out they
    mean the file's own."""
    out = {}
    if "padding" in request:
        p = request["padding"]
        out["padding"] = None if p is None else tokenizers.Padding(**p)
    if "truncation" in request:
        t = request["truncation"]
        out["truncation"] = None if t is None else tokenizers.Truncation(**t)
    return out


def fields(encoding, compiled):
    return {"ids": encoding.ids, "type_ids": encoding.type_ids, "attention_mask": encoding.attention_mask,
            "tokens": compiled.decode_tokens(encoding.ids)}


def outcome(call):
    try:
        return call()
    except Exception as e:  # the answer of the line, compared as such
        return {"error": str(e)}


def main():
    request = json.load(sys.stdin)
    tok = tokenizers.Tokenizer.from_file(request["path"])
    tok.add_tokens([added_token(e) for e in request.get("added", [])])
    tok.add_special_tokens([added_token(e) for e in request.get("special", [])])
    compiled = tok.compile()
    out = {"encode": [], "batch": [], "decode": []}
    for case in request.get("encode", []):
        source = case["input"] if isinstance(case["input"], str) else tuple(case["input"])
        out["encode"].append(outcome(lambda: fields(compiled.encode(
            source, add_special_tokens=case["add_special_tokens"], **options(case)), compiled)))
    for case in request.get("batch", []):
        inputs = [x if isinstance(x, str) else tuple(x) for x in case["inputs"]]
        out["batch"].append(outcome(lambda: [fields(e, compiled) for e in compiled.encode_batch(
            inputs, add_special_tokens=case["add_special_tokens"], **options(case))]))
    for ids, skip in request.get("decode", []):
        out["decode"].append(outcome(lambda: compiled.decode(ids, skip_special_tokens=skip)))
    out["vocab_size"] = [compiled.get_vocab_size(True), compiled.get_vocab_size(False)]
    out["token_to_id"] = [compiled.token_to_id(t) for t in request.get("token_to_id", [])]
    out["id_to_token"] = [compiled.id_to_token(i) for i in request.get("id_to_token", [])]
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
