"""Fast byte-pair-encoding tokenisation that gives exactly the reference ids."""

from ._core import InternalError, Tokenizer, __version__

__all__ = ["InternalError", "Tokenizer", "__version__"]
