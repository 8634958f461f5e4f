"""The main job's overview sheet (examples/overview.py) over a folder and its edge maps."""

from __future__ import annotations

import pathlib
import subprocess
import sys

import numpy as np

import kestrix
from batch_files import MakeImage, make_image, needs_new_canny
from kestrix.batch import detect_files

OVERVIEW = pathlib.Path(__file__).resolve().parents[2] / "examples" / "overview.py"


@needs_new_canny
def test_the_sheet_shows_every_image_beside_its_edges(tmp_path: pathlib.Path, make_image: MakeImage) -> None:
    make_image(tmp_path / "in" / "wide.png", 60, 520)
    make_image(tmp_path / "in" / "sub" / "tall.bmp", 300, 80)
    make_image(tmp_path / "in" / "square.png", 100, 100)
    detect_files(tmp_path / "in", tmp_path / "edges")
    (tmp_path / "edges" / "square.png").unlink()  # shown without its edge map
    command = [sys.executable, str(OVERVIEW), str(tmp_path / "in"), str(tmp_path / "edges"), str(tmp_path / "sheet.png")]
    finished = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout == f"overview of 3 images -> {tmp_path / 'sheet.png'}\n"
    sheet = kestrix.imread(tmp_path / "sheet.png")
    gap, side, label = 12, 260, 18  # two tiles a row, each an input and its edges
    assert sheet.shape == (gap + 2 * (side + label + gap), gap + 2 * (2 * side + gap + gap))
    edge_cells = [sheet[gap : gap + side, gap + side + gap : gap + 2 * side + gap]]  # square.png: none
    edge_cells.append(sheet[gap : gap + side, 3 * gap + 3 * side : 3 * gap + 4 * side])  # sub/tall.bmp
    edge_cells.append(sheet[2 * gap + side + label :, gap + side + gap : gap + 2 * side + gap])  # wide.png
    assert [int(np.count_nonzero(cell == 255)) > 0 for cell in edge_cells] == [False, True, True]
