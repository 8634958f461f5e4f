"""The ``kestrix`` command (also ``python -m kestrix``).

Results go to files; progress, reports of failed files and the summary line go to
standard error, each report on one line (control characters in names appear as
``\\xNN``). Exit status: 0 when every input gave its output (or was skipped), 1 when some
inputs failed, 2 for a usage error.
"""

from __future__ import annotations

import argparse
import sys
import time
from collections.abc import Sequence
from typing import TYPE_CHECKING, TextIO

from kestrix import _threads, batch
from kestrix._discover import IMAGE_EXTENSIONS, Job, UsageError, plan, shown
from kestrix._settings import APERTURES, BORDERS, DEFAULT_MAX_PIXELS, MODES, NORMS, Settings, check, settings_for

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

  kestrix edges photos/ --out edges/ --keep-extension
      writes edges/a.jpg.png and edges/a.png.png for photos/a.jpg and photos/a.png

The progress bar counts inputs done (written, skipped or failed) at the recent rate; the
summary line counts edge maps written per second of the whole run.
"""
CONNECT_SECONDS = 5


class _Version(argparse.Action):
    """--version, which looks the version up only when asked: importlib.metadata costs
    more start-up time than the rest of the command's imports."""

    def __call__(self, parser: argparse.ArgumentParser, *_: object) -> None:
        import importlib.metadata

        print(f"{PROGRAM} {importlib.metadata.version('kestrix')}")
        parser.exit()


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROGRAM, description="Canny edge maps of image files.")
    parser.add_argument("--version", action=_Version, nargs=0, help="show program's version number and exit")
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
    _detector_options(edges)
    edges.add_argument(
        "--max-pixels",
        type=int,
        default=DEFAULT_MAX_PIXELS,
        metavar="N",
        help="fail a file of more pixels (width x height), read from its header before it is decoded "
        f"(default {DEFAULT_MAX_PIXELS}, 2^30); read larger images as Dask arrays instead",
    )
    edges.add_argument("--jobs", type=int, metavar="N", help="images at once (default: the usable CPUs)")
    edges.add_argument("--overwrite", action="store_true", help="replace existing outputs instead of skipping them")
    edges.add_argument(
        "--keep-extension",
        action="store_true",
        help="name outputs after the whole input name (a.jpg -> a.jpg.png), so a.jpg and a.png both get one",
    )
    edges.add_argument("--scheduler", metavar="ADDRESS", help="run on this Dask cluster, e.g. tcp://10.1.2.3:8786")
    edges.add_argument(
        "--quiet", action="store_true", help="print only failures and errors: no progress bar, no summary line"
    )
    return parser


def _detector_options(edges: argparse.ArgumentParser) -> None:
    """The options of kestrix.canny: left out, each takes the detector's default."""
    detector = edges.add_argument_group("detector (kestrix.canny's parameters; stages mode takes only --low, --high, --blur)")
    detector.add_argument(
        "--low",
        type=float,
        help="weak edge threshold on the gradient magnitude (default: 0.1 x the largest value of the image's type: "
        "25.5 for 8-bit images, 6553.5 for 16-bit, 0.1 for floating point)",
    )
    detector.add_argument("--high", type=float, help="strong edge threshold (default: 0.2 x the same)")
    detector.add_argument(
        "--quantiles", action="store_true", help="--low and --high are quantiles of the gradient magnitudes, in [0, 1]"
    )
    detector.add_argument("--blur", type=int, help="passes of the 5x5 Gaussian blur before the gradient")
    detector.add_argument("--sigma", type=float, help="standard deviation of the Gaussian blur instead")
    detector.add_argument("--border", choices=BORDERS, help="how the filters extend the image past its edges (default nearest)")
    detector.add_argument("--norm", choices=NORMS, help="gradient magnitude: L2 (default) or L1")
    detector.add_argument("--aperture", type=int, choices=APERTURES, help="size of the gradient's Sobel filter (default 3)")
    detector.add_argument("--color", action="store_true", help="read the images in colour rather than as gray levels")
    detector.add_argument("--mode", choices=MODES, default="classic", help="detector (default classic)")


def _settings(args: argparse.Namespace) -> Settings:
    """The detector's settings as given, refused before any work when stages mode gets an
    option of the classic detector alone."""
    settings = Settings(
        low=args.low,
        high=args.high,
        blur=args.blur,
        sigma=args.sigma,
        border=args.border,
        norm=args.norm,
        aperture=args.aperture,
        quantiles=args.quantiles,
        color=args.color,
        mode=args.mode,
        max_pixels=args.max_pixels,
    )
    if args.mode == "stages" and (extra := settings.classic_only()):
        raise UsageError("--mode stages takes only --low, --high and --blur, not " + ", ".join(f"--{name}" for name in extra))
    return settings


# Says what the bar counts: every input done, written or not, unlike the summary's rate.
_BAR_FORMAT = "{l_bar}{bar}| {n_fmt}/{total_fmt} inputs done [{elapsed}<{remaining}, {rate_fmt}]"


class _Report:
    """Counts the outcomes, reports each failure at once, and moves the progress bar."""

    def __init__(self, total: int, stream: TextIO, bar: bool) -> None:
        self.stream = stream
        self.counts = {"written": 0, "skipped": 0, "failed": 0}
        self.bar: tqdm[Never] | None = None
        if bar:
            from tqdm import tqdm  # imported only when a bar is drawn: it costs start-up time

            self.bar = tqdm(total=total, file=stream, unit=" inputs", dynamic_ncols=True, bar_format=_BAR_FORMAT)

    def _settled(self, outcome: str) -> None:
        self.counts[outcome] += 1
        if self.bar is not None:
            self.bar.update()

    def written(self, job: Job) -> None:
        self._settled("written")

    def skipped(self, job: Job) -> None:
        self._settled("skipped")

    def failed(self, source: str, reason: str) -> None:
        line = f"{PROGRAM}: failed: {shown(source)}: {shown(reason)}"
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
    settings = _settings(args)
    check(settings, args.jobs)
    planned = plan(args.inputs, args.out, keep_extension=args.keep_extension)
    client = _connect(args.scheduler) if args.scheduler else None
    try:
        settings = settings_for(settings, args.jobs, client, len(planned.jobs))
        total = len(planned.jobs) + len(planned.unreadable)
        report = _Report(total, stream, bar=stream.isatty() and not args.quiet)
        try:
            batch.run(
                planned,
                settings,
                report,
                out=args.out,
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
    if not args.quiet:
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
