"""Every name a refusal or warning sends the caller to is one this package has.

Each text below is produced by the module itself; every Python name it mentions (a dotted name,
a `quorvantis.` name or a call such as `random_instruments(...)`) must resolve in the installed
package, so that a hint can be followed as written.
"""

import builtins
import inspect
import re
import warnings

import pytest

import quorvantis
from quorvantis import _core

EQUITIES = quorvantis.random_instruments(3, seed=5)
RATES = quorvantis.rate_instruments()


def engine():
    return quorvantis.Engine(seed=7, universe=EQUITIES + RATES)


def instrument(ticker, sector):
    return quorvantis.Instrument(ticker, sector, initial_price=100.0, shares_outstanding=3e8)


def repeated_session():
    market = engine()
    market.run_session(9, 30, 3, 5)
    market.run_session(9, 30, 3, 1)


def run_days_on_an_open_day():
    market = engine()
    market.run_session(9, 30, 3, 5)
    market.run_days(1)


def bars_of_a_day_not_recorded():
    market = engine()
    market.record(0)
    market.bars(day=3)


def unversioned_restore():
    market = engine()
    snapshot = market.state_snapshot()
    del snapshot["state_schema"]
    del snapshot["draw_overlay"]
    market.restore_state(snapshot)


CASES = [
    ("missing universe", lambda: quorvantis.Engine(seed=7)),
    ("universe as a number", lambda: quorvantis.Engine(seed=7, universe=40)),
    ("universe as a string", lambda: quorvantis.Engine(seed=7, universe="AAA")),
    ("universe of ticker strings", lambda: quorvantis.Engine(seed=7, universe=["AAA", "AAB"])),
    ("universe of rate indices only", lambda: quorvantis.Engine(seed=7, universe=RATES)),
    ("equity after a rate index",
     lambda: quorvantis.Engine(seed=7, universe=RATES[:1] + EQUITIES)),
    ("unknown rate ticker", lambda: instrument("ust2y", "rates")),
    ("random_instruments(0)", lambda: quorvantis.random_instruments(0)),
    ("random_instruments too many", lambda: quorvantis.random_instruments(17577)),
    ("session clock run backwards", repeated_session),
    ("order_flow", lambda: engine().run_session(9, 30, 3, 1, order_flow={})),
    ("rate index in a batch",
     lambda: quorvantis.EngineBatch(seeds=[1, 2], universe=EQUITIES + RATES)),
    ("order on a rate index", lambda: engine().submit("ann", "UST2Y", 5.0)),
    ("restore key set without state_schema", unversioned_restore),
    ("run_days on an open day", run_days_on_an_open_day),
    ("a day not recorded", bars_of_a_day_not_recorded),
    ("unknown column", lambda: engine().column("nope")),
    ("run_until on a rate index", lambda: engine().run_until(ticker="UST2Y", above=200.0)),
    ("run_until without a band", lambda: engine().run_until(ticker=EQUITIES[0].ticker)),
    ("population", lambda: quorvantis.Engine(seed=7, universe=EQUITIES, population=object())),
]


def vocabulary():
    """Every name a caller meets in this package: its attributes, the public members of its
    classes, the parameters of its functions and methods, the keys of a state snapshot and of
    the parameter dictionary."""
    names = {n for n in dir(quorvantis) if not n.startswith("_")}

    def add_parameters(function):
        try:
            names.update(inspect.signature(function).parameters)
        except (TypeError, ValueError):
            pass

    for name in list(names):
        value = getattr(quorvantis, name)
        if isinstance(value, type):
            add_parameters(value)
            for member in dir(value):
                if not member.startswith("_"):
                    names.add(member)
                    add_parameters(getattr(value, member))
        elif callable(value):
            add_parameters(value)

    def add_keys(value):
        if isinstance(value, dict):
            for key, item in value.items():
                names.add(key)
                add_keys(item)
        elif isinstance(value, (list, tuple)):
            for item in value:
                add_keys(item)

    add_keys(engine().state_snapshot())
    add_keys(quorvantis.ModelParams.from_preset("pt-v21").to_dict())
    return names


