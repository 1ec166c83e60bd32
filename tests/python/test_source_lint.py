"""House rules over the C++ sources that no compiler checks."""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
SOURCES = sorted(p for p in SRC.rglob("*") if p.suffix in {".h", ".cpp"})
BINDING = [p for p in SOURCES if p.name.startswith("python")]
CORE = [p for p in SOURCES if not p.name.startswith("python")]

ELEMENTARY = (
    "sin|cos|tan|asin|acos|atan|atan2|sinh|cosh|tanh|exp|exp2|expm1|log|log2|log10|log1p|"
    "pow|tgamma|lgamma|erf|erfc|floor|ceil|round|trunc|scalbn|ldexp|cbrt|hypot|sincos"
)
# Calls to the platform's versions: std::sin(, ::sin(, __builtin_sin(.
PLATFORM_MATH = re.compile(rf"(?:\bstd::|(?<![\w:])::|\b__builtin_)(?:{ELEMENTARY})[fl]?\s*\(")
# Macros and struct access outside the limited API.
NOT_LIMITED = re.compile(
    r"\b(?:PyTuple_GET_ITEM|PyTuple_SET_ITEM|PyList_GET_ITEM|PyList_SET_ITEM|PyTuple_GET_SIZE|"
    r"PyList_GET_SIZE|PyBytes_AS_STRING|PyBytes_GET_SIZE|PyUnicode_AS_DATA|PyFloat_AS_DOUBLE|"
    r"PyUnicode_GET_LENGTH|PyUnicode_DATA)\b|->tp_\w+"
)


def without_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def test_sources_found():
    assert CORE, SRC


@pytest.mark.parametrize("path", CORE, ids=lambda p: str(p.relative_to(SRC)))
def test_core_has_no_python(path):
    assert "Python.h" not in path.read_text()


@pytest.mark.parametrize(
    "path",
    [p for p in SOURCES if p.name != "portable_math.h"],
    ids=lambda p: str(p.relative_to(SRC)),
)
def test_elementary_functions_come_from_the_portable_layer(path):
    hits = PLATFORM_MATH.findall(without_comments(path.read_text()))
    assert not hits, f"{path.name} calls the platform's {hits}; use qv::math"


@pytest.mark.parametrize("path", BINDING, ids=lambda p: p.name)
def test_binding_stays_in_the_limited_api_and_throws_nothing(path):
    code = without_comments(path.read_text())
    assert not NOT_LIMITED.findall(code)
    assert not re.search(r"\bthrow\b", code), f"{path.name} throws"
