"""Writing a file that appears whole or not at all, even when the process is killed."""

from __future__ import annotations

import errno
import os
import secrets

__all__ = ["write_whole"]

_NO_UNNAMED_FILES = {errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL}


def write_whole(path: str, data: bytes) -> None:
    """Write `data` as the file `path`, replacing a file that is there.

    The data first goes into an unnamed file in the same folder (Linux ``O_TMPFILE``) that
    gets its name only once complete, so a process killed part-way leaves neither a partial
    output nor a temporary file behind. Where the file system has no unnamed files, a
    named temporary file in the same folder is renamed over `path` instead.

    Raises
    ------
    OSError
        The folder cannot be written, or `path` is a folder.
    """
    folder = os.path.dirname(path) or "."
    try:
        unnamed = os.open(folder, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o666)
    except OSError as error:
        if error.errno not in _NO_UNNAMED_FILES:
            raise
        from kestrix._io import write_atomic

        write_atomic(path, data)
        return
    try:
        _write_all(unnamed, data)
        try:
            _name(unnamed, path)
        except FileExistsError:
            # A name cannot be linked over, so the complete file gets a temporary name of
            # its own first; only a kill between these two calls leaves that name behind.
            temporary = os.path.join(folder, f".{os.path.basename(path)}.{secrets.token_hex(4)}.partial")
            _name(unnamed, temporary)
            try:
                os.replace(temporary, path)
            except BaseException:
                os.unlink(temporary)
                raise
    finally:
        os.close(unnamed)


def _name(unnamed: int, path: str) -> None:
    # linkat() through the descriptor's entry in /proc, following it to the file itself;
    # with a folder descriptor Python calls linkat() rather than link(), which would not.
    descriptors = os.open("/proc/self/fd", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.link(str(unnamed), path, src_dir_fd=descriptors, follow_symlinks=True)
    finally:
        os.close(descriptors)


def _write_all(descriptor: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view) :]
