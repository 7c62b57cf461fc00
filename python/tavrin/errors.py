"""The one exception type of the file helpers."""

from __future__ import annotations

import os

__all__ = ["MediaError"]


class MediaError(ValueError):
    """A file could not be read or decoded.

    Raised by every file helper of the package (images, audio, keyword lists
    and model files). ``path`` is the file as the caller named it and
    ``reason`` says what went wrong; ``str(error)`` is ``"<path>: <reason>"``.
    """

    path: str
    reason: str

    def __init__(self, path: str | os.PathLike[str], reason: str) -> None:
        self.path = os.fspath(path)
        self.reason = reason
        super().__init__(f"{self.path}: {reason}")

    def __reduce__(self) -> tuple[type[MediaError], tuple[str, str]]:
        return (type(self), (self.path, self.reason))
