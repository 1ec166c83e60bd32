"""Recording and whole days: record, clear_recording and the recorded counters, the per-day
columns over the instrument axis, and run_days with its refusal order, day labels and run
ledger."""

import struct

import pyarrow as pa
import pytest

import quorvantis
from quorvantis import _core
from test_engine import assert_refused
from leaks import assert_flat, fresh

UNIVERSE = _core.random_instruments(3, seed=5)
OPEN_TAIL = (
    " and has not closed. run_days runs whole days. Finish this one with run_session(...) and "
    "close_market(), or call close_market() now, then run_days()."
)
START_TAIL = ": it must fall between 00:00 and 23:59 (the minute may carry into the hour)"


def make(universe=UNIVERSE):
    return _core.Engine(seed=7, universe=universe)


def doubles(data):
    return struct.unpack(f"<{len(data) // 8}d", data)


def ops(engine):
    return [entry["op"] for entry in engine.order_log]


class Ledger:
    """A ledger that does what `on_close` says with each closed day."""

    def __init__(self, keeps_snapshots=False, on_close=None):
        self.keeps_snapshots = keeps_snapshots
        self.on_close = on_close
        self.days = []

    def _close(self, *args):
        self.days.append(args)
        if self.on_close is not None:
            self.on_close()


# ---- run_days ----


def part_run(ticks):
    def prepare(engine):
        engine.open_market()
        if ticks:
            engine.run_session(9, 30, 3, ticks)

    return prepare


@pytest.mark.parametrize(
    "prepare, kwargs, error, text",
    [
        (None, dict(days=-1, ticks_per_day=0), _core.ValidationError,
         "run_days: days must be 1 or more, got -1"),
        (None, dict(days=0), _core.ValidationError, "run_days: days must be 1 or more, got 0"),
        (part_run(0), dict(days=1, ticks_per_day=0), _core.ValidationError,
         "ticks_per_day must be 1 or more, got 0"),
        (part_run(0), dict(days=1, hour=24), _core.ValidationError,
         "the market is already open: day 0 is open" + OPEN_TAIL),
        (part_run(1), dict(days=1), _core.ValidationError,
         "the market is already open: day 0 has run 1 tick" + OPEN_TAIL),
        (part_run(390), dict(days=1), _core.ValidationError,
         "the market is already open: day 0 has run 390 ticks" + OPEN_TAIL),
        (None, dict(days=1, hour=23, minute=60, ticks_per_day=2**63 - 1),
         _core.ValidationError, "invalid session start 23:60" + START_TAIL),
        (None, dict(days=1, day_of_week=7), _core.ValidationError,
         "day_of_week must be 0 (Sunday) to 6 (Saturday), got 7"),
        (None, dict(days=1, volatility=-1.0), _core.ValidationError,
         "volatility must be finite and not negative, got -1"),
        (None, dict(days=2, ticks_per_day=2**63 - 1, first_day=2**32 - 1),
         _core.ValidationError,
         "ticks_per_day = 9223372036854775807 is too many for one session of 3 instruments: its "
         "tape would not fit in memory. Run the day as several shorter sessions."),
        (None, dict(days=2, first_day=2**32 - 1), _core.ValidationError,
         "run_days: the last day would be labelled 4294967296, past 4294967295; run_days numbers "
         "its days in 32 bits. Start at a lower first_day or run fewer days."),
        (None, dict(days=1, ledger=Ledger(keeps_snapshots=1)), TypeError, None),
        (None, dict(days=1, ledger=object()), AttributeError, None),
        (None, dict(days=1, first_day=2**32), OverflowError, None),
        (None, dict(days=1, first_day=-1), OverflowError, None),
        (None, dict(days=2**63), OverflowError, None),
        (None, dict(days=1, record=1), TypeError, None),
    ],
)
def test_run_days_refusals_in_order_change_nothing(prepare, kwargs, error, text):
    engine = make()
    if prepare is not None:
        prepare(engine)
    assert_refused(engine, lambda e: e.run_days(**kwargs), error, text)


