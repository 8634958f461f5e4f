"""Which files a run takes and the output each becomes, before any image is read."""

from __future__ import annotations

import os
import pathlib

import pytest

from kestrix._discover import Job, UsageError, plan, shown


def mapping(inputs: list[str | bytes | os.PathLike[str]], out: pathlib.Path) -> dict[str, str]:
    """Output path relative to `out` -> input path, for every planned job."""
    result = plan(inputs, out)
    assert result.unreadable == []
    return {os.path.relpath(job.target, out): job.source for job in result.jobs}


def test_folders_are_searched_for_every_image_extension_in_any_case(tmp_path: pathlib.Path) -> None:
    root = tmp_path / "in"
    names = ["a.png", "b.JPG", "c.jpeg", "d.Tif", "e.tiff", "f.bmp", "g.WEBP", "h.pgm", "i.ppm", "deep/er/j.png"]
    for name in [*names, "notes.txt", "archive.png.gz", "noext"]:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(b"")
    got = mapping([root], tmp_path / "out")
    assert got == {os.path.splitext(name)[0] + ".png": str(root / name) for name in names}


def test_a_file_input_is_written_at_the_top_of_the_output_folder(tmp_path: pathlib.Path) -> None:
    (tmp_path / "x").mkdir()
    (tmp_path / "x" / "y.jpg").write_bytes(b"")
    assert mapping([tmp_path / "x" / "y.jpg"], tmp_path / "out") == {"y.png": str(tmp_path / "x" / "y.jpg")}


def test_a_folder_named_like_an_image_is_searched_not_read(tmp_path: pathlib.Path) -> None:
    (tmp_path / "in" / "x.png").mkdir(parents=True)
    (tmp_path / "in" / "x.png" / "inner.png").write_bytes(b"")
    assert mapping([tmp_path / "in"], tmp_path / "out") == {"x.png/inner.png": str(tmp_path / "in/x.png/inner.png")}
    assert mapping([tmp_path / "in" / "x.png"], tmp_path / "out") == {"inner.png": str(tmp_path / "in/x.png/inner.png")}


def test_a_symbolic_link_loop_is_searched_once(tmp_path: pathlib.Path) -> None:
    root = tmp_path / "in"
    (root / "sub").mkdir(parents=True)
    (root / "sub" / "a.png").write_bytes(b"")
    (root / "sub" / "back").symlink_to(root)
    (root / "sub" / "self").symlink_to(".")
    assert mapping([root], tmp_path / "out") == {"sub/a.png": str(root / "sub" / "a.png")}


def test_links_to_folders_outside_are_followed(tmp_path: pathlib.Path) -> None:
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "a.png").write_bytes(b"")
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "link").symlink_to(tmp_path / "elsewhere")
    assert mapping([tmp_path / "in"], tmp_path / "out") == {"link/a.png": str(tmp_path / "in/link/a.png")}


@pytest.mark.parametrize("through_link", [False, True])
def test_nothing_in_the_output_folder_is_taken_as_input(tmp_path: pathlib.Path, through_link: bool) -> None:
    root = tmp_path / "in"
    (root / "out" / "sub").mkdir(parents=True)
    (root / "a.png").write_bytes(b"")
    (root / "out" / "a.png").write_bytes(b"")  # an edge map from an earlier run
    (root / "out" / "sub" / "b.png").write_bytes(b"")
    out = root / "out"
    if through_link:
        (tmp_path / "out-link").symlink_to(out)
        out = tmp_path / "out-link"
    (root / "link.png").symlink_to(root / "out" / "sub" / "b.png")  # an output is never an input
    assert mapping([root, root / "out" / "sub" / "b.png"], out) == {"a.png": str(root / "a.png")}


def test_the_same_file_given_twice_is_one_input(tmp_path: pathlib.Path) -> None:
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "a.png").write_bytes(b"")
    (tmp_path / "alias").mkdir()
    (tmp_path / "alias" / "a.png").symlink_to(tmp_path / "in" / "a.png")
    source = tmp_path / "in" / "a.png"
    given: list[str | os.PathLike[str]] = [
        source,
        tmp_path / "in",
        str(source),
        tmp_path / "in" / ".." / "in",
        tmp_path / "alias" / "a.png",
    ]
    got = plan(given, tmp_path / "out")
    assert got.jobs == [Job(str(source), str(tmp_path / "out" / "a.png"))]


