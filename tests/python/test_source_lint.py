"""House rules over the C++ sources that no compiler checks."""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
SOURCES = sorted(p for p in SRC.rglob("*") if p.suffix in {".h", ".cpp"})
BINDING = [p for p in SOURCES if p.relative_to(SRC).parts[0] == "python"]
CORE = [p for p in SOURCES if p.relative_to(SRC).parts[0] != "python"]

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


# ---- Layers -------------------------------------------------------------------------------------
#
# Each source belongs to one layer, and a layer includes only the layers below it:
#   python/ may include anything; binding/ may include snapshot/, arrow/ and the core;
#   snapshot/ and arrow/ the core only; the core (engine/, economy/, market/ and the top of
#   src/) none of snapshot/, arrow/, binding/, python/; economy/ and market/ no engine header.
# A source in a layer's folder belongs to it; one at the top of src/ is core.

CORE_LAYERS = frozenset({"engine", "economy", "market", "core"})
ALLOWED = {
    "python": None,  # anything
    "binding": CORE_LAYERS | {"binding", "snapshot", "arrow"},
    "snapshot": CORE_LAYERS | {"snapshot"},
    "arrow": CORE_LAYERS | {"arrow"},
    "engine": CORE_LAYERS,
    "core": CORE_LAYERS,
    "economy": CORE_LAYERS - {"engine"},
    "market": CORE_LAYERS - {"engine"},
}
LAYER_FOLDERS = frozenset(ALLOWED) - {"core"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(relative):
    """The layer of the source at `relative` (a path below src/): its folder's."""
    if len(relative.parts) > 1 and relative.parts[0] in LAYER_FOLDERS:
        return relative.parts[0]
    return "core"


def include_edges(root, folders=None):
    """(source, header) for every quoted include of every source below `root`, both relative to
    it, the header resolved from `root` first and then from the source's folder; only the
    sources below the given `folders` of `root` when some are given. Headers outside `root`
    are left out."""
    sources = sorted(p for p in root.rglob("*") if p.suffix in {".h", ".cpp"})
    if folders is not None:
        sources = [p for p in sources if p.relative_to(root).parts[0] in folders]
    edges = []
    for path in sources:
        for name in INCLUDE.findall(without_comments(path.read_text())):
            for base in (root, path.parent):
                header = base / name
                if header.is_file():
                    edges.append((path.relative_to(root), header.resolve().relative_to(root)))
                    break
    return edges


def upward_includes(root, folders=None):
    """The includes below `root` (or its `folders`) that a layer may not make, as
    "source -> header (from-layer -> to-layer)"."""
    found = []
    for source, header in include_edges(root, folders):
        src, dst = layer_of(source), layer_of(header)
        allowed = ALLOWED[src]
        if allowed is not None and dst not in allowed:
            found.append(f"{source} -> {header} ({src} -> {dst})")
    return found


def unit_cycles(root):
    """The include cycles between units below `root` (a header and the .cpp of the same name
    are one unit), each as its units in the order the search met them."""
    graph = {}
    for source, header in include_edges(root):
        a, b = source.with_suffix(""), header.with_suffix("")
        if a != b:
            graph.setdefault(a, set()).add(b)
    cycles, state = [], {}

    def visit(node, stack):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                cycles.append(stack[stack.index(nxt):])
            elif nxt not in state:
                visit(nxt, stack)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [])
    return cycles


def cross_layer_cycles(root):
    """The unit cycles below `root` whose units lie in more than one layer: one of their
    includes points up, whichever way the layers are ordered."""
    return [
        [str(unit) for unit in cycle]
        for cycle in unit_cycles(root)
        if len({layer_of(unit) for unit in cycle}) > 1
    ]


def test_layer_of_follows_folders():
    P = pathlib.PurePath
    cases = [
        ("python/engine.cpp", "python"),
        ("binding/state.h", "binding"),
        ("snapshot/keys.h", "snapshot"),
        ("arrow/tables.cpp", "arrow"),
        ("engine/close.cpp", "engine"),
        ("economy/daily.h", "economy"),
        ("market/price_model.h", "market"),
        ("numeric.h", "core"),
        ("engine_like.h", "core"),  # only the folder counts, not the name
    ]
    assert [(name, layer_of(P(name))) for name, _ in cases] == cases


def test_an_injected_upward_include_is_found(tmp_path):
    for folder in ("economy", "engine", "snapshot"):
        (tmp_path / folder).mkdir()
    (tmp_path / "engine" / "engine.h").write_text("#pragma once\n")
    (tmp_path / "snapshot" / "snapshot.h").write_text('#pragma once\n#include "engine/engine.h"\n')
    (tmp_path / "economy" / "step.h").write_text('#pragma once\n#include "engine/engine.h"\n')
    (tmp_path / "engine" / "close.cpp").write_text(
        '#include "snapshot/snapshot.h"\n// #include "python/module.h"\n'
    )
    assert upward_includes(tmp_path) == [
        "economy/step.h -> engine/engine.h (economy -> engine)",
        "engine/close.cpp -> snapshot/snapshot.h (engine -> snapshot)",
    ]
    assert upward_includes(tmp_path, folders={"economy"}) == [
        "economy/step.h -> engine/engine.h (economy -> engine)",
    ]


def test_an_include_cycle_across_layers_is_found(tmp_path):
    (tmp_path / "market").mkdir()
    (tmp_path / "market" / "tick.h").write_text("#pragma once\n")
    (tmp_path / "market" / "tick.cpp").write_text('#include "market/tick.h"\n#include "book.h"\n')
    (tmp_path / "book.h").write_text('#pragma once\n#include "market/tick.h"\n')
    (tmp_path / "params.h").write_text('#pragma once\n#include "presets.h"\n')
    (tmp_path / "presets.cpp").write_text('#include "params.h"\n')
    assert cross_layer_cycles(tmp_path) == [["book", "market/tick"]]


@pytest.mark.parametrize("layer", sorted(ALLOWED))
def test_no_layer_includes_a_higher_one(layer):
    found = [edge for edge in upward_includes(SRC) if f"({layer} ->" in edge]
    assert not found, "\n".join(found)


def test_no_include_cycle_crosses_layers():
    found = cross_layer_cycles(SRC)
    assert not found, found