def test_a_closed_day_is_no_part_run():
    closing = make()
    closing.run_session(9, 30, 3, 3, close_at_end=True)
    assert closing.run_days(1, ticks_per_day=3) == 1
    closed = make()
    closed.run_session(9, 30, 3, 3)
    closed.close_market()
    assert closed.run_days(1, ticks_per_day=3) == 1


def test_days_are_labelled_from_first_day_and_each_is_recorded_and_closed():
    engine = make()
    engine.run_days(1, ticks_per_day=2, record=False)
    assert engine.run_days(3, ticks_per_day=4, first_day=100) == 3
    assert engine.day_count == 4
    assert engine.recorded_days == 3
    log = engine.order_log
    assert [entry["day"] for entry in log if entry["op"] == "record"] == [100, 101, 102]
    assert [entry.get("day") for entry in log if entry["op"] == "open_market"] == [
        None, 100, 101, 102]
    assert ops(engine)[3:7] == ["open_market", "run_session", "record", "close_market"]
    assert log[4] == {"op": "run_session", "hour": 9, "minute": 30, "day_of_week": 3,
                      "ticks": 4, "volatility": 1.0, "close_at_end": False, "news": [],
                      "flow_per_tick": {}, "fills": {}}
    assert engine.session_ticks_written == 4


def test_the_top_label_is_accepted():
    engine = make()
    assert engine.run_days(1, ticks_per_day=2, first_day=2**32 - 1) == 1
    assert engine.order_log[-2] == {"op": "record", "day": 2**32 - 1}


def test_the_ledger_receives_each_days_state_hash():
    engine, twin = make(), make()
    ledger = quorvantis.RunLedger()
    engine.run_days(3, ticks_per_day=5, ledger=ledger)
    expected = []
    for _ in range(3):
        twin.open_market()
        twin.run_session(9, 30, 3, 5)
        twin.record(twin.day_count)
        twin.close_market()
        expected.append((twin.state_hash(), None))
    assert ledger.days == expected
    assert engine.prices() == twin.prices()
    assert engine.order_log == twin.order_log


def test_a_snapshot_keeping_ledger_gets_uncounted_snapshots():
    engine = make()
    ledger = quorvantis.RunLedger(keeps_snapshots=True)
    engine.run_days(2, ticks_per_day=3, ledger=ledger)
    assert engine.copy_count == 0
    (first_hash, first), (last_hash, last) = ledger.days
    assert isinstance(first, dict) and first["day_count"] == 1
    # repr, because the generator states hold NaN, which equals nothing.
    assert repr(last) == repr(engine.state_snapshot()) and last_hash == engine.state_hash()
    restored = make()
    restored.restore_state(first)
    assert restored.state_hash() == first_hash


def test_a_raising_ledger_ends_the_run_with_its_day_closed():
    engine = make()

    def fail():
        raise KeyError("full")

    with pytest.raises(KeyError):
        engine.run_days(3, ticks_per_day=3, ledger=Ledger(on_close=fail))
    assert engine.day_count == 1
    assert ops(engine)[-1] == "close_market"
    assert engine.run_days(1, ticks_per_day=3) == 1


def test_a_ledger_calling_back_into_the_engine_is_refused_by_the_borrow():
    engine = make()
    ledger = Ledger(on_close=lambda: engine.prices())
    with pytest.raises(RuntimeError) as raised:
        engine.run_days(2, ticks_per_day=3, ledger=ledger)
    assert str(raised.value) == "Already mutably borrowed"
    assert len(ledger.days) == 1 and engine.day_count == 1
    assert ops(engine)[-1] == "close_market"


def test_run_ledger():
    ledger = quorvantis.RunLedger()
    assert ledger.keeps_snapshots is False and ledger.days == []
    with pytest.raises(AttributeError):
        ledger.keeps_snapshots = True
    with pytest.raises(TypeError):
        quorvantis.RunLedger(keeps_snapshots=1)
    ledger._close("ab", None)
    assert ledger.days == [("ab", None)]
    assert repr(ledger) == "RunLedger(keeps_snapshots=False, 1 days)"


# ---- record ----


