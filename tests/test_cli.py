"""The command line: `vantrel encode` gives the library's ids (and offsets)
for every input form, count and decode agree with it, a bad file or option
is one line and exit status 2 with no output left behind, and the progress
bar shows on a terminal only."""

import gzip
import json
import os
import pty
import subprocess
import sys

import pytest

import testdata

np = pytest.importorskip("numpy")
vantrel = pytest.importorskip("vantrel")
from vantrel import cli  # noqa: E402


def run_cli(*args, stdin=None, stderr=subprocess.PIPE):
    return subprocess.run([sys.executable, "-m", "vantrel", *map(str, args)], input=stdin, capture_output=False,
                          stdout=subprocess.PIPE, stderr=stderr, timeout=600)


def read_flat(path):
    stem, suffix = os.path.splitext(str(path))
    data = np.load(path) if suffix == ".npy" else np.fromfile(path, "<u4")
    return data, np.load(stem + ".offsets.npy")


@pytest.fixture
def corpus_dir():
    """The shared corpora, decompressed: one document per file, in name order."""
    names = testdata.names("corpus", ".txt")
    if not names:
        pytest.skip("shared corpora not available")
    paths = [testdata.unpacked("corpus", n + ".txt") for n in names]
    return paths[0].parent, [p.read_text(encoding="utf-8") for p in sorted(paths)]


# Models of both families and both id widths; batches of 1 MiB so that the
# offsets of later batches are rebased onto the earlier ones.
ENCODE_CASES = [
    ("llama3", "bin", "uint32"),
    ("llama2", "npy", "uint32"),
    ("gpt2", "bin", "uint16"),
    ("qwen3", "npy", "uint32"),
]


@pytest.mark.parametrize("name,fmt,dtype", ENCODE_CASES)
def test_encode_corpora_equals_encode_ordinary_to_buffer(model_path, corpus_dir, tmp_path, name, fmt, dtype):
    folder, texts = corpus_dir
    path = model_path(name)
    out = tmp_path / ("ids." + fmt)
    done = run_cli("encode", path, folder, "-o", out, "--dtype", dtype, "--batch-mb", 1)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stderr == b""  # not a terminal: no progress bar
    expected = vantrel.Tokenizer(path).encode_ordinary_to_buffer(texts)
    data, offsets = read_flat(out)
    if fmt == "bin":
        data = np.fromfile(out, "<" + np.dtype(dtype).str[1:])
    assert data.dtype == np.dtype(dtype)
    assert np.array_equal(offsets, expected["offsets"])
    assert np.array_equal(data.astype("uint32"), expected["data"])
    if dtype == "uint32" and fmt == "bin":
        assert out.read_bytes() == expected["data"].astype("<u4").tobytes()


def test_eot_ends_every_document(model_path, tmp_path):
    path = model_path("llama3")
    tok = vantrel.Tokenizer(path)
    docs = ["first document", "", "second\tline ", "x"]
    src = tmp_path / "docs.txt"
    src.write_text("\n".join(docs) + "\n", encoding="utf-8")
    for eot in ("<|end_of_text|>", "128001"):
        out = tmp_path / "ids.npy"
        assert run_cli("encode", path, src, "--lines", "--eot", eot, "-o", out).returncode == 0
        data, offsets = read_flat(out)
        rows = [data[a:b].tolist() for a, b in zip(offsets[:-1], offsets[1:])]
        assert rows == [tok.encode_ordinary(d) + [128001] for d in docs]


