"""The Engine class: construction and its refusal order, the class surface, driving days
(open, tick, run_session, run_until, close), the clock warning and the order log. Every engine
is built from one small opening, so after the first build the opening cache serves copies."""

import math
import struct
import warnings

import pytest

from quorvantis import _core

UNIVERSE = _core.random_instruments(3, seed=5)
SEED = 7
COLUMNS = ["price", "previous_close", "volume", "mispricing_s", "garch_variance", "beta"]
START_TAIL = ": it must fall between 00:00 and 23:59 (the minute may carry into the hour)"
OPEN_ADVICE = "Call close_market() to end it before opening the next day."


def make(universe=UNIVERSE, **kwargs):
    return _core.Engine(seed=SEED, universe=universe, **kwargs)


def doubles(data):
    return struct.unpack(f"<{len(data) // 8}d", data)


def state_of(engine):
    """Everything a refused call must leave as it was."""
    return (
        engine.prices(),
        [engine.column(name) for name in COLUMNS],
        engine.order_log,
        repr(engine),
        engine.day_count,
        engine.session_tick,
        engine.session_ticks_written,
        engine.state_hash(),
        engine.copy_count,
    )


def assert_refused(engine, call, error, text):
    """`call(engine)` raises `error` with exactly `text` and changes nothing."""
    before = state_of(engine)
    with pytest.raises(error) as raised:
        call(engine)
    if text is not None:
        assert str(raised.value) == text
    assert state_of(engine) == before


# ---- Construction ----

POSITIONAL = "Engine takes keyword arguments: Engine(seed=7, universe=universe). It was given {}."
UNIVERSE_HEAD = ("universe must be a list of instruments, such as "
                 "quorvantis.random_instruments(40, seed=1). ")


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        pytest.param((7,), {"universe": UNIVERSE}, TypeError,
                     POSITIONAL.format("1 positional argument"), id="one positional"),
        pytest.param((7, UNIVERSE), {}, TypeError,
                     POSITIONAL.format("2 positional arguments"), id="two positionals"),
        pytest.param((7,), {}, TypeError, POSITIONAL.format("1 positional argument"),
                     id="positional before missing seed"),
        pytest.param((7,), {"macro_state": 5}, TypeError,
                     "Engine() argument 'macro_state' must be Macro or None, not int",
                     id="macro_state before positionals"),
        pytest.param((), {"universe": UNIVERSE}, TypeError,
                     "Engine needs a seed: Engine(seed=7, universe=universe). There is no "
                     "default, because a run seeded from the clock cannot be reproduced.",
                     id="missing seed"),
        pytest.param((), {"seed": None, "universe": UNIVERSE}, _core.ValidationError, None,
                     id="seed None is converted"),
        pytest.param((), {"seed": 7}, TypeError,
                     "Engine needs a universe: Engine(seed=7, "
                     "universe=quorvantis.random_instruments(40, seed=1)).", id="missing universe"),
        pytest.param((), {"seed": 7, "universe": "AAA"}, _core.ValidationError,
                     UNIVERSE_HEAD + "Got the string 'AAA'. Tickers alone are not enough: the "
                     "simulator needs each company's price, shares and sector.", id="string"),
        pytest.param((), {"seed": 7, "universe": 40}, _core.ValidationError,
                     UNIVERSE_HEAD + "Got the number 40. For 40 random companies use "
                     "quorvantis.random_instruments(40, seed=1).", id="number"),
        pytest.param((), {"seed": 7, "universe": True}, _core.ValidationError,
                     UNIVERSE_HEAD + "Got True.", id="bool"),
        pytest.param((), {"seed": 7, "universe": None}, _core.ValidationError,
                     UNIVERSE_HEAD + "Got None.", id="None"),
        pytest.param((), {"seed": 7, "universe": ["AAA", "AAB"]}, _core.ValidationError,
                     UNIVERSE_HEAD + "Got a list of ticker strings; the simulator needs each "
                     "company's price, shares and sector, not only its name.",
                     id="ticker strings"),
        pytest.param((), {"seed": 7, "universe": [UNIVERSE[0], 3]}, _core.ValidationError,
                     UNIVERSE_HEAD + "Got a list holding a int at position 1.",
                     id="a stray item"),
        pytest.param((), {"seed": 7, "universe": set(UNIVERSE)}, _core.ValidationError,
                     UNIVERSE_HEAD + "Got a set.", id="a set of instruments"),
        pytest.param((), {"seed": 7, "universe": []}, _core.ValidationError,
                     "universe is empty - an engine with no instruments has nothing to simulate",
                     id="empty"),
        pytest.param((), {"seed": 7, "universe": UNIVERSE, "bogus": 1}, TypeError,
                     "Engine() got an unexpected keyword argument 'bogus'", id="unknown keyword"),
    ],
)
def test_construction_refusals_in_order(args, kwargs, error, text):
    with pytest.raises(error) as raised:
        _core.Engine(*args, **kwargs)
    if text is not None:
        assert str(raised.value) == text


