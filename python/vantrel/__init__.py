"""Fast byte-pair-encoding tokenisation that gives exactly the reference ids."""

from ._core import Tokenizer, __version__

__all__ = ["Tokenizer", "__version__"]
