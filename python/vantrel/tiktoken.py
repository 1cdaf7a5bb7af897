"""The module interface of tiktoken over vantrel's core.

    import vantrel.tiktoken as tiktoken
    enc = tiktoken.get_encoding("cl100k_base")
    enc.encode("hello <|endoftext|>", allowed_special="all")

Results and errors are tiktoken's: disallowed special text raises
ValueError, unknown token ids raise KeyError, lone surrogates are encoded as
U+FFFD.  Rank files come from VANTREL_TIKTOKEN_DIR, tiktoken's download cache
or a download (see vantrel._tiktoken).
"""

import functools
import hashlib
import itertools
import json
import re
import threading

from . import _core, _tiktoken

__all__ = ["Encoding", "get_encoding", "encoding_for_model", "encoding_name_for_model",
           "list_encoding_names"]

_ENDOFTEXT = "<|endoftext|>"
_FIM = {"<|fim_prefix|>": 50281, "<|fim_middle|>": 50282, "<|fim_suffix|>": 50283}
_HARMONY = {"<|startoftext|>": 199998, _ENDOFTEXT: 199999, "<|reserved_200000|>": 200000,
            "<|reserved_200001|>": 200001, "<|return|>": 200002, "<|constrain|>": 200003,
            "<|reserved_200004|>": 200004, "<|channel|>": 200005, "<|start|>": 200006, "<|end|>": 200007,
            "<|message|>": 200008, "<|reserved_200009|>": 200009, "<|reserved_200010|>": 200010,
            "<|reserved_200011|>": 200011, "<|call|>": 200012,
            **{"<|reserved_%d|>" % i: i for i in range(200013, 201088)}}

# The split patterns as programs read them from `_pat_str`: the same splits
# as the rank files' patterns, spelled with possessive quantifiers.
_R50K_PATTERN = r"'(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s"
_PATTERNS = {
    "r50k_base": _R50K_PATTERN,
    "p50k_base": _R50K_PATTERN,
    "cl100k_base": (r"'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|"
                    r"\s++$|\s*[\r\n]|\s+(?!\S)|\s"),
    "o200k_base": _tiktoken.ENCODINGS["o200k_base"][1],
}

# name -> (rank file, special tokens beyond the rank file's own, explicit n_vocab)
_ALIASES = {
    "gpt2": ("r50k_base", {}, 50257),
    "r50k_base": ("r50k_base", {}, 50257),
    "p50k_base": ("p50k_base", {}, 50281),
    "p50k_edit": ("p50k_base", _FIM, None),
    "cl100k_base": ("cl100k_base", {}, None),
    "o200k_base": ("o200k_base", {}, None),
    "o200k_harmony": ("o200k_base", _HARMONY, None),
}

_MODEL_TO_ENCODING = {
    **dict.fromkeys(["o1", "o3", "o4-mini", "gpt-5", "gpt-4.1", "gpt-4o", "gpt-4.5"], "o200k_base"),
    **dict.fromkeys(["gpt-4", "gpt-3.5-turbo", "gpt-3.5", "gpt-35-turbo", "davinci-002", "babbage-002",
                     "text-embedding-ada-002", "text-embedding-3-small", "text-embedding-3-large"],
                    "cl100k_base"),
    **dict.fromkeys(["text-davinci-003", "text-davinci-002", "code-davinci-002", "code-davinci-001",
                     "code-cushman-002", "code-cushman-001", "davinci-codex", "cushman-codex"], "p50k_base"),
    **dict.fromkeys(["text-davinci-edit-001", "code-davinci-edit-001"], "p50k_edit"),
    **dict.fromkeys(["text-davinci-001", "text-curie-001", "text-babbage-001", "text-ada-001", "davinci",
                     "curie", "babbage", "ada", "text-similarity-davinci-001", "text-similarity-curie-001",
                     "text-similarity-babbage-001", "text-similarity-ada-001", "text-search-davinci-doc-001",
                     "text-search-curie-doc-001", "text-search-babbage-doc-001", "text-search-ada-doc-001",
                     "code-search-babbage-code-001", "code-search-ada-code-001"], "r50k_base"),
    "gpt2": "gpt2", "gpt-2": "gpt2",
}
_MODEL_PREFIX_TO_ENCODING = {
    **dict.fromkeys(["o1-", "o3-", "o4-mini-", "gpt-5-", "gpt-4.5-", "gpt-4.1-", "chatgpt-4o-", "gpt-4o-",
                     "ft:gpt-4o"], "o200k_base"),
    **dict.fromkeys(["gpt-4-", "gpt-3.5-turbo-", "gpt-35-turbo-", "ft:gpt-4", "ft:gpt-3.5-turbo",
                     "ft:davinci-002", "ft:babbage-002"], "cl100k_base"),
    "gpt-oss-": "o200k_harmony",
}