def test_a_tuple_universe_is_accepted():
    assert make(tuple(UNIVERSE)).tickers == [i.ticker for i in UNIVERSE]


@pytest.mark.parametrize(
    "model, expected",
    [(None, "pt-v21"), ("pt-v21", "pt-v21"), ("model", _core.ModelParams.from_preset("pt-v21"))],
)
def test_model_forms(model, expected):
    if model == "model":
        model = expected
    engine = make(model=model)
    assert isinstance(engine.model, _core.ModelParams)
    reference = _core.ModelParams.from_preset("pt-v21")
    assert engine.model.to_dict() == reference.to_dict()


@pytest.mark.parametrize(
    "model, text",
    [
        ("no-such", None),
        (3, "model must be a preset name or a ModelParams, got int"),
    ],
)
def test_model_refusals(model, text):
    with pytest.raises(_core.ValidationError) as raised:
        make(model=model)
    if text is None:
        assert str(raised.value).endswith(
            ". For a modified model, pass ModelParams.from_preset(name, ...) instead of a string."
        )
    else:
        assert str(raised.value) == text


def test_equities_and_rate_indices_are_counted_together():
    engine = _core.Engine(
        seed=3, universe=_core.random_instruments(40, seed=1) + _core.rate_instruments()
    )
    assert len(engine) == 43 and engine.len == 43
    assert repr(engine) == "Engine(43 instruments, draws=0)"
    assert engine.tickers[40:] == ["UST2Y", "UST10Y", "IGCORP"]
    assert len(engine.prices()) == 8 * 43
    gaps = doubles(engine.column("previous_tick_price"))[40:]
    assert all(value != value for value in gaps)


def test_a_cold_build_equals_a_cached_one():
    cached = make()
    capacity = _core.Engine.opening_cache_info()["capacity"]
    try:
        _core.Engine.set_opening_cache_capacity(0)
        info = _core.Engine.opening_cache_info()
        assert (info["entries"], info["names"]) == (0, 0)
        cold = make()
        assert _core.Engine.opening_cache_info()["entries"] == 0
    finally:
        _core.Engine.set_opening_cache_capacity(capacity)
    assert cold.prices() == cached.prices()
    assert cold.run_session(9, 30, 3, 20) == cached.run_session(9, 30, 3, 20)
    assert cold.prices() == cached.prices()


def test_a_given_macro_state_starts_the_prehistory_and_skips_the_opening_cache():
    default = make()
    before = _core.Engine.opening_cache_info()
    given = make(macro_state=_core.Macro())
    assert _core.Engine.opening_cache_info() == before
    # The default draws its cycle phase where a given state keeps its own: another market.
    assert given.state_hash() != default.state_hash()
    # The prehistory forgets the given VIX: the engine opens where Macro() does.
    higher = make(macro_state=_core.Macro(vix=30.0))
    assert higher.macro_state.vix == pytest.approx(given.macro_state.vix, rel=1e-7)
    assert higher.state_hash() != given.state_hash()
    # Without the drawn phase, None and Macro() are the same market.
    model = _core.ModelParams.from_preset("pt-v21", cycle_stationary_opening=0.0)
    assert make(model=model).state_hash() == make(model=model,
                                                  macro_state=_core.Macro()).state_hash()


def test_cache_capacity_refuses_a_negative_count():
    with pytest.raises(_core.ValidationError) as raised:
        _core.Engine.set_opening_cache_capacity(-1)
    assert str(raised.value) == "entries must be 0 or more, got -1"


def test_class_surface():
    engine = make()
    assert _core.Engine.FACTORS is engine.FACTORS
    assert _core.Engine.FACTORS[0] == "reversion" and len(_core.Engine.FACTORS) == 12
    for name in ["population_spec", "population_fingerprint", "population_report",
                 "open_market", "tick", "run_session", "run_until", "close_market", "column",
                 "prices", "session_ticks_written", "day_count", "tickers", "model", "set_day",
                 "session_tick", "keep_explanations", "len", "set_opening_cache_capacity",
                 "opening_cache_info", "FACTORS", "order_log"]:
        assert hasattr(_core.Engine, name), name
    with pytest.raises(AttributeError):
        engine.day_count = 3
    assert engine.population_spec() is None and engine.population_fingerprint is None
    assert engine.population_report() == []
    assert engine.order_log == [] and engine.session_tick is None


