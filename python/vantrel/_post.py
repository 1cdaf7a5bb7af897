"""What the reference does to an encoding after the model: truncation, the
post-processor's special tokens and type ids, offset trimming and padding.

An encoding is a list of parts (see `Part`); the stages here cut, wrap and
pad those lists and never touch token text, so `encode(...).ids` pays for
list joins only.
"""

class TruncationError(Exception):
    """The reference's message for a truncation that cannot be done."""


class Part:
    """A run of ids of an encoding.  `content` is the sequence the ids were
    cut from (None for post-processor and padding ids) and `lo` the index of
    the first of them in it; `special` marks post-processor and padding ids
    and `pad` padding alone.  tokens/offsets of special ids are `tokens`
    and (0, 0)."""

    __slots__ = ("ids", "type_id", "content", "lo", "special", "pad", "tokens")

    def __init__(self, ids, type_id, content=None, lo=0, special=False, pad=False, tokens=None):
        self.ids = ids
        self.type_id = type_id
        self.content = content
        self.lo = lo
        self.special = special
        self.pad = pad
        self.tokens = tokens

    def retyped(self, type_id):
        return Part(self.ids, type_id, self.content, self.lo, self.special, self.pad, self.tokens)


def content_part(content, lo, hi):
    ids = content.ids if lo == 0 and hi == len(content.ids) else content.ids[lo:hi]
    return Part(ids, 0, content, lo)


# Truncation ------------------------------------------------------------------

def _windows(n, max_length, stride, direction):
    """(start, stop) of the kept window, then of each overflowing one."""
    if n <= max_length:
        return [(0, n)]
    if max_length == 0:
        return [(0, 0), (0, n)]
    if stride >= max_length:
        raise TruncationError("Truncation error: Stride should be less than the max length")
    step = max_length - stride
    out = []
    if direction == "right":
        for start in range(0, n, step):
            stop = min(start + max_length, n)
            out.append((start, stop))
            if stop == n:
                break
    else:
        for back in range(0, n, step):
            stop = n - back
            start = max(0, stop - max_length)
            out.append((start, stop))
            if start == 0:
                break
    return out


def _cut(content, length, params):
    windows = _windows(len(content.ids), length, params["stride"], params["direction"])
    return [content_part(content, lo, hi) for lo, hi in windows]


