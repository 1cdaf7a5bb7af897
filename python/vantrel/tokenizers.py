"""The tokenizer users of Hugging Face `tokenizers` call, over vantrel's core.

    from vantrel.tokenizers import Tokenizer
    tok = Tokenizer.from_file("tokenizer.json")
    enc = tok.encode("Hello world")          # enc.ids, enc.tokens, enc.offsets, ...

The file's added tokens, post-processor, padding and truncation are applied
as the reference applies them.  Ids come from the core in one native call per
text (or one per batch); token strings and offsets are worked out only when
read.
"""

import hashlib
import itertools
import json
import re

from . import _core
from ._added import AddedToken, Matcher
from ._offsets import Refused, mapped, shifted
from ._post import Part, Processor, TruncationError, content_part, pad_length, padded, trimmed, truncate

__all__ = ["AddedToken", "Encoding", "Tokenizer", "TruncationError"]

_BYTE_TOKEN = re.compile(r"<0x([0-9A-Fa-f]{2})>\Z")
_UNICODE_FORMS = ("NFC", "NFD", "NFKC", "NFKD")


class Encoding:
    """One encoded input: ids with their type ids, tokens, character offsets
    (into the sequence each token came from), masks and the windows that
    truncation cut off (`overflowing`)."""

    # _built is the list of parts, or None while it is not made: `ids` alone
    # is what most callers read, so a plain encoding keeps only its input
    # (_source: text, add_special_tokens) and makes its parts on first use.
    __slots__ = ("_built", "_source", "_owner", "ids", "overflowing", "_tokens", "_offsets")

    def __init__(self, parts, owner, overflowing=()):
        self._built = parts
        self._source = None
        self._owner = owner
        self.ids = parts[0].ids if len(parts) == 1 else [i for p in parts for i in p.ids]
        self.overflowing = list(overflowing)
        self._tokens = None
        self._offsets = None

    @classmethod
    def _plain(cls, ids, owner, text, add_special_tokens):
        """The encoding of one text, not truncated nor padded, from its ids."""
        enc = cls.__new__(cls)
        enc._built = None
        enc._source = (text, add_special_tokens)
        enc._owner = owner
        enc.ids = ids
        enc.overflowing = []
        enc._tokens = None
        enc._offsets = None
        return enc

    @property
    def _parts(self):
        if self._built is None:
            self._built = self._owner._plain_parts(self.ids, *self._source)
        return self._built

    def __len__(self):
        return len(self.ids)

    def _with_overflowing(self, overflowing):
        self.overflowing = overflowing
        return self

    def __repr__(self):
        return "Encoding(num_tokens=%d, attributes=[ids, type_ids, tokens, offsets, " \
               "attention_mask, special_tokens_mask, overflowing])" % len(self.ids)

    @property
    def type_ids(self):
        """Segment id of each token (0 for the first sequence, usually 1 for a pair's second)."""
        return [p.type_id for p in self._parts for _ in p.ids]

    @property
    def attention_mask(self):
        """1 for every token, 0 for padding."""
        return [0 if p.pad else 1 for p in self._parts for _ in p.ids]

    @property
    def special_tokens_mask(self):
        """1 for the post-processor's tokens and padding, 0 for the text's own."""
        return [1 if p.special else 0 for p in self._parts for _ in p.ids]

    def _gather(self, of_content, of_added):
        out = []
        for p in self._parts:
            if p.content is None:
                out.extend(of_added(p))
            else:
                out.extend(of_content(p.content)[p.lo:p.lo + len(p.ids)])
        return out

    @property
    def tokens(self):
        """The vocabulary string of each id."""
        if self._tokens is None:
            self._tokens = self._gather(_Content.tokens, lambda p: p.tokens)
        return self._tokens

    @property
    def offsets(self):
        """(start, end) in characters of each token in its sequence; (0, 0) for added ids."""
        if self._offsets is None:
            self._offsets = self._gather(_Content.offsets, lambda p: [(0, 0)] * len(p.ids))
        return self._offsets

    @property
    def word_ids(self):
        """Index of the input word each token came from (pretokenized input);
        None for the post-processor's ids and padding."""
        return self._gather(_Content.word_ids, lambda p: [None] * len(p.ids))

    @property
    def n_sequences(self):
        """1, or 2 for an encoded pair."""
        return len({id(p.content) for p in self._parts if p.content is not None}) or 1


