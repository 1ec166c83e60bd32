"""The Engine's Arrow tables: bars, truth, prints, the book, macro and distribution tables."""

import math
import struct

import polars as pl
import pyarrow as pa
import pytest

from quorvantis import _core
from test_engine import assert_refused
from leaks import assert_flat

UNIVERSE = _core.random_instruments(3, seed=5)
ROSTER_TEXT = ("day {} changed its roster part way through, so its rows are not one grid of "
               "ticks x instruments; list and delist between days to record them.")
SESSION_FACTORS = ["reversion", "momentum", "crowd_lean", "company_news", "order_flow_impact",
                   "short_squeeze_effect", "random_noise", "circuit_breaker"]


def make():
    return _core.Engine(seed=7, universe=UNIVERSE)


def new_listing(ticker="NEW"):
    return _core.Instrument(ticker=ticker, sector="technology", initial_price=42.0,
                            shares_outstanding=5e6, eps=2.0)


def doubles(data):
    return struct.unpack(f"<{len(data) // 8}d", data)


def read(stream):
    """The stream's batches through pyarrow, each fully validated, checked against polars."""
    reader = pa.RecordBatchReader.from_stream(stream)
    batches = list(reader)
    for batch in batches:
        batch.validate(full=True)
        assert batch.schema.equals(reader.schema)
    table = pa.Table.from_batches(batches, schema=reader.schema)
    table.validate(full=True)
    frame = pl.DataFrame(stream)
    assert frame.columns == reader.schema.names
    assert frame.height == table.num_rows
    return reader.schema, batches


def rows(stream):
    schema, batches = read(stream)
    return pa.Table.from_batches(batches, schema=schema).to_pydict()


def test_every_table_reads_in_pyarrow_and_polars():
    engine = make()
    engine.run_days(2, ticks_per_day=10)
    engine.snapshot_book(day=1, tick=10)
    expected = {
        "bars": (engine.bars(), 2, ["day", "tick", "instrument_id", "close", "volume"]),
        "ohlc": (engine.bars(minutes=3), 2,
                 ["day", "bar", "instrument_id", "open", "high", "low", "close", "volume"]),
        "truth": (engine.truth(), 2, ["day", "tick", "instrument_id", "mispricing_s",
                                      "fundamental_value", "anchor_price"]
                  + list(_core.Engine.FACTORS)),
        "prints": (engine.prints(), 2, None),
        "book": (engine.book_table(), 1, ["day", "tick", "instrument_id", "side", "level",
                                          "price", "size"]),
        "macro": (engine.macro_table(), 1, None),
        "distributions": (engine.distributions(), 1, ["day", "instrument_id", "declared_day",
                                                      "ex_day", "amount", "kind"]),
    }
    for name, (stream, count, names) in expected.items():
        schema, batches = read(stream)
        assert len(batches) == count, name
        if names is not None:
            assert schema.names == names, name
    assert b"did not run" in read(engine.prints())[0].metadata[b"caveat"]


@pytest.mark.parametrize("ticks, bars", [(390, 78), (392, 79)])
def test_five_minute_bars(ticks, bars):
    engine = make()
    engine.run_days(1, ticks_per_day=ticks)
    table = rows(engine.bars(minutes=5))
    assert max(table["bar"]) == bars - 1
    assert len(table["bar"]) == bars * 3
    assert rows(engine.bars(grain="day")) == rows(engine.bars(minutes=ticks))


def test_bars_refuse_selection_before_grain():
    engine = make()
    engine.run_days(3, ticks_per_day=2, first_day=1)
    cases = [
        (lambda e: e.bars(day=7, minutes=0, grain="day"),
         "day 7 was not recorded; recorded days are 1 to 3. A day reaches these tables through "
         "`record(day)`, and the label it was given there is what this selects on."),
        (lambda e: e.bars(minutes=0, grain="day"), "pass either minutes or grain, not both"),
        (lambda e: e.bars(minutes=0), "minutes must be at least 1"),
        (lambda e: e.bars(grain="hour"),
         'unknown grain "hour". Valid: "tick", "day", or minutes=N'),
        (lambda e: e.bars(grain="Tick"),
         'unknown grain "Tick". Valid: "tick", "day", or minutes=N'),
    ]
    for call, text in cases:
        assert_refused(engine, call, _core.ValidationError, text)


