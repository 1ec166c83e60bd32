"""The whole state across the boundary: state_snapshot, restore_state and its refusals, the state
hash, fork, economy, dividend_states and the copy counter. Small engines of one opening."""

import math
import struct
import subprocess
import sys
from collections import UserList

import numpy as np
import pytest

import quorvantis
from quorvantis import _core
from leaks import assert_flat
from lying_sequences import LyingEndless, ReportsTooMany
from nan_patterns import CANONICAL_NAN, NAN_PATTERNS, from_bits

UNIVERSE = _core.random_instruments(3, seed=5)
SEED = 7


def make(**kwargs):
    return _core.Engine(seed=SEED, universe=UNIVERSE, **kwargs)


def mid_day(ticks=12):
    """An engine one closed day in, with a day open and `ticks` minutes run and recorded."""
    engine = make()
    engine.run_session(9, 30, 3, 20)
    engine.close_market()
    engine.run_session(9, 30, 3, ticks)
    engine.record(1)
    return engine


def day_state(engine):
    """Everything a refused restore must leave as it was, the copy counter aside."""
    return (
        engine.state_hash(),
        engine.prices(),
        engine.order_log,
        engine.day_count,
        engine.session_tick,
        engine.session_ticks_written,
        engine.session_prices(),
        engine.recorded_days,
    )


# ---- Snapshots and the copy counter ----

def test_snapshot_then_restore_keeps_the_hash_and_counts_two():
    engine = mid_day()
    before = engine.state_hash()
    engine.restore_state(engine.state_snapshot())
    assert engine.state_hash() == before
    assert engine.copy_count == 2


def test_snapshot_keys_come_in_the_writers_order():
    snapshot = make().state_snapshot()
    keys = list(snapshot)
    assert keys[0] == "state_schema"
    assert snapshot["state_schema"] == _core.Engine.STATE_SCHEMA == 1
    assert keys.index("tickers") < keys.index("economy")


def test_copy_count_across_the_copying_calls():
    engine = mid_day()
    steps = [
        ("state_snapshot", lambda: engine.state_snapshot(), 1),
        ("economy", lambda: engine.economy(), 0),
        ("state_snapshot", lambda: engine.state_snapshot(), 1),
        ("dividend_states", lambda: engine.dividend_states(), 0),
        ("state_hash", lambda: engine.state_hash(), 0),
        ("fork", lambda: engine.fork(3), 1),
        ("restore_state", lambda: engine.restore_state(snapshot), 1),
    ]
    snapshot = engine.state_snapshot()
    count = engine.copy_count
    assert count == 1
    for name, call, rise in steps:
        result = call()
        assert engine.copy_count == count + rise, name
        count += rise
        if name == "fork":
            assert [child.copy_count for child in result] == [0, 0, 0]
            child = result[0]
            child.state_snapshot()
            assert (child.copy_count, result[1].copy_count, engine.copy_count) == (1, 0, count)


def test_a_snapshot_keeping_ledger_does_not_count():
    engine = make()
    ledger = quorvantis.RunLedger(keeps_snapshots=True)
    engine.run_days(2, ticks_per_day=5, ledger=ledger)
    assert engine.copy_count == 0
    assert [state_hash for state_hash, _ in ledger.days][-1] == engine.state_hash()
    engine.restore_state(ledger.days[0][1])
    assert engine.copy_count == 1
    assert engine.day_count == 1


def test_economy_and_dividend_states_are_blocks_of_the_snapshot():
    engine = mid_day()
    snapshot = engine.state_snapshot()
    assert engine.economy() == snapshot["economy"]
    assert engine.dividend_states() == snapshot["dividend"]
    no_dividends = make(model=_core.ModelParams.from_preset("pt-v21", dividend_payout_share=0.0))
    assert "dividend" not in no_dividends.state_snapshot()
    assert no_dividends.dividend_states() is None
    assert no_dividends.copy_count == 1


def test_session_tick_after_a_mid_day_restore_is_the_snapshots():
    engine = mid_day(ticks=12)
    snapshot = engine.state_snapshot()
    engine.run_session(9, 42, 3, 5)
    assert engine.session_tick == 17
    engine.restore_state(snapshot)
    assert engine.session_tick == 12
    fresh = make()
    assert fresh.session_tick is None
    fresh.restore_state(snapshot)
    assert (fresh.session_tick, fresh.day_count) == (12, 1)
    # The next minute counts on from there, without a clock warning: the clock was cleared.
    fresh.run_session(9, 42, 3, 1)
    assert fresh.session_tick == 13


# ---- A restored day is open or closed as it was where the snapshot was taken ----

DAY_CALLS = {
    "open_market": lambda engine: engine.open_market(),
    "run_days": lambda engine: engine.run_days(1, ticks_per_day=5, record=False),
}
CLOSES = {
    "a closing session": lambda engine: engine.run_session(9, 42, 3, 5, close_at_end=True),
    "close_market": lambda engine: engine.close_market(),
}
INTO = ["itself, having run on", "a fresh engine"]


def restored(engine, snapshot, into):
    """The engine `snapshot` is restored into: `engine` after running on, or a fresh one."""
    if into == "a fresh engine":
        engine = make()
        engine.restore_state(snapshot)
        return engine
    engine.run_session(9, 42, 3, 5)
    kept = engine.session_prices()
    engine.restore_state(snapshot)
    assert engine.session_prices() == kept  # the last session's tape is no day state
    return engine


