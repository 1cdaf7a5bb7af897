"""Character offsets of tokens in the text they came from.

The core gives them (it aligns the text where its normalizers run); this
module moves a segment's offsets into the text around it.
"""


class Refused(ValueError):
    """Offsets cannot be given for this model or text."""


def shifted(offsets, base):
    """Offsets of a segment as offsets in the text it starts at `base` of."""
    return [(s + base, e + base) for s, e in offsets]


def mapped(offsets, spans):
    """Offsets into a normalized text as offsets into the text that the
    spans (one per normalized character) align it with."""
    return [(spans[s][0], spans[e - 1][1]) if e > s else (spans[s][0], spans[s][0]) for s, e in offsets]