def test_tick_volumes_sum_to_the_day_bar():
    engine = make()
    engine.run_days(2, ticks_per_day=30)
    ticks = rows(engine.bars(day=1))
    day = rows(engine.bars(day=1, grain="day"))
    for i in range(3):
        total = sum(v for v, n in zip(ticks["volume"], ticks["instrument_id"]) if n == i)
        assert total == pytest.approx(day["volume"][i], rel=1e-12)


TRUTH_UNIVERSE = _core.random_instruments(3, seed=1) + _core.rate_instruments()
FIRST_PART = 200  # minutes before the mid-day reading; the day has 390


def clock(m):
    """The hour and minute of the day's minute m, counted from 9:30."""
    return 9 + (30 + m) // 60, (30 + m) % 60


def truth_sums(engine, day):
    """Each FACTORS column of the copies labelled `day`, summed per instrument."""
    table = rows(engine.truth(day=day))
    width = len(engine.tickers)
    sums = {factor: [0.0] * width for factor in _core.Engine.FACTORS}
    for factor in _core.Engine.FACTORS:
        for value, i in zip(table[factor], table["instrument_id"]):
            sums[factor][i] += value
    return sums


def assert_sums_to_attribution(engine, day):
    """The copy labelled `day`, summed over the day, is each factor's attribution now."""
    sums = truth_sums(engine, day)
    for factor in _core.Engine.FACTORS:
        attribution = doubles(engine.attribution(factor))
        assert sums[factor] == pytest.approx(attribution, rel=1e-12, abs=1e-15), (day, factor)


def assert_tape_sums_to_attribution(engine, day):
    """Recorded now, each truth column summed over the day is that factor's attribution."""
    engine.clear_recording()
    engine.record(day)
    assert_sums_to_attribution(engine, day)


MID_DAY = 1000  # the label of a copy taken mid-day is MID_DAY + day
RESTORE_DAY = 2  # the day every route starts from a restored state
ROUTE_DAYS = 5


