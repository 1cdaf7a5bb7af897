"""Models and seed corpora for the fuzz targets, written under one folder.

models/<name>.json: small tokenizers, one per splitter the encoder has (fast
scanner kinds, CJK stages, general regex, metaspace, byte fallback, a
normaliser, byte-level models that lack some bytes, without and with an unk
token, a byte-fallback model that lacks some byte tokens, and one whose decoder
the tables cannot follow), each with merges
learned from the seed texts so that the mergers have real work.  seeds/<target>/:
starting inputs for each fuzz target.  Real models from the shared test data,
when present, give loader seeds (shrunk to stay loadable, and truncated).
Usage: make_inputs.py OUT_DIR
"""

import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import testdata  # noqa: E402
from conftest import byte_alphabet  # noqa: E402

TEXTS = [
    "Hello world, it's 2024! The quick brown fox jumps over the lazy dog.",
    "def f(x):\n    return x ** 2  # square\n\n\tprint('ok')\r\n",
    "Die Größe über alles; naïve café, résumé. ÀÉÎÕÜ ß",
    "Привет, мир! Съешь же ещё этих мягких французских булок.",
    "日本語のテキストです。カタカナとひらがな、漢字。",
    "中文文本测试，包括标点符号。1234567890",
    "emoji 🎉🚀 mixed\u00a0spaces\u3000and\u2028lines   trailing   ",
    "CamelCaseWords and ALLCAPS, don't WON'T we'll they're I'M",
    "a\u0301e\u0300 combining ﬁ ligature ½ ² Ⅻ ＡＢＣ",
    # Characters of Unicode 15.1, 16.0 and 17.0 beside contractions and code.
    "\U0002ebf0're \u1c89\u1c8a x\U00011de0's \U00010d40\U00010d4e 7\u0897 #include\ua7ce<div\U00016ff4 \u0295'M \u32ff",
]

CL100K = r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
O200K = (r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
         r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
         r"|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+")
CJK3 = (r"[!\"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+"
        r"| ?[\p{P}\p{S}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")
GENERAL = r"\p{L}+|\p{N}|[^\p{L}\p{N}\s]+|\s+"


def split(pattern):
    return {"type": "Split", "pattern": {"Regex": pattern}, "behavior": "Isolated", "invert": False}


def byte_level_stage():
    return {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}


def sequence(*stages):
    return {"type": "Sequence", "pretokenizers": list(stages)}


def learn_merges(words, count):
    """Greedy BPE training: `words` are symbol lists; returns merged pairs in rank order."""
    words = [list(w) for w in words if w]
    merges = []
    for _ in range(count):
        pairs = {}
        for w in words:
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] = pairs.get((a, b), 0) + 1
        if not pairs:
            break
        best = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))[0]
        merges.append(best)
        for w in words:
            i = 0
            while i + 1 < len(w):
                if (w[i], w[i + 1]) == best:
                    w[i:i + 2] = [w[i] + w[i + 1]]
                i += 1
    return merges


def byte_level_model(pre_tokenizer, normalizer=None, drop="", unk=None):
    alphabet = byte_alphabet()
    spell = lambda s: "".join(alphabet[b] for b in s.encode("utf-8"))
    words = [spell(w) for t in TEXTS for w in t.replace(" ", "\0 ").split("\0")]
    dropped = {spell(d) for d in drop}
    vocab = {c: i for i, c in enumerate(alphabet) if c not in dropped}
    # Merges that would bring a dropped byte back are not learned.
    merges = [m for m in learn_merges(words, 300) if not dropped & set("".join(m))]
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab) + len(drop))
        vocab.setdefault(a, len(vocab) + len(drop))
        vocab.setdefault(b, len(vocab) + len(drop))
    if unk:
        vocab.setdefault(unk, len(vocab) + len(drop))
    return {
        "added_tokens": [{"id": len(vocab) + 300, "content": "<|end|>", "special": True}],
        "normalizer": normalizer,
        "pre_tokenizer": pre_tokenizer,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "byte_fallback": False, "vocab": vocab, "unk_token": unk, "fuse_unk": bool(unk),
                  "merges": [a + " " + b for a, b in merges]},
    }