def test_clashing_outputs_are_listed_before_any_work(tmp_path: pathlib.Path) -> None:
    for name in ["in/a.jpg", "in/a.png", "in/b.png", "other/b.tif", "other/c.png"]:
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_bytes(b"")
    with pytest.raises(UsageError) as raised:
        plan([tmp_path / "in", tmp_path / "other" / "b.tif", tmp_path / "other" / "c.png"], tmp_path / "out")
    assert str(raised.value) == (
        "inputs would write the same output file:"
        f"\n  {tmp_path}/out/a.png <- {tmp_path}/in/a.jpg, {tmp_path}/in/a.png"
        f"\n  {tmp_path}/out/b.png <- {tmp_path}/in/b.png, {tmp_path}/other/b.tif"
        "\nkeep the input's extension in the output name to tell them apart (--keep-extension: a.jpg.png, a.png.png)"
    )
    assert not (tmp_path / "out").exists()


def test_kept_extensions_tell_apart_inputs_that_differ_only_in_extension(tmp_path: pathlib.Path) -> None:
    for name in ["in/a.jpg", "in/a.png", "in/sub/b.TIF", "other/a.png"]:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"")
    got = {os.path.relpath(job.target, tmp_path / "out"): job.source
           for job in plan([tmp_path / "in"], tmp_path / "out", keep_extension=True).jobs}
    assert got == {name[3:] + ".png": str(tmp_path / name) for name in ["in/a.jpg", "in/a.png", "in/sub/b.TIF"]}
    with pytest.raises(UsageError) as raised:  # the same name twice: keeping extensions cannot help
        plan([tmp_path / "in", tmp_path / "other" / "a.png"], tmp_path / "out", keep_extension=True)
    assert str(raised.value) == (
        f"inputs would write the same output file:\n  {tmp_path}/out/a.png.png <- {tmp_path}/in/a.png, {tmp_path}/other/a.png"
    )


@pytest.mark.parametrize(
    ("files", "problems"),
    [
        (
            ["data/in/photo.png", "data/in/in/photo.png"],
            [
                "{tmp}/data/in/photo.png <- {tmp}/data/in/in/photo.png: would replace the input {tmp}/data/in/photo.png",
            ],
        ),
        (
            ["data/in/in/deep/photo.png", "data/in/in/photo.png", "data/in/photo.png"],
            [
                "{tmp}/data/in/photo.png <- {tmp}/data/in/in/photo.png: would replace the input {tmp}/data/in/photo.png",
                "{tmp}/data/in/deep/photo.png <- {tmp}/data/in/in/deep/photo.png: would lie in the input folder {tmp}/data/in",
            ],
        ),
    ],
    ids=["replaced", "read next time"],
)
def test_outputs_are_never_written_where_inputs_are_read(
    tmp_path: pathlib.Path, files: list[str], problems: list[str]
) -> None:
    for name in files:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(name.encode())
    with pytest.raises(UsageError) as raised:
        plan([tmp_path / "data" / "in"], tmp_path / "data")
    assert str(raised.value) == (
        "outputs would be written where inputs are read; give an output folder outside them:"
        + "".join("\n  " + problem.format(tmp=tmp_path) for problem in problems)
    )
    assert all((tmp_path / name).read_bytes() == name.encode() for name in files)


def test_outputs_beside_an_input_folder_in_the_output_folder_are_planned(tmp_path: pathlib.Path) -> None:
    (tmp_path / "data" / "in" / "deep").mkdir(parents=True)
    (tmp_path / "data" / "in" / "deep" / "photo.png").write_bytes(b"")
    assert mapping([tmp_path / "data" / "in"], tmp_path / "data") == {"deep/photo.png": str(tmp_path / "data/in/deep/photo.png")}


