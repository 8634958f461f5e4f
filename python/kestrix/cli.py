"""The ``kestrix`` command (also ``python -m kestrix``).

Results go to files; progress, reports of failed files and the summary line go to
standard error. Exit status: 0 when every input gave its output (or was skipped), 1 when
some inputs failed, 2 for a usage error.
"""

from __future__ import annotations

import argparse
import sys
import time
from collections.abc import Sequence
from typing import TYPE_CHECKING, TextIO

from kestrix import _threads, batch
from kestrix._discover import IMAGE_EXTENSIONS, Job, UsageError, plan, shown

if TYPE_CHECKING:
    from distributed import Client
    from tqdm import tqdm
    from typing_extensions import Never  # typing.Never is 3.11+

__all__ = ["main"]

PROGRAM = "kestrix"
EXAMPLE = """\
example:
  kestrix edges photos/ --out edges/ --low 50 --high 100
      writes edges/a/b.png for photos/a/b.jpg; run it again after an interruption
      and it does only the rest (existing outputs are skipped without --overwrite)

  kestrix edges photos/ --out edges/ --scheduler tcp://10.1.2.3:8786
      the same on a Dask cluster whose workers see the same files
"""
CONNECT_SECONDS = 5


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROGRAM, description="Canny edge maps of image files.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    edges = commands.add_parser(
        "edges",
        help="write the edge map of every input image as a PNG",
        description="Write the edge map of every input image as a PNG file under --out.",
        epilog=EXAMPLE,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    edges.add_argument(
        "inputs",
        nargs="+",
        metavar="INPUT",
        help="image files, or folders searched recursively for " + " ".join(sorted(IMAGE_EXTENSIONS)),
    )
    edges.add_argument("--out", required=True, metavar="DIR", help="output folder (created if needed)")
    edges.add_argument("--low", type=float, default=50.0, help="weak edge threshold on the gradient (default 50)")
    edges.add_argument("--high", type=float, default=100.0, help="strong edge threshold (default 100)")
    edges.add_argument("--blur", type=int, default=1, help="passes of the 5x5 Gaussian blur (default 1)")
    edges.add_argument("--mode", choices=batch.MODES, default="classic", help="detector (default classic)")
    edges.add_argument("--jobs", type=int, metavar="N", help="images at once (default: the usable CPUs)")
    edges.add_argument("--overwrite", action="store_true", help="replace existing outputs instead of skipping them")
    edges.add_argument("--scheduler", metavar="ADDRESS", help="run on this Dask cluster, e.g. tcp://10.1.2.3:8786")
    edges.add_argument("--quiet", action="store_true", help="no progress bar")
    return parser


class _Report:
    """Counts the outcomes, reports each failure at once, and moves the progress bar."""

    def __init__(self, total: int, stream: TextIO, bar: bool) -> None:
        self.stream = stream
        self.counts = {"written": 0, "skipped": 0, "failed": 0}
        self.bar: tqdm[Never] | None = None
        if bar:
            from tqdm import tqdm  # imported only when a bar is drawn: it costs start-up time

            self.bar = tqdm(total=total, file=stream, unit="image", dynamic_ncols=True)

    def _settled(self, outcome: str) -> None:
        self.counts[outcome] += 1
        if self.bar is not None:
            self.bar.update()

    def written(self, job: Job) -> None:
        self._settled("written")

    def skipped(self, job: Job) -> None:
        self._settled("skipped")

    def failed(self, source: str, reason: str) -> None:
        line = f"{PROGRAM}: failed: {shown(source)}: {reason}"
        if self.bar is not None:
            self.bar.write(line, file=self.stream)  # above the bar, which is drawn again below
        else:
            print(line, file=self.stream, flush=True)
        self._settled("failed")

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _connect(address: str) -> Client:
    try:
        from distributed import Client
    except ImportError:
        raise UsageError(
            "--scheduler needs Dask's distributed scheduler: pip install 'kestrix[dask]'"
        ) from None
    try:
        return Client(address, timeout=f"{CONNECT_SECONDS}s", set_as_default=False)  # type: ignore[no-untyped-call]
    except (OSError, ValueError, TypeError) as error:
        raise UsageError(
            f"cannot reach the Dask scheduler at {address} within {CONNECT_SECONDS} s: {error}"
        ) from None


def _edges(args: argparse.Namespace, stream: TextIO) -> int:
    start = time.perf_counter()
    batch.check_settings(args.low, args.high, args.blur, args.mode, args.jobs)
    planned = plan(args.inputs, args.out)
    client = _connect(args.scheduler) if args.scheduler else None
    try:
        batch.make_folder(args.out)
        settings = batch.settings_for(args.low, args.high, args.blur, args.mode, args.jobs, client)
        total = len(planned.jobs) + len(planned.unreadable)
        report = _Report(total, stream, bar=stream.isatty() and not args.quiet)
        try:
            batch.run(
                planned,
                settings,
                report,
                jobs=args.jobs or _threads.available_cpus(),
                overwrite=args.overwrite,
                client=client,
            )
        finally:
            report.close()
    finally:
        if client is not None:
            client.close()  # type: ignore[no-untyped-call]
    counts = report.counts
    print(
        f"{PROGRAM}: " + batch.summary_line(**counts, seconds=time.perf_counter() - start),
        file=stream,
        flush=True,
    )
    return 1 if counts["failed"] else 0


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command with `argv` (default: the process's arguments); return the exit status."""
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exit:  # --help, or a bad option already reported
        return exit.code if isinstance(exit.code, int) else 2
    stream = sys.stderr
    try:
        return _edges(args, stream)
    except UsageError as error:
        print(f"{PROGRAM} {args.command}: error: {error}", file=stream, flush=True)
        return 2
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted; run the same command again to do the rest", file=stream, flush=True)
        return 130
