"""Character offsets of tokens in the text they came from.

Models on the general pipeline get them from the core, which aligns the
text where its normalizers run.  On a fast path the tokens tile the
normalized text: the core aligns the Unicode form, the metaspace stages here
(spaces to U+2581, a prefix) keep one span per output character, and the
tokens' lengths in bytes of that text then place each token, which covers
the union of the spans of the characters its bytes touch.
"""

_FORMS = ("NFC", "NFD", "NFKC", "NFKD")


class Refused(ValueError):
    """Offsets cannot be given for a stage of this model."""


def unicode_form(core):
    """The model's Unicode form as the core aligns it."""
    def stage(text, spans):
        normal, aligned = core.normalize_aligned(text)
        if aligned is None:
            return text, spans
        return normal, [(spans[s][0], spans[e - 1][1]) for s, e in aligned]
    return stage


def _prepend(prefix):
    def stage(text, spans):
        if not text:
            return text, spans
        return prefix + text, [spans[0]] * len(prefix) + spans
    return stage


def _replace(old, new):
    # The replacement stands for the last character of what it replaces.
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
            out.append(new)
            out_spans.extend([spans[j + len(old) - 1]] * len(new))
            i = j + len(old)
        out.append(text[i:])
        out_spans.extend(spans[i:])
        return "".join(out), out_spans
    return stage


def _metaspace(replacement, scheme):
    replace = _replace(" ", replacement)

    def stage(text, spans, first):
        text, spans = replace(text, spans)
        if text and not text.startswith(replacement) and (scheme == "always" or
                                                          (scheme == "first" and first)):
            return _prepend(replacement)(text, spans)
        return text, spans
    return stage


def fast_normalizer_stages(normalizer, core):
    """The alignment stages of a normalizer that a fast path serves: its
    first Unicode form (the only one the fast path applies), the metaspace
    Prepend and Replace."""
    if not normalizer:
        return []
    kinds = normalizer.get("normalizers", []) if normalizer.get("type") == "Sequence" else [normalizer]
    stages, form = [], False
    for n in kinds:
        kind = n.get("type")
        if kind in _FORMS:
            if not form:
                stages.append(unicode_form(core))
            form = True
        elif kind == "Prepend":
            stages.append(_prepend(n["prepend"]))
        elif kind == "Replace" and "String" in n.get("pattern", {}):
            stages.append(_replace(n["pattern"]["String"], n["content"]))
        else:
            raise Refused("offsets are not available for the %s normalizer" % kind)
    return stages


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
    normalized byte lengths `lengths` that encode the segment `text` on a
    fast path."""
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


def shifted(offsets, base):
    """Offsets of a segment as offsets in the text it starts at `base` of."""
    return [(s + base, e + base) for s, e in offsets]


def mapped(offsets, spans):
    """Offsets into a normalized text as offsets into the text that the
    spans (one per normalized character) align it with."""
    return [(spans[s][0], spans[e - 1][1]) if e > s else (spans[s][0], spans[s][0]) for s, e in offsets]