def list_encoding_names():
    """Names get_encoding knows."""
    return list(_ALIASES)


def encoding_name_for_model(model_name):
    """The encoding name of an OpenAI model name; KeyError when unknown."""
    if model_name in _MODEL_TO_ENCODING:
        return _MODEL_TO_ENCODING[model_name]
    for prefix, name in _MODEL_PREFIX_TO_ENCODING.items():
        if model_name.startswith(prefix):
            return name
    raise KeyError(
        "Could not automatically map %s to a tokeniser. Please use `tiktoken.get_encoding` to "
        "explicitly get the tokeniser you expect." % model_name)


def encoding_for_model(model_name):
    """get_encoding(encoding_name_for_model(model_name))."""
    return get_encoding(encoding_name_for_model(model_name))


_ENCODINGS = {}
_LOCK = threading.Lock()


def get_encoding(encoding_name):
    """The Encoding of a name of list_encoding_names(), made once per process."""
    if encoding_name not in _ALIASES:
        raise ValueError("Unknown encoding %s. Plugins found: []" % encoding_name)
    with _LOCK:
        enc = _ENCODINGS.get(encoding_name)
        if enc is None:
            enc = _ENCODINGS[encoding_name] = Encoding._named(encoding_name)
    return enc


@functools.lru_cache(maxsize=None)
def _rank_table(file_name):
    return _tiktoken.parse_ranks(_tiktoken.read_rank_file(file_name))


@functools.lru_cache(maxsize=64)
def _special_regex(tokens):
    return re.compile("|".join(map(re.escape, tokens)))


def _raise_disallowed(token):
    raise ValueError(
        f"Encountered text corresponding to disallowed special token {token!r}.\n"
        "If you want this text to be encoded as a special token, "
        f"pass it to `allowed_special`, e.g. `allowed_special={{{token!r}, ...}}`.\n"
        f"If you want this text to be encoded as normal text, disable the check for this token "
        f"by passing `disallowed_special=(enc.special_tokens_set - {{{token!r}}})`.\n"
        "To disable this check for all special tokens, pass `disallowed_special=()`.\n")


def _scrub(text):
    """Text a UTF-8 encoder accepts: paired surrogates joined, lone ones U+FFFD."""
    return text.encode("utf-16", "surrogatepass").decode("utf-16", "replace")


