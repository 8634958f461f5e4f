"""imread and imwrite: round trips for each format, conversions, and what bad paths get."""

import os

import numpy as np
import pytest
from PIL import Image

import _kestrix as k
import kestrix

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


@pytest.mark.parametrize(("mode", "extension"), PICTURES)
def test_reads_the_gray_levels_of_the_module(tmp_path, rng, mode, extension):
    pixels = rng.integers(0, 256, size=(21, 34, 4), dtype=np.uint8)
    picture = Image.fromarray(pixels, "RGBA").convert(mode)
    path = tmp_path / f"picture{extension}"
    picture.save(path)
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


@pytest.mark.parametrize(
    ("name", "image", "error", "message"),
    [
        ("x.gif", np.zeros((2, 2), np.uint8), ValueError, "unknown image file extension '.gif'"),
        ("noextension", np.zeros((2, 2), np.uint8), ValueError, "unknown image file extension"),
        ("x.png", np.zeros((2, 2, 3), np.uint8), ValueError, r"image must be 2-D, got shape \(2, 2, 3\)"),
        ("x.png", np.zeros(4, np.uint8), ValueError, "image must be 2-D"),
        ("x.png", np.zeros((0, 4), np.uint8), ValueError, "must not be empty"),
        ("x.jpg", np.zeros((2, 2), np.uint16), ValueError, "8-bit gray levels"),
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
