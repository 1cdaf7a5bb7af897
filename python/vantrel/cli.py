"""The vantrel command line: encode, count, decode and bench.

Inputs are files, folders (every file below, in name order), JSONL (one
document per line, its text under --text-field) or stdin ("-").  A text file
is one document, or one per line with --lines.  Documents are read on a
thread of their own and handed to the core in batches of about --batch-mb,
so the input may be larger than memory while every core encodes; one
document is always held whole.

`encode` writes the ids as one flat array (.bin: raw little-endian ids; .npy)
of uint32 or uint16, and beside it <name>.offsets.npy, int64, documents + 1
entries: document i is data[offsets[i]:offsets[i+1]], exactly the "data" and
"offsets" of Tokenizer.encode_ordinary_to_buffer over the same documents.
With --eot every document ends with that id.  Or JSONL, {"ids": [...]} a
line.
"""

import argparse
import bz2
import gzip
import json
import lzma
import os
import queue
import re
import sys
import threading
import time

from ._core import Tokenizer

PROG = "vantrel"
OPENERS = {".gz": gzip.open, ".xz": lzma.open, ".bz2": bz2.open}
JSONL_SUFFIXES = (".jsonl", ".ndjson")
FORMATS = ("bin", "npy", "jsonl")
LINE_BLOCK = 4 << 20
HUB_ID = re.compile(r"[\w-][\w.-]*(/[\w-][\w.-]*)?")  # a name ending in .json is a missing file


class UsageError(Exception):
    """A bad file, model or option: one line on stderr and exit status 2."""


def _numpy():
    try:
        import numpy
    except ImportError:
        raise UsageError("this command needs numpy (pip install numpy)") from None
    return numpy


# Models ---------------------------------------------------------------------