class _Content:
    """One input sequence after the model, before truncation: its ids and
    the text they came from (tokens and offsets are worked out on first use)."""

    __slots__ = ("ids", "text", "owner", "_details")

    def __init__(self, ids, text, owner):
        self.ids = ids
        self.text = text
        self.owner = owner
        self._details = None

    def word_ids(self):
        if not isinstance(self.text, list):
            raise Refused("word_ids are given for pretokenized input (is_pretokenized=True) only")
        return [w for w, word in enumerate(self.text) for _ in self.owner._ids(word)]

    def offsets(self):
        if self._details is None:
            self._details = self.owner._details_of(self)
        if isinstance(self._details[0], Refused):
            raise self._details[0]
        return self._details[0]

    def tokens(self):
        if self._details is None:
            self._details = self.owner._details_of(self)
        return self._details[1]


class _Model:
    """What one tokenizer.json says beyond the core: the vocabulary as
    strings, the file's added tokens, the post-processor and the file's
    padding and truncation."""

    def __init__(self, content):
        self.content = content
        doc = json.loads(content)
        model = doc.get("model") or {}
        self.vocab = dict(model.get("vocab") or {})
        self.byte_fallback = bool(model.get("byte_fallback"))
        # Without a decoder the reference joins the tokens with spaces.
        self.no_decoder = doc.get("decoder") is None
        normalizer = doc.get("normalizer")
        self.plain_normalizer = _only_unicode_forms(normalizer)
        self.first_scheme = _prepend_scheme(doc.get("pre_tokenizer")) == "first"
        self.prepend_normalizer = _has_prepend(normalizer)
        self.post = Processor(doc.get("post_processor"))
        self.around = self.post.around()
        # The core writes the row in one list where the ids are machine words.
        self.around_native = self.around is not None and all(0 <= i < 1 << 32 for i in sum(self.around, []))
        # A token the vocabulary has keeps its vocabulary id, whatever id the
        # entry gives; the others are numbered on from the vocabulary's size
        # in the file's order, as the reference numbers them.
        entries = doc.get("added_tokens") or []
        fresh = itertools.count(len(self.vocab))
        self.added = [(self.vocab[a["content"]] if a["content"] in self.vocab else next(fresh),
                       AddedToken(a["content"], a.get("single_word", False), a.get("lstrip", False),
                                  a.get("rstrip", False), a.get("normalized", True), a.get("special", False)))
                      for a in entries]
        # (id, content) of the entries, as the core's tables hold them
        self.core_added = {(a["id"], a["content"]) for a in entries}
        self.padding = _padding_of(doc.get("padding"))
        self.truncation = _truncation_of(doc.get("truncation"))


def _overlapping(firsts, seconds):
    """Whether an occurrence of some string of `firsts` can overlap one of
    some string of `seconds` in a text: one holds the other, or a proper
    suffix of one is a proper prefix of the other.  (A string holding NUL,
    the joint of the searched lists, may be taken as overlapping.)"""
    joined_firsts, joined_seconds = "\0".join(firsts), "\0".join(seconds)
    if any(a in joined_seconds for a in firsts) or any(b in joined_firsts for b in seconds):
        return True
    return _runs_into(firsts, seconds) or _runs_into(seconds, firsts)


def _runs_into(lefts, rights):
    """Whether a proper suffix of some string of `lefts` is a proper prefix
    of some string of `rights`.  Only a left whose last character some
    right has before its end, and a right whose first character some left
    has after its start, can take part, which leaves few to cut."""
    ends = {c for r in rights for c in r[:-1]}
    starts = {c for s in lefts for c in s[1:]}
    suffixes = {s[k:] for s in lefts if s[-1:] in ends for k in range(1, len(s))}
    return any(r[:k] in suffixes for r in rights if r[:1] in starts for k in range(1, len(r)))


def _only_unicode_forms(normalizer):
    if not normalizer:
        return True
    if normalizer.get("type") == "Sequence":
        return all(_only_unicode_forms(n) for n in normalizer.get("normalizers", []))
    return normalizer.get("type") in _UNICODE_FORMS


def _has_prepend(normalizer):
    if not normalizer:
        return False
    if normalizer.get("type") == "Sequence":
        return any(_has_prepend(n) for n in normalizer.get("normalizers", []))
    return normalizer.get("type") == "Prepend"


def _prepend_scheme(pre_tokenizer):
    if not pre_tokenizer:
        return None
    if pre_tokenizer.get("type") == "Sequence":
        schemes = [_prepend_scheme(p) for p in pre_tokenizer.get("pretokenizers", [])]
        return next((s for s in schemes if s), None)
    if pre_tokenizer.get("type") == "Metaspace":
        return pre_tokenizer.get("prepend_scheme", "always")
    return None


def _direction(value):
    return str(value).lower()


def _padding_of(desc):
    if not desc:
        return None
    strategy = desc.get("strategy")
    length = strategy["Fixed"] if isinstance(strategy, dict) else None
    return {"length": length, "pad_to_multiple_of": desc.get("pad_to_multiple_of"),
            "pad_id": desc.get("pad_id", 0), "pad_token": desc.get("pad_token", "[PAD]"),
            "pad_type_id": desc.get("pad_type_id", 0), "direction": _direction(desc.get("direction", "right"))}