@pytest.mark.parametrize("into", INTO)
@pytest.mark.parametrize("call", DAY_CALLS.values(), ids=DAY_CALLS.keys())
def test_a_restored_open_day_refuses_as_the_engine_that_took_it(call, into):
    engine = mid_day(ticks=12)
    snapshot = engine.state_snapshot()
    with pytest.raises(_core.ValidationError) as original:
        call(engine)
    target = restored(engine, snapshot, into)
    before = day_state(target)
    with pytest.raises(_core.ValidationError) as again:
        call(target)
    assert str(again.value) == str(original.value)
    assert day_state(target) == before


@pytest.mark.parametrize("into", INTO)
@pytest.mark.parametrize("call", DAY_CALLS.values(), ids=DAY_CALLS.keys())
@pytest.mark.parametrize("close", CLOSES.values(), ids=CLOSES.keys())
def test_a_restored_closed_day_opens_as_on_the_engine_that_took_it(close, call, into):
    engine = mid_day(ticks=12)
    close(engine)
    snapshot = engine.state_snapshot()
    (straight,) = engine.fork(1)
    call(straight)
    target = restored(engine, snapshot, into)
    call(target)
    assert target.state_hash() == straight.state_hash()


def test_a_rewind_on_its_engine_keeps_the_days_session_clock():
    engine = mid_day(ticks=12)  # today's session ran from 09:30 to 09:42
    snapshot = engine.state_snapshot()
    engine.run_session(9, 42, 3, 30)
    engine.restore_state(snapshot)
    with pytest.warns(RuntimeWarning, match="started at 09:40 but this day's previous session "
                                            "ran to 09:42"):
        engine.run_session(9, 40, 3, 1)


# ---- What a snapshot must be restored into ----

def in_sector(instrument, sector):
    return _core.Instrument(
        instrument.ticker, sector, initial_price=instrument.initial_price,
        shares_outstanding=instrument.shares_outstanding, eps=instrument.eps,
        book_value_per_share=instrument.book_value_per_share,
        revenue_growth=instrument.revenue_growth, avg_volume=instrument.avg_volume,
        beta=instrument.beta, short_interest=instrument.short_interest)


def run_one_day(*engines):
    for engine in engines:
        engine.run_days(1, ticks_per_day=5, record=False)


@pytest.mark.parametrize("other", [
    _core.random_instruments(3, seed=6),
    [in_sector(instrument, "utilities") for instrument in UNIVERSE],
], ids=["another universe", "other sectors"])
def test_a_snapshot_restores_into_a_universe_with_the_same_tickers_and_runs_apart(other):
    engine = make()
    run_one_day(engine)
    elsewhere = _core.Engine(seed=SEED, universe=other)
    assert elsewhere.tickers == engine.tickers
    assert elsewhere.state_hash() != engine.state_hash()
    snapshot = engine.state_snapshot()
    assert not {"fundamentals", "shares_outstanding"} & set(snapshot)
    elsewhere.restore_state(snapshot)
    assert elsewhere.state_hash() == engine.state_hash()
    assert elsewhere.vix_anchor == engine.vix_anchor
    run_one_day(engine, elsewhere)
    assert elsewhere.state_hash() != engine.state_hash()


def test_fundamentals_and_share_counts_a_setter_changed_travel_with_the_snapshot():
    engine = make()
    eps, book, growth = engine.fundamentals()
    engine.set_fundamentals([2.0 * x for x in eps], book, growth)
    engine.set_shares_outstanding([2.0 * x for x in engine.shares_outstanding()])
    snapshot = engine.state_snapshot()
    assert {"fundamentals", "shares_outstanding"} <= set(snapshot)
    elsewhere = _core.Engine(seed=SEED, universe=_core.random_instruments(3, seed=6))
    elsewhere.restore_state(snapshot)
    assert elsewhere.fundamentals() == engine.fundamentals()
    assert elsewhere.shares_outstanding() == engine.shares_outstanding()
    run_one_day(engine, elsewhere)
    assert elsewhere.state_hash() == engine.state_hash()


def test_a_restore_empties_the_distributions_and_the_day_marks():
    engine = make()
    for _ in range(20):
        run_one_day(engine)
        if engine.distributions().num_rows:
            break
    assert engine.distributions().num_rows and engine.day_marks()
    engine.restore_state(engine.state_snapshot())
    assert (engine.distributions().num_rows, engine.day_marks()) == (0, [])


def test_a_stored_snapshot_of_an_earnings_session_model_without_offsets_restores():
    """A model whose only dial that moves a fair-value offset is an earnings-session one wrote
    neither fair_value_offset nor earnings_key before they travelled under those dials. Such a
    stored snapshot restores: every offset reads as absent, whatever the engine restored into
    held, and the earnings key is the one the engine's seed gives, also where an earlier
    restore had set another."""
    universe = _core.random_instruments(8, seed=111)
    model = _core.ModelParams.from_preset("pt-v13", earnings_followthrough_sigma=1.1)
    engine = _core.Engine(seed=67, universe=universe, model=model)
    engine.run_days(8, record=False)
    engine.open_market()
    engine.run_session(9, 30, 3, 82)
    snapshot = engine.state_snapshot()
    no_offsets = bytes(8 * len(universe))
    assert snapshot["fair_value_offset"] != no_offsets
    stored = dict(snapshot)
    del stored["fair_value_offset"], stored["earnings_key"]
    fresh = _core.Engine(seed=67, universe=universe, model=model)
    rekeyed = _core.Engine(seed=67, universe=universe, model=model)
    rekeyed.restore_state(_core.Engine(seed=68, universe=universe, model=model).state_snapshot())
    # The engine itself holds the offsets its sessions moved: they are not kept either.
    for target in (fresh, engine, rekeyed):
        target.restore_state(stored)
        written = target.state_snapshot()
        assert list(written) == list(snapshot)
        assert written["fair_value_offset"] == no_offsets
        assert written["earnings_key"] == snapshot["earnings_key"]
        assert target.state_hash() == fresh.state_hash()