def test_a_label_recorded_twice_counts_twice():
    engine = make()
    engine.run_session(9, 30, 3, 4)
    before = engine.state_hash(), engine.prices(), engine.session_prices()
    engine.record(3)
    engine.record(3)
    assert engine.recorded_days == 2
    assert engine.order_log[-2:] == [{"op": "record", "day": 3}, {"op": "record", "day": 3}]
    assert (engine.state_hash(), engine.prices(), engine.session_prices()) == before


@pytest.mark.parametrize("day, error", [(-1, OverflowError), (2**32, OverflowError),
                                        (1.0, TypeError), (None, TypeError)])
def test_record_refuses_a_label_outside_32_bits(day, error):
    assert_refused(make(), lambda e: e.record(day), error, None)


def test_record_before_any_session():
    engine = make()
    engine.record(0)
    assert engine.recorded_days == 1


# ---- A recorded day after a restore ----

REWIND_UNIVERSE = _core.random_instruments(2, seed=1) + _core.rate_instruments()
RECORDED_TABLES = {
    "bars": lambda engine: engine.bars(),
    "bars of 30 minutes": lambda engine: engine.bars(minutes=30),
    "daily bars": lambda engine: engine.bars(grain="day"),
    "truth": lambda engine: engine.truth(),
    "prints": lambda engine: engine.prints(),
    "macro_table": lambda engine: engine.macro_table(),
}


def read(stream):
    return pa.RecordBatchReader.from_stream(stream).read_all()


def opened(ticks):
    """An engine `ticks` minutes into its first day; with 0, one that has opened none."""
    engine = _core.Engine(seed=1, universe=REWIND_UNIVERSE)
    if ticks:
        engine.open_market()
        engine.run_session(9, 30, 3, ticks)
    return engine


