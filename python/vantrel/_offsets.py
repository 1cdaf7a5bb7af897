"""Character offsets of tokens in the text they came from.

A segment of text is taken through the model's normalizing stages with an
alignment kept per output character (the span of input characters it came
from); the tokens' lengths in bytes of that normalized text then place each
token, and a token covers the union of the spans of the characters its bytes
touch, so a token holding part of a character gets the whole character.
"""

import unicodedata


class Refused(ValueError):
    """Offsets cannot be given for a stage of this model."""


def _unicode_form(form):
    def stage(text, spans):
        if unicodedata.is_normalized(form, text):
            return text, spans
        out, out_spans = [], []
        for lo, hi in _clusters(text):
            piece = unicodedata.normalize(form, text[lo:hi])
            # The characters that one character expands to answer for it; a
            # composed character answers for the first character it was made of.
            alone = [unicodedata.normalize(form, c) for c in text[lo:hi]]
            if "".join(alone) == piece:
                for k, part in enumerate(alone):
                    out_spans.extend([spans[lo + k]] * len(part))
            else:
                out_spans.extend(spans[min(lo + j, hi - 1)] for j in range(len(piece)))
            out.append(piece)
        joined = "".join(out)
        if joined != unicodedata.normalize(form, text):
            # A composition across cluster edges: every character of the
            # text answers for the whole text.
            joined = unicodedata.normalize(form, text)
            out_spans = [(spans[0][0], spans[-1][1])] * len(joined)
        return joined, out_spans
    return stage


def _is_boundary(c):
    # Where normalization cannot reach back: a starter that is no Hangul
    # vowel or trailing consonant (those compose with the syllable before).
    return unicodedata.combining(c) == 0 and not ("\u1160" <= c <= "\u11ff")


def _clusters(text):
    lo = 0
    for i in range(1, len(text)):
        if _is_boundary(text[i]):
            yield lo, i
            lo = i
    if text:
        yield lo, len(text)


def _prepend(prefix):
    def stage(text, spans):
        if not text:
            return text, spans
        return prefix + text, [spans[0]] * len(prefix) + spans
    return stage


def _replace(old, new):
    def stage(text, spans):
        if old not in text:
            return text, spans
        out, out_spans, i = [], [], 0
        while True:
            j = text.find(old, i)
            if j < 0:
                break
            out.append(text[i:j])
            out_spans.extend(spans[i:j])
            whole = (spans[j][0], spans[j + len(old) - 1][1])
            out.append(new)
            out_spans.extend([whole] * len(new))
            i = j + len(old)
        out.append(text[i:])
        out_spans.extend(spans[i:])
        return "".join(out), out_spans
    return stage


def _lowercase(text, spans):
    out, out_spans = [], []
    for c, span in zip(text, spans):
        low = c.lower()
        out.append(low)
        out_spans.extend([span] * len(low))
    return "".join(out), out_spans


def _metaspace(replacement, scheme):
    replace = _replace(" ", replacement)

    def stage(text, spans, first):
        text, spans = replace(text, spans)
        if text and not text.startswith(replacement) and (scheme == "always" or
                                                          (scheme == "first" and first)):
            return _prepend(replacement)(text, spans)
        return text, spans
    return stage


def normalizer_stages(normalizer):
    """The alignment stages of a normalizer's JSON description."""
    if not normalizer:
        return []
    kind = normalizer.get("type")
    if kind == "Sequence":
        return [s for n in normalizer.get("normalizers", []) for s in normalizer_stages(n)]
    if kind in ("NFC", "NFD", "NFKC", "NFKD"):
        return [_unicode_form(kind)]
    if kind == "Prepend":
        return [_prepend(normalizer["prepend"])]
    if kind == "Replace" and "String" in normalizer.get("pattern", {}):
        return [_replace(normalizer["pattern"]["String"], normalizer["content"])]
    if kind == "Lowercase":
        return [_lowercase]
    raise Refused("offsets are not available for the %s normalizer" % kind)


def metaspace_stage(pre_tokenizer):
    """The Metaspace pre-tokenizer as an alignment stage, or None."""
    stages = [pre_tokenizer] if pre_tokenizer else []
    if pre_tokenizer and pre_tokenizer.get("type") == "Sequence":
        stages = pre_tokenizer.get("pretokenizers", [])
    for stage in stages:
        if stage.get("type") == "Metaspace":
            scheme = stage.get("prepend_scheme") or ("always" if stage.get("add_prefix_space", True)
                                                     else "never")
            return _metaspace(stage.get("replacement", "\u2581"), scheme)
    return None


def _utf8_length(c):
    o = ord(c)
    return 1 if o < 0x80 else 2 if o < 0x800 else 3 if o < 0x10000 else 4


def place(text, base, normalizers, metaspace, first, lengths):
    """Offsets (start, end) in characters, shifted by `base`, of tokens of
    normalized byte lengths `lengths` that encode the segment `text`."""
    spans = [(base + i, base + i + 1) for i in range(len(text))]
    for stage in normalizers:
        text, spans = stage(text, spans)
    if metaspace is not None:
        text, spans = metaspace(text, spans, first)
    if text.isascii():
        char_of_byte = range(len(text))
    else:
        char_of_byte = [i for i, c in enumerate(text) for _ in range(_utf8_length(c))]
    out, at = [], 0
    if sum(lengths) != len(char_of_byte):
        raise Refused("offsets are not available for this model: its tokens (%d bytes) do not tile "
                      "the normalized text (%d bytes)" % (sum(lengths), len(char_of_byte)))
    for n in lengths:
        out.append((spans[char_of_byte[at]][0], spans[char_of_byte[at + n - 1]][1]))
        at += n
    return out
