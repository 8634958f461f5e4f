"""imread and imshow, on real files and a real (virtual) screen."""

import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from PIL import Image

import _kestrix as k
from environment import tool_environment
from reference import to_numpy


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    folder = tmp_path_factory.mktemp("images")
    gray = np.arange(12 * 20, dtype=np.uint8).reshape(12, 20)
    Image.fromarray(gray).save(folder / "gray.png")
    rng = np.random.default_rng(1)
    Image.fromarray(rng.integers(0, 256, (480, 640, 3), dtype=np.uint8)).save(folder / "colour.png")
    Image.fromarray(rng.integers(0, 256, (30, 40, 3), dtype=np.uint8)).save(folder / "photo.jpg", quality=90)
    Image.fromarray(np.full((6, 8), 0x4000, dtype=np.uint16)).save(folder / "deep.png")
    (folder / "notes.txt").write_text("not an image\n")
    return folder, gray


def test_imread_gray_png_is_exact(images):
    folder, gray = images
    t = k.imread(str(folder / "gray.png"))
    assert t.rank == 2 and t.dims == [12, 20]
    np.testing.assert_array_equal(to_numpy(t), gray)


@pytest.mark.parametrize(("name", "dims"), [("colour.png", [480, 640]), ("photo.jpg", [30, 40]), ("deep.png", [6, 8])])
def test_imread_any_format_gives_whole_gray_levels(images, name, dims):
    t = k.imread(str(images[0] / name))
    assert t.dims == dims
    values = to_numpy(t) if dims[0] < 100 else np.array([t.get(i, 7) for i in range(dims[0])])
    assert ((values >= 0) & (values <= 255) & (values == np.floor(values))).all()


def test_imread_path_forms_read_the_same_file(images):
    path = str(images[0] / "gray.png")
    expected = repr(k.imread(path))
    assert repr(k.imread(path.encode())) == expected
    assert repr(k.imread(bytearray(path.encode()))) == expected
    assert repr(k.imread(path=path)) == expected


@pytest.mark.parametrize(
    ("path", "message"),
    [
        ("", "imread: path is empty"),
        (b"", "imread: path is empty"),
        ("{folder}/missing.png", "read_gray: No image data"),
        ("{folder}/notes.txt", "read_gray: No image data"),
        ("{folder}", "read_gray: No image data"),
        ("{folder}/gray.png\0.txt", "imread: path contains a null byte"),
    ],
)
def test_imread_errors(images, path, message):
    if isinstance(path, str):
        path = path.format(folder=images[0])
    with pytest.raises(RuntimeError) as info:
        k.imread(path)
    assert str(info.value) == message


@pytest.fixture(scope="module")
def broken(images):
    """Files that are not images, or not whole ones."""
    folder = images[0]
    (folder / "empty.png").write_bytes(b"")
    png = (folder / "gray.png").read_bytes()
    (folder / "truncated.png").write_bytes(png[: len(png) // 2])
    (folder / "header-only.png").write_bytes(png[:33])
    jpeg = (folder / "photo.jpg").read_bytes()
    (folder / "truncated.jpg").write_bytes(jpeg[:200])
    (folder / "garbage.png").write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4)
    return folder


@pytest.mark.parametrize(
    "name", ["empty.png", "truncated.png", "header-only.png", "truncated.jpg", "garbage.png", "/dev/null"]
)
def test_imread_refuses_files_that_are_not_images(broken, name):
    with pytest.raises(RuntimeError, match="^read_gray: No image data$"):
        k.imread(str(broken / name))


def test_imread_of_endless_devices_ends(broken):
    # /dev/zero and /dev/urandom never end; the decoders must give up on their first bytes.
    code = """
    import _kestrix as k
    for device in ("/dev/zero", "/dev/urandom"):
        try:
            k.imread(device)
        except RuntimeError as e:
            print(e)
    """
    run = run_python(code, os.environ.copy(), timeout=60)
    assert run.stdout.splitlines() == ["read_gray: No image data"] * 2, run.stderr


def test_imread_unusual_paths(images, tmp_path):
    unusual = tmp_path / "grå bild ✓.png"
    shutil.copy(images[0] / "gray.png", unusual)
    assert k.imread(str(unusual)).dims == [12, 20]
    assert k.imread(str(unusual).encode()).dims == [12, 20]
    with pytest.raises(RuntimeError, match="^read_gray: No image data$"):
        k.imread("/" + "x" * 5000 + ".png")
    with pytest.raises(RuntimeError, match="^read_gray: No image data$"):
        k.imread(b"/tmp/\xff\xfe-not-there.png")


@pytest.mark.parametrize("path", [None, 3, ["gray.png"], pathlib.Path("gray.png")])
def test_imread_refuses_other_types(path):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        k.imread(path)


@pytest.mark.parametrize(
    "call",
    [lambda: k.imshow(None), lambda: k.imshow(k.Tensor(2, 2), "t", 1.5), lambda: k.imshow(k.Tensor(2, 2), 5)],
)
def test_imshow_argument_errors_open_no_window(call):
    # Conversion fails before the body runs, so this is safe without a display.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def run_python(code, env, timeout=60):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True, timeout=timeout
    )


