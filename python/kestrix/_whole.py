"""Writing a file that appears whole or not at all, even when the process is killed."""

from __future__ import annotations

import errno
import os

__all__ = ["StrOrBytesPath", "write_whole"]

StrOrBytesPath = str | bytes | os.PathLike[str] | os.PathLike[bytes]

_NO_UNNAMED_FILES = {errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL}
# An unnamed file is named through its descriptor's entry here.
_DESCRIPTORS = "/proc/self/fd"


def write_whole(path: StrOrBytesPath, data: bytes) -> None:
    """Write `data` as the file `path`, replacing a file that is there.

    The data first goes into an unnamed file in the same folder (Linux ``O_TMPFILE``) that
    gets its name only once complete, so a process killed part-way leaves neither a partial
    output nor a temporary file behind. Where the file system has no unnamed files, or
    ``/proc`` is not mounted, a named temporary file in the same folder is renamed over
    `path` instead. The data reaches the disk before the file is named, and the folder's
    new entry after, so that a power cut leaves the old file or the new one, never an empty
    or partial one. A failed write leaves any file at `path` as it was and removes what it
    made.

    Raises
    ------
    OSError
        The folder cannot be written, or `path` is a folder; the error names `path`.
    """
    target = os.fsencode(path)
    try:
        _write(target, data)
    except OSError as error:
        if error.errno is None:
            raise
        raise type(error)(error.errno, error.strerror, os.fsdecode(target)) from None


def _write(target: bytes, data: bytes) -> None:
    folder = os.path.dirname(target) or b"."
    try:
        descriptors = os.open(_DESCRIPTORS, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except FileNotFoundError:
        _write_named(target, data)  # an unnamed file could never be named
    else:
        try:
            _write_unnamed(folder, target, data, descriptors)
        finally:
            os.close(descriptors)
    _sync(folder)


def _write_unnamed(folder: bytes, target: bytes, data: bytes, descriptors: int) -> None:
    try:
        unnamed = os.open(folder, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o666)
    except OSError as error:
        if error.errno not in _NO_UNNAMED_FILES:
            raise
        _write_named(target, data)
        return
    try:
        _write_all(unnamed, data)
        try:
            _name(unnamed, target, descriptors)
        except FileExistsError:
            # A name cannot be linked over, so the complete file gets a temporary name of
            # its own first; only a kill between these two calls leaves that name behind.
            temporary = _temporary_name(target)
            _name(unnamed, temporary, descriptors)
            _replace(temporary, target)
    finally:
        os.close(unnamed)


def _write_named(target: bytes, data: bytes) -> None:
    temporary = _temporary_name(target)
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        _write_all(descriptor, data)
    except BaseException:
        os.close(descriptor)
        os.unlink(temporary)
        raise
    os.close(descriptor)
    _replace(temporary, target)


def _temporary_name(target: bytes) -> bytes:
    # Short and of fixed length, so that any name that can be created can be replaced. The
    # random part as secrets.token_hex makes it, without importing secrets (and hashlib) at
    # the command's start.
    return os.path.join(os.path.dirname(target), b".kestrix-" + os.urandom(6).hex().encode() + b".partial")


def _replace(temporary: bytes, target: bytes) -> None:
    try:
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise


def _name(unnamed: int, path: bytes, descriptors: int) -> None:
    # linkat() through the descriptor's entry in /proc, following it to the file itself;
    # with a folder descriptor Python calls linkat() rather than link(), which would not.
    os.link(str(unnamed), path, src_dir_fd=descriptors, follow_symlinks=True)


def _write_all(descriptor: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view) :]
    # On the disk before the file is named: with delayed allocation a file named first
    # could be found empty after a power cut.
    _flush(descriptor)


def _sync(folder: bytes) -> None:
    """Puts the folder's new entry on the disk."""
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        _flush(descriptor)
    finally:
        os.close(descriptor)


def _flush(descriptor: int) -> None:
    try:
        os.fsync(descriptor)
    except OSError as error:
        if error.errno != errno.EINVAL:  # a file system that cannot sync, such as some FUSE ones
            raise
