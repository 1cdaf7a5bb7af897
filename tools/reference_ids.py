"""Reference ids for the native tests: sampled corpus chunks and long-piece
texts, encoded by Hugging Face tokenizers, one file per shared model.

Each file <cache>/reference/<model>.ids holds records of the form
    <text byte length> <id count>\\n<text bytes>\\n<ids separated by spaces>\\n
The reference cuts text at a model's added tokens, so their strings are
removed from each text first.

Usage: python3 tools/reference_ids.py [--chunks N] [--size CHARS]
"""

import argparse
import json
import pathlib
import random
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT))
import testdata  # noqa: E402
from tools.parity import without  # noqa: E402

MODELS = ["llama3", "qwen3", "deepseek_v3", "llama2", "claude"]
CORPORA = ["en_brown", "code_python", "code_c", "man_ja", "man_zh_CN", "man_ru", "man_de", "man_fr"]


def long_piece_texts(rng):
    """Texts whose pieces exceed the 256-symbol threshold of the merger."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    return [
        " " * 300 + "x",
        "\n" * 257 + "y",
        " \t" * 200,
        "9" * 600,
        "a" * 257,
        "".join(rng.choice(letters) for _ in range(700)),
        "".join(rng.choice("aeiounrst") for _ in range(2000)),
        "\u4e2d\u6587" * 150,
        "\u0434\u043e\u043c" * 120,
        "x" + "\u00e9" * 300,
        "".join(rng.choice(letters + "\u00e9\u00f6\u00df") for _ in range(1500)),
    ]


def edge_texts():
    """Short texts at the seams of normalisation, metaspace and fallback."""
    return [
        "",
        " ",
        "Hello  world",
        " Hello",
        "Hello ",
        "a\u2581b \u2581\u2581x\u2581",
        "tab\there\n\nnew  line \r\n",
        "\U0001F600 \U0001F680x",
        "e\u0301 \ufb01 \u2460 \uff21",
        "\u00a0nbsp\u3000ideographic",
    ]


def random_texts(rng, count=40):
    """Mixes of scripts, spaces, digits, combining marks and U+2581."""
    alphabet = list("abcdefghij ABC  \n\t0123456789.,;'\"-_()") + [
        "\u00e9", "\u00f6", "\u4e2d", "\u6587", "\u65e5\u672c", "\U0001F642", "\u0301",
        "\u2581", "\uff21", "\ufb01", "\u00a0", "\r\n",
    ]
    return ["".join(rng.choice(alphabet) for _ in range(rng.choice([3, 10, 50, 300, 700])))
            for _ in range(count)]


def chunks(text, count, size, rng):
    """`count` chunks of about `size` characters, cut at line boundaries."""
    out = []
    for _ in range(count):
        start = text.find("\n", rng.randrange(max(1, len(text) - size))) + 1
        end = text.find("\n", start + size)
        out.append(text[start : end if end > 0 else len(text)])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--chunks", type=int, default=4, help="chunks per corpus")
    ap.add_argument("--size", type=int, default=3000, help="characters per chunk")
    args = ap.parse_args()
    from tokenizers import Tokenizer

    out_dir = testdata.cache_dir() / "reference"
    out_dir.mkdir(parents=True, exist_ok=True)
    rng = random.Random(7)
    texts = edge_texts() + long_piece_texts(rng) + random_texts(rng)
    for corpus in CORPORA:
        path = testdata.unpacked("corpus", corpus + ".txt")
        if path is not None:
            texts += chunks(path.read_text(encoding="utf-8"), args.chunks, args.size, rng)
    for model in MODELS:
        path = testdata.unpacked("models", model + ".json")
        if path is None:
            continue
        with open(path, encoding="utf-8") as f:
            added = [t["content"] for t in json.load(f).get("added_tokens") or [] if t.get("content")]
        tok = Tokenizer.from_file(str(path))
        target = out_dir / (model + ".ids")
        with open(target, "wb") as f:
            for text in texts:
                text = without(text, added)
                ids = tok.encode(text, add_special_tokens=False).ids
                data = text.encode("utf-8")
                f.write(b"%d %d\n" % (len(data), len(ids)))
                f.write(data + b"\n")
                f.write(" ".join(map(str, ids)).encode() + b"\n")
        print(target)


if __name__ == "__main__":
    main()