def environment(**changes):
    unset = ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE")
    env = {n: v for n, v in os.environ.items() if n not in unset}
    env.update(changes)
    return env


SHOW_AND_REPORT = """
    import _kestrix as k
    try:
        k.imshow(k.Tensor(3, 3), {title!r}, 10)
    except RuntimeError as e:
        print(e)
"""


@pytest.mark.parametrize(
    ("env", "message"),
    [
        ({}, "imshow: no display available (DISPLAY is not set)"),
        ({"DISPLAY": ""}, "imshow: no display available (DISPLAY is not set)"),
        ({"DISPLAY": ":987"}, "imshow: cannot connect to display :987"),
        ({"DISPLAY": ":987", "QT_QPA_PLATFORM": "xcb"}, "imshow: cannot connect to display :987"),
    ],
)
def test_imshow_without_a_display_raises_instead_of_aborting(env, message):
    run = run_python(SHOW_AND_REPORT.format(title="Varnock"), environment(**env))
    assert (run.returncode, run.stdout) == (0, message + "\n"), run.stderr


NOT_INSTALLED = "the Qt platform plugin '{}' is not installed"
NO_X_DISPLAY = re.escape("no display available (DISPLAY is not set)")
# Where a Wayland plugin is installed, it fails for want of a compositor instead.
NO_WAYLAND = (
    f"({NOT_INSTALLED.format('wayland')}"
    r"|no Wayland display available \(XDG_RUNTIME_DIR is not set\)|cannot connect to Wayland display \S+)"
)
NO_FALLBACK = rf"no Qt platform can open a window \(wayland: {NO_WAYLAND}; xcb: {NO_X_DISPLAY}\)"
NO_FRAMEBUFFER = "the Qt platform 'linuxfb' needs a framebuffer device, and {} cannot be opened"
NO_GPU = r"the Qt platform '{}' needs a GPU display device \(/dev/dri/card\*\), and there is none"


@pytest.mark.parametrize(
    ("env", "message"),
    [
        ({"QT_QPA_PLATFORM": "wayland"}, NO_WAYLAND),
        ({"QT_QPA_PLATFORM": "wayland;xcb"}, NO_FALLBACK),
        ({"XDG_SESSION_TYPE": "wayland"}, NO_FALLBACK),
        ({"QT_QPA_PLATFORM": "bogus"}, NOT_INSTALLED.format("bogus")),
        ({"QT_QPA_PLATFORM": " xcb"}, NOT_INSTALLED.format(" xcb")),
        ({"QT_QPA_PLATFORM": "XCB"}, NO_X_DISPLAY),
        ({"QT_QPA_PLATFORM": "xcb:foo=1"}, NO_X_DISPLAY),
        ({"QT_QPA_PLATFORM": "linuxfb"}, NO_FRAMEBUFFER.format("/dev/fb0")),
        ({"QT_QPA_PLATFORM": "linuxfb:fb=/dev/kestrix-none"}, NO_FRAMEBUFFER.format("/dev/kestrix-none")),
        ({"QT_QPA_PLATFORM": "eglfs"}, NO_GPU.format("eglfs")),
        ({"QT_QPA_PLATFORM": "minimalegl"}, NO_GPU.format("minimalegl")),
        # Qt stops at the first platform that ends the process: the fallback is never reached.
        ({"QT_QPA_PLATFORM": "eglfs;offscreen"}, NO_GPU.format("eglfs")),
    ],
)
def test_imshow_on_platforms_that_cannot_open_a_window_raises_instead_of_aborting(env, message):
    run = run_python(SHOW_AND_REPORT.format(title="Varnock"), environment(**env))
    assert run.returncode == 0, run.stderr
    assert re.fullmatch(f"imshow: {message}\n", run.stdout), run.stdout