def test_every_input_form_gives_the_same_documents(tiny_model, tmp_path):
    docs = ["hello world", "héllo\twörld 🙂", "", "hello\r\nworld", "x" * 5000]
    tok = vantrel.Tokenizer(tiny_model)
    expected = [tok.encode_ordinary(d) for d in docs]
    records = "".join(json.dumps({"id": i, "body": d}) + "\n" for i, d in enumerate(docs)).encode()
    folder = tmp_path / "folder"
    (folder / "sub").mkdir(parents=True)
    for i, d in enumerate(docs):  # names sort in document order across folders
        (folder / ("sub" if i % 2 else "") / ("%d.txt" % i)).write_text(d, encoding="utf-8")
    (folder / ".hidden").write_text("skipped", encoding="utf-8")
    (tmp_path / "docs.jsonl.gz").write_bytes(gzip.compress(records))
    forms = {
        "jsonl.gz": ([tmp_path / "docs.jsonl.gz", "--text-field", "body"], None),
        "stdin jsonl": (["-", "--jsonl", "--text-field", "body"], records),
        "stdin text": (["-"], docs[1].encode()),
    }
    for form, (args, stdin) in forms.items():
        done = run_cli("encode", tiny_model, *args, "-o", "-", stdin=stdin)
        assert done.returncode == 0, (form, done.stderr)
        rows = [json.loads(line)["ids"] for line in done.stdout.decode().splitlines()]
        assert rows == (expected if form != "stdin text" else [expected[1]]), form
    out = tmp_path / "ids.bin"
    assert run_cli("encode", tiny_model, folder, "-o", out).returncode == 0
    data, offsets = read_flat(out)
    names = sorted(str(p.relative_to(folder)) for p in folder.rglob("*.txt"))
    by_name = [expected[int(os.path.basename(n)[:-4])] for n in names]
    assert [data[a:b].tolist() for a, b in zip(offsets[:-1], offsets[1:])] == by_name


LINE_FILES = [
    b"one\ntwo\n",
    b"no newline at the end",
    b"\n\nempty lines\n\n",
    b"crlf\r\nends\r\nmixed\nlone\rcr stays\r\n",
    "multi-byte ☃ characters 日本語 across blocks\n".encode() * 5,
    b"a line much longer than one block of the reader " * 3 + b"\nshort\n",
]


@pytest.mark.parametrize("block", [1, 5, 7, 64, 1 << 20])
def test_lines_across_read_blocks(tmp_path, monkeypatch, block):
    monkeypatch.setattr(cli, "LINE_BLOCK", block)
    for i, raw in enumerate(LINE_FILES):
        path = tmp_path / ("%d.txt" % i)
        path.write_bytes(raw)
        lines = raw.decode().split("\n")
        expected = [x[:-1] if x.endswith("\r") else x for x in (lines[:-1] if raw.endswith(b"\n") else lines)]
        inputs = cli.Inputs([str(path)], lines=True)
        assert list(inputs) == expected, (block, raw)
        assert inputs.done == len(raw)


def test_count_and_decode_agree_with_the_library(model_path, tmp_path):
    path = model_path("llama2")
    tok = vantrel.Tokenizer(path)
    lines = ["Hello world", "  two  spaces", "Ünïcödé ☃", "", "日本語のテキスト"]
    src = tmp_path / "lines.txt"
    src.write_text("\n".join(lines) + "\n", encoding="utf-8")
    total = run_cli("count", path, src, "--lines")
    assert int(total.stdout) == sum(len(tok.encode_ordinary(t)) for t in lines)
    each = run_cli("count", path, src, "--lines", "--per-document")
    assert list(map(int, each.stdout.split())) == [len(tok.encode_ordinary(t)) for t in lines]
    out = tmp_path / "ids.bin"
    assert run_cli("encode", path, src, "--lines", "-o", out).returncode == 0
    decoded = run_cli("decode", path, out)
    assert decoded.stdout.decode().split("\n")[:-1] == [tok.decode(tok.encode_ordinary(t)) for t in lines]
    as_json = run_cli("decode", path, out, "--format", "jsonl")
    assert [json.loads(x)["text"] for x in as_json.stdout.decode().splitlines()] == \
        [tok.decode(tok.encode_ordinary(t)) for t in lines]