# ---- Days ----

def test_opens_refused_and_accepted():
    engine = make()
    engine.open_market()
    already = "the market is already open: day 0 {} and has not closed. " + OPEN_ADVICE
    assert_refused(engine, lambda e: e.open_market(), _core.ValidationError,
                   already.format("is open"))
    assert_refused(engine, lambda e: e.open_market(day=-1), _core.ValidationError,
                   already.format("is open"))
    engine.run_session(9, 30, 3, 1)
    assert_refused(engine, lambda e: e.open_market(), _core.ValidationError,
                   already.format("has run 1 tick"))
    engine.run_session(9, 31, 3, 389, close_at_end=True)
    assert engine.day_count == 1
    engine.open_market()
    engine.close_market()
    engine.close_market()
    assert engine.day_count == 3
    assert_refused(engine, lambda e: e.open_market(day=-1), _core.ValidationError,
                   "day must be 0 or more, got -1. It numbers the day for the draw log and the "
                   "fills, and days count from 0.")


def test_a_closing_session_has_closed_the_day_and_close_market_closes_another():
    closing = make()
    closing.open_market()
    closing.run_session(9, 30, 3, 5, close_at_end=True)
    closes = closing.economy()["cycle_publication"]["closes"]
    assert closing.day_count == 1
    # Runs on the closed day: no open is logged and the day's minutes count on.
    twin = closing.fork(1)[0]
    twin.run_session(9, 35, 3, 2)
    assert ([e["op"] for e in twin.order_log], twin.session_tick, twin.day_count) == (
        ["open_market", "run_session", "run_session"], 7, 1)
    closing.close_market()
    assert closing.day_count == 2
    assert closing.economy()["cycle_publication"]["closes"] == closes + 1
    opened = make()
    opened.open_market()
    opened.run_session(9, 30, 3, 5, close_at_end=True)
    opened.open_market()
    assert (opened.day_count, opened.session_tick) == (1, 0)


def test_session_tick_counts_every_minute_since_the_open():
    engine = make()
    engine.open_market()
    assert engine.session_tick == 0
    for minute in range(30, 35):
        engine.tick(9, minute, 3)
    assert engine.session_tick == 5 and engine.session_ticks_written == 0


CLOCK_TEXT = (
    "run_session started at {} but this day's previous session ran to {}. The time of day "
    "sets the intraday activity profile, so those minutes run a second time and the day "
    "becomes a different market from one continuous session. Start each session where the last "
    "one ended. Pass (9 + m // 60, m % 60) as hour and minute, where m is 30 plus the ticks "
    "already run today."
)


@pytest.mark.parametrize(
    "first, second, times",
    [
        ((9, 30, 3, 5), (9, 30, 3, 1), ("09:30", "09:35")),
        ((9, 30, 3, 5), (9, 35, 3, 1), None),
        ((9, 30, 3, 5), (9, 30, 4, 1), None),
        ((9, 30, 3, 390), (9, 30, 3, 1), ("09:30", "16:00")),
        ((23, 0, 3, 120), (1, 0, 3, 1), None),
        ((23, 0, 3, 120), (0, 30, 3, 1), ("00:30", "01:00")),
    ],
)
def test_clock_warning(first, second, times):
    engine = make()
    engine.run_session(*first)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert engine.run_session(*second) == second[3]
    messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert messages == ([] if times is None else [CLOCK_TEXT.format(*times)])
    if times is not None:
        assert caught[0].filename == __file__


