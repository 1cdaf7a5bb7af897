"""Added tokens: the records and how text is cut at them.

A text is cut in two passes, as the reference cuts it: first at the tokens
matched on the raw text (normalized=False), then, inside what is left, at the
tokens matched on normalized text (normalized=True).  Within a pass the
leftmost match wins, the longest among those starting there.  A single-word
token only counts where no word character touches it; lstrip and rstrip let
a match swallow the whitespace beside it.
"""

import re

# White_Space characters: the set the reference strips beside lstrip/rstrip
# tokens (str.isspace would also take U+001C..U+001F).
_WHITESPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
_TRAILING_SPACE = re.compile("[%s]*$" % _WHITESPACE)
_LEADING_SPACE = re.compile("[%s]*" % _WHITESPACE)


class AddedToken:
    """A token matched in text before the model runs: `content` with the
    matching flags of the reference's AddedToken."""

    __slots__ = ("content", "single_word", "lstrip", "rstrip", "normalized", "special")

    def __init__(self, content, single_word=False, lstrip=False, rstrip=False, normalized=True,
                 special=False):
        self.content = content
        self.single_word = bool(single_word)
        self.lstrip = bool(lstrip)
        self.rstrip = bool(rstrip)
        self.normalized = bool(normalized)
        self.special = bool(special)

    @classmethod
    def of(cls, token, special):
        """An AddedToken for a str (the defaults of add_tokens or
        add_special_tokens) or a copy of an AddedToken-like object."""
        if isinstance(token, str):
            return cls(token, normalized=not special, special=special)
        return cls(token.content, token.single_word, token.lstrip, token.rstrip, token.normalized,
                   special or getattr(token, "special", False))

    def as_dict(self, id_):
        return {"id": id_, "content": self.content, "single_word": self.single_word,
                "lstrip": self.lstrip, "rstrip": self.rstrip, "normalized": self.normalized,
                "special": self.special}

    def __getstate__(self):
        return self.as_dict(None)

    def __setstate__(self, state):
        for name in self.__slots__:
            setattr(self, name, state[name])

    def __eq__(self, other):
        return isinstance(other, AddedToken) and self.__getstate__() == other.__getstate__()

    def __hash__(self):
        return hash(self.content)

    def __str__(self):
        return self.content

    def __repr__(self):
        return ("AddedToken(%r, rstrip=%s, lstrip=%s, single_word=%s, normalized=%s, special=%s)"
                % (self.content, self.rstrip, self.lstrip, self.single_word, self.normalized,
                   self.special))


def _is_word_char(c):
    return c.isalnum() or c == "_"


class Matcher:
    """Leftmost-longest search for one pass's tokens: `tokens` maps content
    to (id, AddedToken)."""

    def __init__(self, tokens):
        self.tokens = tokens
        contents = sorted((c for c in tokens if c), key=len, reverse=True)
        self.regex = re.compile("|".join(map(re.escape, contents))) if contents else None

    def cut(self, text, begin, end):
        """Yields (start, stop, id) of the matches in text[begin:end], with
        the whitespace their strip flags take, in order."""
        if self.regex is None:
            return
        offset = begin
        for m in self.regex.finditer(text, begin, end):
            start, stop = m.span()
            if start < offset:
                continue  # inside the whitespace a right strip took
            id_, token = self.tokens[m.group()]
            if token.single_word and ((start > begin and _is_word_char(text[start - 1])) or
                                      (stop < end and _is_word_char(text[stop]))):
                continue
            if token.lstrip:
                start = max(offset, _TRAILING_SPACE.search(text, offset, start).start())
            if token.rstrip:
                stop = _LEADING_SPACE.match(text, stop, end).end()
            yield start, stop, id_
            offset = stop