@pytest.mark.parametrize(
    ("inputs", "out", "message"),
    [
        (["photo.png"], "photo.png", "the output folder {tmp}/photo.png is the input {tmp}/photo.png: the edge maps need a folder of their own"),
        (["empty"], "empty-link", "the output folder {tmp}/empty-link is the input {tmp}/empty: the edge maps need a folder of their own"),
        (["empty/inside.png"], "empty", "no image files found in {tmp}/empty/inside.png (files in the output folder {tmp}/empty are never taken as input)"),
    ],
    ids=["file", "link to the folder", "file in it"],
)
def test_an_output_folder_that_is_an_input_is_named_as_the_problem(
    tmp_path: pathlib.Path, inputs: list[str], out: str, message: str
) -> None:
    (tmp_path / "empty").mkdir()
    (tmp_path / "empty" / "inside.png").write_bytes(b"")
    (tmp_path / "photo.png").write_bytes(b"")
    (tmp_path / "empty-link").symlink_to(tmp_path / "empty")
    with pytest.raises(UsageError) as raised:
        plan([tmp_path / name for name in inputs], tmp_path / out)
    assert str(raised.value) == message.format(tmp=tmp_path)


@pytest.mark.parametrize(
    ("inputs", "message"),
    [
        (["empty"], "no image files found in {tmp}/empty"),
        (["empty", "text"], "no image files found in {tmp}/empty, {tmp}/text"),
        (["missing.png"], "cannot read input {tmp}/missing.png: No such file or directory"),
        ([], "no inputs given"),
    ],
)
def test_runs_without_images_are_usage_errors(tmp_path: pathlib.Path, inputs: list[str], message: str) -> None:
    (tmp_path / "empty").mkdir()
    (tmp_path / "text").mkdir()
    (tmp_path / "text" / "notes.txt").write_text("not an image")
    with pytest.raises(UsageError) as raised:
        plan([tmp_path / name for name in inputs], tmp_path / "out")
    assert str(raised.value) == message.format(tmp=tmp_path)


@pytest.mark.parametrize(
    ("name", "seen"),
    [
        ("plain/é.png", "plain/é.png"),
        (os.fsdecode(b"caf\xe9.png"), "caf\\xe9.png"),
        ("a\nb.png", "a\\x0ab.png"),
        ("\x1b[31mred\x1b[0m\r\t.png", "\\x1b[31mred\\x1b[0m\\x0d\\x09.png"),
        ("next\x85line\x7f.png", "next\\x85line\\x7f.png"),
        ("lone\ud800.png", "lone\\ud800.png"),
    ],
)
def test_shown_names_are_one_printable_line(name: str, seen: str) -> None:
    assert shown(name) == seen


def test_names_that_are_not_utf8_keep_their_bytes(tmp_path: pathlib.Path) -> None:
    root = os.fsencode(tmp_path) + b"/in-\xff"
    os.makedirs(root + b"/\xe9t\xe9")
    with open(root + b"/\xe9t\xe9/caf\xe9.png", "wb"):
        pass
    for given in (root, os.fsdecode(root)):
        (job,) = plan([given], tmp_path / "out").jobs
        assert os.fsencode(job.source) == root + b"/\xe9t\xe9/caf\xe9.png"
        assert os.fsencode(job.target) == os.fsencode(tmp_path) + b"/out/\xe9t\xe9/caf\xe9.png"


def test_a_dangling_link_is_planned_so_that_it_is_reported(tmp_path: pathlib.Path) -> None:
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "gone.png").symlink_to(tmp_path / "nowhere.png")
    os.mkfifo(tmp_path / "in" / "pipe.png")  # never opened: reading it could wait forever
    assert mapping([tmp_path / "in"], tmp_path / "out") == {"gone.png": str(tmp_path / "in" / "gone.png")}


def test_an_unreadable_folder_is_reported_and_the_rest_planned(
    tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    (tmp_path / "in" / "locked").mkdir(parents=True)
    (tmp_path / "in" / "a.png").write_bytes(b"")
    locked = str(tmp_path / "in" / "locked")
    scandir = os.scandir

    def refusing(path: str) -> object:  # as the system answers a user without permission
        if path == locked:
            raise PermissionError(13, "Permission denied", path)
        return scandir(path)

    monkeypatch.setattr(os, "scandir", refusing)
    result = plan([tmp_path / "in"], tmp_path / "out")
    assert [job.source for job in result.jobs] == [str(tmp_path / "in" / "a.png")]
    assert result.unreadable == [(locked, "cannot search the folder: Permission denied")]