@pytest.mark.parametrize("model", ["pt-v21", "pt-v20", "pt-v16", "pt-v4"])
@pytest.mark.parametrize("seed", [7, 23, 41])
def test_truth_tape_is_the_attribution_and_ticks_reach_the_session_state(model, seed):
    # Read mid-day and after the close, on the first day after the build, on later days
    # (whose opens move prices overnight and follow a close's jumps) and on days after a
    # restore. Minute-by-minute ticks must reach the state a session reaches. A day recorded
    # after its last session and before its close (each run_days day, or record() then
    # close_market()) sums to the attribution once closed; a mid-day copy and every earlier
    # day's copy stay as they were read.
    def build():
        return _core.Engine(seed=seed, universe=TRUTH_UNIVERSE, model=model)

    sessions, ticks, days, recorder = build(), build(), build(), build()
    restored = None
    read = {days: {}, recorder: {}}  # each copy's truth table when it was checked
    for day in range(ROUTE_DAYS):
        if day == RESTORE_DAY:
            snapshot = sessions.state_snapshot()
            restored = build()
            for engine in (restored, days, recorder):
                engine.restore_state(snapshot)
        taped = [e for e in (sessions, restored) if e is not None]
        for engine in taped + [ticks, recorder]:
            engine.open_market()
        for engine in taped + [recorder]:
            engine.run_session(9, 30, 3, FIRST_PART)
        for m in range(FIRST_PART):
            ticks.tick(*clock(m), 3)
        for engine in taped + [ticks, recorder]:
            assert engine.prices() == sessions.prices()
            assert engine.state_hash() == sessions.state_hash(), day
        for engine in taped:
            assert_tape_sums_to_attribution(engine, day)
        recorder.record(MID_DAY + day)
        assert_sums_to_attribution(recorder, MID_DAY + day)
        read[recorder][MID_DAY + day] = rows(recorder.truth(day=MID_DAY + day))

        sessions.run_session(*clock(FIRST_PART), 3, 390 - FIRST_PART)
        sessions.close_market()
        for m in range(FIRST_PART, 390):
            ticks.tick(*clock(m), 3)
        ticks.close_market()
        if restored is not None:
            restored.run_session(*clock(FIRST_PART), 3, 390 - FIRST_PART, close_at_end=True)
        recorder.run_session(*clock(FIRST_PART), 3, 390 - FIRST_PART)
        recorder.record(day)
        recorder.close_market()
        days.run_days(1, first_day=day)
        for engine in [ticks, days, recorder]:
            assert engine.prices() == sessions.prices()
            assert engine.state_hash() == sessions.state_hash(), day
        for engine in taped:
            assert_tape_sums_to_attribution(engine, day)
        for engine in (days, recorder):
            assert_sums_to_attribution(engine, day)
            read[engine][day] = rows(engine.truth(day=day))
    for engine, tables in read.items():
        assert engine.recorded_days == len(tables)
        for label, table in tables.items():
            assert rows(engine.truth(day=label)) == table, label


OPEN_MOVES = ("overnight", "dividend")  # made at the open, on no minute of their own


@pytest.mark.parametrize("seed", [7, 23])
def test_a_day_begun_with_ticks_has_a_tape_of_its_sessions_minutes_only(seed):
    # A tick writes no tape row and takes the open's pending moves, so a day whose first minute
    # is a tick and the rest a session has a tape of the session's minutes only: the rows the
    # same day run as one session writes after its first, with neither the tick's minute nor
    # the open's moves, whose attribution the tape then does not sum to. Both days reach one
    # state. Days run until the open has made each kind of move at least once.
    def build():
        return _core.Engine(seed=seed, universe=TRUTH_UNIVERSE, model="pt-v21")

    mixed, whole = build(), build()
    minutes = 5
    width = len(TRUTH_UNIVERSE)
    moved = set()
    for day in range(40):
        for engine in (mixed, whole):
            engine.open_market()
        mixed.tick(9, 30, 3)
        mixed.run_session(9, 31, 3, minutes - 1)
        whole.run_session(9, 30, 3, minutes)
        assert mixed.state_hash() == whole.state_hash(), day
        for engine in (mixed, whole):
            engine.clear_recording()
            engine.record(day)
        tape, full = rows(mixed.truth(day=day)), rows(whole.truth(day=day))
        assert tape["tick"] == [t for t in range(minutes - 1) for _ in range(width)]
        for column in full:
            if column != "tick":
                assert tape[column] == full[column][width:], (day, column)
        sums = truth_sums(mixed, day)
        for factor in OPEN_MOVES:
            attribution = doubles(mixed.attribution(factor))
            assert sums[factor] == [0.0] * width, (day, factor)
            assert truth_sums(whole, day)[factor] == pytest.approx(attribution, abs=1e-15)
            if any(attribution):
                moved.add(factor)
        for engine in (mixed, whole):
            engine.close_market()
        if moved == set(OPEN_MOVES):
            break
    assert moved == set(OPEN_MOVES)


def test_live_fallback_labels_rows_and_has_no_landed_moves():
    engine = make()
    engine.run_session(9, 30, 3, 4)
    table = rows(engine.truth(day=9))
    assert set(table["day"]) == {9}
    for factor in ("jump", "overnight", "dividend"):
        assert table[factor] == [0.0] * 12
    assert set(rows(engine.bars())["day"]) == {0}
    assert len(rows(engine.prints(day=4))["day"]) == 12