def test_unsigned_fields_take_ints_up_to_two_to_the_64():
    engine = make()
    snapshot = engine.state_snapshot()
    for value in (2**63, 2**64 - 1, np.uint64(2**64 - 1)):
        snapshot["earnings_key"] = value
        engine.restore_state(snapshot)
        assert engine.state_snapshot()["earnings_key"] == int(value)


def restored_with_nan(pattern):
    """An engine restored from its own snapshot with the NaN `pattern` where a NaN stands for
    none: in a Float (the first stream's held spare), a column (a company without a beta) and a
    packed per-name list (the fair values before the day's first minute)."""
    engine = make()
    snapshot = engine.state_snapshot()
    nan = struct.pack("<Q", pattern)
    snapshot["rng"][2] = from_bits(pattern)
    snapshot["columns"]["beta"] = nan + snapshot["columns"]["beta"][8:]
    snapshot["tick_fundamental"] = nan * len(snapshot["tickers"])
    engine.restore_state(snapshot)
    return engine


@pytest.mark.parametrize("pattern", NAN_PATTERNS.values(), ids=NAN_PATTERNS.keys())
def test_a_nan_of_any_sign_is_written_back_as_the_canonical_one(pattern):
    engine = restored_with_nan(pattern)
    snapshot = engine.state_snapshot()
    assert struct.pack("<d", snapshot["rng"][2]) == CANONICAL_NAN
    assert snapshot["columns"]["beta"][:8] == CANONICAL_NAN
    assert snapshot["tick_fundamental"] == CANONICAL_NAN * len(snapshot["tickers"])
    assert engine.column("beta")[:8] == CANONICAL_NAN
    assert engine.state_hash() == restored_with_nan(0x7FF8000000000000).state_hash()


# ---- restore_state refusals ----

class PopsParent:
    """An int-like value whose conversion removes a key of the dict holding it."""

    def __init__(self, parent, key):
        self.parent, self.key = parent, key

    def __index__(self):
        self.parent.pop(self.key, None)
        return 1


class AddsKey:
    """A float-like value whose conversion adds a key to the dict holding it."""

    def __init__(self, parent):
        self.parent = parent

    def __float__(self):
        self.parent["added"] = 1.0
        return 1.0


def with_field(key, make_value):
    def edit(snapshot):
        snapshot[key] = make_value(snapshot)
        return snapshot
    return edit


def self_containing(_):
    items = []
    items.append(items)
    return items


def nested_int_key(snapshot):
    snapshot["economy"] = dict(snapshot["economy"])
    snapshot["economy"][5] = 1.0
    return snapshot


def mutated_economy(make_value):
    def edit(snapshot):
        economy = dict(snapshot["economy"])
        economy["zz_probe"] = make_value(economy)
        snapshot["economy"] = economy
        return snapshot
    return edit


OUTSIDE = "snapshot field state_schema holds {}, an integer outside 64 bits"
NOT_INTEGER = "snapshot field state_schema must be an integer, got {}"
CHANGED = "dictionary changed size during iteration"
TOO_DEEP = ("snapshot field {} nests lists, tuples or dicts more than 8 deep; a snapshot nests "
            "them 4 deep at most")


class LyingList(list):
    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        return self.length


class LyingTuple(tuple):
    def __new__(cls, items, length):
        made = super().__new__(cls, items)
        made.length = length
        return made

    def __len__(self):
        return self.length

class Endless(list):
    """A list whose iteration yields the items it holds and then goes on for ever."""

    def __iter__(self):
        yield from list.__iter__(self)
        while True:
            yield 0.0


class EndlessSequence:
    """A sequence that reports three items and yields items for ever."""

    def __len__(self):
        return 3

    def __getitem__(self, index):
        return 0.0


class NoLength:
    """A sequence that cannot say how many items it holds."""

    def __getitem__(self, index):
        return 0.0


def with_top_key(key):
    def edit(snapshot):
        snapshot[key] = 1.0
        return snapshot
    return edit


def with_economy_key(key):
    def edit(snapshot):
        snapshot["economy"] = {**snapshot["economy"], key: 1.0}
        return snapshot
    return edit


UNENCODABLE = "{} holds a string UTF-8 cannot encode (the lone surrogate \\u{{{}}} at index {})"