class Encoding:
    """A byte-pair encoding with tiktoken's Encoding interface."""

    def __init__(self, name, *, pat_str, mergeable_ranks, special_tokens, explicit_n_vocab=None):
        """Build an encoding from its split pattern, token bytes -> rank and
        special token -> id (a named encoding's pattern and ranks are shared
        with it)."""
        self.name = name
        self._pat_str = pat_str
        self._ranks = mergeable_ranks
        self._special_tokens = dict(special_tokens)
        self.max_token_value = max(max(mergeable_ranks.values()), max(special_tokens.values(), default=0))
        if explicit_n_vocab:
            assert len(mergeable_ranks) + len(special_tokens) == explicit_n_vocab
            assert self.max_token_value == explicit_n_vocab - 1
        self._setup(_core_of(pat_str, mergeable_ranks, self._special_tokens))

    @classmethod
    def _named(cls, name):
        file_name, extra, n_vocab = _ALIASES[name]
        specials = _tiktoken.ENCODINGS[file_name][2]
        enc = cls.__new__(cls)
        enc.name = name
        enc._pat_str = _PATTERNS[file_name]
        enc._ranks = None  # read on first use: the core holds its own tables
        enc._special_tokens = {**specials, **extra}
        core = _core_with_specials(file_name, enc._special_tokens)
        enc.max_token_value = n_vocab - 1 if n_vocab is not None else core.n_vocab - 1
        enc._file_name = file_name
        enc._setup(core)
        return enc

    def _setup(self, core):
        self._core = core
        self._n_core = core.n_vocab
        self._decoder_specials = {i: s.encode("utf-8") for s, i in self._special_tokens.items()}
        self.special_tokens_set = set(self._special_tokens)
        self._all_specials = frozenset(self._special_tokens)
        self._hole_set = None
        # The core splits at every special token, leftmost-longest; tiktoken's
        # specials never overlap, so that is its split too.
        core.set_special_tokens(list(self._special_tokens), list(self._special_tokens.values()),
                                [False] * len(self._special_tokens), [False] * len(self._special_tokens), 0)

    @property
    def _mergeable_ranks(self):
        if self._ranks is None:
            self._ranks = _rank_table(self._file_name)
        return self._ranks

    def __repr__(self):
        return "<Encoding %r>" % self.name

    def __getstate__(self):
        if self.name in _ALIASES and getattr(self, "_file_name", None) is not None:
            return self.name
        return {"name": self.name, "pat_str": self._pat_str, "mergeable_ranks": self._mergeable_ranks,
                "special_tokens": self._special_tokens}

    def __setstate__(self, value):
        if isinstance(value, str):
            self.__dict__.update(get_encoding(value).__dict__)
            return
        self.__init__(**value)

    # Encoding ------------------------------------------------------------------------

    @property
    def n_vocab(self):
        """max_token_value + 1."""
        return self.max_token_value + 1

    @property
    def eot_token(self):
        """The id of <|endoftext|>."""
        return self._special_tokens[_ENDOFTEXT]

    def is_special_token(self, token):
        """Whether an id is a special token's."""
        return token in self._decoder_specials

    def _allowed(self, allowed_special, disallowed_special, text):
        if allowed_special == "all":
            allowed_special = self._all_specials
        if disallowed_special == "all":
            # The set itself when nothing is allowed: its hash, which finds
            # the regex, is then computed once and not per call.
            disallowed_special = self._all_specials - set(allowed_special) if allowed_special else self._all_specials
        if disallowed_special:
            match = _special_regex(frozenset(disallowed_special)).search(text)
            if match:
                _raise_disallowed(match.group())
        return allowed_special

    def _encode_allowed(self, text, allowed):
        if not allowed:
            return self._core.encode_ordinary(text)
        if allowed == self._all_specials or set(allowed) >= self._all_specials:
            return self._core.encode_special(text)
        # Only some specials count: a match of any other one is passed over
        # and the search goes on one character later.
        regex = _special_regex(self._all_specials)
        ids, start, find = [], 0, 0
        while True:
            m = regex.search(text, find)
            if m is not None and m.group() not in allowed:
                find = m.start() + 1
                continue
            end = m.start() if m else len(text)
            ids.extend(self._core.encode_ordinary(text[start:end]))
            if m is None:
                return ids
            ids.append(self._special_tokens[m.group()])
            start = find = m.end()

    def encode(self, text, *, allowed_special=set(), disallowed_special="all"):
        """Token ids of text; special tokens are recognised where allowed
        and raise ValueError where disallowed (all of them by default)."""
        if disallowed_special == "all" and not allowed_special:
            # The default call: text holding a special token is refused, so
            # the core's matcher alone decides whether to encode it.
            try:
                ids = self._core.encode_ordinary_unless_special(text)
            except UnicodeEncodeError:
                ids = None
            if ids is not None:
                return ids
        allowed = self._allowed(allowed_special, disallowed_special, text)
        try:
            return self._encode_allowed(text, allowed)
        except UnicodeEncodeError:
            return self._encode_allowed(_scrub(text), allowed)

    def encode_ordinary(self, text):
        """Token ids of text, special tokens encoded as ordinary text."""
        try:
            return self._core.encode_ordinary(text)
        except UnicodeEncodeError:
            return self._core.encode_ordinary(_scrub(text))

    def encode_to_numpy(self, text, *, allowed_special=set(), disallowed_special="all"):
        """encode as a numpy uint32 array (text with lone surrogates raises
        UnicodeEncodeError here, as it does in tiktoken)."""
        import numpy as np
        allowed = self._allowed(allowed_special, disallowed_special, text)
        try:
            if not allowed:
                return np.frombuffer(self._core.encode_to_bytes(text), dtype=np.uint32)
            return np.array(self._encode_allowed(text, allowed), dtype=np.uint32)
        except UnicodeEncodeError:
            text.encode("utf-8")  # raises the codec's own error
            raise

    def encode_ordinary_batch(self, text, *, num_threads=8):
        """encode_ordinary of each text, in parallel."""
        try:
            return self._core.encode_ordinary_batch(text, num_threads)
        except UnicodeEncodeError:
            return self._core.encode_ordinary_batch([_scrub(t) for t in text], num_threads)

    def encode_batch(self, text, *, num_threads=8, allowed_special=set(), disallowed_special="all"):
        """encode of each text, in parallel where the specials allow."""
        if disallowed_special == "all" and not allowed_special:
            # The default call: the workers refuse text holding a special
            # token as they encode, instead of a search here over every text
            # first (a fifth of the call at 8 workers).
            try:
                rows = self._core.encode_ordinary_unless_special_batch(text, num_threads)
            except UnicodeEncodeError:
                rows = None
            if rows is not None:
                return rows
        if allowed_special == "all":
            allowed_special = self._all_specials
        if disallowed_special == "all":
            disallowed_special = self._all_specials - set(allowed_special)
        if disallowed_special:
            for t in text:
                self._allowed(allowed_special, disallowed_special, t)
        if not allowed_special:
            return self.encode_ordinary_batch(text, num_threads=num_threads)
        if set(allowed_special) >= self._all_specials:
            try:
                return self._core.encode_special_batch(text, num_threads)
            except UnicodeEncodeError:
                return self._core.encode_special_batch([_scrub(t) for t in text], num_threads)
        return [self.encode(t, allowed_special=allowed_special, disallowed_special=()) for t in text]

    def encode_single_token(self, text_or_bytes):
        """The id of exactly one token's text or bytes; KeyError otherwise."""
        data = text_or_bytes.encode("utf-8") if isinstance(text_or_bytes, str) else bytes(text_or_bytes)
        special = self._special_tokens.get(data.decode("utf-8", "replace"))
        if special is not None and self._decoder_specials[special] == data:
            return special
        rank = self._mergeable_ranks.get(data)
        if rank is None:
            raise KeyError(data)
        return rank

    def _encode_bytes(self, text):
        """Token ids of arbitrary bytes: the valid UTF-8 prefix as text, the
        rest merged as bytes together with the last piece before it."""
        try:
            return self.encode_ordinary(text.decode("utf-8"))
        except UnicodeDecodeError as e:
            valid = e.start
        prefix = text[:valid].decode("utf-8")
        ids = self.encode_ordinary(prefix)
        pieces = _pieces(self._pat_str, prefix)
        last = len(self.encode_ordinary(pieces[-1])) if pieces else 0
        bytes_of = self.decode_single_token_bytes
        all_space = lambda i: all(b in b" \n\t" for b in bytes_of(i))  # noqa: E731
        if last and all_space(ids[-last]):
            while last < len(ids) and all_space(ids[-last - 1]):
                last += 1
        tail = text[valid:]
        if last:
            tail = self.decode_bytes(ids[-last:]) + tail
            ids = ids[:-last]
        return ids + _byte_pair_encode(tail, self._mergeable_ranks)

    # Decoding ------------------------------------------------------------------------

    def decode_bytes(self, tokens):
        """The bytes of tokens; KeyError for an id that is no token."""
        tokens = list(tokens)
        if not tokens:
            return b""
        if min(tokens) < 0:
            raise OverflowError("out of range integral type conversion attempted")
        if max(tokens) >= self._n_core or not self._holes.isdisjoint(tokens):
            bad = next(t for t in tokens if t >= self._n_core or t in self._holes)
            raise KeyError("Invalid token for decoding: %d" % bad)
        return self._core.decode_bytes(tokens)

    @property
    def _holes(self):
        """Ids below the core's size that are no token (p50k_base's 50256
        when it is not special, say)."""
        holes = self._hole_set
        if holes is None:
            texts = self._core.decode_batch([[i] for i in range(self._n_core)])
            holes = self._hole_set = frozenset(i for i, t in enumerate(texts) if not t)
        return holes

    def decode(self, tokens, errors="replace"):
        """The text of tokens (UTF-8, with `errors` for broken sequences)."""
        return self.decode_bytes(tokens).decode("utf-8", errors=errors)

    def decode_single_token_bytes(self, token):
        """The bytes of one id; KeyError when it is no token."""
        special = self._decoder_specials.get(token)
        if special is not None:
            return special
        if token < 0:
            raise OverflowError("out of range integral type conversion attempted")
        if token >= self._n_core or token in self._holes:
            raise KeyError(str(token))
        return self._core.decode_bytes([token])

    def decode_tokens_bytes(self, tokens):
        """The bytes of each id."""
        return [self.decode_single_token_bytes(t) for t in tokens]

    def decode_with_offsets(self, tokens):
        """(text, offsets): the character in text where each token starts
        (a token starting inside a character counts from that character)."""
        token_bytes = self.decode_tokens_bytes(tokens)
        text_len, offsets = 0, []
        for token in token_bytes:
            offsets.append(max(0, text_len - (0x80 <= token[0] < 0xC0)))
            text_len += sum(1 for c in token if not 0x80 <= c < 0xC0)
        return b"".join(token_bytes).decode("utf-8", errors="strict"), offsets

    def decode_batch(self, batch, *, errors="replace", num_threads=8):
        """decode of each sequence."""
        return [self.decode(tokens, errors=errors) for tokens in batch]

    def decode_bytes_batch(self, batch, *, num_threads=8):
        """decode_bytes of each sequence."""
        return [self.decode_bytes(tokens) for tokens in batch]

    def token_byte_values(self):
        """The bytes of every ordinary token, sorted."""
        return sorted(self._mergeable_ranks)