def run_on(engine, ticks_run, minutes, **kwargs):
    """A session of `minutes` starting where a day `ticks_run` minutes in stands."""
    engine.run_session(9 + (30 + ticks_run) // 60, (30 + ticks_run) % 60, 3, minutes, **kwargs)


def finish_day(engine, ticks_run, close=True):
    """Runs the day on from `ticks_run` minutes to 390, records it as day 0 and closes it."""
    if ticks_run < 390:
        run_on(engine, ticks_run, 390 - ticks_run)
    engine.record(0)
    if close:
        engine.close_market()


def assert_no_negative_volume(engine):
    for bars in (engine.bars(), engine.bars(minutes=7), engine.bars(grain="day")):
        assert min(read(bars).column("volume").to_pylist()) >= 0.0


def rerun(minutes, **kwargs):
    return lambda engine, ticks_run: run_on(engine, ticks_run, minutes, **kwargs)


# What runs between the snapshot, taken `ticks_run` minutes into the day, and its restore.
DETOURS = {
    "run on": (100, [rerun(100)]),
    "run on through a closing session": (100, [rerun(290, close_at_end=True)]),
    "run on, back, on again": (
        100, [rerun(50), "restore", rerun(70, news=[_core.News(price_impact=0.02)])]),
    "close_market after the last session": (390, [lambda e, t: e.close_market()]),
    "nothing": (0, []),
}


@pytest.mark.parametrize("ticks_run, detour", DETOURS.values(), ids=DETOURS.keys())
def test_a_day_rewound_on_its_engine_records_as_the_straight_run(ticks_run, detour):
    straight = opened(ticks_run)
    finish_day(straight, ticks_run)
    rewound = opened(ticks_run)
    snapshot = rewound.state_snapshot()
    for step in detour:
        if step == "restore":
            rewound.restore_state(snapshot)
        else:
            step(rewound, ticks_run)
    rewound.restore_state(snapshot)
    finish_day(rewound, ticks_run)
    assert rewound.state_hash() == straight.state_hash()
    for name, table in RECORDED_TABLES.items():
        assert read(table(rewound)).equals(read(table(straight))), name
    assert_no_negative_volume(rewound)


def test_a_twins_snapshot_of_a_state_its_engine_handed_out_rewinds_as_its_own():
    """The state decides, not the dict: a twin's snapshot of a state this engine handed out
    earlier in the day takes the day back as the engine's own snapshot would."""
    straight = opened(100)
    finish_day(straight, 100)
    rewound, twin = opened(100), opened(100)
    rewound.state_snapshot()
    run_on(rewound, 100, 100)
    rewound.restore_state(twin.state_snapshot())
    finish_day(rewound, 100)
    for name, table in RECORDED_TABLES.items():
        assert read(table(rewound)).equals(read(table(straight))), name


def a_fresh_engine(snapshot):
    engine = opened(0)
    engine.restore_state(snapshot)
    return engine


def another_days_engine(snapshot):
    engine = opened(0)
    engine.run_days(1, ticks_per_day=30, record=False)
    engine.run_session(9, 30, 3, 50)
    engine.restore_state(snapshot)
    return engine


def itself_from_an_abandoned_branch(snapshot):
    # The snapshot was taken on a branch its engine has since rewound away from.
    engine = opened(100)
    earlier = engine.state_snapshot()
    engine.run_session(11, 10, 3, 100)
    own = engine.state_snapshot()  # `snapshot`'s state, as this branch reached it
    engine.restore_state(earlier)
    engine.run_session(11, 10, 3, 100, news=[_core.News(price_impact=0.02)])
    engine.restore_state(own)
    return engine


RESTORED_ELSEWHERE = {
    "a fresh engine": a_fresh_engine,
    "an engine mid-way through another day": another_days_engine,
    "its engine, after abandoning its branch": itself_from_an_abandoned_branch,
}


@pytest.mark.parametrize("restored", RESTORED_ELSEWHERE.values(), ids=RESTORED_ELSEWHERE.keys())
def test_a_restore_of_a_state_the_days_paths_did_not_reach_records_the_minutes_since(restored):
    straight = opened(200)
    snapshot = straight.state_snapshot()
    finish_day(straight, 200, close=False)
    engine = restored(snapshot)
    finish_day(engine, 200, close=False)
    assert engine.state_hash() == straight.state_hash()
    width = len(REWIND_UNIVERSE)
    for name in ("bars", "truth"):
        mine = read(getattr(engine, name)())
        assert mine.num_rows == 190 * width
        tail = read(getattr(straight, name)()).slice(200 * width)
        for column in mine.schema.names:
            if column != "tick":  # ticks count from the restore
                assert mine.column(column).equals(tail.column(column)), (name, column)
    assert_no_negative_volume(engine)


# ---- Per-day columns ----

FACTORS = ("reversion, momentum, crowd_lean, company_news, order_flow_impact, "
           "short_squeeze_effect, random_noise, circuit_breaker, jump, overnight, "
           "fair_value_shift, dividend")


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda e: e.attribution("Momentum"), f'unknown factor "Momentum". Valid: {FACTORS}'),
        (lambda e: e.noise_split('i"d\n'),
         'unknown noise part "i\\"d\\n". Valid: market, sector, idio'),
        (lambda e: e.rate_attribution("drift"),
         'unknown rate component "drift". Valid: carry, duration, convexity, flow'),
    ],
)
def test_unknown_names_are_refused(call, text):
    engine = make()
    engine.run_session(9, 30, 3, 2)
    assert_refused(engine, call, _core.ValidationError, text)


@pytest.mark.parametrize("name", ["attribution", "noise_split", "rate_attribution"])
def test_a_name_that_is_not_str_is_a_type_error(name):
    with pytest.raises(TypeError):
        getattr(make(), name)(1)


def test_per_instrument_columns_put_rate_indices_last():
    engine = make(UNIVERSE + _core.rate_instruments())
    engine.run_session(9, 30, 3, 5)
    for name in _core.Engine.FACTORS:
        assert doubles(engine.attribution(name))[3:] == (0.0,) * 3
    for part in ("market", "sector", "idio"):
        assert doubles(engine.noise_split(part))[3:] == (0.0,) * 3
    for reader in (engine.garch_innovation, engine.earnings_surprises):
        assert doubles(reader())[3:] == (0.0,) * 3
    assert any(doubles(engine.attribution("random_noise"))[:3])
    for component in ("carry", "duration", "convexity", "flow"):
        values = doubles(engine.rate_attribution(component))
        assert len(values) == 6 and values[:3] == (0.0,) * 3
    plain = make()
    assert doubles(plain.rate_attribution("carry")) == (0.0,) * 3


