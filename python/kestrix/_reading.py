"""Reading an image file's bytes, before any codec sees them; no NumPy."""

from __future__ import annotations

import errno
import os
import stat

from kestrix._whole import StrOrBytesPath

__all__ = ["NotAnImageFileError", "contents", "not_readable"]


class NotAnImageFileError(IsADirectoryError, ValueError):
    """A directory was given where an image file was expected.

    Both an ``IsADirectoryError``, as ``open`` reports it, and a ``ValueError``, as for any
    other path that holds no readable image.
    """


# What a path names when it is neither a regular file nor a folder.
_KINDS = {
    stat.S_IFIFO: "a named pipe",
    stat.S_IFCHR: "a character device",
    stat.S_IFBLK: "a block device",
    stat.S_IFSOCK: "a socket",
}


def _require_regular_file(mode: int, name: StrOrBytesPath) -> None:
    if stat.S_ISDIR(mode):
        raise NotAnImageFileError(errno.EISDIR, "Is a directory, not an image file", os.fsdecode(name))
    if not stat.S_ISREG(mode):
        kind = _KINDS.get(stat.S_IFMT(mode), "a special file")
        raise ValueError(f"{os.fsdecode(name)!r} is not a regular file ({kind})")


def contents(name: StrOrBytesPath) -> bytes:
    """The bytes of the file at `name`, read once, so that what is checked is what is decoded.

    A pipe or a device is refused from its status, before it is opened: reading one could
    wait forever. The open itself does not block either, and the status is checked again
    on the open file, in case the name has been replaced in between.
    """
    _require_regular_file(os.stat(name).st_mode, name)
    with open(os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC), "rb") as file:
        _require_regular_file(os.fstat(file.fileno()).st_mode, name)
        return file.read()


def not_readable(name: StrOrBytesPath, error: ValueError) -> ValueError:
    """The error for the file `name` whose bytes the codecs refused with `error`."""
    return ValueError(f"{os.fsdecode(name)!r} is not a readable image file: {error}")
