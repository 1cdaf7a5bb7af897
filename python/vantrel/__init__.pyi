from ._core import InternalError as InternalError, Tokenizer as Tokenizer, __version__ as __version__

__all__ = ["InternalError", "Tokenizer", "__version__"]