_STRATEGIES = {"LongestFirst": "longest_first", "OnlyFirst": "only_first", "OnlySecond": "only_second"}


def _truncation_of(desc):
    if not desc:
        return None
    strategy = desc.get("strategy", "LongestFirst")
    return {"max_length": desc["max_length"], "stride": desc.get("stride", 0),
            "strategy": _STRATEGIES.get(strategy, strategy),
            "direction": _direction(desc.get("direction", "right"))}


def _read(path):
    with open(path, "rb") as f:
        return f.read()


class Tokenizer:
    """A tokenizer.json with the reference's Python interface; ids, tokens,
    offsets, masks, padding and truncation as the reference gives them."""

    def __init__(self, content):
        """Build from the bytes (or str) of a tokenizer.json; see from_file."""
        if isinstance(content, str):
            content = content.encode("utf-8")
        self._init(_Model(content), _core.Tokenizer.from_buffer(content))

    def _init(self, model, core, added=None, table_loaded=False):
        self._model = model
        self._core = core
        self._n_core = core.n_vocab
        # (id, AddedToken) in the order they were added
        self._added = list(model.added if added is None else added)
        self.padding = model.padding
        self.truncation = model.truncation
        self._names = None
        self._register(table_loaded)

    # Loading -----------------------------------------------------------------

    @staticmethod
    def from_file(path):
        """Load a tokenizer.json file."""
        return Tokenizer(_read(path))

    @staticmethod
    def from_str(json_text):
        """Load the text of a tokenizer.json."""
        return Tokenizer(json_text.encode("utf-8"))

    @staticmethod
    def from_buffer(buffer):
        """Load the bytes of a tokenizer.json."""
        return Tokenizer(bytes(buffer))

    @staticmethod
    def from_pretrained(identifier, revision="main", token=None):
        """Load tokenizer.json of a Hugging Face hub repository (needs huggingface_hub)."""
        try:
            from huggingface_hub import hf_hub_download
        except ImportError as exc:
            raise ValueError("from_pretrained requires huggingface_hub (pip install huggingface_hub)") from exc
        return Tokenizer.from_file(hf_hub_download(identifier, "tokenizer.json", revision=revision, token=token))

    def __reduce__(self):
        state = {"added": [t.as_dict(i) for i, t in self._added], "padding": self.padding,
                 "truncation": self.truncation}
        return (_restore, (self._model.content, state))

    # Added tokens --------------------------------------------------------------

    def _register(self, table_loaded=False):
        """Rebuilds the matchers and (unless it holds them already) the
        core's table from self._added."""
        raw = {t.content: (i, t) for i, t in self._added if not t.normalized}
        normed = {t.content: (i, t) for i, t in self._added if t.normalized}
        # Under a normalizer that does more than a Unicode form, tokens with
        # normalized=True are looked for in the normalized text between the
        # raw ones, which is then encoded as it stands.
        self._normalizing = bool(normed) and not self._model.plain_normalizer
        if self._normalizing:
            try:
                self._core.normalize("")
            except ValueError as error:
                raise ValueError("added tokens with normalized=True are matched on normalized text: %s; "
                                 "add them with normalized=False" % error) from None
            # The reference looks for the token's own normalized form.
            normed = {self._core.normalize(c): entry for c, entry in normed.items()}
        self._raw = Matcher(raw)
        self._normed = Matcher(normed)
        self._specials = {i for i, t in self._added if t.special}
        # Added ids the core does not decode to their content: the core's
        # tables hold the file's tokens at the file's ids.
        self._foreign = {i for i, t in self._added
                         if t.content not in self._model.vocab and (i, t.content) not in self._model.core_added}
        self._by_id = {i: t.content for i, t in self._added}
        if self._normalizing:  # the reference names such a token by its normalized form
            self._by_id.update((i, c) for c, (i, _) in normed.items())
        self._by_content = {t.content: i for i, t in self._added}
        tokens = [t for _, t in self._added]
        # The core's table takes one pass of tokens the core's vocabulary has;
        # anything else goes through the matchers here.
        self._native = (not any(t.single_word for t in tokens) and
                        (not raw or not normed or self._one_pass_agrees(raw, normed)) and
                        not self._normalizing and
                        all(i < self._n_core for i, _ in self._added))
        # text -> ids of a plain encoding, with the post-processor's ids and without
        self._rows = (self._row_maker(self._model.around), self._row_maker(([], [])))
        if table_loaded:
            return
        pairs = list(raw.items()) + list(normed.items()) if self._native else []
        self._core.set_special_tokens([c for c, _ in pairs], [i for _, (i, _) in pairs],
                                      [t.lstrip for _, (_, t) in pairs], [t.rstrip for _, (_, t) in pairs],
                                      2 if self._model.first_scheme else 0)
        self._names = None

    def _one_pass_agrees(self, raw, normed):
        """Whether one leftmost-longest pass over both kinds of tokens cuts
        every text as the two passes do.  It does when no occurrence of a
        raw token can overlap one of a normalized token: the raw pass then
        takes the matches the single pass takes, and each gap it leaves
        holds whole normalized matches only.  Whitespace that strip flags
        take would let matches overlap, and a Prepend normalizer marks the
        text after a normalized match apart, so neither is allowed."""
        if self._model.prepend_normalizer or any(t.lstrip or t.rstrip for _, t in (*raw.values(), *normed.values())):
            return False
        return not _overlapping(list(raw), list(normed))

    def _add(self, tokens, special):
        count = 0
        for token in tokens:
            token = AddedToken.of(token, special)
            if not token.content:
                continue
            existing = self._by_content.get(token.content)
            if existing is not None:
                if dict(self._added)[existing] != token:
                    self._added = [(i, token if i == existing else t) for i, t in self._added]
                    count += 1
                continue
            id_ = self._model.vocab.get(token.content)
            if id_ is None:
                id_ = self._next_id()
            count += 1
            self._added.append((id_, token))
            self._by_content[token.content] = id_
        self._register()
        return count

    def _next_id(self):
        """The id the reference gives a new token: one past the highest
        added id once that reaches the vocabulary's size, else that size
        (ids the vocabulary leaves unused are not filled)."""
        top = max((i for i, _ in self._added), default=-1)
        size = len(self._model.vocab)
        return top + 1 if top >= size else size

    def add_tokens(self, tokens):
        """Register tokens (str or AddedToken) matched in text before the model;
        returns how many were new or changed."""
        return self._add(tokens, False)

    def add_special_tokens(self, tokens):
        """add_tokens for special tokens (skipped by decode(skip_special_tokens=True))."""
        return self._add(tokens, True)

    def get_added_tokens_decoder(self):
        """id -> AddedToken of every added token."""
        return {i: t for i, t in sorted(self._added, key=lambda item: item[0])}

    # Vocabulary ----------------------------------------------------------------

    def get_vocab(self, with_added_tokens=True):
        """token string -> id."""
        vocab = dict(self._model.vocab)
        if with_added_tokens:
            vocab.update((t.content, i) for i, t in self._added)
        return vocab

    def get_vocab_size(self, with_added_tokens=True):
        """Number of tokens of the vocabulary (with the added ones by default)."""
        if not with_added_tokens:
            return len(self._model.vocab)
        return len(self._model.vocab) + sum(1 for _, t in self._added if t.content not in self._model.vocab)

    def token_to_id(self, token):
        """The id of a token string, or None."""
        id_ = self._by_content.get(token)
        return id_ if id_ is not None else self._model.vocab.get(token)

    def id_to_token(self, id):
        """The token string of an id, or None."""
        content = self._by_id.get(id)
        if content is not None:
            return content
        names = self._name_table()
        return names[id] if 0 <= id < len(names) else None

    def _name_table(self):
        if self._names is None:
            names = [None] * max([self._n_core] + [i + 1 for i, _ in self._added])
            for token, i in self._model.vocab.items():
                if 0 <= i < len(names):
                    names[i] = token
            for i, t in self._added:
                names[i] = t.content
            self._names = names
        return self._names

    def _id_to_token(self, id_):
        names = self._name_table()
        return names[id_] if 0 <= id_ < len(names) else None

    # Encoding --------------------------------------------------------------------

    def _segments(self, text):
        """(start, stop, id or None, with_prefix) of text: added-token matches
        and the text between them, cut in the reference's two passes."""
        out = []
        gap = 0
        for start, stop, id_ in list(self._raw.cut(text, 0, len(text))) + [(len(text), len(text), None)]:
            at = gap
            for s, e, i in self._normed.cut(text, gap, start):
                if s > at:
                    out.append((at, s, None, at == gap))
                out.append((s, e, i, False))
                at = e
            if start > at:
                out.append((at, start, None, at == gap))
            if id_ is not None:
                out.append((start, stop, id_, False))
            gap = stop
        first = self._model.first_scheme
        prepend = self._model.prepend_normalizer
        return [(s, e, i, (s == 0) if first else (p if prepend else True)) for s, e, i, p in out]

    def _normalized_segments(self, text, aligned=False):
        """(piece, id or None, with_prefix) of text: the raw matches, and
        between them the normalized text cut at the normalized matches.
        With `aligned`, each also has the spans in text of its characters."""
        out = []
        gap = 0
        spans = None
        for start, stop, id_ in list(self._raw.cut(text, 0, len(text))) + [(len(text), len(text), None)]:
            if aligned:
                normal, spans = self._core.normalize_aligned(text[gap:start])
                spans = shifted(spans or [(k, k + 1) for k in range(len(normal))], gap)
            else:
                normal = self._core.normalize(text[gap:start])
            at = 0
            for s, e, i in self._normed.cut(normal, 0, len(normal)):
                if s > at:
                    out.append((normal[at:s], None, at == 0, spans and spans[at:s]))
                out.append((normal[s:e], i, False, spans and spans[s:e]))
                at = e
            if len(normal) > at:
                out.append((normal[at:], None, at == 0, spans and spans[at:]))
            if id_ is not None:
                out.append((text[start:stop], id_, False, [(start, stop)]))
            gap = stop
        first = self._model.first_scheme
        prepend = self._model.prepend_normalizer
        return [(piece, i, (k == 0) if first else (p if prepend else True), *([sp] if aligned else []))
                for k, (piece, i, p, sp) in enumerate(out)]

    def _ids(self, text):
        if self._native:
            return self._core.encode_special(text)
        return [i for piece, id_, prefix in self._pieces(text)
                for i in ([id_] if id_ is not None else self._piece_ids(piece, prefix))]

    def _pieces(self, text):
        """(text, id or None, with_prefix) of each segment, in either matching mode."""
        if self._normalizing:
            return self._normalized_segments(text)
        return [(text[s:e], i, prefix) for s, e, i, prefix in self._segments(text)]

    def _piece_ids(self, piece, prefix):
        if self._normalizing:
            return self._core.encode_normalized(piece, prefix)
        return (self._core.encode_ordinary if prefix else self._core.encode_ordinary_no_prefix)(piece)

    def _ids_batch(self, texts):
        if self._native:
            return self._core.encode_special_batch(texts)
        # Pieces the core encodes as they stand (with the prefix, and when
        # matching on normalized text, pieces the normalizer leaves as they
        # are) go to it in one parallel call; the others one by one.
        batch, plans = [], []
        for text in texts:
            plan = []
            for piece, id_, prefix in self._pieces(text):
                if id_ is not None:
                    plan.append([id_])
                elif prefix and (not self._normalizing or self._core.normalize(piece) == piece):
                    plan.append(len(batch))
                    batch.append(piece)
                else:
                    plan.append(self._piece_ids(piece, prefix))
            plans.append(plan)
        done = self._core.encode_ordinary_batch(batch) if batch else []
        return [[i for step in plan for i in (done[step] if isinstance(step, int) else step)] for plan in plans]

    def _content_ids(self, sequence, is_pretokenized):
        """ids of one input: a str, or with is_pretokenized a list of words."""
        if not is_pretokenized:
            return self._ids(sequence)
        return [i for word in sequence for i in self._ids(word)]

    def _details_of(self, content):
        """(offsets, tokens) of a sequence's ids.  An added token in the text
        is named by the span it took, stripped whitespace included."""
        words = content.text if isinstance(content.text, list) else [content.text]
        offsets, tokens, refusals = [], [], []
        for word in words:
            if self._normalizing:
                self._normalized_word_details(word, offsets, tokens)
            else:
                self._word_details(word, offsets, tokens, refusals)
        if refusals:  # the tokens are still given
            return refusals[0], tokens
        if offsets and len(offsets) != len(content.ids):
            raise Refused("offsets do not line up with the ids")
        if self._model.post.trim is not None:
            offsets = trimmed(tokens, offsets, self._model.post.trim)
        return offsets, tokens

    def _word_details(self, text, offsets, tokens, refusals):
        for s, e, i, prefix in self._segments(text):
            if i is not None:
                offsets.append((s, e))
                tokens.append(text[s:e])
                continue
            try:
                ids, spans = self._core.encode_offsets(text[s:e], prefix, False)
                offsets.extend(shifted(spans, s))
            except ValueError as error:  # the tokens are still given
                refusals.append(Refused(str(error)))
                ids = (self._core.encode_ordinary if prefix else self._core.encode_ordinary_no_prefix)(text[s:e])
            tokens.extend(map(self._id_to_token, ids))

    def _normalized_word_details(self, text, offsets, tokens):
        # Only the general pipeline matches added tokens on normalized text.
        for piece, i, prefix, spans in self._normalized_segments(text, aligned=True):
            if i is not None:
                offsets.append((spans[0][0], spans[-1][1]))
                tokens.append(piece)
                continue
            ids, piece_offsets = self._core.encode_offsets(piece, prefix, True)
            offsets.extend(mapped(piece_offsets, spans))
            tokens.extend(map(self._id_to_token, ids))

    def _finish(self, contents, add_special_tokens):
        """The parts of an encoding and its overflowing ones, each of those
        (parts, nested overflowing parts), combined as the reference
        combines the windows of a pair."""
        post = self._model.post
        windows = truncate(contents, self.truncation, post.added(len(contents) == 2) if add_special_tokens else 0)

        def join(*seqs):
            return post.process([[w] for w in seqs], add_special_tokens)

        if len(windows) == 1:
            return join(windows[0][0]), [(join(w), []) for w in windows[0][1:]]
        a, b = windows
        extra = []
        for x in a[1:]:
            extra.append((join(x, b[0]), [join(x, y) for y in b[1:]]))
            extra.extend((join(x, y), []) for y in b[1:])
        extra.extend((join(a[0], y), [join(x, y) for x in a[1:]]) for y in b[1:])
        return join(a[0], b[0]), extra

    def _encoding(self, main, extra, length=None):
        if self.padding is not None and length is None:
            length = pad_length(sum(len(p.ids) for p in main), self.padding)

        def build(parts, nested):
            if length is not None:
                parts = padded(parts, length, self.padding)
            return Encoding(parts, self, [build(n, []) for n in nested])

        return build(main, [])._with_overflowing([build(p, n) for p, n in extra])

    def encode(self, sequence, pair=None, is_pretokenized=False, add_special_tokens=True):
        """Encode a text (or with is_pretokenized a list of words), with an
        optional second sequence, through added tokens, model,
        post-processor, truncation and padding."""
        if pair is None and self.truncation is None and self.padding is None and not is_pretokenized:
            row = self._rows[not add_special_tokens]
            if row is not None:
                return Encoding._plain(row(sequence), self, sequence, add_special_tokens)
        contents = [_Content(self._content_ids(sequence, is_pretokenized), sequence, self)]
        if pair is not None:
            contents.append(_Content(self._content_ids(pair, is_pretokenized), pair, self))
        main, extra = self._finish(contents, add_special_tokens)
        return self._encoding(main, extra)

    def _row_maker(self, around):
        """text -> the ids of text between the post-processor's ids
        `around` (prefix, suffix) in one native call, or None where the
        core cannot give them (added tokens it does not match, or a
        post-processor that does more than put ids around the text).  The
        function holds the core alone: one holding this tokenizer would make
        a cycle, and a dropped tokenizer would wait for the collector."""
        if around is None or not self._native:
            return None
        prefix, suffix = around
        if not (prefix or suffix):
            return self._core.encode_special
        if not self._model.around_native:
            return None
        special_around = self._core.encode_special_around
        return lambda text: special_around(text, prefix, suffix)

    def _plain_rows(self, texts, add_special_tokens):
        """The rows of plain encodings of texts (see _row_maker), or None
        where the post-processor does more than put ids around a text."""
        around = self._model.around if add_special_tokens else ([], [])
        if around is None:
            return None
        prefix, suffix = around
        if not (prefix or suffix):
            return self._ids_batch(texts)
        if self._native and self._model.around_native:
            return self._core.encode_special_around_batch(texts, prefix, suffix)
        return [prefix + ids + suffix for ids in self._ids_batch(texts)]

    def _plain_parts(self, ids, text, add_special_tokens):
        """The parts of a plain encoding of text whose row (see _row_maker) is `ids`."""
        lead, trail = map(len, self._model.around) if add_special_tokens else (0, 0)
        content = _Content(ids[lead:len(ids) - trail] if lead or trail else ids, text, self)
        return self._model.post.process([[content_part(content, 0, len(content.ids))]], add_special_tokens)

    def encode_batch(self, input, is_pretokenized=False, add_special_tokens=True):
        """Encode many inputs (texts, or (text, pair) tuples) in parallel; the
        file's padding pads to the longest of the batch."""
        firsts = [x if isinstance(x, str) or is_pretokenized and not isinstance(x, tuple) else x[0]
                  for x in input]
        seconds = [None if f is x else x[1] for f, x in zip(firsts, input)]
        if self.truncation is None and self.padding is None and not is_pretokenized and \
                all(s is None for s in seconds):
            rows = self._plain_rows(firsts, add_special_tokens)
            if rows is not None:
                return [Encoding._plain(row, self, f, add_special_tokens) for f, row in zip(firsts, rows)]
        if is_pretokenized:
            first_ids = [self._content_ids(f, True) for f in firsts]
        else:
            first_ids = self._ids_batch(firsts)
        finished = []
        for f, s, ids in zip(firsts, seconds, first_ids):
            contents = [_Content(ids, f, self)]
            if s is not None:
                contents.append(_Content(self._content_ids(s, is_pretokenized), s, self))
            finished.append(self._finish(contents, add_special_tokens))
        length = None
        if self.padding is not None and finished:
            longest = max(sum(len(p.ids) for p in m) for m, _ in finished)
            length = pad_length(longest, self.padding)
        return [self._encoding(m, e, length) for m, e in finished]

    # Decoding ----------------------------------------------------------------------

    def decode(self, ids, skip_special_tokens=True):
        """The text of ids, as the reference's decoder gives it."""
        if skip_special_tokens and self._specials:
            specials = self._specials
            ids = [i for i in ids if i not in specials]
        else:
            ids = list(ids)
        foreign = self._foreign
        if any(i >= self._n_core or i in foreign for i in ids) or \
                (self._model.byte_fallback and self._broken_bytes(ids)):
            return self._decode_pieces(ids)
        return self._core.decode(ids)

    def decode_batch(self, sequences, skip_special_tokens=True):
        """decode of each sequence."""
        return [self.decode(s, skip_special_tokens) for s in sequences]

    def _byte_ids(self):
        table = getattr(self, "_byte_table", None)
        if table is None:
            table = {}
            for token, i in self._model.vocab.items():
                m = _BYTE_TOKEN.match(token)
                if m:
                    table[i] = int(m.group(1), 16)
            self._byte_table = table
        return table

    def _broken_bytes(self, ids):
        """Whether some run of byte tokens is not UTF-8 (the reference then
        gives one U+FFFD per byte token of the run)."""
        table = self._byte_ids()
        run = bytearray()
        for i in ids + [-1]:
            b = table.get(i)
            if b is not None:
                run.append(b)
                continue
            if run and not _valid_utf8(run):
                return True
            run.clear()
        return False

    def _decode_pieces(self, ids):
        """Decode in runs: ids the core knows, added ids it does not, and
        runs of byte tokens that are not UTF-8.  A run after the first is
        decoded behind a byte token that is dropped again, so the leading
        space rule of the decoder applies only at the start of the text."""
        if self._model.no_decoder:
            return " ".join(t for t in map(self.id_to_token, ids) if t is not None)
        table = self._byte_ids() if self._model.byte_fallback else {}
        pieces = []  # (kind, ids): "core", "added", "bytes"
        for i in ids:
            kind = "added" if i >= self._n_core or i in self._foreign else "bytes" if i in table else "core"
            if pieces and pieces[-1][0] == kind and kind != "added":
                pieces[-1][1].append(i)
            else:
                pieces.append((kind, [i]))
        lead = self._model.vocab.get("<0x41>")
        out = []
        for k, (kind, run) in enumerate(pieces):
            if kind == "added":
                out.append(self._by_id.get(run[0], ""))
            elif kind == "bytes" and not _valid_utf8(bytes(table[i] for i in run)):
                out.append("\ufffd" * len(run))
            elif k == 0 or lead is None:
                out.append(self._core.decode(run))
            else:
                out.append(self._core.decode([lead] + run)[1:])
        return "".join(out)

    # Padding and truncation --------------------------------------------------------

    def enable_padding(self, direction="right", pad_id=0, pad_type_id=0, pad_token="[PAD]", length=None,
                       pad_to_multiple_of=None):
        """Pad every encoding (to `length`, or to the longest of a batch)."""
        self.padding = {"length": length, "pad_to_multiple_of": pad_to_multiple_of, "pad_id": pad_id,
                        "pad_token": pad_token, "pad_type_id": pad_type_id, "direction": direction}

    def no_padding(self):
        """Stop padding."""
        self.padding = None

    def enable_truncation(self, max_length, stride=0, strategy="longest_first", direction="right"):
        """Cut encodings to max_length ids, post-processor ids included."""
        self.truncation = {"max_length": max_length, "stride": stride, "strategy": strategy,
                           "direction": direction}

    def no_truncation(self):
        """Stop truncating."""
        self.truncation = None

    def num_special_tokens_to_add(self, is_pair):
        """How many ids the post-processor adds."""
        return self._model.post.added(is_pair)

    # Transformer-style call --------------------------------------------------------

    def __call__(self, text, padding=False, truncation=False, max_length=None, pad_to_multiple_of=None,
                 return_tensors=None, return_attention_mask=True, add_special_tokens=True):
        """{"input_ids", "attention_mask"} for a text or a list of texts, as
        lists, or with return_tensors="np"/"pt" as int64 arrays of shape
        (batch, length).  padding: False, True/"longest" or "max_length";
        truncation: False or True/"longest_first" (to max_length).  The
        file's own padding and truncation do not apply here."""
        single = isinstance(text, str)
        texts = [text] if single else list(text)
        if truncation and max_length is None:
            raise ValueError("truncation needs max_length")
        pad = {"longest": "longest", True: "longest", "max_length": "max_length"}.get(padding)
        if pad == "max_length" and max_length is None:
            raise ValueError('padding="max_length" needs max_length')
        if return_tensors is not None and not pad_to_multiple_of:
            arrays = self._call_arrays(texts, pad, bool(truncation), max_length, add_special_tokens)
            if arrays is not None:
                if not return_attention_mask:
                    del arrays["attention_mask"]
                return {k: _array_as(v, return_tensors) for k, v in arrays.items()}
        rows = self._call_ids(texts, bool(truncation), max_length, add_special_tokens)
        if pad is not None:
            width = max_length if pad == "max_length" else max((len(r) for r in rows), default=0)
            if pad_to_multiple_of and width % pad_to_multiple_of:
                width += pad_to_multiple_of - width % pad_to_multiple_of
            pad_id = self.padding["pad_id"] if self.padding else 0
            left = bool(self.padding) and self.padding["direction"] == "left"
            masks = [_pad([1] * len(r), width, 0, left) for r in rows]
            rows = [_pad(r, width, pad_id, left) for r in rows]
        else:
            masks = [[1] * len(r) for r in rows]
        out = {"input_ids": rows}
        if return_attention_mask:
            out["attention_mask"] = masks
        if return_tensors is not None:
            out = {k: _tensor(v, return_tensors) for k, v in out.items()}
        elif single:
            out = {k: v[0] for k, v in out.items()}
        return out

    def _call_arrays(self, texts, pad, truncate_rows, max_length, add_special_tokens):
        """The call's arrays built by the core in one pass, or None where it
        cannot build them: added tokens outside its table, a post-processor
        that does more than put ids around the sequence, rows that may be
        ragged or a limit the post-processor's ids do not fit in."""
        around = self._model.post.around() if add_special_tokens else ([], [])
        if not self._native or around is None or pad is None or (pad == "max_length" and not truncate_rows):
            return None
        prefix, suffix = around
        if truncate_rows and max_length < len(prefix) + len(suffix):
            return None
        left = bool(self.padding) and self.padding["direction"] == "left"
        return self._core.encode_special_padded(
            texts, prefix, suffix, max_length=max_length, pad_id=self.padding["pad_id"] if self.padding else 0,
            truncation=truncate_rows, pad_to_max=pad == "max_length", pad_left=left,
            trunc_left=bool(self.truncation) and self.truncation["direction"] == "left")

    def _call_ids(self, texts, truncate_rows, max_length, add_special_tokens):
        rows = None if truncate_rows else self._plain_rows(texts, add_special_tokens)
        if rows is not None:
            return rows
        contents = [_Content(ids, t, self) for ids, t in zip(self._ids_batch(texts), texts)]
        saved = self.truncation
        self.truncation = ({"max_length": max_length, "stride": 0, "strategy": "longest_first",
                            "direction": saved["direction"] if saved else "right"} if truncate_rows else None)
        try:
            rows = []
            for c in contents:
                main, _ = self._finish([c], add_special_tokens)
                rows.append(main[0].ids if len(main) == 1 else [i for p in main for i in p.ids])
        finally:
            self.truncation = saved
        return rows


