"""`import kestrix` loads neither OpenCV nor _kestrix, nor NumPy: each loads on the first
call that needs it; and the command, on a file, loads no NumPy at all."""

import importlib.util
import json
import pydoc
import re
import subprocess
import sys

import pytest

from conftest import SAMPLE

# Reports, after each step, whether an OpenCV library is mapped and which of the lazily
# loaded modules have been imported.
PROBE = """
import json, sys
import numpy as np

def state():
    with open("/proc/self/maps") as maps:
        opencv = any("libopencv" in line for line in maps)
    loaded = [name for name in ("_kestrix", "cv2", "kestrix._files", "kestrix._tensors", "tqdm", "dask",
                                "concurrent.futures", "kestrix.batch") if name in sys.modules]
    return {"opencv": opencv, "modules": loaded}

steps = {}
import kestrix
steps["import"] = state()
kestrix.canny(np.zeros((16, 16), np.uint8), 50, 100)
kestrix.gaussian_blur(np.zeros((16, 16), np.float32))
steps["canny"] = state()
kestrix.imread(sys.argv[1])
steps["imread"] = state()
if sys.argv[2] == "tensors":
    kestrix.to_numpy(kestrix.from_numpy(np.zeros((2, 2))))
    steps["tensors"] = state()
print(json.dumps(steps))
"""

HAS_KESTRIX = importlib.util.find_spec("_kestrix") is not None


def probe():
    result = subprocess.run([sys.executable, "-c", PROBE, str(SAMPLE), "tensors" if HAS_KESTRIX else "-"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.fixture(scope="module")
def steps():
    return probe()


@pytest.mark.parametrize("step", ["import", "canny"])
def test_detector_loads_neither_opencv_nor_kestrix(steps, step):
    assert steps[step] == {"opencv": False, "modules": []}


def test_first_file_read_loads_opencv_alone(steps):
    assert steps["imread"] == {"opencv": True, "modules": ["kestrix._files"]}


@pytest.mark.skipif(not HAS_KESTRIX, reason="_kestrix is a CPython 3.13 module")
def test_first_conversion_loads_kestrix(steps):
    assert set(steps["tensors"]["modules"]) == {"_kestrix", "kestrix._files", "kestrix._tensors"}


@pytest.mark.skipif(HAS_KESTRIX, reason="_kestrix is importable here")
@pytest.mark.parametrize("name", ["to_numpy", "from_numpy"])
def test_conversions_without_kestrix_say_what_they_need(name):
    import kestrix

    with pytest.raises(ImportError, match=rf"kestrix\.{name} needs _kestrix, a CPython 3\.13 module"):
        getattr(kestrix, name)([[1.0]])


# The command's modules, then the command on one file, and what they loaded.
COMMAND_PROBE = """
import json, sys
import kestrix, kestrix.batch, kestrix.cli
imported = [name for name in ("numpy", "kestrix._files") if name in sys.modules]
status = kestrix.cli.main(["edges", sys.argv[1], "--out", sys.argv[2], "--quiet"])
loaded = [name for name in ("numpy", "concurrent.futures", "tqdm", "dask", "importlib.metadata", "kestrix._native")
          if name in sys.modules]
print(json.dumps({"imported": imported, "status": status, "loaded": loaded}))
"""


def test_the_command_on_one_file_loads_no_numpy(tmp_path):
    result = subprocess.run([sys.executable, "-c", COMMAND_PROBE, str(SAMPLE), str(tmp_path / "out")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"imported": [], "status": 0, "loaded": []}


def test_names_load_on_first_use_and_are_listed():
    import kestrix

    names = set(kestrix.__all__) | {"NotAnImageFileError"}
    assert names <= set(dir(kestrix))
    listed = pydoc.render_doc(kestrix, renderer=pydoc.plaintext).split("FUNCTIONS")[1].split("DATA")[0]
    assert sorted(re.findall(r"^    (\w+)\(", listed, re.MULTILINE)) == sorted(kestrix.__all__)
    from kestrix import NotAnImageFileError, canny, sobel_operator

    assert (canny.__module__, sobel_operator.__module__) == ("kestrix._canny", "kestrix._stages")
    assert issubclass(NotAnImageFileError, IsADirectoryError)
    with pytest.raises(AttributeError, match="module 'kestrix' has no attribute 'cany'"):
        kestrix.cany  # noqa: B018


def test_the_version_is_the_installed_distribution_s():
    import importlib.metadata

    import kestrix

    assert "__version__" in dir(kestrix)
    assert kestrix.__version__ == importlib.metadata.version("kestrix")