def test_warnings_as_errors_change_nothing():
    engine = make()
    engine.run_session(9, 30, 3, 5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert_refused(engine, lambda e: e.run_session(9, 30, 3, 5), RuntimeWarning,
                       CLOCK_TEXT.format("09:30", "09:35"))
    assert engine.run_session(9, 35, 3, 5) == 5


@pytest.mark.parametrize(
    "restart",
    [
        lambda e: (e.run_session(9, 30, 3, 5), e.run_session(9, 35, 3, 5, close_at_end=True)),
        lambda e: (e.run_session(9, 30, 3, 5), e.close_market()),
        # The session after a closing one runs on the closed day and sets the clock again; only
        # the open clears it.
        lambda e: (e.run_session(9, 30, 3, 5, close_at_end=True), e.run_session(9, 35, 3, 5),
                   e.open_market()),
    ],
    ids=["closing session", "close_market", "open_market"],
)
def test_a_closed_or_opened_day_starts_the_clock_afresh(restart):
    engine = make()
    restart(engine)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert engine.run_session(9, 30, 3, 5) == 5


def test_ticks_equal_one_session_bit_for_bit():
    ticked, session = make(), make()
    ticked.open_market()
    for m in range(40):
        ticked.tick(9 + (30 + m) // 60, (30 + m) % 60, 3)
    assert session.run_session(9, 30, 3, 40) == 40
    assert ticked.prices() == session.prices()
    for name in COLUMNS:
        assert ticked.column(name) == session.column(name), name


def test_a_minute_past_59_carries_into_the_hour():
    carried, plain = make(), make()
    carried.run_session(9, 90, 3, 3)
    plain.run_session(10, 30, 3, 3)
    assert carried.prices() == plain.prices()


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda e: e.run_session(9, 30, 3, 0), _core.ValidationError,
         "ticks must be greater than zero"),
        (lambda e: e.run_session(9, 30, 3, 0, order_flow={}), _core.ValidationError, None),
        (lambda e: e.run_session(23, 60, 3, 1), _core.ValidationError,
         "invalid session start 23:60" + START_TAIL),
        (lambda e: e.run_session(-1, 30, 3, 1), _core.ValidationError,
         "invalid session start -1:30" + START_TAIL),
        (lambda e: e.run_session(9, 30, 7, 1), _core.ValidationError,
         "day_of_week must be 0 (Sunday) to 6 (Saturday), got 7"),
        (lambda e: e.run_session(9, 30, 3, 1, volatility=float("nan")), _core.ValidationError,
         "volatility must be finite and not negative, got NaN"),
        (lambda e: e.run_session(9, 30, 3, -1), OverflowError, None),
        (lambda e: e.run_session(9, 30, 3, 2**64 - 1), _core.ValidationError,
         "ticks = 18446744073709551615 is too many for one session of 3 instruments: its tape "
         "would not fit in memory. Run the day as several shorter sessions."),
        (lambda e: e.run_session(9, 30, 3, 1, news=[_core.News(ticker="ZZZ")]),
         _core.ValidationError, 'no instrument with ticker "ZZZ" in this universe'),
        (lambda e: e.run_session(9, 30, 3, 1, fills=[("AAA", 1.0)]), TypeError, None),
        (lambda e: e.tick(9, 60, 3), _core.ValidationError, "invalid time 09:60"),
        (lambda e: e.tick(24, 0, 9), _core.ValidationError, "invalid time 24:00"),
        (lambda e: e.tick(9, 30, 3, volatility=-1.0), _core.ValidationError,
         "volatility must be finite and not negative, got -1"),
        (lambda e: e.set_day(-1), _core.ValidationError,
         "day must be 0 or more, got -1. It numbers the draws and the fills, and days count "
         "from 0."),
        (lambda e: e.column("nope"), _core.ValidationError, None),
        (lambda e: e.keep_explanations(5, 3), _core.ValidationError,
         "keep_explanations takes a window, and day 3 is before day 5"),
    ],
)
def test_refusals_change_nothing(call, error, text):
    engine = make()
    engine.run_session(9, 30, 3, 2)
    assert_refused(engine, call, error, text)


def test_set_day_labels_until_the_next_open():
    engine = make()
    engine.trace_draws("market", 0, 200)
    engine.set_day(100)
    engine.run_days(2, ticks_per_day=2)
    assert [m["day"] for m in engine.day_marks()] == [0, 1]
    assert {r[2] for r in engine.draw_log("market", 0, 200)} == {0, 1}
    with pytest.raises(_core.ValidationError, match="^day 100 was not recorded; recorded days "
                                                   "are 0 to 1"):
        engine.bars(day=100)
    engine.open_market()
    engine.set_day(100)
    engine.run_session(9, 30, 3, 2, close_at_end=True)
    engine.open_market()
    engine.run_session(9, 30, 3, 2)
    assert [m["day"] for m in engine.day_marks()] == [0, 1, 2, 3]
    # Day 2's minutes ran under 100; the next open stamped its own 3.
    assert {r[2] for r in engine.draw_log("market", 0, 200)} == {0, 1, 3, 100}
    assert _core.Engine.set_day.__doc__ == (
        "Stamp `day` on the draws and the fills until the next open, which stamps its own label "
        "(open_market's `day`, else the day counter): on a new engine, set_day(100) then "
        "run_days(2) labels days 0 and 1. The state snapshot and state hash carry it. Moves no "
        "price, as the model counts the days this engine has run. A day already opened keeps "
        "the label its open gave in day_marks and for explain. A negative day is refused."
    )