class Model:
    """A tokenizer named by a path (file or folder holding tokenizer.json), a
    tiktoken encoding name or a hub repository id, in that order of trial."""

    def __init__(self, name):
        from . import _tiktoken

        self.name = name
        self.tiktoken = None
        try:
            if os.path.isdir(name):
                name = os.path.join(name, "tokenizer.json")
                if not os.path.isfile(name):
                    raise UsageError("model folder %s holds no tokenizer.json" % self.name)
            if os.path.exists(name):
                self._path = name
                self.tok = Tokenizer(name)
            elif name in _tiktoken.ENCODINGS:
                self.tiktoken = name
                self.tok = Tokenizer.from_tiktoken(name)
                self._path = None
            elif HUB_ID.fullmatch(name) and not name.endswith(".json"):
                self.tok = Tokenizer.from_pretrained(name)
                self._path = None
            else:
                raise UsageError("model %s: no such file, tiktoken encoding (%s) or hub id"
                                 % (name, ", ".join(sorted(_tiktoken.ENCODINGS))))
        except UsageError:
            raise
        except Exception as e:  # the loader's message names the stage it refuses
            raise UsageError("cannot load model %s: %s" % (self.name, e)) from None

    def json_path(self):
        """The tokenizer.json the model was loaded from (converted or downloaded
        files come from their caches, so this costs no second download)."""
        if self._path is None:
            if self.tiktoken is not None:
                from . import _tiktoken
                self._path = _tiktoken.get_cached_tokenizer_path(self.tiktoken)
            else:
                import huggingface_hub
                self._path = huggingface_hub.hf_hub_download(self.name, "tokenizer.json")
        return self._path

    def token_id(self, value):
        """An id given as a number or as the content of a token of the model."""
        if value.isdigit():
            return int(value)
        try:
            with open(self.json_path(), encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            raise UsageError("cannot read the tokens of model %s: %s" % (self.name, e)) from None
        for token in data.get("added_tokens") or []:
            if token.get("content") == value:
                return int(token["id"])
        vocab = (data.get("model") or {}).get("vocab")
        if isinstance(vocab, dict) and value in vocab:
            return int(vocab[value])
        raise UsageError("model %s has no token %r" % (self.name, value))


# Inputs ---------------------------------------------------------------------

class Inputs:
    """The documents of the input paths, in order, with the bytes read so far
    (for the progress bar) and the total when every input is a plain file."""

    def __init__(self, paths, text_field="text", lines=False, jsonl=False):
        self.text_field, self.lines, self.jsonl = text_field, lines, jsonl
        self.files = []
        for path in paths:
            if path == "-":
                self.files.append(path)
            elif os.path.isdir(path):
                found = []
                for root, dirs, names in os.walk(path):
                    dirs[:] = sorted(d for d in dirs if not d.startswith("."))
                    found += [os.path.join(root, n) for n in names if not n.startswith(".")]
                self.files += sorted(found)
            elif os.path.isfile(path):
                self.files.append(path)
            else:
                raise UsageError("input %s: no such file or folder" % path)
        plain = all(f != "-" and os.path.splitext(f)[1] not in OPENERS for f in self.files)
        self.total = sum(os.path.getsize(f) for f in self.files) if plain else None
        self.done = 0

    def __iter__(self):
        for name in self.files:
            yield from self._documents(name)

    def _documents(self, name):
        stem, suffix = os.path.splitext(name)
        opener = OPENERS.get(suffix)
        is_jsonl = self.jsonl or (stem if opener else name).endswith(JSONL_SUFFIXES)
        label = "stdin" if name == "-" else name
        try:
            f = sys.stdin.buffer if name == "-" else (opener or open)(name, "rb")
        except OSError as e:
            raise UsageError("input %s: %s" % (label, e.strerror or e)) from None
        try:
            if is_jsonl:
                for number, line in enumerate(f, 1):
                    self.done += len(line)
                    if line.strip():
                        yield self._record(line, label, number)
            elif self.lines:
                yield from self._lines(f, label)
            else:
                data = f.read()
                self.done += len(data)
                yield _text(data, label, None)
        except (OSError, EOFError, lzma.LZMAError) as e:
            raise UsageError("input %s: cannot read: %s" % (label, e)) from None
        finally:
            if f is not sys.stdin.buffer:
                f.close()

    def _lines(self, f, label):
        """The lines of f without their ends (\n or \r\n), split a block of
        LINE_BLOCK bytes at a time: a loop over lines in Python would be
        slower than the encoder."""
        tail, number = b"", 1
        while True:
            block = f.read(LINE_BLOCK)
            self.done += len(block)
            if not block:
                break
            block = tail + block
            cut = block.rfind(b"\n") + 1
            if not cut:
                tail = block
                continue
            tail = block[cut:]
            lines = _text(block[:cut - 1], label, number).split("\n")
            number += len(lines)
            yield from (line[:-1] if line.endswith("\r") else line for line in lines) if b"\r" in block else lines
        if tail:
            yield _text(tail, label, number)

    def _record(self, line, label, number):
        try:
            record = json.loads(line)
        except ValueError as e:
            raise UsageError("%s:%d: not a JSON line: %s" % (label, number, e)) from None
        text = record.get(self.text_field) if isinstance(record, dict) else None
        if not isinstance(text, str):
            raise UsageError("%s:%d: no string field %r (choose another with --text-field)"
                             % (label, number, self.text_field))
        return text


def _text(data, label, first_line):
    """data decoded; an error names the line (counted from first_line) and the
    byte within it, or the byte of the file when first_line is None."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        if first_line is None:
            raise UsageError("%s: not UTF-8 text (byte %d of the file)" % (label, e.start)) from None
        line = first_line + data.count(b"\n", 0, e.start)
        column = e.start - (data.rfind(b"\n", 0, e.start) + 1)
        raise UsageError("%s:%d: not UTF-8 text (byte %d of the line)" % (label, line, column)) from None


def batches(documents, batch_bytes):
    """Lists of documents of about batch_bytes of text each (a list holds at
    least one document)."""
    batch, size = [], 0
    for text in documents:
        batch.append(text)
        size += len(text)
        if size >= batch_bytes:
            yield batch
            batch, size = [], 0
    if batch:
        yield batch


def prefetched(iterable, depth=2):
    """The items of iterable, made on a thread of its own up to depth ahead, so
    that reading and parsing overlap with the core's work (which runs without
    the interpreter lock).  An exception of the reader is raised here."""
    items = queue.Queue(depth)
    end = object()

    def run():
        try:
            for item in iterable:
                items.put((item, None))
        except BaseException as e:  # handed to the consumer
            items.put((None, e))
            return
        items.put((end, None))

    threading.Thread(target=run, daemon=True).start()
    while True:
        item, error = items.get()
        if error is not None:
            raise error
        if item is end:
            return
        yield item


# Progress -------------------------------------------------------------------

class Progress:
    """A one-line bar on stderr when it is a terminal; silent otherwise."""

    def __init__(self, inputs, enabled):
        self.inputs, self.enabled = inputs, enabled
        self.start = self.last = time.monotonic()
        self.tokens = self.docs = 0

    def add(self, tokens, docs):
        self.tokens += tokens
        self.docs += docs
        now = time.monotonic()
        if self.enabled and now - self.last >= 0.2:
            self.last = now
            self._draw(now)

    def close(self):
        if self.enabled:
            self._draw(time.monotonic())
            sys.stderr.write("\n")
            sys.stderr.flush()

    def _draw(self, now):
        seconds = max(now - self.start, 1e-9)
        done, total = self.inputs.done, self.inputs.total
        line = "%9.1f MB %8.1f MB/s %8.2f M tokens/s %10d docs %12d tokens" % (
            done / 1e6, done / 1e6 / seconds, self.tokens / 1e6 / seconds, self.docs, self.tokens)
        if total:
            filled = int(20 * min(done / total, 1.0))
            line = "[%s%s] %3d%% " % ("#" * filled, "." * (20 - filled), 100 * done // total) + line
        sys.stderr.write("\r" + line)
        sys.stderr.flush()


# Outputs --------------------------------------------------------------------

NPY_HEADER = 128  # bytes; room for any shape, rewritten in place at the end


def _npy_header(dtype, count):
    header = "{'descr': '%s', 'fortran_order': False, 'shape': (%d,), }" % (dtype.str, count)
    magic = b"\x93NUMPY\x01\x00"
    body = header.ljust(NPY_HEADER - len(magic) - 2 - 1) + "\n"
    return magic + len(body).to_bytes(2, "little") + body.encode("latin1")


class FlatFile:
    """One flat array written as it grows: raw, or .npy whose header is
    rewritten with the final length.  Written under a temporary name and
    renamed by commit(), so a failed run leaves no file that looks whole."""

    def __init__(self, path, dtype, npy):
        self.numpy = _numpy()
        self.path, self.npy, self.count = path, npy, 0
        self.dtype = self.numpy.dtype(dtype).newbyteorder("<")
        self.tmp = "%s.%d.tmp" % (path, os.getpid())
        try:
            self.f = open(self.tmp, "wb")
        except OSError as e:
            raise UsageError("output %s: %s" % (path, e.strerror or e)) from None
        if npy:
            self.f.write(_npy_header(self.dtype, 0))

    def write(self, array):
        self.f.write(array.astype(self.dtype, copy=False).tobytes())
        self.count += len(array)

    def commit(self):
        if self.npy:
            self.f.seek(0)
            self.f.write(_npy_header(self.dtype, self.count))
        self.f.close()
        os.replace(self.tmp, self.path)

    def discard(self):
        self.f.close()
        os.unlink(self.tmp)


class FlatOutput:
    """Ids and document offsets, as encode_ordinary_to_buffer gives them."""

    def __init__(self, path, fmt, dtype):
        stem = path[: -len("." + fmt)] if path.endswith("." + fmt) else path
        self.ids = FlatFile(path, dtype, fmt == "npy")
        self.offsets = FlatFile(stem + ".offsets.npy", "int64", True)
        self.offsets.write(self.ids.numpy.zeros(1, "int64"))

    def write(self, data, offsets):
        start = self.ids.count
        self.ids.write(data)
        self.offsets.write(offsets[1:] + start)

    def commit(self):
        self.ids.commit()
        self.offsets.commit()

    def discard(self):
        self.ids.discard()
        self.offsets.discard()


class JsonlOutput:
    def __init__(self, path):
        self.path = path
        if path == "-":
            self.f, self.tmp = sys.stdout, None
        else:
            self.tmp = "%s.%d.tmp" % (path, os.getpid())
            try:
                self.f = open(self.tmp, "w", encoding="utf-8")
            except OSError as e:
                raise UsageError("output %s: %s" % (path, e.strerror or e)) from None

    def write(self, data, offsets):
        ids = data.tolist()
        self.f.writelines('{"ids": [%s]}\n' % ", ".join(map(str, ids[a:b]))
                          for a, b in zip(offsets[:-1].tolist(), offsets[1:].tolist()))

    def commit(self):
        self.f.flush()
        if self.tmp is not None:
            self.f.close()
            os.replace(self.tmp, self.path)

    def discard(self):
        if self.tmp is not None:
            self.f.close()
            os.unlink(self.tmp)


def output_format(args):
    if args.format:
        return args.format
    suffix = os.path.splitext(args.output)[1].lstrip(".")
    if args.output == "-":
        return "jsonl"
    if suffix not in FORMATS:
        raise UsageError("output %s: cannot tell the format from its suffix; name it .bin, .npy or .jsonl, "
                         "or give --format" % args.output)
    return suffix


def with_eot(numpy, data, offsets, eot):
    """Every document followed by the id eot."""
    count = len(offsets) - 1
    return (numpy.insert(data, offsets[1:], numpy.uint32(eot)),
            offsets + numpy.arange(count + 1, dtype=offsets.dtype))


# Commands -------------------------------------------------------------------

def _inputs(args):
    return Inputs(args.inputs, args.text_field, args.lines, args.jsonl)


def _progress(args, inputs):
    return Progress(inputs, not args.quiet and sys.stderr.isatty())


def cmd_encode(args):
    numpy = _numpy()
    model = Model(args.model)
    fmt = output_format(args)
    if fmt != "jsonl" and args.output == "-":
        raise UsageError("%s output needs a file name (-o NAME.%s)" % (fmt, fmt))
    eot = None if args.eot is None else model.token_id(args.eot)
    if args.dtype == "uint16" and fmt != "jsonl":
        largest = max(model.tok.n_vocab - 1, eot or 0)
        if largest > 0xFFFF:
            raise UsageError("uint16 cannot hold the ids of model %s (up to %d); use --dtype uint32"
                             % (args.model, largest))
    inputs = _inputs(args)
    out = JsonlOutput(args.output) if fmt == "jsonl" else FlatOutput(args.output, fmt, args.dtype)
    progress = _progress(args, inputs)
    try:
        for batch in prefetched(batches(inputs, args.batch_mb << 20)):
            result = model.tok.encode_ordinary_to_buffer(batch, num_threads=args.threads)
            data, offsets = result["data"], result["offsets"]
            if eot is not None:
                data, offsets = with_eot(numpy, data, offsets, eot)
            if args.dtype == "uint16" and len(data) and int(data.max()) > 0xFFFF:
                raise UsageError("id %d does not fit in uint16; use --dtype uint32" % int(data.max()))
            out.write(data, offsets)
            progress.add(len(data), len(batch))
    except BaseException:
        out.discard()
        raise
    finally:
        progress.close()
    out.commit()
    return 0


def cmd_count(args):
    model = Model(args.model)
    inputs = _inputs(args)
    progress = _progress(args, inputs)
    total = 0
    try:
        for batch in prefetched(batches(inputs, args.batch_mb << 20)):
            counts = model.tok.count_tokens_batch(batch, num_threads=args.threads)
            if args.per_document:
                sys.stdout.writelines("%d\n" % c for c in counts)
            total += sum(counts)
            progress.add(sum(counts), len(batch))
    finally:
        progress.close()
    if not args.per_document:
        print(total)
    return 0


def _read_ids(args):
    """(ids, offsets) of a file that encode wrote, or of --ids."""
    numpy = _numpy()
    if args.ids is not None:
        return numpy.array(args.ids, "uint32"), numpy.array([0, len(args.ids)], "int64")
    if args.input is None:
        raise UsageError("decode needs an input file (.bin, .npy or .jsonl) or --ids")
    path = args.input
    try:
        if path.endswith(".jsonl"):
            rows = []
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    try:
                        rows.append(json.loads(line)["ids"])
                    except (ValueError, KeyError, TypeError):
                        raise UsageError('%s:%d: not a line of {"ids": [...]}' % (path, number)) from None
            lengths = numpy.array([len(r) for r in rows], "int64")
            offsets = numpy.concatenate([[0], numpy.cumsum(lengths)]).astype("int64")
            flat = numpy.array([i for r in rows for i in r], "uint32")
            return flat, offsets
        if path.endswith(".npy"):
            data = numpy.load(path, mmap_mode="r")
            stem = path[: -len(".npy")]
        else:
            data = numpy.memmap(path, dtype="<" + numpy.dtype(args.dtype).str[1:], mode="r") \
                if os.path.getsize(path) else numpy.zeros(0, args.dtype)
            stem = path[: -len(".bin")] if path.endswith(".bin") else path
        offsets_path = stem + ".offsets.npy"
        if os.path.exists(offsets_path):
            offsets = numpy.load(offsets_path)
            if len(offsets) == 0 or offsets[0] != 0 or offsets[-1] != len(data) or (numpy.diff(offsets) < 0).any():
                raise UsageError("%s does not describe the %d ids of %s" % (offsets_path, len(data), path))
        else:
            offsets = numpy.array([0, len(data)], "int64")
        return data, offsets
    except OSError as e:
        raise UsageError("input %s: %s" % (path, e.strerror or e)) from None
    except ValueError as e:
        raise UsageError("input %s: %s" % (path, e)) from None


def cmd_decode(args):
    model = Model(args.model)
    data, offsets = _read_ids(args)
    if len(data) and int(data.max()) >= model.tok.n_vocab:
        raise UsageError("id %d is outside the vocabulary of model %s (%d ids)"
                         % (int(data.max()), args.model, model.tok.n_vocab))
    try:
        out = sys.stdout if args.output == "-" else open(args.output, "w", encoding="utf-8")
    except OSError as e:
        raise UsageError("output %s: %s" % (args.output, e.strerror or e)) from None
    try:
        starts = offsets.tolist()
        step = 4096
        for first in range(0, len(starts) - 1, step):
            bounds = starts[first:first + step + 1]
            rows = [data[a:b].tolist() for a, b in zip(bounds[:-1], bounds[1:])]
            texts = model.tok.decode_batch(rows, num_threads=args.threads)
            if args.format == "jsonl":
                out.writelines(json.dumps({"text": t}, ensure_ascii=False) + "\n" for t in texts)
            else:
                out.writelines(t + "\n" for t in texts)
    finally:
        if out is not sys.stdout:
            out.close()
    return 0


def _median_seconds(call, rounds):
    call()  # warm-up: caches, pools, first-touch pages
    times = []
    for _ in range(max(rounds, 1)):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2], result


def _peer_calls(model, docs, names, threads):
    """name -> (threads, call returning lists of ids) for every installed peer
    asked for; a peer that is missing or cannot load the model is reported."""
    calls, skipped = {}, {}
    cores = threads or os.cpu_count() or 1
    if "tokenizers" in names:
        try:
            import tokenizers
            hf = tokenizers.Tokenizer.from_file(model.json_path())
            hf.no_truncation()
            hf.no_padding()
            calls["tokenizers", cores] = lambda: [e.ids for e in hf.encode_batch_fast(docs, add_special_tokens=False)]
            calls["tokenizers", 1] = lambda: [hf.encode(d, add_special_tokens=False).ids for d in docs]
        except Exception as e:
            skipped["tokenizers"] = str(e) or type(e).__name__
    if "tiktoken" in names:
        if model.tiktoken is None:
            skipped["tiktoken"] = "the model is not a tiktoken encoding"
        else:
            try:
                import tiktoken
                from . import _tiktoken
                _, pattern, special = _tiktoken.ENCODINGS[model.tiktoken]
                ranks = _tiktoken.parse_ranks(_tiktoken.read_rank_file(model.tiktoken))
                enc = tiktoken.Encoding(model.tiktoken, pat_str=pattern, mergeable_ranks=ranks,
                                        special_tokens=special)
                calls["tiktoken", cores] = lambda: enc.encode_ordinary_batch(docs, num_threads=cores)
                calls["tiktoken", 1] = lambda: [enc.encode_ordinary(d) for d in docs]
            except Exception as e:
                skipped["tiktoken"] = str(e) or type(e).__name__
    return calls, skipped


def cmd_bench(args):
    numpy = _numpy()
    model = Model(args.model)
    docs = list(_inputs(args))
    if not docs:
        raise UsageError("the inputs hold no document")
    size = sum(len(d.encode("utf-8")) for d in docs)
    names = {n.strip() for n in args.peers.split(",") if n.strip()}
    unknown = names - {"tokenizers", "tiktoken"}
    if unknown:
        raise UsageError("unknown peer %s (peers: tokenizers, tiktoken)" % ", ".join(sorted(unknown)))
    cores = args.threads or os.cpu_count() or 1
    ours = {("vantrel", n): (lambda n=n: model.tok.encode_ordinary_to_buffer(docs, num_threads=n))
            for n in (cores, 1)}
    peers, skipped = _peer_calls(model, docs, names, args.threads)
    reference = model.tok.encode_ordinary_to_buffer(docs, num_threads=cores)
    ref_data, ref_offsets = reference["data"], reference["offsets"]
    tokens = len(ref_data)
    print("model %s: %d documents, %.2f MB, %d tokens; median of %d calls" % (
        args.model, len(docs), size / 1e6, tokens, max(args.rounds, 1)))
    print("%-12s %7s %10s %12s  %s" % ("", "threads", "MB/s", "M tokens/s", "ids"))
    differ = False
    for (name, threads), call in list(ours.items()) + sorted(peers.items()):
        seconds, result = _median_seconds(call, args.rounds)
        if name == "vantrel":
            same = numpy.array_equal(result["data"], ref_data)
        else:
            lengths = numpy.fromiter(map(len, result), "int64", len(result))
            flat = numpy.fromiter((i for row in result for i in row), "uint32", int(lengths.sum()))
            same = numpy.array_equal(numpy.diff(ref_offsets), lengths) and numpy.array_equal(flat, ref_data)
        differ |= not same
        print("%-12s %7d %10.1f %12.2f  %s" % (name, threads, size / 1e6 / seconds, tokens / 1e6 / seconds,
                                               "same" if same else "DIFFER"))
    for name, why in sorted(skipped.items()):
        print("%-12s skipped: %s" % (name, why))
    if differ:
        print("ids differ from vantrel's (text holding a special token's string is one cause: the peers "
              "match it, encode_ordinary does not)")
    return 1 if differ else 0


# Arguments ------------------------------------------------------------------

def _positive(kind):
    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            value = -1
        if value < 0:
            raise argparse.ArgumentTypeError("%r is not a number of zero or more" % text)
        return value
    return parse


def parser():
    p = argparse.ArgumentParser(prog=PROG, description="Fast BPE tokenisation with exactly the reference ids.")
    sub = p.add_subparsers(dest="command", required=True, metavar="command")

    def command(name, help, inputs=True):
        c = sub.add_parser(name, help=help, description=help)
        c.add_argument("model", help="tokenizer.json (or a folder with one), tiktoken encoding name, or hub id")
        if inputs:
            c.add_argument("inputs", nargs="+", metavar="input",
                           help="text or JSONL file (.gz, .xz, .bz2 read too), folder, or - for stdin")
            c.add_argument("--text-field", default="text", help="field of a JSONL record that holds the text")
            c.add_argument("--jsonl", action="store_true", help="read every input (stdin too) as JSONL")
            c.add_argument("--lines", action="store_true", help="each line of a text input is a document")
            c.add_argument("--batch-mb", type=_positive(int), default=16, help="MiB of text per batch")
            c.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
        c.add_argument("--threads", type=_positive(int), default=0, help="worker threads (0: every core)")
        return c

    c = command("encode", "Token ids of documents, to a flat .bin/.npy with offsets beside it, or to JSONL")
    c.add_argument("-o", "--output", required=True, help="NAME.bin, NAME.npy, NAME.jsonl, or - (JSONL on stdout)")
    c.add_argument("--format", choices=FORMATS, help="output format (default: from the suffix)")
    c.add_argument("--dtype", choices=("uint32", "uint16"), default="uint32", help="id type of .bin/.npy")
    c.add_argument("--eot", metavar="TOKEN", help="end every document with this token (its text or id)")
    c.set_defaults(run=cmd_encode)

    c = command("count", "Number of tokens of documents")
    c.add_argument("--per-document", action="store_true", help="one count per document, one a line")
    c.set_defaults(run=cmd_count)

    c = command("decode", "Text of ids that encode wrote (one document a line), or of --ids", inputs=False)
    c.add_argument("input", nargs="?", help="NAME.bin (with --dtype), NAME.npy or NAME.jsonl")
    c.add_argument("--ids", type=_positive(int), nargs="+", help="ids to decode instead of a file")
    c.add_argument("--dtype", choices=("uint32", "uint16"), default="uint32", help="id type of a .bin input")
    c.add_argument("-o", "--output", default="-", help="text file (default: stdout)")
    c.add_argument("--format", choices=("text", "jsonl"), default="text", help='plain lines or {"text": ...}')
    c.set_defaults(run=cmd_decode)

    c = command("bench", "Throughput of the model on your own files, beside the installed peers")
    c.add_argument("--rounds", type=_positive(int), default=3, help="timed calls per figure (median)")
    c.add_argument("--peers", default="tokenizers,tiktoken", help="peers to measure, comma-separated")
    c.set_defaults(run=cmd_bench)
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        return args.run(args)
    except UsageError as e:
        sys.stderr.write("%s %s: error: %s\n" % (PROG, args.command, e))
        return 2
    except KeyboardInterrupt:
        sys.stderr.write("\n")
        return 130
    except BrokenPipeError:
        # The reader of stdout went away (| head): no traceback, and no
        # second error when the interpreter flushes stdout at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
