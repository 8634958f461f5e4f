"""imread and imwrite: round trips for each format, conversions, and what bad paths get."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest
from PIL import Image

import kestrix
from kestrix import _whole

LOSSLESS = [".png", ".PNG", ".tif", ".tiff", ".bmp", ".pgm", ".webp"]
SIXTEEN_BIT = [".png", ".tif", ".tiff", ".pgm"]


@pytest.fixture
def gray(rng):
    return rng.integers(0, 256, size=(37, 53), dtype=np.uint8)


@pytest.mark.parametrize("extension", LOSSLESS)
def test_round_trip_8_bit(tmp_path, gray, extension):
    path = tmp_path / f"image{extension}"
    kestrix.imwrite(path, gray)
    back = kestrix.imread(path)
    assert back.dtype == np.uint8
    np.testing.assert_array_equal(back, gray)


@pytest.mark.parametrize("extension", [".jpg", ".jpeg", ".JPG"])
def test_jpeg_is_close(tmp_path, gray, extension):
    smooth = np.add.outer(np.arange(37), np.arange(53)).astype(np.uint8)
    kestrix.imwrite(tmp_path / f"image{extension}", smooth)
    back = kestrix.imread(tmp_path / f"image{extension}")
    assert back.shape == smooth.shape and np.abs(back.astype(int) - smooth).max() <= 3


@pytest.mark.parametrize("extension", SIXTEEN_BIT)
def test_round_trip_16_bit_unscaled(tmp_path, rng, extension):
    deep = rng.integers(0, 65536, size=(20, 31), dtype=np.uint16)
    kestrix.imwrite(tmp_path / f"deep{extension}", deep)
    back = kestrix.imread(tmp_path / f"deep{extension}")
    assert back.dtype == np.uint16
    np.testing.assert_array_equal(back, deep)


@pytest.mark.parametrize(("dtype", "mode"), [(np.uint8, "L"), (np.bool_, "L"), (np.uint16, "I;16")])
def test_other_readers_see_plain_gray_files(tmp_path, dtype, mode):
    image = np.array([[0, 1], [1, 0]], dtype=dtype)
    kestrix.imwrite(tmp_path / "plain.png", image)
    with Image.open(tmp_path / "plain.png") as opened:
        assert opened.mode == mode


@pytest.mark.parametrize(
    ("image", "expected"),
    [
        (np.array([[True, False]]), [[255, 0]]),
        (np.array([[-3.0, 0.5, 1.5, 2.4999, 254.5, 255.6, 1e9, np.nan, np.inf, -np.inf]]),
         [[0, 0, 2, 2, 254, 255, 255, 0, 255, 0]]),
        (np.array([[-7, 3, 300]], dtype=np.int32), [[0, 3, 255]]),
        (np.array([[70000, 12]], dtype=np.uint32), [[255, 12]]),
        (np.array([[0.5, 7.0]], dtype=np.float16), [[0, 7]]),
    ],
)
def test_conversion_to_8_bit(tmp_path, image, expected):
    kestrix.imwrite(tmp_path / "converted.png", image)
    np.testing.assert_array_equal(kestrix.imread(tmp_path / "converted.png"), expected)


# Colour, alpha and palettes wherever the format holds them.
PICTURES = [(mode, ext) for mode in ("L", "RGB") for ext in (".png", ".jpg", ".bmp", ".tif")] + [
    (mode, ext) for mode in ("RGBA", "LA", "P") for ext in (".png", ".tif")
]


def saved_picture(directory, rng, mode, extension):
    """A random picture of the mode, saved by Pillow, and its path."""
    pixels = rng.integers(0, 256, size=(21, 34, 4), dtype=np.uint8)
    picture = Image.fromarray(pixels, "RGBA").convert(mode)
    path = directory / f"picture{extension}"
    picture.save(path)
    return picture, path


@pytest.mark.parametrize(("mode", "extension"), PICTURES)
def test_reads_the_gray_levels_of_the_module(tmp_path, rng, mode, extension):
    k = pytest.importorskip("_kestrix")  # a CPython 3.13 module
    _, path = saved_picture(tmp_path, rng, mode, extension)
    ours = kestrix.imread(path)
    assert ours.dtype == np.uint8
    np.testing.assert_array_equal(ours, kestrix.to_numpy(k.imread(str(path))))


def test_path_types_and_names_that_are_not_utf8(tmp_path, gray):
    raw = os.fsencode(tmp_path) + b"/caf\xe9-\xff.png"  # Latin-1 bytes, not valid UTF-8
    kestrix.imwrite(raw, gray)
    assert os.path.exists(raw)
    as_str = os.fsdecode(raw)  # surrogate escapes
    np.testing.assert_array_equal(kestrix.imread(as_str), gray)
    np.testing.assert_array_equal(kestrix.imread(raw), gray)
    kestrix.imwrite(as_str, gray[::-1])
    np.testing.assert_array_equal(kestrix.imread(raw), gray[::-1])
    assert sorted(os.listdir(os.fsencode(tmp_path))) == [b"caf\xe9-\xff.png"]


@pytest.mark.parametrize(
    ("make", "error", "message"),
    [
        (lambda d: d / "missing.png", FileNotFoundError, "missing.png"),
        (lambda d: d, IsADirectoryError, "Is a directory"),
        (lambda d: d / "folder.png", ValueError, "folder.png"),  # a folder named like an image
        (lambda d: d / "empty.png", ValueError, "empty.png' is not a readable image"),
        (lambda d: d / "text.jpg", ValueError, "text.jpg' is not a readable image"),
        (lambda d: d / "truncated.png", ValueError, "truncated.png' is not a readable image"),
    ],
)
def test_imread_refuses(tmp_path, gray, make, error, message):
    (tmp_path / "folder.png").mkdir()
    (tmp_path / "empty.png").write_bytes(b"")
    (tmp_path / "text.jpg").write_text("not an image")
    kestrix.imwrite(tmp_path / "whole.png", gray)
    (tmp_path / "truncated.png").write_bytes((tmp_path / "whole.png").read_bytes()[:40])
    with pytest.raises(error, match=message):
        kestrix.imread(make(tmp_path))


@pytest.mark.parametrize("progressive", [False, True])
def test_a_jpeg_cut_short_is_refused_and_one_with_data_after_its_end_is_read(tmp_path, rng, progressive):
    pixels = rng.integers(0, 256, size=(120, 160), dtype=np.uint8)
    Image.fromarray(pixels).save(tmp_path / "whole.jpg", quality=90, progressive=progressive)
    data = (tmp_path / "whole.jpg").read_bytes()
    for cut in (len(data) // 3, len(data) - 2):
        (tmp_path / "cut.jpg").write_bytes(data[:cut])
        with pytest.raises(ValueError, match="cut.jpg' is not a readable image file: the JPEG data ends before"):
            kestrix.imread(tmp_path / "cut.jpg")
    (tmp_path / "appended.jpg").write_bytes(data + b"\0\0\0 ftypmp42 an appended video")
    np.testing.assert_array_equal(kestrix.imread(tmp_path / "appended.jpg"), kestrix.imread(tmp_path / "whole.jpg"))


def test_a_directory_is_both_a_value_error_and_an_os_error(tmp_path):
    with pytest.raises(kestrix.NotAnImageFileError) as raised:
        kestrix.imread(tmp_path)
    assert isinstance(raised.value, ValueError) and isinstance(raised.value, IsADirectoryError)


SHAPES = r"image must be 2-D gray, \(rows, cols, 3\) RGB or \(rows, cols, 4\) RGBA, got shape "


@pytest.mark.parametrize(
    ("name", "image", "error", "message"),
    [
        ("x.gif", np.zeros((2, 2), np.uint8), ValueError, "unknown image file extension '.gif'"),
        ("noextension", np.zeros((2, 2), np.uint8), ValueError, "unknown image file extension"),
        ("x.png", np.zeros((2, 2, 2), np.uint8), ValueError, SHAPES + r"\(2, 2, 2\)"),
        ("x.png", np.zeros((2, 2, 5), np.uint8), ValueError, SHAPES + r"\(2, 2, 5\)"),
        ("x.png", np.zeros((2, 2, 3, 1), np.uint8), ValueError, SHAPES + r"\(2, 2, 3, 1\)"),
        ("x.png", np.zeros(4, np.uint8), ValueError, SHAPES + r"\(4,\)"),
        ("x.png", np.zeros((0, 4), np.uint8), ValueError, "must not be empty"),
        ("x.png", np.zeros((3, 0, 3), np.uint8), ValueError, "must not be empty"),
        ("x.jpg", np.zeros((2, 2), np.uint16), ValueError, "8 bits a channel"),
        ("x.webp", np.zeros((2, 2, 4), np.uint16), ValueError, "8 bits a channel"),
        ("x.jpg", np.zeros((2, 2, 4), np.uint8), ValueError, r"no alpha channel; drop it with image\[..., :3\], got an image of shape \(2, 2, 4\)"),
        ("x.bmp", np.zeros((2, 2, 4), np.uint8), ValueError, "no alpha channel"),
        ("x.pgm", np.zeros((2, 2, 3), np.uint8), ValueError, r"\.pgm files hold gray levels only"),
        ("x.png", np.zeros((2, 2), np.complex64), TypeError, "real numbers"),
        ("x.png", [["a", "b"]], TypeError, "real numbers"),
    ],
)
def test_imwrite_refuses_before_writing(tmp_path, name, image, error, message):
    with pytest.raises(error, match=message):
        kestrix.imwrite(tmp_path / name, image)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (lambda d: d / "missing" / "x.png", FileNotFoundError),
        (lambda d: d / "file.txt" / "x.png", NotADirectoryError),
        (lambda d: d / "folder.png", IsADirectoryError),
    ],
)
def test_imwrite_failures_are_os_errors_and_leave_nothing(tmp_path, gray, make, error):
    (tmp_path / "file.txt").write_text("keep")
    (tmp_path / "folder.png").mkdir()
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(error, match=os.path.basename(make(tmp_path))):
        kestrix.imwrite(make(tmp_path), gray)
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert (tmp_path / "file.txt").read_text() == "keep" and list((tmp_path / "folder.png").iterdir()) == []


def test_failed_write_keeps_the_existing_file(tmp_path, gray, monkeypatch):
    path = tmp_path / "kept.png"
    kestrix.imwrite(path, gray)
    before = path.read_bytes()

    def full_disk(*args):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", full_disk)
    with pytest.raises(OSError, match="No space left on device"):
        kestrix.imwrite(path, np.zeros_like(gray))
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["kept.png"]


def test_imwrite_leaves_its_input_unchanged(tmp_path):
    image = np.array([[0.4, np.nan], [300.0, -2.0]])
    before = image.copy()
    kestrix.imwrite(tmp_path / "x.png", image)
    np.testing.assert_array_equal(image, before)


def test_a_jpeg_read_while_it_is_written_is_refused_or_read_whole(tmp_path, rng):
    pixels = rng.integers(0, 256, size=(240, 320), dtype=np.uint8)
    Image.fromarray(pixels).save(tmp_path / "whole.jpg", quality=90)
    data = (tmp_path / "whole.jpg").read_bytes()
    whole = kestrix.imread(tmp_path / "whole.jpg")
    growing = tmp_path / "growing.jpg"
    for _ in range(12):
        growing.write_bytes(data[:200])

        def append():
            with open(growing, "ab") as file:
                for start in range(200, len(data), 512):
                    file.write(data[start : start + 512])
                    file.flush()

        writer = threading.Thread(target=append)
        writer.start()
        read = []
        while not read:
            try:
                read.append(kestrix.imread(growing))
            except ValueError as error:
                assert "the JPEG data ends before the image does" in str(error)
        writer.join()
        np.testing.assert_array_equal(read[0], whole)


def run_python(code, *args, timeout=60):
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize(
    ("special", "kind"),
    [
        (lambda path: os.mkfifo(path), "a named pipe"),
        (lambda path: os.symlink("/dev/zero", path), "a character device"),
    ],
)
def test_a_pipe_or_device_is_refused_without_waiting(tmp_path, special, kind):
    path = tmp_path / "special.png"
    special(path)
    code = "import sys, kestrix\ntry:\n    kestrix.imread(sys.argv[1])\nexcept ValueError as error:\n    print(error)"
    result = run_python(code, str(path), timeout=30)
    assert result.stdout.strip() == f"{str(path)!r} is not a regular file ({kind})"


def test_the_command_refuses_a_pipe_and_skips_one_in_a_folder(tmp_path, gray):
    folder = tmp_path / "in"
    folder.mkdir()
    kestrix.imwrite(folder / "fine.png", gray)
    os.mkfifo(folder / "pipe.png")
    os.mkfifo(tmp_path / "given.png")
    command = [sys.executable, "-m", "kestrix", "edges", "--quiet", "--out", str(tmp_path / "out")]
    result = subprocess.run([*command, str(tmp_path / "given.png")], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1 and "is not a regular file (a named pipe)" in result.stderr
    result = subprocess.run([*command, str(folder)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and sorted(os.listdir(tmp_path / "out")) == ["fine.png"]


def damaged_files(directory, rng):
    pixels = rng.integers(0, 256, size=(120, 160), dtype=np.uint8)
    Image.fromarray(pixels).save(directory / "photo.jpg", quality=90)
    Image.fromarray(pixels).save(directory / "picture.png")
    jpeg = (directory / "photo.jpg").read_bytes()
    stray = jpeg[:-2] + b"\x11" * 40 + jpeg[-2:]  # bytes between the scan and the end marker
    return {
        "cut.jpg": jpeg[: len(jpeg) // 2],
        "stray.jpg": stray,
        "cut.png": (directory / "picture.png").read_bytes()[:200],
    }


def test_codec_messages_stay_off_standard_error_and_become_the_reason(tmp_path, rng):
    for name, data in damaged_files(tmp_path, rng).items():
        (tmp_path / name).write_bytes(data)
    code = """if True:
        import os, sys, kestrix
        for name in sys.argv[1:]:
            try:
                print(name, kestrix.imread(name).shape)
            except ValueError as error:
                print(name, error)
        os.write(2, b"still here")
    """
    names = [str(tmp_path / name) for name in ("cut.jpg", "stray.jpg", "cut.png")]
    result = run_python(code, *names)
    assert result.stderr == "still here"
    lines = result.stdout.splitlines()
    assert lines[0].endswith("the JPEG data ends before the image does")
    assert lines[1].endswith("(120, 160)")
    assert lines[2].endswith("is not a readable image file: no image data (libpng error: PNG input buffer is incomplete)")


def test_reading_from_many_threads_keeps_messages_apart(tmp_path, rng):
    for name, data in damaged_files(tmp_path, rng).items():
        (tmp_path / name).write_bytes(data)
    errors = []

    def read(name):
        for _ in range(20):
            try:
                kestrix.imread(tmp_path / name)
            except ValueError as error:
                errors.append((name, str(error)))

    threads = [threading.Thread(target=read, args=(name,)) for name in ("cut.png", "stray.jpg") * 3]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(errors) == 60
    assert {message.split(": ", 1)[1] for _, message in errors} == {
        "no image data (libpng error: PNG input buffer is incomplete)"
    }


LONGEST = "n" * 251 + ".png"  # 255 bytes, the longest name most file systems allow


def without_proc(monkeypatch, tmp_path):
    monkeypatch.setattr(_whole, "_DESCRIPTORS", str(tmp_path / "no-proc"))


def without_unnamed_files(monkeypatch, tmp_path):
    opened = os.open

    def refuse_unnamed(path, flags, *args, **kwargs):
        if flags & os.O_TMPFILE == os.O_TMPFILE:
            raise OSError(95, "Operation not supported")
        return opened(path, flags, *args, **kwargs)

    monkeypatch.setattr(os, "open", refuse_unnamed)


WAYS = {
    "unnamed file": lambda monkeypatch, tmp_path: None,
    "no /proc": without_proc,
    "no unnamed files": without_unnamed_files,
}


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("name", ["short.png", LONGEST])
def test_every_way_of_writing_creates_and_replaces(tmp_path, gray, monkeypatch, way, name):
    (tmp_path / "out").mkdir()
    WAYS[way](monkeypatch, tmp_path)
    path = tmp_path / "out" / name
    kestrix.imwrite(path, gray)
    kestrix.imwrite(path, gray[::-1])
    np.testing.assert_array_equal(kestrix.imread(path), gray[::-1])
    assert os.listdir(tmp_path / "out") == [name]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("existing", [False, True])
def test_the_file_reaches_the_disk_before_its_name_and_the_name_after(tmp_path, gray, monkeypatch, way, existing):
    path = tmp_path / "synced.png"
    if existing:
        kestrix.imwrite(path, gray)
    WAYS[way](monkeypatch, tmp_path)
    events = []
    synced, linked, replaced = os.fsync, os.link, os.replace

    def sync(descriptor):
        events.append("folder synced" if os.path.isdir(f"/proc/self/fd/{descriptor}") else "file synced")
        synced(descriptor)

    def naming(call):
        def named(*args, **kwargs):
            call(*args, **kwargs)
            events.append("named")

        return named

    monkeypatch.setattr(os, "fsync", sync)
    monkeypatch.setattr(os, "link", naming(linked))
    monkeypatch.setattr(os, "replace", naming(replaced))
    kestrix.imwrite(path, gray)
    assert events[0] == "file synced" and events[-1] == "folder synced"
    assert "named" in events and events.index("named") < len(events) - 1


COLOUR_FORMATS = [(".png", 4), (".tif", 4), (".tiff", 4), (".webp", 4), (".bmp", 3)]


@pytest.mark.parametrize(("extension", "channels"), COLOUR_FORMATS + [(".png", 3), (".webp", 3)])
def test_round_trip_colour(tmp_path, rng, extension, channels):
    colour = rng.integers(0, 256, size=(19, 23, channels), dtype=np.uint8)
    if channels == 4:
        colour[..., 3] |= 1  # WebP keeps no colour under an alpha of 0
    kestrix.imwrite(tmp_path / f"colour{extension}", colour)
    np.testing.assert_array_equal(kestrix.imread(tmp_path / f"colour{extension}", color=True), colour[..., :3])
    if channels == 4:  # other readers see the alpha channel, in its place
        with Image.open(tmp_path / f"colour{extension}") as opened:
            np.testing.assert_array_equal(np.asarray(opened.convert("RGBA")), colour)


@pytest.mark.parametrize("extension", [".png", ".tif"])
@pytest.mark.parametrize("channels", [3, 4])
def test_round_trip_16_bit_colour(tmp_path, rng, extension, channels):
    deep = rng.integers(0, 65536, size=(11, 13, channels), dtype=np.uint16)
    kestrix.imwrite(tmp_path / f"deep{extension}", deep)
    back = kestrix.imread(tmp_path / f"deep{extension}", color=True)
    assert back.dtype == np.uint16
    np.testing.assert_array_equal(back, deep[..., :3])


def test_jpeg_colour_is_close(tmp_path):
    smooth = np.add.outer(np.arange(37), np.arange(53)).astype(np.uint8)
    colour = np.stack([smooth, smooth[::-1], 255 - smooth], axis=-1)
    kestrix.imwrite(tmp_path / "colour.jpg", colour)
    back = kestrix.imread(tmp_path / "colour.jpg", color=True)
    assert back.shape == colour.shape and np.abs(back.astype(int) - colour).max() <= 8


@pytest.mark.parametrize(("mode", "extension"), PICTURES)
def test_colour_reading_agrees_with_pillow(tmp_path, rng, mode, extension):
    picture, path = saved_picture(tmp_path, rng, mode, extension)
    ours = kestrix.imread(path, color=True)
    assert ours.dtype == np.uint8 and ours.shape == (21, 34, 3)
    if extension == ".jpg":  # two decoders of the same data
        with Image.open(path) as opened:
            assert np.abs(ours.astype(int) - np.asarray(opened.convert("RGB"))).max() <= 2
    elif (mode, extension) == ("RGBA", ".tif"):  # libtiff's reading multiplies by alpha
        colour, alpha = np.asarray(picture, dtype=int)[..., :3], np.asarray(picture, dtype=int)[..., 3:]
        np.testing.assert_array_equal(ours, (colour * alpha + 127) // 255)
    else:
        np.testing.assert_array_equal(ours, np.asarray(picture.convert("RGB")))


def test_a_gray_file_in_colour_has_three_equal_channels(tmp_path, gray):
    kestrix.imwrite(tmp_path / "gray.png", gray)
    np.testing.assert_array_equal(kestrix.imread(tmp_path / "gray.png", color=True), np.stack([gray] * 3, axis=-1))


def weighted_gray(colour):
    red, green, blue = (colour[..., c].astype(np.float64) for c in range(3))
    return (0.299 * red + 0.587 * green + 0.114 * blue).astype(np.float32)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("channels", [1, 3, 4])
def test_floating_point_tiff_is_read_as_float32(tmp_path, rng, dtype, channels):
    tifffile = pytest.importorskip("tifffile")
    shape = (9, 14) if channels == 1 else (9, 14, channels)
    values = (rng.standard_normal(shape) * 1000).astype(dtype)
    values.flat[:3] = [np.inf, -0.0, 1e-30]
    path = tmp_path / "float.tif"
    extra = {} if channels == 1 else {"photometric": "rgb", "extrasamples": ["unassalpha"] * (channels - 3)}
    tifffile.imwrite(path, values, **extra)
    stored = values.astype(np.float32)
    gray, colour = kestrix.imread(path), kestrix.imread(path, color=True)
    assert gray.dtype == colour.dtype == np.float32
    expected_colour = np.stack([stored] * 3, axis=-1) if channels == 1 else stored[..., :3]
    np.testing.assert_array_equal(colour, expected_colour)
    np.testing.assert_array_equal(gray, stored if channels == 1 else weighted_gray(values))


@pytest.mark.parametrize("color", [1, None, "yes", np.True_])
def test_color_must_be_a_bool(tmp_path, gray, color):
    kestrix.imwrite(tmp_path / "x.png", gray)
    with pytest.raises(TypeError, match="color must be a bool"):
        kestrix.imread(tmp_path / "x.png", color=color)