I64 = "an integer from -9223372036854775808 to 9223372036854775807"
U32 = "an integer from 0 to 4294967295"


@pytest.mark.parametrize(
    ("call", "argument", "accepted", "past", "bound"),
    [
        # A recorded day is 32-bit unsigned.
        (lambda e, d: e.record(d), "record() argument 'day'", 2**32 - 1, 2**32, U32),
        (lambda e, d: e.bars(day=d), "bars() argument 'day'", None, -1, U32),
        (lambda e, d: e.truth(day=d), "truth() argument 'day'", None, 2**32, U32),
        (lambda e, d: e.prints(day=d), "prints() argument 'day'", None, -1, U32),
        (lambda e, d: e.snapshot_book(day=d), "snapshot_book() argument 'day'", 2**32 - 1, -1,
         U32),
        (lambda e, d: e.run_days(1, first_day=d, ticks_per_day=1), "run_days() argument "
         "'first_day'", 2**32 - 1, 2**32, U32),
        (lambda e, d: e.arrival_order(d, 0, ["a"]), "arrival_order() argument 'day'", 2**64 - 1,
         -1, "an integer from 0 to 18446744073709551615"),
        # A label, and the windows and look-ups by label, are signed 64-bit.
        (lambda e, d: e.open_market(day=d), "open_market() argument 'day'", 2**32, 2**63, I64),
        (lambda e, d: e.set_day(d), "set_day() argument 'day'", 2**63 - 1, 2**63, I64),
        (lambda e, d: e.keep_explanations(d, 2**63 - 1), "keep_explanations() argument "
         "'from_day'", -(2**63), -(2**63) - 1, I64),
        (lambda e, d: e.trace_draws("market", d, 2), "trace_draws() argument 'from_day'",
         -(2**63), -(2**63) - 1, I64),
        (lambda e, d: e.draw_log("market", 0, d), "draw_log() argument 'to_day'", -1, 2**63,
         I64),
        (lambda e, d: e.market_day_layout(d), "market_day_layout() argument 'day'", -1, 2**63,
         I64),
        (lambda e, d: e.explain("X", d), "explain() argument 'day'", None, 2**63, I64),
        (lambda e, d: e.distributions(day=d), "distributions() argument 'day'", -1,
         -(2**63) - 1, I64),
    ],
)
def test_day_arguments_take_their_types(call, argument, accepted, past, bound):
    """What the README says of days: past its type a day is an OverflowError naming the type."""
    with pytest.raises(OverflowError) as caught:
        call(make(), past)
    assert str(caught.value) == f"Engine.{argument} must be {bound}"
    if accepted is not None:
        call(make(), accepted)


def test_a_negative_label_is_refused_and_a_negative_window_finds_nothing():
    for call in (lambda e: e.open_market(day=-1), lambda e: e.set_day(-1)):
        with pytest.raises(_core.ValidationError, match="^day must be 0 or more, got -1. It "
                                                       "numbers the d"):
            call(make())
    engine = make()
    engine.keep_explanations(-1, 2)
    engine.trace_draws("market", -5, -1)
    engine.run_days(1, ticks_per_day=2)
    assert engine.draw_log("market", -5, -1) == []
    assert engine.market_day_layout(-1) is None
    assert engine.distributions(day=-1).num_rows == 0
    with pytest.raises(_core.ValidationError, match="^day -1 was not kept for explanations"):
        engine.explain(engine.tickers[0], -1)


ORDER_FLOW_TEXT = (
    "run_session no longer takes order_flow (0.8.5). It held the flow on every tick of the "
    "session, so an agent's fills passed through it were counted once a minute for the whole "
    "step. Pass an agent's trades as fills={ticker: (bought, sold)}, which reaches the market "
    "once, on the session's first tick. Pass flow_per_tick= for a standing rate of shares a "
    "minute held for the whole session, which is what order_flow= did."
)


def test_order_flow_is_refused_even_empty():
    engine = make()
    assert_refused(engine, lambda e: e.run_session(9, 30, 3, 1, order_flow={}),
                   _core.ValidationError, ORDER_FLOW_TEXT)
    assert engine.run_session(9, 30, 3, 1, order_flow=None) == 1


def test_session_start_accepts_a_carried_minute():
    engine = make()
    assert engine.run_session(0, 1439, 3, 1) == 1