def fallback_model(metaspace_stage, unk=False, replace=True):
    vocab = {"<unk>": 0}
    for b in range(256):
        # With the unk token, a few lead and continuation bytes have no token.
        if not unk or b not in (0xA9, 0xE3, 0x80):
            vocab["<0x%02X>" % b] = len(vocab)
    text = "".join(TEXTS)
    # Every other non-ASCII character has no token, so fallback bytes appear.
    for k, c in enumerate(sorted(set(text.replace(" ", "\u2581")))):
        if ord(c) < 128 or k % 2 == 0:
            vocab.setdefault(c, len(vocab))
    words = [("\u2581" + w) for t in TEXTS for w in t.split(" ")]
    merges = learn_merges([[c for c in w] for w in words], 300)
    for a, b in merges:
        for s in (a, b, a + b):
            vocab.setdefault(s, len(vocab))
    model = {"type": "BPE", "byte_fallback": True, "vocab": vocab, "merges": [[a, b] for a, b in merges],
             "unk_token": "<unk>" if unk else None, "fuse_unk": unk}
    strip = {"type": "Strip", "content": " ", "start": 1, "stop": 0}
    # Without the Replace stage the decoder keeps every U+2581, which the
    # tables cannot say: such a model decodes through the file's decoders.
    replace_stage = [{"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "}] if replace else []
    decoder = {"type": "Sequence", "decoders": replace_stage + [{"type": "ByteFallback"}, {"type": "Fuse"}, strip]}
    if metaspace_stage:
        return {"normalizer": None, "decoder": decoder, "model": model,
                "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True}}
    return {"normalizer": {"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": "\u2581"},
                                                               {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]},
            "pre_tokenizer": None, "decoder": decoder, "model": model}


# name -> (model, whether decoding the ids gives the text back: less the
# bytes that have no token, wherever no unk id was emitted)
def models():
    return {
        "space_prefix": (byte_level_model({"type": "ByteLevel", "add_prefix_space": False, "use_regex": True}), True),
        "char_prefix": (byte_level_model(sequence(split(CL100K), byte_level_stage())), True),
        "case_split": (byte_level_model(sequence(split(O200K), byte_level_stage())), True),
        "cjk": (byte_level_model(sequence(split(r"\p{N}{1,3}"), split("[\u4e00-\u9fa5\u3040-\u309f\u30a0-\u30ff]+"),
                                          split(CJK3), byte_level_stage())), True),
        "regex": (byte_level_model(sequence(split(GENERAL), byte_level_stage())), True),
        "nfkc": (byte_level_model({"type": "ByteLevel", "add_prefix_space": False}, {"type": "NFKC"}), False),
        "missing_bytes": (byte_level_model({"type": "ByteLevel", "use_regex": True}, drop="e\n"), True),
        "missing_bytes_unk": (byte_level_model({"type": "ByteLevel", "use_regex": True}, drop="e\n\u00e9", unk="[UNK]"),
                              True),
        "metaspace": (fallback_model(True), True),
        "byte_fallback": (fallback_model(False), True),
        "byte_fallback_unk": (fallback_model(False, unk=True), True),
        "fallback_file_decoder": (fallback_model(True, replace=False), False),
    }


def shrunk(path, entries):
    """A real model cut to its first `entries` tokens and merges (still loadable)."""
    d = json.load(open(path, encoding="utf-8"))
    vocab = dict(sorted(d["model"]["vocab"].items(), key=lambda kv: kv[1])[:entries])
    d["model"]["vocab"] = vocab
    d["model"]["merges"] = d["model"].get("merges", [])[:entries // 2]
    d["added_tokens"] = d.get("added_tokens", [])[:4]
    return json.dumps(d, ensure_ascii=False)


def main(out):
    os.makedirs(out + "/models", exist_ok=True)
    for target in ("load", "encode", "pretok", "decode"):
        os.makedirs(out + "/seeds/" + target, exist_ok=True)
    table = models()
    names = sorted(table)
    with open(out + "/models/index.txt", "w") as index:
        for name in names:
            model, round_trip = table[name]
            with open(out + "/models/" + name + ".json", "w", encoding="utf-8") as f:
                json.dump(model, f, ensure_ascii=False)
            index.write("%s %d\n" % (name, round_trip))

    def seed(target, name, data):
        with open("%s/seeds/%s/%s" % (out, target, name), "wb") as f:
            f.write(data)

    for name in names:
        text = json.dumps(table[name][0], ensure_ascii=False)
        if len(text) < 60000:
            seed("load", name, text.encode())
    seed("load", "tiny", b'{"model": {"vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]}, "pre_tokenizer": {"type": "ByteLevel"}}')
    for real in ("llama3", "qwen3", "deepseek_v3", "llama2", "claude", "gpt35turbo"):
        path = testdata.model_path(real)
        if path is None:
            continue
        small = shrunk(str(path), 600).encode()
        seed("load", real + "_shrunk", small)
        seed("load", real + "_truncated", small[: len(small) // 3])
    for k, text in enumerate(TEXTS):
        for m in range(len(names)):
            seed("encode", "%d_%d" % (m, k), bytes([m]) + text.encode())
        seed("pretok", str(k), bytes([k]) + text.encode())
        ids = [ord(c) % 700 for c in text] + [0xFFFFFFFF, 5000000]
        seed("decode", str(k), bytes([k % len(names)]) + struct.pack("<%dI" % len(ids), *ids))


if __name__ == "__main__":
    main(sys.argv[1])
