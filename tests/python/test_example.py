"""The main job: examples/edge_detect.py on the bundled sample image."""

import pathlib
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import _kestrix as k
import kestrix
from reference import to_numpy

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "sample.png"
SIZES = {
    "input": (384, 512),
    "blurred": (380, 508),
    "gradient": (378, 506),
    "suppressed": (378, 506),
    "thresholds": (378, 506),
    "edges": (378, 506),
    "canny": (384, 512),
}


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    out = tmp_path_factory.mktemp("out")
    command = [sys.executable, str(ROOT / "examples" / "edge_detect.py"), "--out", str(out), "--low", "20", "--high", "50"]
    finished = subprocess.run(command, capture_output=True, text=True, timeout=120, cwd=ROOT)
    assert finished.returncode == 0, finished.stderr
    return out, finished.stdout


def test_reports_every_stage_with_its_file(run):
    out, stdout = run
    lines = stdout.splitlines()
    assert "gaussian_blur" not in lines  # the package's stages print no trace
    reported = [line for line in lines if "->" in line]
    assert [line.split()[0] for line in reported] == list(SIZES)
    for line, name in zip(reported, SIZES):
        assert line.endswith(str(out / f"{name}.png")) and " ms " in line


def test_writes_every_stage_as_png(run):
    out, _ = run
    for name, (rows, cols) in SIZES.items():
        with Image.open(out / f"{name}.png") as image:
            assert (image.mode, image.size) == ("L", (cols, rows))
    thresholds = np.asarray(Image.open(out / "thresholds.png"))
    assert set(np.unique(thresholds)) <= {0, 50, 255}


def test_edge_map_is_the_pipeline_result(run, capfd):
    out, _ = run
    thin = k.non_max_suppression(k.sobel_operator(k.gaussian_blur(k.imread(str(SAMPLE)))))
    expected = to_numpy(k.hysterisis(thin, 20, 50))
    capfd.readouterr()
    edges = np.asarray(Image.open(out / "edges.png"))
    np.testing.assert_array_equal(edges, expected)
    assert 0.01 < (edges == 255).mean() < 0.2  # a real edge map, neither empty nor flooded
    canny = np.asarray(Image.open(out / "canny.png"))
    np.testing.assert_array_equal(canny, kestrix.canny(kestrix.imread(SAMPLE), 20, 50))