def test_columns():
    engine = make()
    engine.run_session(9, 30, 3, 3)
    assert doubles(engine.column("dividend")) == (0.0, 0.0, 0.0)
    assert engine.column("price") == engine.prices()
    with pytest.raises(_core.ValidationError) as raised:
        engine.column("nope")
    assert str(raised.value).startswith('unknown field "nope". Valid: price, ')
    # Every name the call takes is listed, the one it reads itself last.
    assert str(raised.value).endswith(", short_interest, float_shares, dividend")


# ---- run_until ----

UNTIL_REFUSALS = [
    ({}, "give at least one of above= or below= - a run_until with no condition is just "
         "run_session"),
    ({"ticker": "ZZZ"}, "give at least one of above= or below= - a run_until with no condition "
                        "is just run_session"),
    ({"above": 0.0}, "above must be finite and positive, got 0"),
    ({"below": float("inf")}, "below must be finite and positive, got inf"),
    ({"above": 10.0, "below": 10.0},
     "below (10) must be under above (10) - an inverted band fires immediately and always"),
    ({"above": 10.0, "max_ticks": 0}, "max_ticks must be greater than zero"),
    ({"above": 10.0, "hour": 24}, "invalid session start 24:30" + START_TAIL),
    ({"above": 10.0, "ticker": "ZZZ"}, 'no instrument with ticker "ZZZ" in this universe'),
    ({"above": 10.0, "max_ticks": 2**64 - 1},
     "max_ticks = 18446744073709551615 is too many for one session of 3 instruments: its tape "
     "would not fit in memory. Run the day as several shorter sessions."),
]


@pytest.mark.parametrize("kwargs, text", UNTIL_REFUSALS)
def test_run_until_refusals(kwargs, text):
    engine = make()
    arguments = {"ticker": UNIVERSE[0].ticker, **kwargs}
    assert_refused(engine, lambda e: e.run_until(**arguments), _core.ValidationError, text)


def test_run_until_refuses_a_rate_index():
    engine = make(UNIVERSE + _core.rate_instruments(["UST10Y"]))
    assert_refused(
        engine, lambda e: e.run_until(ticker="UST10Y", above=200.0), _core.ValidationError,
        "UST10Y is a rate index, and run_until stops on an equity's print.")


def test_run_until_band():
    engine = make()
    ticker = UNIVERSE[0].ticker
    assert engine.run_until(ticker=ticker, above=1e-9) == 0
    assert engine.session_ticks_written == 1
    assert engine.run_until(ticker=ticker, above=1e12, max_ticks=4, minute=31) is None
    assert engine.session_ticks_written == 4
    price = doubles(engine.prices())[0]
    fired = engine.run_until(ticker=ticker, above=price * 1.0000001, below=price * 0.9999999,
                             max_ticks=390, minute=35)
    assert fired is None or fired >= 0
    assert [entry["op"] for entry in engine.order_log] == ["open_market"]


# ---- The order log ----

def test_the_log_dict_of_each_op():
    engine = make()
    a, b, c = (i.ticker for i in UNIVERSE)
    sector_a = UNIVERSE[0].sector
    engine.open_market(day=4)
    engine.tick(9, 30, 3, volatility=0.5, news=[_core.News(ticker=a, price_impact=0.01)],
                order_flow={b: (2.0, 1.0), a: (0, 3)})
    engine.run_session(9, 31, 3, 2, news=[_core.News(sector="energy", price_impact=-0.02),
                                          _core.News()],
                       fills={c: (5.0, 0.0)}, flow_per_tick={a: (1.0, 1.0)})
    engine.run_session(9, 33, 3, 1, close_at_end=True)
    engine.open_market()
    engine.set_day(9)
    engine.close_market()
    engine.keep_explanations(3, 4)
    assert engine.order_log == [
        {"op": "open_market", "day": 4},
        {"op": "tick", "hour": 9, "minute": 30, "day_of_week": 3, "volatility": 0.5,
         "news": [{"ticker": a, "sector": sector_a, "price_impact": 0.01}],
         "order_flow": {a: [0.0, 3.0], b: [2.0, 1.0]}},
        {"op": "run_session", "hour": 9, "minute": 31, "day_of_week": 3, "ticks": 2,
         "volatility": 1.0, "close_at_end": False,
         "news": [{"ticker": None, "sector": "energy", "price_impact": -0.02},
                  {"ticker": None, "sector": None, "price_impact": 0.0}],
         "flow_per_tick": {a: [1.0, 1.0]}, "fills": {c: [5.0, 0.0]}},
        {"op": "run_session", "hour": 9, "minute": 33, "day_of_week": 3, "ticks": 1,
         "volatility": 1.0, "close_at_end": True, "news": [], "flow_per_tick": {}, "fills": {}},
        {"op": "open_market"},
        {"op": "set_day", "day": 9},
        {"op": "close_market"},
    ]
    assert list(engine.order_log[1]) == ["op", "hour", "minute", "day_of_week", "volatility",
                                         "news", "order_flow"]
    assert engine.day_count == 2