REFUSALS = [
    pytest.param(lambda s: [], TypeError,
                 "argument 'snapshot': 'list' object cannot be converted to 'PyDict'", 0,
                 id="a list"),
    pytest.param(lambda s: (), TypeError,
                 "argument 'snapshot': 'tuple' object cannot be converted to 'PyDict'", 0,
                 id="a tuple"),
    pytest.param(lambda s: {}, _core.ValidationError, None, 1, id="an empty dict"),
    pytest.param(lambda s: {**s, 3: 1}, _core.ValidationError,
                 "this snapshot has a key that is not a string: 3", 1, id="top-level int key"),
    pytest.param(nested_int_key, _core.ValidationError,
                 "snapshot field economy has a key that is not a string: 5", 1,
                 id="nested int key"),
    pytest.param(with_field("state_schema", lambda s: -2**63 - 1), _core.ValidationError,
                 OUTSIDE.format(-2**63 - 1), 1, id="-2**63 - 1"),
    pytest.param(with_field("state_schema", lambda s: -2**63), _core.ValidationError,
                 "this snapshot's state_schema is -9223372036854775808, and versions run from 1.",
                 1, id="-2**63"),
    pytest.param(with_field("state_schema", lambda s: 2**63), _core.ValidationError,
                 NOT_INTEGER.format("int"), 1, id="2**63"),
    pytest.param(with_field("state_schema", lambda s: 2**64 - 1), _core.ValidationError,
                 NOT_INTEGER.format("int"), 1, id="2**64 - 1"),
    pytest.param(with_field("state_schema", lambda s: 2**64), _core.ValidationError,
                 OUTSIDE.format(2**64), 1, id="2**64"),
    pytest.param(with_field("state_schema", lambda s: True), _core.ValidationError,
                 NOT_INTEGER.format("bool"), 1, id="True"),
    pytest.param(with_field("state_schema", lambda s: np.bool_(True)), _core.ValidationError,
                 NOT_INTEGER.format("bool"), 1, id="numpy bool_"),
    pytest.param(with_field("state_schema", lambda s: np.int64(2)), _core.ValidationError,
                 "this snapshot's state_schema is 2, newer than this build reads (1). Upgrade "
                 "quorvantis rather than restoring it in part.", 1, id="numpy int64"),
    pytest.param(with_field("tickers", lambda s: range(3)), _core.ValidationError,
                 "snapshot field tickers must be a list of tickers, and it holds a int", 1,
                 id="range"),
    pytest.param(with_field("tickers", lambda s: bytearray(b"ab")), _core.ValidationError,
                 "snapshot field tickers must be a list of tickers, and it holds a int", 1,
                 id="bytearray"),
    pytest.param(with_field("tickers", lambda s: set()), _core.ValidationError,
                 "snapshot field tickers holds a set, which no snapshot field is", 1, id="set"),
    pytest.param(with_field("tickers", lambda s: [set()]), _core.ValidationError,
                 "snapshot field tickers[] holds a set, which no snapshot field is", 1,
                 id="set in a list"),
    pytest.param(with_field("tickers", self_containing), _core.ValidationError,
                 TOO_DEEP.format("tickers[][][][][][][]"), 1, id="self-containing list"),
    # The roster or the layout fixes these lengths: a sequence is read one item past it,
    # whatever length it claims.
    pytest.param(with_field("market_variance", lambda s: range(2**62)), _core.ValidationError,
                 "snapshot field market_variance must be six finite numbers (variance, day factor, "
                 "the fast and slow components, the previous day's factor and the smoothed VIX), "
                 "got [0, 1, 2, 3, 4, 5, 6]", 1, id="huge range"),
    pytest.param(with_field("tickers", lambda s: range(2**62)), _core.ValidationError,
                 "snapshot field tickers must be a list of tickers, and it holds a int", 1,
                 id="huge range of tickers"),
    pytest.param(with_field("tickers", lambda s: "\ud800"), _core.ValidationError,
                 "snapshot field tickers holds a string UTF-8 cannot encode (the lone surrogate "
                 "\\u{d800} at index 0)", 1, id="lone surrogate"),
    pytest.param(with_field("tickers", lambda s: ["ok", "x\ud800"]), _core.ValidationError,
                 UNENCODABLE.format("snapshot field tickers[]", "d800", 1), 1,
                 id="lone surrogate in a list"),
    pytest.param(with_top_key("\ud800"), _core.ValidationError,
                 UNENCODABLE.format("this snapshot's key", "d800", 0), 1,
                 id="lone surrogate in a key"),
    pytest.param(with_economy_key("ab\udc80"), _core.ValidationError,
                 UNENCODABLE.format("snapshot field economy's key", "dc80", 2), 1,
                 id="lone surrogate in a nested key"),
    pytest.param(with_field("tickers", lambda s: EndlessSequence()), _core.ValidationError,
                 "snapshot field tickers yields more than the 3 items it holds", 1,
                 id="a sequence that yields more than its length"),
    pytest.param(with_field("tickers", lambda s: [Endless(["a", "b"])]), _core.ValidationError,
                 "snapshot field tickers[] yields more than the 2 items it holds", 1,
                 id="an endless list in a list"),
    pytest.param(with_field("tickers", lambda s: NoLength()), _core.ValidationError,
                 "snapshot field tickers holds a NoLength, which no snapshot field is", 1,
                 id="a sequence without a length"),
    pytest.param(mutated_economy(lambda economy: PopsParent(economy, "cycle_phase")),
                 RuntimeError, CHANGED, 1, id="__index__ pops its parent"),
    pytest.param(mutated_economy(AddsKey), RuntimeError, CHANGED, 1,
                 id="__float__ adds a key"),
]


@pytest.mark.parametrize("edit, error, text, counted", REFUSALS)
def test_restore_refusals_change_nothing_but_the_counter(edit, error, text, counted):
    engine = mid_day()
    argument = edit(make().state_snapshot())
    before = day_state(engine)
    with pytest.raises(error) as raised:
        engine.restore_state(argument)
    if text is not None:
        assert str(raised.value) == text
    assert day_state(engine) == before
    assert engine.copy_count == counted


def reports_too_many(items, length):
    return ReportsTooMany(items)


@pytest.mark.parametrize("kind, length", [(LyingList, 10**15), (LyingList, 0),
                                          (LyingTuple, 10**15), (reports_too_many, 10**15)],
                         ids=["list reporting 10**15", "list reporting 0", "tuple reporting 10**15",
                              "a sequence class reporting 10**15"])
def test_a_sequence_whose_len_lies_is_read_by_the_items_it_holds(kind, length):
    source = mid_day()
    snapshot = source.state_snapshot()
    snapshot["tickers"] = kind(snapshot["tickers"], length)
    snapshot["draw_counts"] = kind(snapshot["draw_counts"], length)
    snapshot["session_news"] = kind(snapshot["session_news"], length)
    engine = make()
    engine.restore_state(snapshot)
    assert engine.state_hash() == source.state_hash()


# ---- Any sequence: the answer its list gets ----