def refused_in_every_table(engine, day):
    for call in (lambda e: e.bars(), lambda e: e.truth(), lambda e: e.prints(),
                 lambda e: e.bars(minutes=2)):
        assert_refused(engine, call, _core.ValidationError, ROSTER_TEXT.format(day))


def mid_day_delist(e):
    e.open_market(day=4)
    e.run_session(9, 30, 3, 3)
    e.delist(0)


def mid_day_listing(e):
    e.open_market(day=4)
    e.run_session(9, 30, 3, 3)
    e.list_instrument(new_listing())


def delist_then_list(e):
    e.open_market(day=4)
    e.run_session(9, 30, 3, 3)
    e.delist(0)
    e.list_instrument(new_listing())


def edit_after_close(e):
    e.open_market(day=4)
    e.run_session(9, 30, 3, 3)
    e.close_market()
    e.delist(0)


def edit_after_closing_session(e):
    e.set_day(4)
    e.run_session(9, 30, 3, 3, close_at_end=True)
    e.delist(1)


@pytest.mark.parametrize("edit", [mid_day_delist, mid_day_listing, delist_then_list,
                                  edit_after_close, edit_after_closing_session])
def test_a_roster_edit_inside_a_day_is_refused(edit):
    engine = make()
    edit(engine)
    refused_in_every_table(engine, 0)  # the live tables, labelled 0
    engine.record(4)
    refused_in_every_table(engine, 4)


def test_a_day_recorded_before_an_edit_and_the_next_one_are_accepted():
    engine = make()
    engine.open_market(day=1)
    engine.run_session(9, 30, 3, 3)
    engine.record(1)
    engine.close_market()
    engine.delist(0)
    engine.list_instrument(new_listing())
    engine.open_market(day=2)
    engine.run_session(9, 30, 3, 3)
    engine.record(2)
    table = rows(engine.bars())
    assert table["day"] == [1] * 9 + [2] * 9
    assert len(rows(engine.truth())["day"]) == 18
    assert len(rows(engine.prints())["day"]) == 18


def test_prints_refuse_days_that_disagree_on_the_counterfactual():
    engine = make()
    engine.run_days(1, ticks_per_day=3, first_day=1)
    engine.settle_depth_counterfactual(True)
    engine.run_days(1, ticks_per_day=3, first_day=2)
    assert_refused(engine, lambda e: e.prints(), _core.ValidationError,
                   "day 2 ran with the depth counterfactual and the rest ran without it. Ask "
                   "for one day at a time, or re-run with one setting.")
    without = read(engine.prints(day=1))[0]
    with_ = read(engine.prints(day=2))[0]
    assert "unbounded_print" not in without.names
    assert with_.names[-3:] == ["unbounded_print", "liquidity_share", "distribution"]
    assert without.metadata[b"caveat"] != with_.metadata[b"caveat"]


def test_distribution_column_is_non_zero_on_ex_dividend_days_only():
    engine = make()
    engine.run_days(50, ticks_per_day=2)
    declared = rows(engine.distributions())
    assert declared["kind"] == ["cash"] * len(declared["day"])
    paid = {(d, i): a for d, i, a in zip(declared["ex_day"], declared["instrument_id"],
                                        declared["amount"]) if d < 50}
    assert paid
    table = rows(engine.prints())
    # The cash lands with the open, on the day's first print.
    for day, tick, i, value in zip(table["day"], table["tick"], table["instrument_id"],
                                   table["distribution"]):
        assert value == (paid.get((day, i), 0.0) if tick == 0 else 0.0)
    first_ex = declared["ex_day"][0]
    assert rows(engine.distributions(first_ex))["ex_day"] == [first_ex]