def _pad(row, width, value, left):
    fill = [value] * (width - len(row))
    return fill + row if left else row + fill


def _tensor(rows, kind):
    import numpy as np
    if len({len(r) for r in rows}) > 1:
        raise ValueError("rows of different lengths make no tensor: pass padding=True or padding=\"max_length\"")
    return _array_as(np.array(rows, dtype=np.int64), kind)


def _array_as(array, kind):
    if kind == "np":
        return array
    if kind == "pt":
        import torch
        return torch.from_numpy(array)
    raise ValueError("return_tensors must be \"np\" or \"pt\", not %r" % (kind,))


def _valid_utf8(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


# Pickles -----------------------------------------------------------------------------

_LOADED = {}  # SHA-256 of a tokenizer.json -> (_Model, core Tokenizer) of this process


def _restore(content, state):
    """A pickled Tokenizer: the file's content reloaded, once per process
    for each content, with the tokens and settings it carried."""
    key = hashlib.sha256(content).hexdigest()
    loaded = _LOADED.get(key)
    if loaded is None:
        model = _Model(content)
        core = _core.Tokenizer.from_buffer(content)
        Tokenizer.__new__(Tokenizer)._init(model, core)  # registers the file's tokens in the core
        loaded = _LOADED[key] = (model, core)
    model, core = loaded
    added = [(a["id"], AddedToken(a["content"], a["single_word"], a["lstrip"], a["rstrip"], a["normalized"],
                                  a["special"])) for a in state["added"]]
    tok = Tokenizer.__new__(Tokenizer)
    if added == model.added:
        tok._init(model, core, table_loaded=True)  # the cached core already holds these tokens
    else:
        tok._init(model, _core.Tokenizer.from_buffer(content), added)  # its own table
    tok.padding = state["padding"]
    tok.truncation = state["truncation"]
    return tok