def test_session_paths_hold_only_the_last_sessions_ticks():
    engine = make()
    assert engine.session_prices() == engine.session_volumes() == b""
    assert engine.session_mispricing_s() == b""
    engine.run_session(9, 30, 3, 10)
    engine.run_session(9, 40, 3, 3)
    for reader in (engine.session_prices, engine.session_volumes, engine.session_mispricing_s):
        assert len(reader()) == 8 * 3 * 3
    assert doubles(engine.session_prices())[-3:] == doubles(engine.prices())


def test_dividends_today_is_a_list():
    engine = make(UNIVERSE + _core.rate_instruments())
    engine.run_session(9, 30, 3, 2)
    paid = engine.dividends_today()
    assert isinstance(paid, list) and len(paid) == 6
    assert all(isinstance(value, float) for value in paid) and paid[3:] == [0.0] * 3
    assert paid == list(doubles(engine.column("dividend")))


def test_a_dividend_stays_in_dividends_today_until_the_next_open():
    engine = make()
    engine.run_days(3, ticks_per_day=2, record=False)
    declared = pa.RecordBatchReader.from_stream(engine.distributions()).read_all().to_pylist()
    first = min(declared, key=lambda row: row["ex_day"])
    engine.run_days(first["ex_day"] - engine.day_count, ticks_per_day=2, record=False)
    assert engine.dividends_today() == [0.0] * 3
    engine.open_market()
    paid = [0.0] * 3
    paid[first["instrument_id"]] = first["amount"]
    assert engine.dividends_today() == paid
    engine.run_session(9, 30, 3, 2)
    engine.close_market()
    assert engine.dividends_today() == paid
    engine.open_market()
    assert engine.dividends_today() == [0.0] * 3


def test_clear_recording_empties_the_stores_only():
    engine = make()
    engine.run_days(2, ticks_per_day=3)
    before = engine.session_prices(), engine.order_log, engine.state_hash()
    assert engine.recorded_days == 2 and engine.recorded_book_rows == 0
    assert engine.clear_recording() is None
    assert engine.recorded_days == 0 and engine.recorded_book_rows == 0
    assert (engine.session_prices(), engine.order_log, engine.state_hash()) == before


# ---- Leaks ----


def test_recording_calls_leave_allocations_and_reference_counts_flat():
    factor, part, component = fresh("momentum"), fresh("idio"), fresh("duration")
    ledger = quorvantis.RunLedger(keeps_snapshots=True)
    calls = [
        ("run_days", lambda e: (e.run_days(1, ticks_per_day=1, ledger=ledger),
                                ledger.days.clear(), e.clear_recording())),
        ("record", lambda e: (e.record(1), e.clear_recording())),
        ("readers", lambda e: (e.attribution(factor), e.noise_split(part),
                               e.rate_attribution(component), e.garch_innovation(),
                               e.earnings_surprises(), e.dividends_today(), e.session_prices(),
                               e.session_volumes(), e.session_mispricing_s(),
                               e.recorded_days, e.recorded_book_rows)),
    ]

    def refusals(engine):
        for call in (lambda: engine.run_days(0), lambda: engine.attribution(part),
                     lambda: engine.run_days(1, ledger=Ledger(keeps_snapshots=1)),
                     lambda: engine.record(-1)):
            try:
                call()
            except (ValueError, TypeError, OverflowError):
                pass

    calls.append(("refusals", refusals))
    for name, call in calls:
        engine = make(UNIVERSE + _core.rate_instruments())
        engine.run_session(9, 30, 3, 2)
        engine.close_market()
        assert_flat(lambda: call(engine), [engine, ledger, factor, part, component], warm=300,
                    rounds=3_000, label=name)