def replayed(log, universe=UNIVERSE):
    """A fresh engine driven by `log`, each entry through getattr(engine, op)(**arguments)."""
    engine = make(universe)
    for entry in log:
        arguments = {key: value for key, value in entry.items() if key != "op"}
        if entry["op"] == "pin_macro":
            arguments = arguments["fields"]
        elif entry["op"] == "list_instrument":
            arguments = {"instrument": _core.Instrument(**arguments)}
        elif entry["op"] == "set_fundamentals":
            arguments = {key: [math.nan if figure is None else figure for figure in figures]
                         for key, figures in arguments.items()}
        if "news" in arguments:
            arguments["news"] = [_core.News(**item) for item in arguments["news"]]
        for key in ("order_flow", "flow_per_tick", "fills"):
            if key in arguments:
                arguments[key] = {ticker: tuple(pair) for ticker, pair in arguments[key].items()}
        getattr(engine, entry["op"])(**arguments)
    return engine


def test_a_log_replays_entry_by_entry():
    universe = UNIVERSE + _core.rate_instruments(["UST10Y"])
    engine = make(universe)
    a, b, c = (i.ticker for i in UNIVERSE)
    engine.open_market()
    engine.tick(9, 30, 3, news=[_core.News(ticker=a, price_impact=0.01)],
                order_flow={a: (100.0, 0.0)})
    engine.run_session(9, 31, 3, 20, news=[_core.News(sector="energy", price_impact=-0.01)],
                       fills={b: (0.0, 500.0), "UST10Y": (1e5, 0.0)},
                       flow_per_tick={a: (10.0, 5.0)})
    engine.submit("ann", a, 100.0)
    engine.submit("bo", b, -50.0, limit_price=1e6, order_id="x")
    engine.cancel("x", agent="bo")
    engine.take_fills("ann")
    engine.take_impacts()
    engine.draw_uniform()
    engine.draw_normal()
    engine.record(0)
    engine.run_session(9, 51, 3, 370, close_at_end=True)
    engine.open_market()
    engine.pin_macro(vix=25.0, cycle="peak", federal_funds_rate=0.03, vix_sets_variance=True)
    eps, book, growth = engine.fundamentals()
    engine.set_fundamentals([math.nan] + [x * 1.1 for x in eps[1:]], book, growth)
    engine.set_shares_outstanding([x * 1.01 for x in engine.shares_outstanding()])
    engine.set_avg_volume([2e6] * len(engine))
    engine.set_vix_target_premium(3.0, half_life_sessions=5.0)
    engine.set_vix_target_floor(12.0)
    engine.list_instrument(_core.Instrument("ZZZ", "energy", initial_price=20.0,
                                            shares_outstanding=1e8, eps=1.0))
    engine.delist(1)
    engine.run_session(9, 30, 3, 30)
    engine.close_market()
    engine.run_days(2, ticks_per_day=30, first_day=10)
    assert {entry["op"] for entry in engine.order_log} >= {
        "tick", "run_session", "pin_macro", "list_instrument", "submit", "set_fundamentals"}
    twin = replayed(engine.order_log, universe)
    assert twin.order_log == engine.order_log
    assert (twin.state_hash(), twin.prices(), twin.session_prices()) == (
        engine.state_hash(), engine.prices(), engine.session_prices())


def test_news_impacts_run_but_are_not_logged():
    engine = make()
    impact = _core.NewsImpact(ticker=UNIVERSE[0].ticker, remaining_impact=0.02)
    assert engine.run_session(9, 30, 3, 3, news_impacts=[impact]) == 3
    assert engine.order_log[1]["news"] == []


# ---- Session inputs at their domains' edges ----

ABOVE = math.nextafter(1e50, math.inf)  # written 1.0000000000000003e50
FLOW_DOMAIN = 'order flow for "{}" must be from 0 to 10**50, got ({}, {})'
FIRST, SECOND = UNIVERSE[0].ticker, UNIVERSE[1].ticker


