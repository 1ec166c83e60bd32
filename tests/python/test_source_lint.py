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
#   python/ > binding/ > snapshot/, arrow/ > engine/ > the core: economy/, market/ and the top of
#   src/, which sit side by side and may include one another. snapshot/ and arrow/ include
#   neither each other nor anything above them; nothing in the core includes engine/ or above.
# A source in a layer's folder belongs to it; one at the top of src/ is core. The rule holds for
# all a source reaches, not only what it names: a market source including a top header that
# includes the engine reaches the engine.

CORE_LAYERS = frozenset({"core", "economy", "market"})
ALLOWED = {
    "python": None,  # anything
    "binding": CORE_LAYERS | {"engine", "binding", "snapshot", "arrow"},
    "snapshot": CORE_LAYERS | {"engine", "snapshot"},
    "arrow": CORE_LAYERS | {"engine", "arrow"},
    "engine": CORE_LAYERS | {"engine"},
    "core": CORE_LAYERS,
    "economy": CORE_LAYERS,
    "market": CORE_LAYERS,
}
LAYER_FOLDERS = frozenset(ALLOWED) - {"core"}
# Both forms: the build puts src/ on the include path, so <engine/tick.h> reaches the same file.
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)', re.M)


def layer_of(relative):
    """The layer of the source at `relative` (a path below src/): its folder's."""
    if len(relative.parts) > 1 and relative.parts[0] in LAYER_FOLDERS:
        return relative.parts[0]
    return "core"


def sources_below(root, folders=None):
    """The sources below `root`, or below the given `folders` of it, relative to it, sorted."""
    sources = sorted(p.relative_to(root) for p in root.rglob("*") if p.suffix in {".h", ".cpp"})
    if folders is not None:
        sources = [p for p in sources if p.parts[0] in folders]
    return sources


def include_graph(root):
    """Each source below `root` to the files below `root` it includes, sorted, all relative to
    `root`. A quoted name is looked up as the compiler does, in the source's folder and then in
    `root`; a name in angle brackets in `root` only. Names found nowhere below `root` (the
    standard library, other libraries) are left out."""
    graph = {}
    for source in sources_below(root):
        path = root / source
        headers = set()
        for quoted, angled in INCLUDE.findall(without_comments(path.read_text())):
            for base in (path.parent, root) if quoted else (root,):
                header = base / (quoted or angled)
                if header.is_file():
                    headers.add(header.resolve().relative_to(root.resolve()))
                    break
        graph[source] = sorted(headers)
    return graph


def upward_includes(root, folders=None):
    """The files that sources below `root` (or its `folders`) reach through includes and their
    layer may not, as "source -> ... -> header (from-layer -> to-layer)" along a shortest chain.
    Such a header is not followed further: it is where the chain goes wrong."""
    graph = include_graph(root)
    found = []
    for source in sources_below(root, folders):
        src = layer_of(source)
        allowed = ALLOWED[src]
        if allowed is None:
            continue
        chains, frontier = {source: [source]}, [source]
        while frontier:
            following = []
            for node in frontier:
                for header in graph.get(node, ()):
                    if header in chains:
                        continue
                    chains[header] = chains[node] + [header]
                    dst = layer_of(header)
                    if dst in allowed:
                        following.append(header)
                    else:
                        chain = " -> ".join(map(str, chains[header]))
                        found.append(f"{chain} ({src} -> {dst})")
            frontier = following
    return found


def unit_cycles(root):
    """The include cycles between units below `root` (a header and the .cpp of the same name
    are one unit): each set of units that all reach one another, as its sorted units. Strongly
    connected sets rather than a search's back edges, which miss a cycle entered through a unit
    the search has already finished."""
    graph = {}
    for source, headers in include_graph(root).items():
        a = source.with_suffix("")
        graph.setdefault(a, set()).update(h.with_suffix("") for h in headers)
    for a, targets in graph.items():
        targets.discard(a)
    # Tarjan's algorithm.
    index, low, stack, on_stack, sets = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            members = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                members.append(member)
                if member == node:
                    break
            if len(members) > 1:
                sets.append(sorted(members))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return sorted(sets)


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


def write_tree(root, files):
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)


def test_include_names_resolve_as_the_compiler_does(tmp_path):
    write_tree(tmp_path, {
        "tick.h": "#pragma once\n",
        "keys.h": "#pragma once\n",
        "engine/tick.h": "#pragma once\n",
        "engine/keys.h": "#pragma once\n",
        "engine/tick.cpp": (
            '#include "tick.h"\n'  # the source's folder first
            "#include <keys.h>\n"  # angle brackets: the include path only
            '#include "engine/keys.h"\n'
            "#include <vector>\n"  # not below the root
            '#include "missing.h"\n'
        ),
        "market/news.cpp": '#include "tick.h"\n',  # no market/tick.h: the root's
    })
    P = pathlib.PurePath
    graph = include_graph(tmp_path)
    assert graph[P("engine/tick.cpp")] == [P("engine/keys.h"), P("engine/tick.h"), P("keys.h")]
    assert graph[P("market/news.cpp")] == [P("tick.h")]


# The ways past the check it once missed, each in a small tree: (files, upward includes, cycles
# across layers).
INJECTIONS = {
    "through-the-top": (
        {
            "engine/engine.h": "#pragma once\n",
            "market_view.h": '#pragma once\n#include "engine/engine.h"\n',
            "market/garch.cpp": '#include "market_view.h"\n',
        },
        [
            "market/garch.cpp -> market_view.h -> engine/engine.h (market -> engine)",
            "market_view.h -> engine/engine.h (core -> engine)",
        ],
        [],
    ),
    "angle-brackets": (
        {
            "snapshot/keys.h": "#pragma once\n",
            "engine/tick.cpp": "#include <snapshot/keys.h>\n",
        },
        ["engine/tick.cpp -> snapshot/keys.h (engine -> snapshot)"],
        [],
    ),
    # A depth-first search from engine/tick finishes micro_view (through price_model's header)
    # before it reaches the maker, so the maker's include of micro_view is no back edge.
    "cycle-through-a-finished-unit": (
        {
            "engine/tick.cpp": '#include "market/price_model.h"\n',
            "market/price_model.h": '#pragma once\n#include "market/micro_view.h"\n',
            "market/price_model.cpp": (
                '#include "market/price_model.h"\n#include "market_maker.h"\n'
            ),
            "market/micro_view.h": "#pragma once\n",
            "market/micro_view.cpp": (
                '#include "market/micro_view.h"\n#include "market/price_model.h"\n'
            ),
            "market_maker.h": '#pragma once\n#include "market/micro_view.h"\n',
        },
        [],
        [["market/micro_view", "market/price_model", "market_maker"]],
    ),
}


@pytest.mark.parametrize("name", INJECTIONS)
def test_each_injection_is_found(tmp_path, name):
    files, upward, cycles = INJECTIONS[name]
    write_tree(tmp_path, files)
    assert upward_includes(tmp_path) == upward
    assert cross_layer_cycles(tmp_path) == cycles


@pytest.fixture(scope="module")
def real_upward_includes():
    return upward_includes(SRC)


@pytest.mark.parametrize("layer", sorted(ALLOWED))
def test_no_layer_includes_a_higher_one(layer, real_upward_includes):
    found = [chain for chain in real_upward_includes if f"({layer} ->" in chain]
    assert not found, "\n".join(found)


def test_no_include_cycle_crosses_layers():
    found = cross_layer_cycles(SRC)
    assert not found, found