def rich():
    """Three names and the rate indices with a population, resting orders, fills, flow, a
    patched draw and a cycle history, mid-session: a snapshot that carries every sequence
    field (session_news is empty between minutes and borrows items below)."""
    model = _core.ModelParams.from_preset("pt-v21", macro_burn_in_days=40.0,
                                          market_prehistory_sessions=0.0,
                                          market_prehistory_valuation=0.0,
                                          cycle_publication_lag=5.0, cycle_publication_lag_draw=0.0)
    population = quorvantis.Population("maker", [
        {"kind": "liquidity", "name": "maker", "size": 0.2, "rate": 0.02, "interval": 1,
         "band": 0.0, "half_life": 30.0, "scale": 1.0, "vix_calm": 15.0, "vix_stress": 35.0}])
    universe = UNIVERSE + _core.rate_instruments()
    engine = _core.Engine(seed=SEED, universe=universe, model=model, population=population)
    engine.run_days(2, ticks_per_day=30)
    engine.open_market()
    engine.patch_draws([("external", "uniform", 10**6, 0.5), ("external", "normal", 10**6, 0.1)])
    engine.run_session(9, 30, 3, 5)
    a, b, c = (instrument.ticker for instrument in UNIVERSE)
    engine.submit("ann", a, 10.0)
    engine.submit("bob", b, -5.0)
    engine.submit("cy", c, 3.0, limit_price=1.0)
    engine.submit("di", a, -3.0, limit_price=1e6)
    return engine


def sequence_fields(value, steps=()):
    """(path, steps) of every list or tuple in a snapshot, those inside lists included; the
    path names a list's items with "[]"."""
    if isinstance(value, dict):
        for key, held in value.items():
            yield from sequence_fields(held, steps + (key,))
    elif isinstance(value, (list, tuple)):
        yield "".join(f".{s}" if isinstance(s, str) else "[]" for s in steps)[1:], steps
        for index, held in enumerate(value[:1]):
            yield from sequence_fields(held, steps + (index,))


def at(snapshot, steps):
    for step in steps:
        snapshot = snapshot[step]
    return snapshot


def replaced(snapshot, steps, value):
    copy = {**snapshot}
    parent = copy
    for step in steps[:-1]:
        parent[step] = held = (dict if isinstance(parent[step], dict) else list)(parent[step])
        parent = held
    parent[steps[-1]] = value
    return copy


# Items for fields the rich snapshot leaves empty: a standing news item, else numbers.
BORROWED = {"session_news": [{"ticker": None, "sector": None, "price_impact": 0.01}]}


def answer(engine, snapshot):
    """What restore_state makes of `snapshot`: the restored hash, or the refusal."""
    try:
        engine.restore_state(snapshot)
    except (_core.ValidationError, MemoryError) as refusal:
        return type(refusal).__name__, str(refusal)
    return "restored", engine.state_hash()


def named_as_list(outcome):
    """An outcome with a tuple's type name, where a refusal prints it, read as a list's."""
    kind, text = outcome
    return kind, text.replace("holds a tuple", "holds a list").replace("got tuple", "got list")


# A tuple, a UserList and a sequence whose __len__ claims 10**18 beside a list of the same items:
# each gets the list's answer (a tuple named as a tuple), at every sequence field, for 3 items,
# its own count and one more and one fewer than that. Where the roster or the layout fixes the
# count, one more is refused by that field's own length check: the field takes no item past it.
SEQUENCE_KINDS = [("tuple", tuple), ("UserList", UserList),
                  ("claims 10**18", lambda items: ReportsTooMany(items, 10**18))]


def test_any_sequence_gets_the_answer_a_list_of_its_items_gets():
    engine = rich()
    snapshot = engine.state_snapshot()
    paths = {path: steps for path, steps in sequence_fields(snapshot)}
    assert {"tickers", "market_variance", "economy.gdp_trend", "economy.cycle_nowcast",
            "economy.cycle_history", "cycle_nowcast_rng", "rate_live_marks", "rates.instruments",
            "book.orders", "book.fills", "book.flow", "book.flow[]", "draw_overlay",
            "draw_overlay[]", "session_news", "population.tickers"} <= set(paths)
    answers = set()
    for path, steps in paths.items():
        own = list(at(snapshot, steps)) or BORROWED.get(path, [0.5])
        for count in sorted({3, len(own) - 1, len(own), len(own) + 1}):
            items = [own[i % len(own)] for i in range(count)]
            expected = answer(engine, replaced(snapshot, steps, list(items)))
            answers.add(expected[0])
            for name, kind in SEQUENCE_KINDS:
                got = answer(engine, replaced(snapshot, steps, kind(items)))
                assert named_as_list(got) == expected, (path, count, name)
    assert answers == {"restored", "ValidationError"}


def test_a_userlist_of_one_ticker_too_many_is_told_the_roster_differs():
    engine = mid_day()
    before = day_state(engine)
    snapshot = engine.state_snapshot()
    with pytest.raises(_core.ValidationError) as raised:
        engine.restore_state(dict(snapshot, tickers=UserList(snapshot["tickers"] + ["ZZZ"])))
    assert str(raised.value) == (
        "snapshot roster does not match this engine. Columns are positional, so restoring across "
        "rosters would attach every value to the wrong instrument.")
    assert day_state(engine) == before


SIX = ("snapshot field market_variance must be six finite numbers (variance, day factor, the fast "
       "and slow components, the previous day's factor and the smoothed VIX), got ")


