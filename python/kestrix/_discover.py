"""Which files a batch run reads, and the edge map file each one becomes.

Paths are handled as ``str`` the way :func:`os.fsdecode` gives them: a file name that is
not valid UTF-8 keeps its bytes as surrogate escapes, so the output name that is built
from it has the same bytes again.
"""

from __future__ import annotations

import os
import re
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


# C0 and C1 control characters: a newline or an escape sequence in a file name would
# otherwise split a report line or drive the terminal.
_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")


def shown(text: str) -> str:
    r"""`text` (a path, or a message naming one) as one printable line on any terminal:
    bytes that are not UTF-8 and control characters appear as ``\xNN``.

    >>> shown("a\nb\udcff.png")
    'a\\x0ab\\xff.png'
    """
    try:
        data = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:  # a lone surrogate that no file name gave
        data = text.encode("utf-8", "backslashreplace")
    return _CONTROL.sub(lambda match: f"\\x{ord(match.group()):02x}", data.decode("utf-8", "backslashreplace"))


def _identity(status: os.stat_result) -> tuple[int, int]:
    return (status.st_dev, status.st_ino)


def _edge_map_name(name: str, keep_extension: bool) -> str:
    return (name if keep_extension else os.path.splitext(name)[0]) + ".png"


class _Walker:
    """Collects the image files of folders, each real folder once (so a symbolic-link loop,
    or two links to one folder, is searched once), never entering the output folder."""

    def __init__(self, out: str) -> None:
        self.out_real = os.path.realpath(out)
        try:
            self.out_identity: tuple[int, int] | None = _identity(os.stat(out))
        except OSError:
            self.out_identity = None  # not there yet, so nothing lies inside it
        self.searched: dict[tuple[int, int], str] = {}
        self.unreadable: list[tuple[str, str]] = []

    def enter(self, folder: str) -> bool:
        """Whether `folder` is still to be searched (and from now on, no longer)."""
        try:
            identity = _identity(os.stat(folder))
        except OSError as error:
            self.unreadable.append((folder, f"cannot search the folder: {error.strerror}"))
            return False
        if identity == self.out_identity or identity in self.searched:
            return False
        self.searched[identity] = folder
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


def plan(inputs: Iterable[PathArg], out: PathArg, *, keep_extension: bool = False) -> Plan:
    """The jobs that turn `inputs` into edge maps under `out`.

    A file input ``x/y.jpg`` becomes ``out/y.png`` (``out/y.jpg.png`` with
    `keep_extension`); a folder input ``F`` is searched (recursively, following links to
    folders but entering each real folder once) for files with an image extension, and
    ``F/a/b.jpg`` becomes ``out/a/b.png``. Nothing under `out` is taken as input, even
    when `out` lies inside an input folder. The same file reached twice for the same
    output is one job.

    Raises
    ------
    UsageError
        An input that does not exist or is `out` itself, no image found, two different
        files that would write the same output, or outputs that would replace an input or
        land in a folder that is searched for inputs (all such clashes are listed).
    """
    out_path = os.path.abspath(os.fsdecode(out))
    walker = _Walker(out_path)
    jobs: dict[str, Job] = {}
    sources_of: dict[str, list[tuple[str, str]]] = {}  # (source, relative path) by target
    given = [os.fsdecode(item) for item in inputs]
    if not given:
        raise UsageError("no inputs given")

    def add(source: str, relative: str) -> None:
        target = os.path.join(out_path, _edge_map_name(relative, keep_extension))
        earlier = jobs.get(target)
        if earlier is None:
            jobs[target] = Job(source, target)
            sources_of[target] = [(source, relative)]
        elif not _same_file(earlier.source, source):
            sources_of[target].append((source, relative))

    ignored: list[str] = []  # file inputs in the output folder
    for item in given:
        try:
            status = os.stat(item)
        except OSError as error:
            raise UsageError(f"cannot read input {shown(item)}: {error.strerror}") from None
        if _identity(status) == walker.out_identity:
            raise UsageError(
                f"the output folder {shown(os.fsdecode(out))} is the input {shown(item)}: "
                "the edge maps need a folder of their own"
            )
        if stat.S_ISDIR(status.st_mode):
            for source, relative in walker.images(item):
                add(source, relative)
        elif _inside(item, walker.out_real):
            ignored.append(item)
        else:
            add(item, os.path.basename(item))

    _refuse_shared_outputs(sources_of, keep_extension)
    _refuse_outputs_among_inputs(list(jobs.values()), walker, out_path)
    if not jobs and not walker.unreadable:
        message = "no image files found in " + ", ".join(shown(item) for item in given)
        if ignored:
            message += f" (files in the output folder {shown(os.fsdecode(out))} are never taken as input)"
        raise UsageError(message)
    return Plan(list(jobs.values()), walker.unreadable)


def _refuse_shared_outputs(sources_of: dict[str, list[tuple[str, str]]], keep_extension: bool) -> None:
    """Refuses outputs that more than one input would write."""
    clashes = {target: sources for target, sources in sources_of.items() if len(sources) > 1}
    if not clashes:
        return
    listing = "".join(
        f"\n  {shown(target)} <- " + ", ".join(shown(source) for source, _ in sources)
        for target, sources in clashes.items()
    )
    apart = [
        [os.path.basename(relative) for _, relative in sources]
        for sources in clashes.values()
        if len({relative for _, relative in sources}) > 1
    ]
    if apart and not keep_extension:
        names = ", ".join(f"{name}.png" for name in apart[0])
        listing += f"\nkeep the input's extension in the output name to tell them apart (--keep-extension: {names})"
    raise UsageError(f"inputs would write the same output file:{listing}")


def _refuse_outputs_among_inputs(jobs: list[Job], walker: _Walker, out_path: str) -> None:
    """Refuses outputs that would replace an input file, or lie in a folder searched for
    inputs, where the next run would take them for inputs (and, without ``overwrite``,
    inputs for finished outputs)."""
    inputs: dict[tuple[int, int], str] = {}
    for job in jobs:
        try:
            inputs[_identity(os.stat(job.source))] = job.source
        except OSError:
            pass  # a dangling link, reported when it is read
    searched_of: dict[str, str | None] = {}

    def searched_folder(folder: str) -> str | None:
        """The searched input folder that `folder` is (or would be made in), if any."""
        if folder == out_path:
            return None  # never searched, and what is made under it is not either
        if folder not in searched_of:
            try:
                searched_of[folder] = walker.searched.get(_identity(os.stat(folder)))
            except OSError:  # not there yet: made where its parent is
                searched_of[folder] = searched_folder(os.path.dirname(folder))
        return searched_of[folder]

    problems = []
    for job in jobs:
        try:
            replaced = inputs.get(_identity(os.stat(job.target)))
        except OSError:
            replaced = None
        if replaced is not None:
            problems.append(f"{shown(job.target)} <- {shown(job.source)}: would replace the input {shown(replaced)}")
        elif (folder := searched_folder(os.path.dirname(job.target))) is not None:
            problems.append(f"{shown(job.target)} <- {shown(job.source)}: would lie in the input folder {shown(folder)}")
    if problems:
        listing = "".join(f"\n  {problem}" for problem in problems)
        raise UsageError(f"outputs would be written where inputs are read; give an output folder outside them:{listing}")


def _same_file(first: str, second: str) -> bool:
    try:
        return os.path.samefile(first, second)
    except OSError:
        return first == second