VOCABULARY = vocabulary()
# What a bare call in a text may name besides a package function: a method of one of its classes.
MEMBERS = {
    member
    for name in dir(quorvantis) if isinstance(getattr(quorvantis, name), type)
    for member in dir(getattr(quorvantis, name)) if not member.startswith("_")
}

# A dotted name (qv.Universe.random, Engine.order_log, economy.qe_assets_ratio), called or not.
DOTTED = re.compile(r"(?<![\w.])([A-Za-z_]\w*(?:\.[A-Za-z_]\w*)+)(\()?")
# A bare call (random_instruments(...)), a snake_case word (run_many) and a class-like word
# inside a sentence (Checkpoint); tickers are all capitals and are left alone.
CALL = re.compile(r"(?<![\w.])([A-Za-z_]\w*)\(")
SNAKE = re.compile(r"(?<![\w.])([a-z]\w*_\w*)(?![\w.(])")
CLASS_LIKE = re.compile(r"(?<=[a-z,;:] )([A-Z][a-z]+(?:[A-Z][a-z]+)*)(?![\w.(])")


def message_of(produce):
    """The text of the error or RuntimeWarning that `produce()` raises or issues."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            produce()
        except (ValueError, TypeError) as error:
            return str(error)
    warned = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert len(warned) == 1, "neither refused nor warned"
    return warned[0]


def attribute_exists(name):
    parts = name.split(".")
    if parts[0] in ("quorvantis", "qv"):
        parts = parts[1:]
    found = quorvantis
    for part in parts:
        if not hasattr(found, part):
            return False
        found = getattr(found, part)
    return True


def missing_names(text):
    """The names `text` mentions that this package does not have."""
    missing = []
    for match in DOTTED.finditer(text):
        name, called = match.group(1), match.group(2)
        head = name.split(".")[0]
        if called or head in ("quorvantis", "qv") or head[0].isupper():
            if not attribute_exists(name):
                missing.append(name)
        elif not all(part in VOCABULARY for part in name.split(".")):
            missing.append(name)  # a field path such as economy.qe_assets_ratio
    missing += [n for n in CALL.findall(text) if not (attribute_exists(n) or n in MEMBERS)]
    missing += [n for n in SNAKE.findall(text) if n not in VOCABULARY]
    missing += [
        n for n in CLASS_LIKE.findall(text)
        if not attribute_exists(n) and not hasattr(builtins, n)
        and not (n.endswith("s") and attribute_exists(n[:-1]))
    ]
    return missing


@pytest.mark.parametrize("name, produce", CASES, ids=[c[0] for c in CASES])
def test_every_name_a_message_mentions_exists(name, produce):
    text = message_of(produce)
    assert missing_names(text) == [], text


@pytest.mark.parametrize(
    "text, missing",
    [
        ("such as qv.Universe.random(40, seed=1).", ["qv.Universe.random"]),
        ("Universe.random needs a number of companies", ["Universe.random"]),
        ("Append them: Universe.with_bonds() does.", ["Universe.with_bonds"]),
        ("fills=portfolio.pending_flow(), which", ["portfolio.pending_flow"]),
        ("ended. quorvantis.harness.session_clock(start, step, ticks_per_step) returns",
         ["quorvantis.harness.session_clock", "ticks_per_step"]),
        ("on Engine, or through run_many, one seed per engine.", ["run_many"]),
        ("or replay a Checkpoint, which carries the order log.", ["Checkpoint"]),
        ("quorvantis.bonds() builds them", ["quorvantis.bonds"]),
        ("random_instruments(...) + rate_instruments() does.", []),
        ("apart from economy.qe_assets_ratio under a model with qe_pe_stock_gain set.", []),
        ("or through a loop of Engines. Resume it from its Engine.order_log.", []),
    ],
)
def test_the_scan_finds_what_the_package_lacks(text, missing):
    # The check above is only as good as its scan: it must catch the names that went missing.
    assert missing_names(text) == missing