def _core_of(pat_str, ranks, specials):
    """The core tokenizer of a constructed encoding: a rank file's when
    pattern and ranks are a named encoding's, else one built from them."""
    for name, enc in list(_ENCODINGS.items()):
        if enc._ranks is ranks and enc._pat_str == pat_str:
            return _core_with_specials(enc._file_name, specials)
    doc = _tiktoken.document(pat_str, ranks, specials, total=False)
    return _core.Tokenizer.from_buffer(json.dumps(doc, ensure_ascii=False))


def _core_with_specials(file_name, specials):
    """The core tokenizer of a rank file with `specials` as its added
    tokens; the converted file is kept in the cache beside the plain one."""
    if specials == _tiktoken.ENCODINGS[file_name][2]:
        return _core.Tokenizer.from_tiktoken(file_name)
    plain = _tiktoken.get_cached_tokenizer_path(file_name)
    key = hashlib.sha256(json.dumps([plain, sorted(specials.items())]).encode()).hexdigest()[:16]
    path = _tiktoken.cache_dir() / ("%s-%s.tokenizer.json" % (file_name, key))
    if not path.is_file():
        with open(plain, encoding="utf-8") as f:
            doc = json.load(f)
        doc["added_tokens"] = [
            {"id": i, "content": s, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True}
            for s, i in sorted(specials.items(), key=lambda item: item[1])]
        _tiktoken.write_atomically(path, json.dumps(doc, ensure_ascii=False))
    return _core.Tokenizer(str(path))


