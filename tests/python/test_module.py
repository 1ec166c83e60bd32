"""The extension module loads as a stable-ABI module and never reaches the platform's libm."""

import pathlib
import shutil
import subprocess

import pytest

import quorvantis
from quorvantis import _core


def test_version():
    assert _core.__version__ == "0.10.2"
    assert quorvantis.__version__ == "0.10.2"


def test_module_is_stable_abi():
    path = pathlib.Path(_core.__file__)
    assert path.name.endswith(".abi3.so"), path.name


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")
def test_module_exports_only_its_init_and_uses_no_platform_libm():
    path = _core.__file__
    undefined = subprocess.run(
        ["nm", "-D", "-u", "--format=posix", path], check=True, capture_output=True, text=True
    ).stdout.split("\n")
    names = {line.split()[0].split("@")[0] for line in undefined if line.strip()}
    modelled = {"sin", "cos", "exp", "log", "pow", "tgamma", "erf", "erfc", "floor", "scalbn"}
    assert names.isdisjoint(modelled), sorted(names & modelled)

    exported = subprocess.run(
        ["nm", "-D", "--defined-only", "--format=posix", path],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.split("\n")
    exported_names = {line.split()[0] for line in exported if line.strip()}
    assert exported_names == {"PyInit__core"}
