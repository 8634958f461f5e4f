"""The module entry, its attributes, the test functions and re-import."""

import glob
import json
import os
import shutil
import subprocess
import sys

import pytest

import _kestrix as k
from environment import tool_environment

FUNCTIONS_BEFORE_CLASS = ["add_ints", "make_tensor", "scalar", "from_list"]


def test_docstring_and_attribute_order():
    names = [n for n in vars(k) if n not in ("__name__", "__package__", "__loader__", "__spec__", "__file__")]
    assert k.__doc__ == "Varnock Python bindings"
    assert names[: 1 + len(FUNCTIONS_BEFORE_CLASS) + 1] == ["__doc__", *FUNCTIONS_BEFORE_CLASS, "Tensor"]


def test_generated_docstrings():
    assert k.add_ints.__doc__.splitlines()[2] == "A test function"
    assert k.make_tensor.__doc__.startswith("make_tensor() -> int")
    # Registered before the class, so the result is named by its native type.
    assert k.scalar.__doc__.startswith("scalar(value: typing.SupportsFloat")
    assert k.scalar.__doc__.rstrip().endswith("-> tensor::Tensor<float>")
    assert k.from_list.__doc__.rstrip() == "from_list(data: object) -> tensor::Tensor<float>"


@pytest.mark.parametrize(
    ("a", "b", "total"),
    [(2, 3, 5), (True, 2, 3), (2147483647, 1, -2147483648), (-2147483648, -1, 2147483647)],
)
def test_add_ints_wraps_in_32_bits(a, b, total):
    assert k.add_ints(a, b) == total


@pytest.mark.parametrize(
    ("args", "kwargs"), [((1.0, 2), {}), ((2**31, 0), {}), ((), {"a": 1, "b": 2}), ((1,), {})]
)
def test_add_ints_refuses(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        k.add_ints(*args, **kwargs)


def test_make_tensor_prints_to_native_stdout(capfd):
    assert k.make_tensor() == 2
    out, _ = capfd.readouterr()
    zeros = " 0.000000 0.000000 0.000000"
    assert out == f"tensor(2D)<f>:\n{zeros}\n{zeros}\n"


def test_reimport_returns_the_cached_module():
    tensor_class = k.Tensor
    del sys.modules["_kestrix"]
    try:
        import _kestrix as again
    finally:
        sys.modules["_kestrix"] = k
    assert again is k
    assert again.Tensor is tensor_class


def other_pythons():
    """Installed CPython 3 interpreters other than 3.13, newest first."""
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = {}
    for python in glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3")):
        version = tuple(int(p) for p in python.split(os.sep)[-3].split(".")[:2] if p.isdigit())
        if len(version) == 2 and version != (3, 13):
            found[version] = python
    return [found[v] for v in sorted(found, reverse=True)]


@pytest.mark.skipif(not other_pythons(), reason="no CPython other than 3.13 is installed")
def test_other_interpreter_versions_refuse_to_import(tmp_path):
    # The loader may already fail on a missing symbol (older versions lack some 3.13 API);
    # either way the import must end in ImportError and never crash the interpreter.
    # Under the plain ".so" suffix, which every version looks for, the other interpreter
    # finds the built file by an ordinary import.
    python = other_pythons()[0]
    shutil.copyfile(k.__file__, tmp_path / "_kestrix.so")
    loader = (
        "import json, sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "try:\n"
        "    import _kestrix\n"
        "except ImportError as e:\n"
        "    print(json.dumps([sys.version, str(e)]))\n"
        "    sys.exit(0)\n"
        "sys.exit('imported')\n"
    )
    run = subprocess.run(
        [python, "-c", loader, str(tmp_path)], env=tool_environment(), capture_output=True, text=True, timeout=60
    )
    assert run.returncode == 0, run.stderr
    version, message = json.loads(run.stdout)
    if message.startswith("Python version mismatch"):
        assert message == (
            "Python version mismatch: module was compiled for Python 3.13, "
            f"but the interpreter version is incompatible: {version}."
        )
    else:
        assert "undefined symbol" in message