def _byte_pair_encode(data, ranks):
    """Ranks of the parts of `data` merged lowest pair first (leftmost on ties)."""
    if not data:
        return []
    if data in ranks:
        return [ranks[data]]
    parts = [data[i:i + 1] for i in range(len(data))]
    while len(parts) > 1:
        best, at = None, -1
        for i in range(len(parts) - 1):
            r = ranks.get(parts[i] + parts[i + 1])
            if r is not None and (best is None or r < best):
                best, at = r, i
        if best is None:
            break
        parts[at:at + 2] = [parts[at] + parts[at + 1]]
    return [ranks[p] for p in parts]


# White_Space, what \s means to the split patterns' engine (Python's \s
# also takes U+001C..U+001F).
_SPACE_CLASS = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
_QUANTIFIER = re.compile(r"[*+?]|\{\d*(?:,\d*)?\}")
_GROUP_HEAD = re.compile(r"\((?:\?(?:[:=!]|<[=!]|P<\w+>|[a-zA-Z]+:))?")


@functools.lru_cache(maxsize=None)
def _python_pattern(pat_str):
    """pat_str for Python's re, matching what the split patterns' engine
    matches: Unicode property classes spelled out, \\s as White_Space, $ as
    the end of the text, and possessive quantifiers (which re lacks before
    3.11) as a lookahead that captures what the greedy quantifier takes,
    matched again by a backreference that cannot give any of it back."""
    import sys
    import unicodedata
    wanted = set(re.findall(r"\\[pP]\{(\w+)\}", pat_str))
    members = {w: [] for w in wanted}
    for cp in range(sys.maxunicode + 1):
        cat = unicodedata.category(chr(cp))
        for w in wanted:
            if cat.startswith(w):
                members[w].append(cp)

    def ranges(cps):
        out, i = [], 0
        while i < len(cps):
            j = i
            while j + 1 < len(cps) and cps[j + 1] == cps[j] + 1:
                j += 1
            out.append(re.escape(chr(cps[i])) + ("-" + re.escape(chr(cps[j])) if j > i else ""))
            i = j + 1
        return "".join(out)

    spelled = {w: ranges(members[w]) for w in wanted}
    spelled["s"] = _SPACE_CLASS
    possessive = itertools.count()

    def escape(at, in_class):
        """(translation, length) of the escape at pat_str[at]."""
        m = re.match(r"\\([pP])\{(\w+)\}|\\([sS])", pat_str[at:])
        if m is None:
            return pat_str[at:at + 2], 2
        negated = (m.group(1) or m.group(3)).isupper()
        body = spelled[m.group(2) or "s"]
        if in_class:
            return (body, m.end()) if not negated else (pat_str[at:at + m.end()], m.end())
        return ("[^" if negated else "[") + body + "]", m.end()

    def sequence(at):
        """(translation, end) of pat_str from `at` to the ")" closing it."""
        atoms = []
        while at < len(pat_str) and pat_str[at] != ")":
            c = pat_str[at]
            quantifier = _QUANTIFIER.match(pat_str, at) if atoms else None
            if quantifier:
                at = quantifier.end()
                if at < len(pat_str) and pat_str[at] == "+":
                    name = "_p%d" % next(possessive)
                    atoms[-1] = "(?=(?P<%s>%s%s))(?P=%s)" % (name, atoms[-1], quantifier.group(), name)
                    at += 1
                else:
                    lazy = "?" if at < len(pat_str) and pat_str[at] == "?" else ""
                    atoms[-1] += quantifier.group() + lazy
                    at += len(lazy)
            elif c == "(":
                head = _GROUP_HEAD.match(pat_str, at).group()
                inner, at = sequence(at + len(head))
                atoms.append(head + inner + ")")
                at += 1
            elif c == "[":
                body, at = ["["], at + 1
                if pat_str[at] == "^":
                    body.append("^")
                    at += 1
                first = True
                while pat_str[at] != "]" or first:
                    first = False
                    if pat_str[at] == "\\":
                        text, n = escape(at, True)
                        body.append(text)
                        at += n
                    else:
                        body.append(re.escape(pat_str[at]) if pat_str[at] in "[&~|" else pat_str[at])
                        at += 1
                atoms.append("".join(body) + "]")
                at += 1
            elif c == "\\":
                text, n = escape(at, False)
                atoms.append(text)
                at += n
            else:
                atoms.append("\\Z" if c == "$" else c)
                at += 1
        return "".join(atoms), at

    translated, _ = sequence(0)
    return re.compile(translated)


def _pieces(pat_str, text):
    return [m.group() for m in _python_pattern(pat_str).finditer(text)]
