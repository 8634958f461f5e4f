"""kestrix.canny on Dask arrays equals the in-memory detector bit for bit, whatever the chunks."""

import pathlib
import subprocess
import sys

import dask.array as da
import numpy as np
import pytest
from distributed import Client, LocalCluster

import kestrix
from conftest import special_image
from kestrix import _chunked

ROOT = pathlib.Path(__file__).resolve().parents[2]

@pytest.fixture
def detect():
    """The in-memory detector, which the chunks' results must equal."""
    return kestrix.canny


def scene(shape, seed=7):
    """Smooth blobs and steps at a few scales with noise, so that edges cross chunks."""
    rng = np.random.default_rng(seed)
    rows, cols = np.indices(shape[:2])
    image = 90 + 60 * np.sin(rows / 5.0) * np.cos(cols / 7.0) + 50 * ((rows // 9 + cols // 11) % 2)
    image = image[..., None] * np.array([1.0, 0.7, 0.4])[: shape[2]] if len(shape) == 3 else image
    return np.clip(image + rng.normal(0, 12, shape), 0, 255).astype(np.uint8)


def disk_mask(shape):
    rows, cols = np.indices(shape)
    return (rows - shape[0] / 2) ** 2 + (cols - shape[1] / 3) ** 2 < (min(shape) / 2.2) ** 2


CHUNKINGS = {
    "uneven": ((9, 17, 11), (20, 1, 25, 7)),
    "one-row": (1, 53),
    "one-column": (37, 1),
    "smaller-than-halo": (3, 4),
    "with-empty-chunks": ((9, 0, 28), (20, 0, 33)),
}
OPTIONS = {
    "defaults": {},
    "blur0-L1": {"blur": 0, "norm": "L1"},
    "blur2": {"blur": 2},
    "sigma": {"sigma": 1.3, "border": "mirror"},
    "aperture5-reflect": {"aperture": 5, "border": "reflect"},
    "aperture7-constant": {"aperture": 7, "border": "constant", "blur": 0},
    "valid": {"border": "valid"},
    "colour": {"colour": True},
    "float-nan-inf-default-thresholds": {"special": True},
    "mask": {"mask": "numpy"},
    "dask-mask": {"mask": "dask", "sigma": 0.8},
    "quantiles": {"quantiles": True},
    "quantiles-colour-mask-L1": {"quantiles": True, "colour": True, "mask": "dask", "norm": "L1"},
    "quantiles-float-nan-inf-valid": {"quantiles": True, "special": True, "border": "valid"},
    "stages": {"mode": "stages"},
    "stages-blur2": {"mode": "stages", "blur": 2},
    "stages-float-nan-inf": {"mode": "stages", "special": True, "blur": 0},
}


@pytest.mark.parametrize("chunks", CHUNKINGS.values(), ids=CHUNKINGS.keys())
@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
def test_equals_the_in_memory_detector(detect, chunks, options):
    options = dict(options)
    shape = (37, 53, 3) if options.pop("colour", False) else (37, 53)
    image = scene(shape)
    low, high = (40, 120) if options.get("aperture", 3) == 3 else (400, 1200)
    if options.get("quantiles"):
        low, high = 0.7, 0.9
    if options.pop("special", False):
        # Infinite magnitudes fill the upper quantiles, and scale stages mode's to 0 or NaN:
        # its thresholds 0 make every pixel but NaN weak or strong, kept or not.
        image, low, high = special_image(np.random.default_rng(3), shape) / 255, None, None
        if options.get("quantiles"):
            low, high = 0.2, 0.4
        elif options.get("mode") == "stages":
            low, high = 0, 0
    if "mask" in options:
        plane = disk_mask(shape[:2])
        options["mask"] = plane if options["mask"] == "numpy" else da.from_array(plane, chunks=(5, 30))
    x = da.from_array(image, chunks=chunks + (1,) * (image.ndim - 2))
    result = _chunked.canny(x, low, high, **options)
    assert result.chunks == x.chunks[:2] and result.dtype == np.uint8
    plane = options.pop("mask", None)
    expected = detect(image, low, high, mask=None if plane is None else np.asarray(plane), threads=1, **options)
    assert expected.any() and (expected == 0).any()
    np.testing.assert_array_equal(result.compute(scheduler="threads"), expected)


def test_a_weak_edge_through_many_chunks_hangs_on_one_strong_pixel(detect):
    """A faint line that snakes through a hundred chunks, brighter over its first pixels."""
    image = np.zeros((48, 48), dtype=np.uint8)
    for row in range(4, 44, 8):
        image[row : row + 2, 4:44] = 60
        side = 42 if row // 8 % 2 == 0 else 4
        image[row : row + 8, side : side + 2] = 60
    image[4:6, 4:8] = 100
    weak, strong = 30, 160
    expected = detect(image, weak, strong, threads=1)
    strong_pixels = detect(image, strong, strong, threads=1)
    touched = expected.reshape(12, 4, 12, 4).any(axis=(1, 3))
    assert touched.sum() >= 100 and np.count_nonzero(strong_pixels) <= 2
    result = _chunked.canny(da.from_array(image, chunks=4), weak, strong)
    np.testing.assert_array_equal(result.compute(scheduler="threads"), expected)


@pytest.mark.parametrize(
    ("low", "high", "options"),
    [
        (40, 120, {"mask": da.ones((24, 30), dtype=bool, chunks=10)}),
        (0.5, 0.9, {"quantiles": True, "mask": da.ones((24, 30), dtype=bool, chunks=10)}),
        (40, 120, {"mode": "stages"}),
    ],
    ids=["classic", "quantiles", "stages"],
)
def test_nothing_is_read_before_compute(low, high, options):
    reads = []

    def source(block):
        reads.append(block.shape)
        return block

    x = da.from_array(scene((24, 30)), chunks=(7, 9)).map_blocks(source, meta=np.empty((0, 0), np.uint8))
    result = _chunked.canny(x, low, high, **options)
    assert reads == []
    assert result.compute(scheduler="sync").any()
    assert reads


def test_quantiles_of_no_magnitude_give_no_edges(detect):
    """An empty mask leaves no pixel that may be an edge, so no quantile to take."""
    image, mask = scene((20, 24)), np.zeros((20, 24), dtype=bool)
    result = _chunked.canny(da.from_array(image, chunks=7), 0.1, 0.2, quantiles=True, mask=mask)
    np.testing.assert_array_equal(result.compute(scheduler="sync"), detect(image, 0.1, 0.2, quantiles=True, mask=mask))
    assert not result.compute(scheduler="sync").any()


@pytest.mark.parametrize(
    ("x", "options", "message"),
    [
        (da.zeros(5, chunks=2), {}, "2-D"),
        (da.zeros((4, 4, 3, 2), chunks=2), {}, "2-D"),
        (da.zeros((8, 8), chunks=4)[da.arange(8, chunks=4) > 3], {}, "unknown chunk sizes"),
        (da.zeros((8, 8), chunks=4), {"mask": np.ones((8, 7), dtype=bool)}, r"mask must have the image's shape \(8, 8\)"),
    ],
)
def test_bad_arrays(x, options, message):
    with pytest.raises(ValueError, match=message):
        _chunked.canny(x, 1, 2, **options)


@pytest.mark.parametrize(
    ("shape", "options"),
    [
        ((9, 9), {"border": "wrap"}),
        ((9, 9), {"aperture": 4}),
        ((9, 9), {"blur": -1}),
        ((9, 9), {"blur": 1, "sigma": 1.0}),
        ((9, 9), {"mask": np.ones((9, 9), dtype=np.uint8)}),
        # Too small in one direction only: the message gives the whole image's size.
        ((6, 40), {"border": "valid"}),
        ((40, 10), {"mode": "stages", "blur": 2}),
    ],
)
def test_bad_options_raise_as_in_memory_before_anything_is_read(shape, options):
    image = np.zeros(shape, dtype=np.uint8)
    with pytest.raises(Exception) as in_memory:
        kestrix.canny(image, 1, 2, **options)
    with pytest.raises(in_memory.type) as chunked:
        _chunked.canny(da.from_array(image, chunks=4), 1, 2, **options)
    assert str(chunked.value) == str(in_memory.value)


def test_dask_is_not_imported_with_the_package():
    code = "import sys, kestrix; assert 'dask' not in sys.modules, sorted(m for m in sys.modules if 'dask' in m)"
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)



def test_a_tiled_tiff_in_and_a_zarr_store_out(detect, tmp_path):
    """The way to big files: tifffile's zarr view of a tiled TIFF, edges written to zarr."""
    tifffile = pytest.importorskip("tifffile")
    image = scene((80, 96))
    tifffile.imwrite(tmp_path / "image.tif", image, tile=(32, 32), bigtiff=True)
    with tifffile.imread(tmp_path / "image.tif", aszarr=True) as store:
        x = da.from_zarr(store)
        assert x.chunks == ((32, 32, 16), (32, 32, 32))
        _chunked.canny(x, 40, 120).to_zarr(str(tmp_path / "edges.zarr"))
    np.testing.assert_array_equal(da.from_zarr(str(tmp_path / "edges.zarr")).compute(), detect(image, 40, 120, threads=1))


def test_two_worker_processes():
    image = scene((60, 70, 3))
    x = da.from_array(image, chunks=(16, 25, 2))
    cluster_options = {"n_workers": 2, "threads_per_worker": 1, "processes": True, "dashboard_address": ":0"}
    with LocalCluster(**cluster_options) as cluster, Client(cluster):
        result = kestrix.canny(x, sigma=1.0).compute()
    np.testing.assert_array_equal(result, kestrix.canny(image, sigma=1.0))


def test_the_large_image_example_on_a_small_image(tmp_path):

    example = ROOT / "examples" / "large_image.py"
    command = [sys.executable, str(example), "--side", "600", "--chunk", "128", "--windows", "2", "--folder", str(tmp_path)]
    finished = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.count("crop edges all found") == 2
    edges = da.from_zarr(str(tmp_path / "edges.zarr")).compute()
    image = da.from_zarr(str(tmp_path / "image.zarr")).compute()
    np.testing.assert_array_equal(edges, kestrix.canny(image))