# (path, the item the endless sequence repeats, its field's length, the refusal): an endless
# sequence that claims 10**18 items is read to its field's length plus one and refused by the
# field's own length check.
ENDLESS_FIELDS = [
    pytest.param(("market_variance",), 0.5, 6, SIX + "[" + ", ".join(["0.5"] * 7) + "]",
                 id="market_variance"),
    pytest.param(("economy", "gdp_trend"), 2.0, 4,
                 "snapshot field economy.gdp_trend must be 4 finite numbers, got "
                 "[2, 2, 2, 2, 2]", id="economy.gdp_trend"),
    pytest.param(("economy", "cycle_nowcast"), 0.2, 5,
                 "snapshot field economy.cycle_nowcast must be 5 finite numbers, got "
                 "[0.2, 0.2, 0.2, 0.2, 0.2, 0.2]", id="economy.cycle_nowcast"),
    pytest.param(("cycle_nowcast_rng",), 1.0, 5,
                 "snapshot field cycle_nowcast_rng must be 5 numbers, got [1, 1, 1, 1, 1, 1]",
                 id="cycle_nowcast_rng"),
    pytest.param(("rate_live_marks",), 4.0, 6,
                 "this snapshot's rate_live_marks carries 7 values; the live mark is six: the "
                 "open's projection and the session's, three yields each.", id="rate_live_marks"),
    pytest.param(("tickers",), "ZZZ", 3,
                 "snapshot roster does not match this engine. Columns are positional, so "
                 "restoring across rosters would attach every value to the wrong instrument.",
                 id="tickers"),
    pytest.param(("rng",), 1.0, 30,
                 "snapshot field rng carries 31 numbers and version 1 carries 30: 10 generator "
                 "streams, each as (state, increment, spare).", id="rng"),
    pytest.param(("draw_counts",), 1.0, 20,
                 "snapshot field draw_counts carries 21 numbers and version 1 carries 20, two per "
                 "stream.", id="draw_counts"),
    pytest.param(("draw_overlay", 0), 1, 4,
                 "snapshot field draw_overlay must be a list of (stream, kind, index, value), and "
                 "it holds a list", id="draw_overlay[]"),
    pytest.param(("book", "flow", 0), "ann", 4,
                 "snapshot field book.flow must be a list of (agent, ticker, bought, sold), got "
                 "list", id="book.flow[]"),
]


@pytest.mark.parametrize("steps, item, length, text", ENDLESS_FIELDS)
def test_an_endless_sequence_at_a_field_of_fixed_length_is_read_one_item_past_it(
        steps, item, length, text):
    engine = rich()
    snapshot = engine.state_snapshot()
    before = engine.state_hash()
    endless = LyingEndless(item, 10**18)
    with pytest.raises(_core.ValidationError) as raised:
        engine.restore_state(replaced(snapshot, steps, endless))
    assert str(raised.value) == text
    assert endless.read == length + 1
    assert engine.state_hash() == before


def test_a_call_back_into_the_engine_during_the_conversion_is_refused():
    engine = mid_day()

    class CallsBack(list):
        def __iter__(self):
            engine.state_hash()
            return iter([])

    snapshot = engine.state_snapshot()
    snapshot["zz_probe"] = CallsBack()
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        engine.restore_state(snapshot)


def nested(value, levels):
    for _ in range(levels):
        value = [value]
    return value


def self_containing_dict(snapshot):
    probe = {}
    probe["zz"] = probe
    snapshot["zz_probe"] = probe
    return snapshot


NESTED_LIST = "snapshot field draw_counts must be a list of numbers, and it holds a list"


# draw_counts lies two deep, the snapshot dict being the first; eight is the deepest accepted.
@pytest.mark.parametrize("edit, text", [
    pytest.param(with_field("draw_counts", lambda s: nested(1.0, 7)), NESTED_LIST,
                 id="eight deep"),
    pytest.param(with_field("draw_counts", lambda s: nested(np.float64(1.0), 7)), NESTED_LIST,
                 id="a number eight deep"),
    pytest.param(with_field("draw_counts", lambda s: nested(1.0, 8)),
                 TOO_DEEP.format("draw_counts" + "[]" * 7), id="nine deep"),
    pytest.param(with_field("draw_counts", lambda s: nested((), 8)),
                 TOO_DEEP.format("draw_counts" + "[]" * 7), id="a tuple nine deep"),
    pytest.param(self_containing_dict, TOO_DEEP.format("zz_probe" + ".zz" * 7),
                 id="a dict that holds itself"),
])
def test_values_nested_deeper_than_any_snapshot_are_refused_with_their_field(edit, text):
    engine = mid_day()
    before = day_state(engine)
    with pytest.raises(_core.ValidationError) as raised:
        engine.restore_state(edit(make().state_snapshot()))
    assert str(raised.value) == text
    assert day_state(engine) == before


def test_a_list_nested_past_a_raised_recursion_limit_is_refused_without_a_crash():
    # Each level of the conversion takes more C stack than an interpreter frame: before the
    # converter bounded its own depth this overflowed the stack (SIGSEGV) under this limit.
    code = (
        "import sys\n"
        "from quorvantis import _core\n"
        "engine = _core.Engine(seed=7, universe=_core.random_instruments(3, seed=5))\n"
        "snapshot = engine.state_snapshot()\n"
        "value = 1.0\n"
        "for _ in range(40_000):\n"
        "    value = [value]\n"
        "snapshot['draw_counts'] = value\n"
        "sys.setrecursionlimit(20_000)\n"
        "try:\n"
        "    engine.restore_state(snapshot)\n"
        "except _core.ValidationError as refusal:\n"
        "    print(refusal)\n"
    )
    ran = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=300)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == TOO_DEEP.format("draw_counts" + "[]" * 7) + "\n"


def fields(mapping, prefix=""):
    """(path, dict, key) of every field of a snapshot, those of its nested dicts included."""
    for key, value in mapping.items():
        yield prefix + key, mapping, key
        if isinstance(value, dict):
            yield from fields(value, prefix + key + ".")