def test_snapshot_book_counts_the_rows_it_appends():
    engine = make()
    assert_refused(engine, lambda e: e.snapshot_book(levels=0), _core.ValidationError,
                   "levels must be at least 1")
    assert engine.recorded_book_rows == 0
    assert engine.snapshot_book(levels=1) == 6
    deep = engine.snapshot_book(day=2, tick=5, levels=1000)
    deeper = engine.snapshot_book(day=2, tick=6, levels=1001)
    assert deep == deeper
    assert engine.recorded_book_rows == 6 + 2 * deep
    table = rows(engine.book_table())
    assert table["day"][:6] == [0] * 6 and table["tick"][:6] == [0] * 6
    assert table["level"][:6] == [0, 0] * 3 and table["side"][:6] == [0, 1] * 3
    engine.clear_recording()
    assert rows(engine.book_table())["day"] == []


def test_orders_at_one_price_form_one_level():
    engine = make()
    engine.snapshot_book(levels=10)
    table = rows(engine.book_table())
    for side, code in (("buy", 0), ("sell", 1)):
        levels = engine.book("AAA").price_levels(side)
        assert any(level.orders > 1 for level in levels)  # the makers share prices
        ours = [(p, q) for p, q, i, s in zip(table["price"], table["size"],
                                             table["instrument_id"], table["side"])
                if i == 0 and s == code]
        assert ours == [(level.price, level.quantity) for level in levels][:10]


def test_empty_stores_are_one_empty_batch():
    engine = make()
    for stream in (engine.book_table(), engine.macro_table(), engine.distributions(12345)):
        schema, batches = read(stream)
        assert [b.num_rows for b in batches] == [0]


def test_macro_table_holds_fractions():
    engine = make()
    engine.run_days(5, ticks_per_day=2, first_day=10)
    table = rows(engine.macro_table())
    assert table["day"] == [10, 11, 12, 13, 14]
    for name in ("federal_funds_rate", "corporate_bond_yield", "inflation_rate",
                 "unemployment_rate"):
        assert all(abs(v) < 1.0 for v in table[name]), name
    assert all(v > 1.0 for v in table["vix"])


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda e: e.bars(day=-1), OverflowError, None),
        (lambda e: e.bars(day="1"), TypeError, "day"),
        (lambda e: e.bars(minutes=1.5), TypeError, "minutes"),
        (lambda e: e.bars(grain=3), TypeError, "grain"),
        (lambda e: e.bars(1), TypeError, None),
        (lambda e: e.truth(day=2**32), OverflowError, None),
        (lambda e: e.snapshot_book(levels=-1), OverflowError, None),
        (lambda e: e.snapshot_book(tick="x"), TypeError, "tick"),
        (lambda e: e.distributions(2**63), OverflowError, None),
        (lambda e: e.distributions(day=1.0), TypeError, "day"),
    ],
)
def test_argument_conversion_errors(call, error, text):
    engine = make()
    before = engine.recorded_book_rows
    with pytest.raises(error) as raised:
        call(engine)
    if text is not None:
        assert text in str(raised.value)
    assert engine.recorded_book_rows == before


def test_table_calls_leave_allocations_and_reference_counts_flat():
    engine = make()
    engine.run_days(2, ticks_per_day=5)
    grain = "".join(["d", "ay"])  # not the interned "day" other frames may hold

    def calls():
        engine.bars()
        engine.bars(minutes=2)
        engine.bars(grain=grain)
        engine.truth(day=1)
        engine.prints()
        engine.macro_table()
        engine.book_table()
        engine.distributions(day=3)
        engine.snapshot_book(levels=1)
        engine.clear_recording() if engine.recorded_book_rows > 200 else None
        for refused in (lambda: engine.bars(day=99), lambda: engine.bars(grain=grain, minutes=1),
                        lambda: engine.snapshot_book(levels=0), lambda: engine.truth(day="x")):
            try:
                refused()
            except (ValueError, TypeError):
                pass

    assert_flat(calls, [engine, grain], warm=200, rounds=2_000)