@pytest.mark.parametrize(
    "platform", ["offscreen", "minimal", "Offscreen", "wayland;offscreen", ";minimal", "bogus;offscreen"]
)
def test_imshow_goes_ahead_where_qt_draws_without_a_screen(platform):
    code = SHOW_AND_REPORT.format(title="Varnock") + "    print('shown')\n"
    run = run_python(code, environment(QT_QPA_PLATFORM=platform))
    assert (run.returncode, run.stdout) == (0, "shown\n"), run.stderr


@pytest.fixture(scope="module")
def display():
    """A virtual X server for the life of this module's window tests."""
    read, write = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=[write],
        env=tool_environment(),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write)
    with os.fdopen(read) as announced:
        number = announced.readline().strip()
    assert number, "Xvfb did not start"
    yield f":{number}"
    server.terminate()
    server.wait(timeout=10)


def find_windows(display, title):
    # xwininfo fails now and then when a window vanishes while it walks the tree: that
    # only means "look again".
    tree = subprocess.run(
        ["xwininfo", "-root", "-tree"], env=tool_environment(DISPLAY=display), capture_output=True, text=True
    ).stdout
    return [line.split()[0] for line in tree.splitlines() if f'"{title}"' in line]


def wait_for_window(display, title, child, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and child.poll() is None:
        windows = find_windows(display, title)
        if windows:
            return windows
        time.sleep(0.1)
    raise AssertionError(f"no window titled {title!r}; child said {child.communicate()}")


def screenshot(display, window):
    png = subprocess.run(
        ["import", "-window", window, "png:-"], env=tool_environment(DISPLAY=display), capture_output=True, check=True
    ).stdout
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGB"))


# Four blocks of distinct gray levels; the last is 476, which wraps to 220 on screen.
QUADRANTS = """
    import _kestrix as k
    t = k.Tensor(160, 200)
    for i in range(160):
        for j in range(200):
            t.set(i, j, [[30, 90], [160, 476]][i // 80][j // 100])
"""


def test_imshow_shows_the_tensor_and_returns_after_the_delay(display):
    code = QUADRANTS + """
    import time
    start = time.monotonic()
    result = k.imshow(t, "kestrix quadrants", 2500)
    print(result, time.monotonic() - start)
    print(t.get(159, 199))
    """
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=environment(DISPLAY=display),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        (window,) = wait_for_window(display, "kestrix quadrants", child)
        time.sleep(0.5)  # let the first frame be drawn
        shot = screenshot(display, window)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:  # the test failed before the child ended
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    result, elapsed, corner = out.split()
    # Qt's timer may fire a little early; without a key press it must still wait about that long.
    assert result == "None" and 2.0 <= float(elapsed) < 30 and float(corner) == 476.0

    gray = shot[..., 0].astype(int)
    is_gray = (shot[..., 0] == shot[..., 1]) & (shot[..., 1] == shot[..., 2])
    centres = {}
    for level in (30, 90, 160, 220):
        ys, xs = np.nonzero(is_gray & (gray == level))
        assert len(ys) >= 0.5 * 80 * 100, f"gray level {level} covers only {len(ys)} pixels"
        centres[level] = (ys.mean(), xs.mean())
    assert centres[30][0] < centres[160][0] and centres[90][0] < centres[220][0]  # rows
    assert centres[30][1] < centres[90][1] and centres[160][1] < centres[220][1]  # columns


# Counts, from inside the process that showed them, the windows with a title.
COUNT_WINDOWS = """
    import subprocess, os
    env = {{n: v for n, v in os.environ.items() if n != "LD_PRELOAD"}}
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, env=env).stdout
    print(tree.count('"{title}"'))
"""


def test_imshow_reuses_the_window_of_a_title_and_refuses_other_ranks(display):
    code = """
    import _kestrix as k
    k.imshow(k.Tensor(20, 30), "kestrix reuse", 200)
    k.imshow(k.Tensor(25, 35), "kestrix reuse", 200)
    try:
        k.imshow(k.Tensor(5), "kestrix reuse", 0)  # must not wait for a key
    except RuntimeError as e:
        print(e)
    """
    run = run_python(code + COUNT_WINDOWS.format(title="kestrix reuse"), environment(DISPLAY=display))
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["tensor2mat: unsupported image format", "1"]


def test_imshow_of_a_tensor_it_refuses_opens_no_window(display):
    code = """
    import _kestrix as k
    try:
        k.imshow(k.Tensor(5), "kestrix fresh", 0)
    except RuntimeError as e:
        print(e)
    """
    run = run_python(code + COUNT_WINDOWS.format(title="kestrix fresh"), environment(DISPLAY=display))
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["tensor2mat: unsupported image format", "0"]