def test_an_endless_iterable_in_any_field_is_refused_with_the_field():
    engine = mid_day()
    before = day_state(engine)
    snapshot = make().state_snapshot()
    every = list(fields(snapshot))
    assert len(every) > 150 and "economy.gdp_trend" in [path for path, _, _ in every]
    for path, parent, key in every:
        held = parent[key]
        items = held if isinstance(held, list) else []
        parent[key] = Endless(items)
        with pytest.raises(_core.ValidationError) as raised:
            engine.restore_state(snapshot)
        assert str(raised.value) == \
            f"snapshot field {path} yields more than the {len(items)} items it holds", path
        parent[key] = held
    assert day_state(engine) == before
    engine.restore_state(snapshot)


PREMIUM = ("this snapshot's vix_target_premium is 4 points at a half-life of {}. A snapshot carries "
           "the premium only while it stands (not 0), and its half-life is 0 (held) or above.")
NOT_FINITE = "snapshot field vix_target_premium.half_life is {}, and it must be finite"


# One rule for the premium's half-life: what the setter takes, restore takes back, and restore
# refuses the rest with its own texts. (half-life, restore's refusal or None when it restores)
@pytest.mark.parametrize("half_life, text", [
    (-1.0, PREMIUM.format(-1)), (-5e-324, PREMIUM.format("-5e-324")),
    (-0.0, None), (0.0, None), (5e-324, None), (10.0, None), (1e300, None),
    (math.inf, NOT_FINITE.format("inf")), (-math.inf, NOT_FINITE.format("-inf")),
    (math.nan, NOT_FINITE.format("NaN")),
])
def test_the_premiums_half_life_is_one_rule_for_the_setter_and_restore(half_life, text):
    engine = mid_day()
    engine.set_vix_target_premium(4.0, 10.0)
    snapshot = engine.state_snapshot()
    snapshot["vix_target_premium"] = {"points": 4.0, "half_life": half_life}
    before = day_state(engine)
    try:
        make().set_vix_target_premium(4.0, half_life)
        set_accepts = True
    except _core.ValidationError:
        set_accepts = False
    assert set_accepts == (text is None)
    if text is not None:
        with pytest.raises(_core.ValidationError) as raised:
            engine.restore_state(snapshot)
        assert str(raised.value) == text
        assert day_state(engine) == before
        return
    engine.restore_state(snapshot)
    engine.close_market()
    engine.run_days(1, ticks_per_day=5)
    engine.restore_state(engine.state_snapshot())


def test_restore_takes_its_argument_by_keyword():
    engine = mid_day()
    engine.restore_state(snapshot=engine.state_snapshot())
    with pytest.raises(TypeError):
        engine.restore_state()


# ---- fork ----

def with_item(key, index, value):
    def edit(snapshot):
        items = list(snapshot[key])
        items[index] = value
        snapshot[key] = items
        return snapshot
    return edit


def with_packed(path, index, value):
    """Writes `value` into slot `index` of the packed doubles at the dotted `path`."""
    def edit(snapshot):
        *maps, key = path.split(".")
        parent = snapshot
        for name in maps:
            parent = parent[name]
        packed = bytearray(parent[key])
        packed[8 * index:8 * index + 8] = struct.pack("<d", value)
        parent[key] = bytes(packed)
        return snapshot
    return edit


def with_economy(key, value):
    def edit(snapshot):
        snapshot["economy"][key] = value
        return snapshot
    return edit


SPARE = "must be from -7 to 7 (a held normal), or NaN for none, got "

DOMAIN_REFUSALS = [
    pytest.param(with_item("market_variance", 0, 0.0),
                 "snapshot field market_variance[0] must be above 0 and at most 10000 (the "
                 "market factor's daily variance; 0 only under a market_factor_sigma of 0), got 0",
                 id="variance 0"),
    pytest.param(with_item("rng", 2, float("inf")), "snapshot field rng[2] " + SPARE + "inf",
                 id="spare inf"),
    pytest.param(with_field("vix_log_level", lambda s: -1000.0),
                 "snapshot field vix_log_level must be from -100 to 100, got -1000",
                 id="VIX level -1000"),
    pytest.param(with_field("draw_overlay", lambda s: [(4, 0, 0, 1.5)]),
                 "snapshot field draw_overlay[0][3] must be a uniform from 0 to 1, got 1.5",
                 id="patched uniform 1.5"),
    pytest.param(with_packed("columns.previous_close", 1, float("nan")),
                 "snapshot field columns.previous_close[1] is NaN, and it must be finite",
                 id="packed previous close NaN"),
    pytest.param(with_packed("columns.price", 0, -1.0),
                 "snapshot field columns.price[0] must be from 10**-50 to 10**50 (dollars), got -1",
                 id="packed price -1"),
    pytest.param(with_economy("cpi", -5.0),
                 "snapshot field economy.cpi must be above 0 and at most 10**50, got -5",
                 id="price level -5"),
]


@pytest.mark.parametrize("edit, text", DOMAIN_REFUSALS)
def test_restore_refuses_values_the_model_cannot_carry(edit, text):
    engine = mid_day()
    argument = edit(make().state_snapshot())
    before = day_state(engine)
    with pytest.raises(_core.ValidationError) as raised:
        engine.restore_state(argument)
    assert str(raised.value) == text
    assert day_state(engine) == before


def with_rate_index(index, **fields):
    """Writes `fields` into rate index `index` of the snapshot."""
    def edit(snapshot):
        indices = [dict(item) for item in snapshot["rates"]["instruments"]]
        indices[index].update(fields)
        snapshot["rates"]["instruments"] = indices
        return snapshot
    return edit


