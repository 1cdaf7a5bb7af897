"""Unpickling of the core Tokenizer: the pickle carries the tokenizer.json
text and the registered special tokens, so it loads where the file is not.
The same text with the same tokens is loaded once per process."""

import hashlib
import threading

from ._core import Tokenizer

_LOADED = {}  # (SHA-256 of the text, registered tokens) -> Tokenizer
_LOCK = threading.Lock()


def restore_core(source, specials):
    """The Tokenizer of `source` (tokenizer.json text) with `specials`
    ((contents, ids, lstrip, rstrip, scheme), or None) registered."""
    key = (hashlib.sha256(source).digest(), specials)
    with _LOCK:
        tok = _LOADED.get(key)
        # A cached tokenizer whose tokens were registered again since is no
        # longer the one this pickle names.
        if tok is not None and tok._special_tokens() == specials:
            return tok
    tok = Tokenizer.from_buffer(source)
    if specials is not None:
        tok.set_special_tokens(*specials)
    with _LOCK:
        _LOADED[key] = tok
    return tok
