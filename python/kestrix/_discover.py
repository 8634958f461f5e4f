"""Which files a batch run reads, and the edge map file each one becomes.

Paths are handled as ``str`` the way :func:`os.fsdecode` gives them: a file name that is
not valid UTF-8 keeps its bytes as surrogate escapes, so the output name that is built
from it has the same bytes again.
"""

from __future__ import annotations

import os
import stat
from collections.abc import Iterable
from dataclasses import dataclass

__all__ = ["IMAGE_EXTENSIONS", "Job", "Plan", "UsageError", "plan", "shown"]

IMAGE_EXTENSIONS = frozenset({".png", ".jpg", ".jpeg", ".tif", ".tiff", ".bmp", ".webp", ".pgm", ".ppm"})

PathArg = str | bytes | os.PathLike[str] | os.PathLike[bytes]


class UsageError(ValueError):
    """The run as asked cannot start (no inputs, clashing outputs, an output folder that
    cannot be made); raised before any image is read or written."""


@dataclass(frozen=True)
class Job:
    """One input file and the edge map file it becomes."""

    source: str
    target: str


@dataclass
class Plan:
    """The jobs of a run, and the folders that could not be searched (each with the reason)."""

    jobs: list[Job]
    unreadable: list[tuple[str, str]]


def shown(path: str) -> str:
    """`path` printable on any terminal: bytes that are not UTF-8 appear as ``\\xNN``."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def _identity(status: os.stat_result) -> tuple[int, int]:
    return (status.st_dev, status.st_ino)


def _edge_map_name(name: str) -> str:
    return os.path.splitext(name)[0] + ".png"


class _Walker:
    """Collects the image files of folders, each real folder once (so a symbolic-link loop,
    or two links to one folder, is searched once), never entering the output folder."""

    def __init__(self, out: str) -> None:
        self.out_real = os.path.realpath(out)
        try:
            self.out_identity: tuple[int, int] | None = _identity(os.stat(out))
        except OSError:
            self.out_identity = None  # not there yet, so nothing lies inside it
        self.seen: set[tuple[int, int]] = set()
        self.unreadable: list[tuple[str, str]] = []

    def enter(self, folder: str) -> bool:
        """Whether `folder` is still to be searched (and from now on, no longer)."""
        try:
            identity = _identity(os.stat(folder))
        except OSError as error:
            self.unreadable.append((folder, f"cannot search the folder: {error.strerror}"))
            return False
        if identity == self.out_identity or identity in self.seen:
            return False
        self.seen.add(identity)
        return True

    def images(self, top: str) -> Iterable[tuple[str, str]]:
        """Pairs (file path, path relative to `top`) of the image files under `top`."""
        if not self.enter(top):
            return
        stack = [(top, "")]
        while stack:
            folder, relative = stack.pop()
            try:
                with os.scandir(folder) as listing:
                    entries = sorted(listing, key=lambda entry: entry.name)
            except OSError as error:
                self.unreadable.append((folder, f"cannot search the folder: {error.strerror}"))
                continue
            subfolders = []
            for entry in entries:
                inner = os.path.join(relative, entry.name)
                if _is_folder(entry):
                    if self.enter(entry.path):
                        subfolders.append((entry.path, inner))
                elif os.path.splitext(entry.name)[1].lower() in IMAGE_EXTENSIONS and _may_be_file(entry):
                    if not (entry.is_symlink() and _inside(entry.path, self.out_real)):
                        yield entry.path, inner
            stack.extend(reversed(subfolders))  # depth first, in name order


def _is_folder(entry: os.DirEntry[str]) -> bool:
    try:
        return entry.is_dir()
    except OSError:
        return False


def _may_be_file(entry: os.DirEntry[str]) -> bool:
    """A regular file, or a link whose target is missing (so that the run reports it);
    never a pipe or a device, whose reading could block or never end."""
    try:
        return entry.is_file() or not os.path.exists(entry.path)
    except OSError:
        return True


def _inside(path: str, folder: str) -> bool:
    real = os.path.realpath(path)
    return os.path.commonpath([real, folder]) == folder


def plan(inputs: Iterable[PathArg], out: PathArg) -> Plan:
    """The jobs that turn `inputs` into edge maps under `out`.

    A file input ``x/y.jpg`` becomes ``out/y.png``; a folder input ``F`` is searched
    (recursively, following links to folders but entering each real folder once) for files
    with an image extension, and ``F/a/b.jpg`` becomes ``out/a/b.png``. Nothing under
    `out` is taken as input, even when `out` lies inside an input folder. The same file
    reached twice for the same output is one job.

    Raises
    ------
    UsageError
        An input that does not exist, no image found, or two different files that would
        write the same output (all such clashes are listed).
    """
    out_path = os.path.abspath(os.fsdecode(out))
    walker = _Walker(out_path)
    jobs: dict[str, Job] = {}
    clashes: dict[str, list[str]] = {}
    given = [os.fsdecode(item) for item in inputs]
    if not given:
        raise UsageError("no inputs given")

    def add(source: str, relative: str) -> None:
        target = os.path.join(out_path, _edge_map_name(relative))
        earlier = jobs.get(target)
        if earlier is None:
            jobs[target] = Job(source, target)
        elif not _same_file(earlier.source, source):
            clashes.setdefault(target, [earlier.source]).append(source)

    for item in given:
        try:
            mode = os.stat(item).st_mode
        except OSError as error:
            raise UsageError(f"cannot read input {shown(item)}: {error.strerror}") from None
        if stat.S_ISDIR(mode):
            for source, relative in walker.images(item):
                add(source, relative)
        elif not _inside(item, walker.out_real):
            add(item, os.path.basename(item))

    if clashes:
        listing = "".join(
            f"\n  {shown(target)} <- " + ", ".join(shown(source) for source in sources)
            for target, sources in clashes.items()
        )
        raise UsageError(f"inputs would write the same output file:{listing}")
    if not jobs and not walker.unreadable:
        raise UsageError("no image files found in " + ", ".join(shown(item) for item in given))
    return Plan(list(jobs.values()), walker.unreadable)


def _same_file(first: str, second: str) -> bool:
    try:
        return os.path.samefile(first, second)
    except OSError:
        return first == second