def traded_engine(preset):
    """Three days of three equities and the rate indices, then a market order waiting to reach
    the market and a changed share count, so that the snapshot carries both."""
    universe = _core.random_instruments(3, seed=5) + _core.rate_instruments()
    engine = _core.Engine(seed=7, universe=universe,
                          model=_core.ModelParams.from_preset(preset))
    engine.run_days(3)
    engine.submit("ann", universe[0].ticker, 100.0)
    shares = list(engine.shares_outstanding())
    shares[1] *= 1.5
    engine.set_shares_outstanding(shares)
    return engine


def assert_own_snapshot_restores(engine):
    assert np.isfinite(np.frombuffer(engine.prices(), dtype="<f8")).all()
    expected = engine.state_hash()
    engine.restore_state(engine.state_snapshot())
    assert engine.state_hash() == expected


@pytest.mark.parametrize(
    "preset, mid_session, edits",
    [
        pytest.param("pt-v21", True, [with_packed("columns.garch_variance", 1, 1e4),
                                      with_packed("book.memory", 6, -1e4)],
                     id="memory displacing on the largest variance"),
        pytest.param("pt-v1", True, [with_rate_index(0, volume=1e50, avg_volume=1e50)],
                     id="rate index volume at the largest"),
        pytest.param("pt-v21", False, [with_packed("book.memory", 13, 1e100),
                                       with_packed("book.memory", 14, 1e50)],
                     id="pending flow paid for by the largest impact cost"),
        pytest.param("pt-v18", True,
                     [with_packed("columns.previous_close", 2, 1e50),
                      with_packed("shares_outstanding", 2, 1e50),
                      with_packed("columns.maker_inventory", 2, -sys.float_info.max),
                      with_packed("columns.float_shares", 2, 0.0)],
                     id="market cap of the largest price and share count"),
    ],
)
def test_memory_rate_volume_and_market_cap_hold_at_their_bounds(preset, mid_session, edits):
    """Numbers at their edges together, restored: the steps that move them hold them at their
    bounds, so every close prices finitely and the engine's own snapshot restores."""
    engine = traded_engine(preset)
    if mid_session:
        engine.run_session(9, 30, 3, 5)
    snapshot = engine.state_snapshot()
    for edit in edits:
        snapshot = edit(snapshot)
    engine.restore_state(snapshot)
    if mid_session:
        engine.run_session(9, 35, 3, 30, close_at_end=True)
        assert_own_snapshot_restores(engine)
    engine.run_days(1)
    assert_own_snapshot_restores(engine)


def test_the_edges_of_the_domains_restore_themselves_a_day_later():
    snapshot = mid_day().state_snapshot()
    snapshot["vix_log_level"] = 100.0
    snapshot["market_vol_log_level"] = -100.0
    snapshot["rng"] = [7.0 if i % 3 == 2 else x for i, x in enumerate(snapshot["rng"])]
    # A count holds at 2**53, the most a snapshot carries, rather than pass it.
    snapshot["draw_counts"] = [2.0**53] * len(snapshot["draw_counts"])
    engine = make()
    engine.restore_state(snapshot)
    engine.run_session(9, 30, 3, 390)
    engine.close_market()
    assert np.isfinite(np.frombuffer(engine.prices(), dtype="<f8")).all()
    later = engine.state_hash()
    engine.restore_state(engine.state_snapshot())
    assert engine.state_hash() == later


def test_fork_counts():
    engine = mid_day()
    assert len(engine.fork()) == 2
    assert len(engine.fork(1)) == 1
    assert len(engine.fork(count=3)) == 3
    assert engine.copy_count == 3


@pytest.mark.parametrize("count, error, text", [
    (0, _core.ValidationError, "count must be at least 1, got 0"),
    (-3, _core.ValidationError, "count must be at least 1, got -3"),
    ("2", TypeError, None),
    (2**63, OverflowError, "Engine.fork() argument 'count' must be an integer of 1 or more"),
    (2**62, MemoryError, "Engine.fork(count=4611686018427387904) could not allocate a list of "
                         "4611686018427387904 engines: memory ran out"),
])
def test_fork_refusals_count_nothing(count, error, text):
    engine = mid_day()
    before = day_state(engine)
    with pytest.raises(error) as raised:
        engine.fork(count)
    if text is not None:
        assert str(raised.value) == text
    assert engine.copy_count == 0
    assert day_state(engine) == before


def test_forks_are_independent_and_carry_the_log():
    engine = mid_day()
    first, second = engine.fork()
    assert first.order_log == engine.order_log == second.order_log
    assert first.recorded_days == engine.recorded_days
    first.run_session(9, 42, 3, 30)
    assert second.state_hash() == engine.state_hash() != first.state_hash()
    engine.run_session(9, 42, 3, 30)
    assert engine.prices() == first.prices()
    assert engine.state_hash() == first.state_hash()


# ---- Leaks ----

def test_state_calls_leave_allocations_and_reference_counts_flat():
    engine = mid_day()
    snapshot = engine.state_snapshot()
    bad = dict(snapshot, tickers={1})

    def refused():
        try:
            engine.restore_state(bad)
        except _core.ValidationError:
            pass

    calls = [
        ("state_snapshot", lambda: engine.state_snapshot()),
        ("restore_state", lambda: engine.restore_state(snapshot)),
        ("refused restore", refused),
        ("state_hash", lambda: engine.state_hash()),
        ("fork", lambda: engine.fork(1)),
        ("economy", lambda: engine.economy()),
        ("dividend_states", lambda: engine.dividend_states()),
        ("copy_count", lambda: engine.copy_count),
    ]
    for name, call in calls:
        assert_flat(call, [engine, snapshot, bad], warm=200, rounds=3_000, label=name)