def bad_cases(tmp_path, tiny):
    (tmp_path / "bad.jsonl").write_text('{"text": "ok"}\n{"text": \n', encoding="utf-8")
    (tmp_path / "field.jsonl").write_text('{"text": "ok"}\n{"body": "x"}\n', encoding="utf-8")
    (tmp_path / "latin1.txt").write_bytes(b"caf\xe9")
    (tmp_path / "ok.txt").write_text("hello", encoding="utf-8")
    (tmp_path / "broken.json").write_text('{"model": ', encoding="utf-8")
    ok = tmp_path / "ok.txt"
    out = tmp_path / "out.bin"
    return [
        (["encode", tmp_path / "missing.json", ok, "-o", out], "no such file"),
        (["encode", tmp_path / "broken.json", ok, "-o", out], "cannot load model"),
        (["encode", tiny, tmp_path / "missing.txt", "-o", out], "no such file or folder"),
        (["encode", tiny, tmp_path / "bad.jsonl", "-o", out], "bad.jsonl:2: not a JSON line"),
        (["encode", tiny, tmp_path / "field.jsonl", "-o", out], "field.jsonl:2: no string field 'text'"),
        (["encode", tiny, tmp_path / "latin1.txt", "-o", out], "not UTF-8 text (byte 3"),
        (["encode", tiny, ok, "-o", tmp_path / "out.txt"], "cannot tell the format"),
        (["encode", tiny, ok, "-o", out, "--eot", "<|nope|>"], "has no token '<|nope|>'"),
        (["encode", tiny, ok, "-o", out, "--dtype", "uint16", "--eot", "70000"], "uint16 cannot hold"),
        (["encode", tiny, ok, "-o", tmp_path / "no" / "out.bin"], "output"),
        (["decode", tiny, "--ids", "999999"], "outside the vocabulary"),
        (["decode", tiny, tmp_path / "missing.npy"], "input"),
        (["decode", tiny, "--ids", "1", "-o", tmp_path / "no" / "out.txt"], "output"),
    ]


def test_bad_files_and_options_are_one_line_and_leave_no_output(tiny_model, tmp_path, capsys):
    for args, message in bad_cases(tmp_path, tiny_model):
        assert cli.main(list(map(str, args))) == 2, args
        err = capsys.readouterr().err
        assert message in err and err.count("\n") == 1 and err.startswith("vantrel "), (args, err)
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("out")) == []
    with pytest.raises(SystemExit) as usage:  # argparse's own errors: status 2 as well
        cli.main(["encode", tiny_model, "x", "-o", "y.bin", "--threads", "-1"])
    assert usage.value.code == 2


def test_progress_bar_on_a_terminal_only(tiny_model, tmp_path):
    src = tmp_path / "docs.txt"
    src.write_text("hello world\n" * 1000, encoding="utf-8")
    primary, secondary = pty.openpty()
    try:
        done = run_cli("count", tiny_model, src, "--lines", stderr=secondary)
        os.close(secondary)
        shown = b""
        while True:
            try:
                block = os.read(primary, 4096)
            except OSError:
                break
            if not block:
                break
            shown += block
    finally:
        os.close(primary)
    assert done.returncode == 0
    assert b"MB/s" in shown and b"tokens/s" in shown and b"100%" in shown
    quiet = run_cli("count", tiny_model, src, "--lines")
    assert quiet.stderr == b"" and quiet.returncode == 0


def test_bench_reports_the_peer_and_equal_ids(model_path, tmp_path):
    pytest.importorskip("tokenizers")
    src = tmp_path / "docs.txt"
    src.write_text("The quick brown fox jumps over the lazy dog.\n" * 200, encoding="utf-8")
    done = run_cli("bench", model_path("llama3"), src, "--lines", "--rounds", 1, "--peers", "tokenizers")
    report = done.stdout.decode()
    assert done.returncode == 0, report + done.stderr.decode()
    assert "DIFFER" not in report
    assert [line.split()[0] for line in report.splitlines()[2:]] == ["vantrel", "vantrel", "tokenizers", "tokenizers"]