def truncate(contents, params, n_added):
    """Lists of parts per sequence: the kept window first, then the
    overflowing ones, as the reference cuts them."""
    whole = [[content_part(c, 0, len(c.ids))] for c in contents]
    if params is None or params["max_length"] < n_added:
        return whole
    target = params["max_length"] - n_added
    lengths = [len(c.ids) for c in contents]
    total = sum(lengths)
    if total <= target:
        return whole
    if target == 0:  # whatever the strategy, every sequence goes whole to the overflow
        return [_cut(c, 0, params) for c in contents]
    strategy = params["strategy"]
    if len(contents) == 1 or strategy != "longest_first":
        if strategy == "only_second" and len(contents) == 1:
            raise TruncationError("Truncation error: Second sequence not provided")
        index = 1 if strategy == "only_second" else 0
        excess = total - target
        if lengths[index] <= excess:
            raise TruncationError(
                "Truncation error: Sequence to truncate too short to respect the provided max_length")
        whole[index] = _cut(contents[index], lengths[index] - excess, params)
        return whole
    n1, n2 = lengths
    if n1 > n2:
        n2 = min(n2, target // 2)
        n1 = min(n1, target - n2)
    else:
        n1 = min(n1, target // 2)
        n2 = min(n2, target - n1)
    return [_cut(contents[0], n1, params), _cut(contents[1], n2, params)]


# Post-processors -------------------------------------------------------------

class Processor:
    """The post-processor of one tokenizer.json: special parts around the
    sequences (`single`, `pair`: lists of ("A" | "B" | ids, type_id, tokens)),
    the type ids of a pair's sequences when no special tokens are added, and
    the offset trimming of byte-level processors."""

    def __init__(self, desc):
        self.single = [("A", 0, None)]
        self.pair = [("A", 0, None), ("B", 1, None)]
        self.plain_types = {"A": 0, "B": 1}
        self.trim = None  # add_prefix_space when offsets are trimmed
        self._read(desc)

    def _read(self, desc):
        if not desc:
            return
        kind = desc.get("type")
        if kind == "Sequence":
            for member in desc.get("processors", []):
                self._read(member)
        elif kind == "ByteLevel":
            if desc.get("trim_offsets", True):
                self.trim = bool(desc.get("add_prefix_space", True))
        elif kind == "TemplateProcessing":
            specials = desc.get("special_tokens", {})
            self.single = [self._item(i, specials) for i in desc["single"]]
            self.pair = [self._item(i, specials) for i in desc["pair"]]
            self.plain_types = {ids: type_id for ids, type_id, _ in self.pair if isinstance(ids, str)}
        elif kind in ("BertProcessing", "RobertaProcessing"):
            (sep, sep_id), (cls, cls_id) = desc["sep"], desc["cls"]
            self.single = [([cls_id], 0, [cls]), ("A", 0, None), ([sep_id], 0, [sep])]
            if kind == "BertProcessing":
                self.pair = self.single + [("B", 1, None), ([sep_id], 1, [sep])]
            else:
                self.pair = self.single + [([sep_id], 0, [sep]), ("B", 0, None), ([sep_id], 0, [sep])]
                self.plain_types = {"A": 0, "B": 0}
                if desc.get("trim_offsets", True):
                    self.trim = bool(desc.get("add_prefix_space", True))
        else:
            raise ValueError("unsupported post_processor %s" % kind)

    @staticmethod
    def _item(item, specials):
        if "Sequence" in item:
            return (item["Sequence"]["id"], item["Sequence"]["type_id"], None)
        token = item["SpecialToken"]
        entry = specials[token["id"]]
        return (list(entry["ids"]), token["type_id"], list(entry["tokens"]))

    def added(self, is_pair):
        """How many ids the processor adds around one sequence or a pair."""
        return sum(len(ids) for ids, _, _ in (self.pair if is_pair else self.single)
                   if not isinstance(ids, str))

    def around(self):
        """(prefix, suffix): the ids put before and after a single sequence,
        or None when the template does more than that."""
        slots = [k for k, (ids, _, _) in enumerate(self.single) if isinstance(ids, str)]
        if len(slots) != 1 or self.single[slots[0]][0] != "A":
            return None
        k = slots[0]
        return ([i for ids, _, _ in self.single[:k] for i in ids],
                [i for ids, _, _ in self.single[k + 1:] for i in ids])

    def process(self, parts, add_special_tokens):
        """The parts of one encoding from the parts of its sequences."""
        if not add_special_tokens:
            if len(parts) == 1:
                return list(parts[0])
            types = self.plain_types
            return ([p.retyped(types["A"]) for p in parts[0]] +
                    [p.retyped(types["B"]) for p in parts[1]])
        template = self.pair if len(parts) == 2 else self.single
        out = []
        for ids, type_id, tokens in template:
            if ids == "A" or ids == "B":
                out.extend(p.retyped(type_id) for p in parts[0 if ids == "A" else 1])
            else:
                out.append(Part(ids, type_id, special=True, tokens=tokens))
        return out


def trimmed(tokens, offsets, add_prefix_space, space="\u0120"):
    """Byte-level offset trimming: a token's leading and trailing spaces are
    not part of its span (the first token keeps the one space the prefix
    option put there)."""
    out = []
    for i, (token, (start, end)) in enumerate(zip(tokens, offsets)):
        lead = len(token) - len(token.lstrip(space + _WHITESPACE_CHARS))
        trail = len(token) - len(token.rstrip(space + _WHITESPACE_CHARS))
        if lead:
            if (i == 0 or start == 0) and add_prefix_space and lead == 1:
                lead = 0
            start = min(start + lead, end)
        if trail and end >= trail:
            end = max(end - trail, start)
        out.append((start, end))
    return out


_WHITESPACE_CHARS = "".join(
    chr(c) for lo, hi in ((0x09, 0x0D), (0x20, 0x20), (0x85, 0x85), (0xA0, 0xA0), (0x1680, 0x1680),
                          (0x2000, 0x200A), (0x2028, 0x2029), (0x202F, 0x202F), (0x205F, 0x205F),
                          (0x3000, 0x3000))
    for c in range(lo, hi + 1))


# Padding ---------------------------------------------------------------------

def padded(parts, length, params):
    """The parts padded to `length` on the side the parameters name."""
    n = sum(len(p.ids) for p in parts)
    if n >= length:
        return parts
    pad = Part([params["pad_id"]] * (length - n), params["pad_type_id"], special=True, pad=True,
               tokens=[params["pad_token"]] * (length - n))
    return [pad] + parts if params["direction"] == "left" else parts + [pad]


def pad_length(longest, params):
    """The length every encoding of a batch whose longest has `longest` ids
    is padded to."""
    length = params["length"] if params["length"] is not None else longest
    multiple = params["pad_to_multiple_of"]
    if multiple and length % multiple:
        length += multiple - length % multiple
    return length