def assert_five_days_restore(engine, **inputs):
    """Five whole days, each session given `inputs`, keep every price finite, and at each close
    the engine's own snapshot restores to the same state hash."""
    for _ in range(5):
        engine.run_session(9, 30, 3, 390, close_at_end=True, **inputs)
        assert all(math.isfinite(price) for price in doubles(engine.prices()))
        expected = engine.state_hash()
        engine.restore_state(engine.state_snapshot())
        assert engine.state_hash() == expected
        engine.open_market()


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda e: e.run_session(9, 32, 3, 1, fills={FIRST: (1e51, 0.0)}),
         FLOW_DOMAIN.format(FIRST, "1e51", "0")),
        (lambda e: e.run_session(9, 32, 3, 1, fills={FIRST: (0.0, ABOVE)}),
         FLOW_DOMAIN.format(FIRST, "0", "1.0000000000000003e50")),
        (lambda e: e.run_session(9, 32, 3, 1, flow_per_tick={FIRST: (1e308, 1e308)}),
         FLOW_DOMAIN.format(FIRST, "1e308", "1e308")),
        # Per-tick flow is built before the fills.
        (lambda e: e.run_session(9, 32, 3, 1, fills={FIRST: (1e51, 0.0)},
                                 flow_per_tick={SECOND: (ABOVE, 0.0)}),
         FLOW_DOMAIN.format(SECOND, "1.0000000000000003e50", "0")),
        (lambda e: e.tick(9, 32, 3, order_flow={FIRST: (ABOVE, 1.0)}),
         FLOW_DOMAIN.format(FIRST, "1.0000000000000003e50", "1")),
    ],
)
def test_flows_past_their_domain_change_nothing(call, text):
    engine = make()
    engine.run_session(9, 30, 3, 2)
    assert_refused(engine, call, _core.ValidationError, text)


def edge_inputs(first, second, sector):
    """Each session input at its domains' edges, on the equities `first` and `second` and the
    sector `sector`."""
    return {
        "fills": dict(fills={first: (1e50, 1e50), second: (1e50, 0.0), "UST10Y": (1e50, 1e50)}),
        "flow per tick": dict(flow_per_tick={first: (1e50, 1e50), second: (0.0, 1e50)}),
        "news": dict(news=[_core.News(price_impact=100.0),
                           _core.News(ticker=first, price_impact=-100.0),
                           _core.News(sector=sector, price_impact=100.0)]),
        # A news impact only lifts volume, up to a cap: any finite size is one the model carries.
        "news impacts": dict(news_impacts=[_core.NewsImpact(ticker=first,
                                                            remaining_impact=1e308)]),
    }


EDGE_INPUTS = edge_inputs(FIRST, SECOND, UNIVERSE[1].sector)


def every_edge_input(first, second, sector):
    """Every session input of edge_inputs in one session's arguments."""
    return {name: value for inputs in edge_inputs(first, second, sector).values()
            for name, value in inputs.items()}


def orders_and_vix_target_at_edges(engine, first, second):
    """The VIX target and waiting orders at their domains' edges, and fills handed in on a
    Sunday, which wait for Monday's open."""
    engine.set_vix_target_floor(1e6)
    engine.set_vix_target_premium(-1e6)
    engine.submit("ann", first, -1e50, limit_price=1e50)
    engine.submit("bo", first, 1e50, limit_price=1e-50)
    engine.submit("cy", second, 1e50, limit_price=1e50)
    engine.run_session(9, 30, 0, 1, fills={second: (1e50, 1e50)})


def test_fills_handed_in_while_the_market_is_closed_hold_at_the_largest_amount():
    engine = make(UNIVERSE + _core.rate_instruments())
    for minute in (30, 31):  # a Sunday: the fills wait for the next open minute
        engine.run_session(9, minute, 0, 1, fills={FIRST: (1e50, 1e50)})
    assert_five_days_restore(engine)


@pytest.mark.parametrize("preset", ["pt-v21", "pt-v1"])
@pytest.mark.parametrize("inputs", EDGE_INPUTS.values(), ids=EDGE_INPUTS.keys())
def test_session_inputs_at_their_domains_edges_run_and_restore(inputs, preset):
    universe = UNIVERSE + _core.rate_instruments()
    model = _core.ModelParams.from_preset(preset)
    assert_five_days_restore(make(universe, model=model), **inputs)


@pytest.mark.parametrize("preset", ["pt-v21", "pt-v1"])
def test_every_entry_point_at_its_domains_edges_together(preset):
    engine = make(UNIVERSE + _core.rate_instruments(), model=_core.ModelParams.from_preset(preset))
    orders_and_vix_target_at_edges(engine, FIRST, SECOND)
    assert_five_days_restore(engine, **every_edge_input(FIRST, SECOND, UNIVERSE[1].sector))
