"""EngineBatch: construction and its refusal order, shape and layout of the packed blocks, the
steps and their refusals, parity with an Engine per seed, and batches built and stepped on many
threads at once. The batches run a model with a short prehistory, so even a cold build is
cheap, and reuse a few openings, so most builds are copies out of the opening cache."""

import inspect
import math
import struct
import threading

import pytest

from quorvantis import _core
from test_engine_values import COLUMN_FIELDS as FIELDS

FAST = _core.ModelParams.from_preset("pt-v21", macro_burn_in_days=40.0,
                                     market_prehistory_sessions=2.0)
SMALL = _core.random_instruments(3, seed=5)
OTHER = _core.random_instruments(4, seed=6)
WIDE = _core.random_instruments(40, seed=1)
RATE_TEXT = ("UST10Y is a rate index, and EngineBatch runs equities only. Run a roster with rate "
             "instruments on Engine, or through a loop of Engines, one seed per engine.")
DISTINCT_TEXT = ("seeds must be distinct - a repeated seed is the same market twice, which reads "
                 "as two samples and is one")
SEED_RANGE = "an integer from 0 to 2**64 - 1 (18446744073709551615)"


def batch(seeds=(1, 2, 3), universe=SMALL, **kwargs):
    kwargs.setdefault("model", FAST)
    if not isinstance(seeds, list):
        seeds = list(seeds)
    return _core.EngineBatch(seeds=seeds, universe=universe, **kwargs)


def doubles(data):
    return struct.unpack(f"<{len(data) // 8}d", data)


def everything(b):
    """Every value a batch shows, as bytes where it can."""
    return (b.prices(), [b.column(f) for f in FIELDS], b.draws_consumed)


def equity(ticker):
    return _core.Instrument(ticker, "technology", initial_price=50.0, shares_outstanding=1e6)


UST10Y = _core.Instrument("UST10Y", "rates", initial_price=100.0, shares_outstanding=3e8)


# ---- Construction ----


@pytest.mark.parametrize("kwargs, error, text", [
    ({"seeds": [], "universe": []}, _core.ValidationError, "no seeds given"),
    ({"seeds": [1], "universe": []}, _core.ValidationError, "universe is empty"),
    ({"seeds": [1], "universe": [equity("A"), UST10Y, equity("A")]}, _core.ValidationError,
     RATE_TEXT),
    ({"seeds": [1], "universe": [equity("A"), equity("A")]}, _core.ValidationError,
     "ticker \"A\" appears twice in the universe (positions 0 and 1). Each ticker must be unique: "
     "orders and books find a name by its ticker, so the second one could never be traded."),
    ({"seeds": [7, 7], "universe": [equity("A")]}, _core.ValidationError, DISTINCT_TEXT),
    ({"seeds": [1], "universe": [equity("A")], "model": "pt-v99"}, _core.ValidationError, None),
    ({"seeds": [7, 7], "universe": [equity("A")], "model": 3}, _core.ValidationError,
     DISTINCT_TEXT),
    ({"seeds": [-1], "universe": []}, _core.ValidationError, f"seed must be {SEED_RANGE}, got -1"),
    ({"seeds": [1, True], "universe": []}, _core.ValidationError,
     f"seed must be {SEED_RANGE}, got True, a bool"),
    ({"seeds": "ab", "universe": []}, TypeError, None),
    ({"seeds": 3, "universe": []}, TypeError, None),
    ({"seeds": [1], "universe": [equity("A")], "macro_state": 3}, TypeError, None),
    ({"seeds": [1], "universe": ["A"]}, TypeError, None),
    ({"universe": [equity("A")]}, TypeError, None),
])
def test_construction_refusals_in_order(kwargs, error, text):
    with pytest.raises(error) as caught:
        _core.EngineBatch(**kwargs)
    assert type(caught.value) is error
    if text is not None:
        assert str(caught.value) == text


def test_a_str_of_seeds_is_refused_naming_the_argument():
    with pytest.raises(TypeError, match="seeds"):
        _core.EngineBatch(seeds="ab", universe=SMALL)


def test_positional_arguments_are_refused():
    with pytest.raises(TypeError):
        _core.EngineBatch([1], SMALL)


def test_members_keep_the_given_seed_order():
    b = batch(seeds=(9, 2))
    assert b.seeds == [9, 2]
    alone = [batch(seeds=(s,)) for s in (9, 2)]
    assert b.prices() == b"".join(a.prices() for a in alone)


def test_seeds_are_read_from_a_copy_of_the_sequence():
    seeds = []

    class Emptying:
        def __index__(self):
            seeds.clear()
            return 5

    seeds.extend([Emptying(), 6])
    assert batch(seeds=seeds).seeds == [5, 6]


# ---- Surface ----


def test_shape_len_repr_and_layout():
    b = batch(seeds=(1, 2, 3), universe=WIDE)
    assert b.shape == (3, 40)
    assert len(b) == 3
    assert repr(b) == "EngineBatch(3 markets x 40 instruments)"
    assert b.tickers == [i.ticker for i in WIDE]
    prices = b.prices()
    assert len(prices) == 960
    assert prices[320:640] == batch(seeds=(2,), universe=WIDE).prices()
    assert doubles(prices[:320]) == tuple(i.initial_price for i in WIDE)


def test_f64_bytes_of_one():
    b = batch(seeds=(1,), universe=[_core.Instrument("A", "energy", initial_price=1.0,
                                                    shares_outstanding=1e6)])
    assert b.prices() == bytes([0, 0, 0, 0, 0, 0, 0xF0, 0x3F])


def test_model_and_fingerprint_equal_an_engines():
    for model in (None, "pt-v20", FAST):
        b = _core.EngineBatch(seeds=[1], universe=SMALL, model=model)
        engine = _core.Engine(seed=1, universe=SMALL, model=model)
        assert b.model_fingerprint == engine.model_fingerprint
        assert b.model == engine.model
        assert b.model is not b.model


def test_column_refuses_an_unknown_field_listing_all_eighteen():
    with pytest.raises(_core.ValidationError) as caught:
        batch().column("prices")
    assert str(caught.value) == 'unknown field "prices". Valid: ' + ", ".join(FIELDS)


def test_class_surface():
    cls = _core.EngineBatch
    assert cls.__module__ == "quorvantis._core"
    assert cls.__doc__.endswith(
        "N independent markets, advanced together.\n\n"
        "One engine per seed, stepped alike. Moving from Engine: a rate index in `universe` and a "
        "repeated seed are refused; there is no news, flow, order, recording or ledger; and a "
        "batch never closes a day or steps the macro, so a second open_market() rolls new "
        "opening marks on the open day. A member therefore equals an Engine of its seed driven "
        "by the same calls within one day only: from the batch's next open_market() it runs "
        "apart from an Engine that closes the day and opens the next. tick and run_session "
        "return None.")
    assert cls.__text_signature__ == "(*, seeds, universe, macro_state=None, model=None)"
    members = [n for n in vars(cls) if not n.startswith("_")]
    assert members == ["open_market", "tick", "run_session", "prices", "column",
                       "draws_consumed", "model_fingerprint", "model", "seeds", "tickers",
                       "shape"]
    assert cls.open_market.__doc__.endswith(
        "Open every member's market. A batch never closes a day, so a call on an open day is "
        "accepted and rolls new opening marks on that same day, where an Engine refuses a second "
        "open.")
    assert cls.tick.__doc__.endswith("Advance every member one minute. Returns None.")
    assert cls.run_session.__doc__.endswith(
        "Advance every member by `ticks` minutes. Returns None.\n\n"
        "The batch's first run_session opens every member's market unless open_market() came "
        "first; a session never closes the day.")
    assert cls.prices.__doc__.startswith(
        "Prices across every member as packed little-endian doubles: "
        "`len(seeds) x len(tickers)`, row-major.")
    assert cls.column.__doc__.endswith("One column across every member, same shape as `prices`.")
    assert cls.model.__doc__ == "The model every member runs, as a `ModelParams`."
    assert cls.draws_consumed.__doc__.startswith("Draws consumed by each member, in seed order.")
    assert str(inspect.signature(cls.tick)) == (
        "(self, /, hour, minute, day_of_week, *, volatility=1.0)")
    assert str(inspect.signature(cls.run_session)) == (
        "(self, /, hour, minute, day_of_week, ticks, *, volatility=1.0)")
    with pytest.raises(AttributeError):
        batch().shape = (1, 1)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


# ---- Steps ----


@pytest.mark.parametrize("hour, minute, day", [(24, 0, 3), (9, 60, 3), (9, 30, 7), (-1, 30, 3),
                                               (9, -1, 3), (9, 30, -1)])
def test_an_invalid_time_moves_no_member(hour, minute, day):
    b = batch()
    b.open_market()
    before = everything(b)
    with pytest.raises(_core.ValidationError) as caught:
        b.tick(hour, minute, day)
    assert str(caught.value) == "invalid time"
    assert everything(b) == before


def test_the_last_minute_of_the_week_passes():
    b = batch()
    b.open_market()
    assert b.tick(23, 59, 6) is None
    assert b.tick(0, 0, 0, volatility=float("inf")) is None


def test_an_out_of_range_integer_is_an_overflow_error():
    with pytest.raises(OverflowError):
        batch().tick(2**63, 0, 3)
    with pytest.raises(OverflowError):
        batch().run_session(9, 30, 3, -1)


def test_ticks_zero_is_refused_and_opens_nothing():
    b = batch()
    before = everything(b)
    with pytest.raises(_core.ValidationError) as caught:
        b.run_session(9, 30, 3, 0)
    assert str(caught.value) == "ticks must be greater than zero"
    assert everything(b) == before
    # Still unopened: the next session opens, as a fresh batch's first one does.
    b.run_session(9, 30, 3, 5)
    fresh = batch()
    fresh.run_session(9, 30, 3, 5)
    assert everything(b) == everything(fresh)


def test_only_the_first_session_opens():
    b = batch()
    b.run_session(9, 30, 3, 5)
    b.run_session(9, 35, 3, 5)
    by_hand = batch()
    by_hand.open_market()
    by_hand.run_session(9, 30, 3, 5)
    by_hand.run_session(9, 35, 3, 5)
    assert everything(b) == everything(by_hand)
    reopened = batch()
    reopened.run_session(9, 30, 3, 5)
    reopened.open_market()
    reopened.run_session(9, 35, 3, 5)
    assert everything(reopened) != everything(b)


def test_a_tape_that_cannot_fit_moves_no_member_and_reads_as_the_engines():
    b = batch(seeds=(1, 2, 3))
    before = everything(b)
    engine = _core.Engine(seed=1, universe=SMALL, model=FAST)
    for ticks in (2**63, 2 * 10**16):
        with pytest.raises(_core.ValidationError) as caught:
            b.run_session(9, 30, 3, ticks)
        assert everything(b) == before
        if ticks == 2**63:
            with pytest.raises(_core.ValidationError) as alone:
                engine.run_session(9, 30, 3, ticks)
            assert str(caught.value) == str(alone.value)
    # The refused sessions opened nothing: the first accepted one still opens.
    b.run_session(9, 30, 3, 3)
    fresh = batch(seeds=(1, 2, 3))
    fresh.run_session(9, 30, 3, 3)
    assert everything(b) == everything(fresh)


def test_a_session_minute_past_59_carries_into_the_hour_as_on_an_engine():
    carried, plain = batch(), batch()
    carried.run_session(9, 90, 3, 3)
    plain.run_session(10, 30, 3, 3)
    assert everything(carried) == everything(plain)


def test_a_negative_or_infinite_volatility_and_the_session_clock_go_unchecked():
    b = batch()
    for volatility in (float("inf"), float("-inf"), -1.0):
        b.tick(10, 0, 3, volatility=volatility)
        b.run_session(10, 1, 3, 3, volatility=volatility)
    b.run_session(-5, 99, 12, 3)
    b.run_session(2**63 - 1, 59, 3, 3)
    assert len(b.prices()) == 3 * 3 * 8
    zero, minus_zero = batch(), batch()
    zero.run_session(9, 30, 3, 10, volatility=0.0)
    minus_zero.run_session(9, 30, 3, 10, volatility=-0.0)
    assert everything(zero) == everything(minus_zero)


NAN_TEXT = "volatility must be finite and not negative, got NaN"


@pytest.mark.parametrize("opened", [False, True], ids=["unopened", "opened"])
@pytest.mark.parametrize("step", [
    lambda b: b.run_session(9, 30, 3, 5, volatility=math.nan),
    lambda b: b.run_session(9, 30, 3, 1, volatility=math.nan),
    lambda b: b.run_session(9, 30, 3, 5, volatility=-math.nan),
    lambda b: b.tick(9, 30, 3, volatility=math.nan),
    lambda b: b.tick(9, 30, 3, volatility=-math.nan),
], ids=["session", "one-minute session", "session at -NaN", "tick", "tick at -NaN"])
def test_a_nan_volatility_is_refused_as_an_engine_refuses_it_and_moves_no_member(step, opened):
    # A NaN would price every member NaN without a word; negative and infinite values stay
    # accepted (above).
    b, alike = batch(), batch()
    if opened:
        b.run_session(9, 30, 3, 2)
        alike.run_session(9, 30, 3, 2)
    before = everything(b)
    with pytest.raises(_core.ValidationError) as caught:
        step(b)
    assert str(caught.value) == NAN_TEXT
    engine = _core.Engine(seed=1, universe=SMALL, model=FAST)
    with pytest.raises(type(caught.value)) as alone:
        engine.run_session(9, 30, 3, 5, volatility=math.nan)
    assert str(alone.value) == NAN_TEXT
    assert everything(b) == before
    # Nothing moved, the opened flag included: the next session is the one a twin takes.
    b.run_session(9, 32, 3, 3)
    alike.run_session(9, 32, 3, 3)
    assert everything(b) == everything(alike)


def test_a_nan_volatility_comes_after_the_earlier_checks():
    b = batch()
    with pytest.raises(_core.ValidationError) as caught:
        b.run_session(9, 30, 3, 0, volatility=math.nan)
    assert str(caught.value) == "ticks must be greater than zero"
    with pytest.raises(_core.ValidationError) as caught:
        b.tick(24, 0, 3, volatility=math.nan)
    assert str(caught.value) == "invalid time"


# ---- Parity with an Engine per seed ----


def drive(target):
    """One open, then ticks and sessions, no close."""
    target.open_market()
    target.tick(9, 30, 3)
    target.run_session(9, 31, 3, 20, volatility=0.7)
    target.tick(9, 51, 3, volatility=1.5)
    target.run_session(9, 52, 3, 30)
    target.tick(12, 0, 3)


def test_each_member_equals_an_engine_of_its_seed():
    seeds = (11, 4, 27)
    b = batch(seeds=seeds)
    drive(b)
    engines = [_core.Engine(seed=s, universe=SMALL, model=FAST) for s in seeds]
    for engine in engines:
        drive(engine)
    assert b.prices() == b"".join(e.prices() for e in engines)
    for field in FIELDS:
        assert b.column(field) == b"".join(e.column(field) for e in engines), field
    assert b.draws_consumed == [e.draws_consumed for e in engines]


def test_members_count_alike_where_lone_engines_closing_days_do_not():
    b = batch(seeds=(0, 1, 2))
    b.run_session(9, 30, 3, 5)
    b.open_market()
    b.run_session(9, 30, 3, 5)
    assert b.draws_consumed == [310, 310, 310]
    closing = [_core.Engine(seed=s, universe=SMALL, model=FAST) for s in (0, 1, 2)]
    for engine in closing:
        engine.run_days(2, ticks_per_day=5, record=False)
    assert [engine.draws_consumed for engine in closing] == [332, 334, 334]


def test_a_second_open_on_an_open_day_rolls_new_opening_marks():
    # An Engine refuses a second open on an open day; a batch opens again, every member alike,
    # as each engine's open would after a day with no close.
    b = batch(seeds=(11, 4))
    b.run_session(9, 30, 3, 30)
    draws = b.draws_consumed
    b.open_market()
    prices = doubles(b.prices())
    assert doubles(b.column("open")) == prices
    assert doubles(b.column("high")) == prices
    assert doubles(b.column("low")) == prices
    assert [d >= c for d, c in zip(b.draws_consumed, draws)] == [True, True]
    again = batch(seeds=(11, 4))
    again.run_session(9, 30, 3, 30)
    again.open_market()
    assert everything(again) == everything(b)
    engine = _core.Engine(seed=11, universe=SMALL, model=FAST)
    engine.run_session(9, 30, 3, 30)
    with pytest.raises(_core.ValidationError):
        engine.open_market()


def test_a_member_equals_an_engine_within_one_day_only():
    # The class docstring's promise: the batch never closes, so its next open runs apart from an
    # Engine that closes the day and opens the next.
    b = batch(seeds=(11,))
    engine = _core.Engine(seed=11, universe=SMALL, model=FAST)
    assert b.run_session(9, 30, 3, 400) is None
    engine.run_session(9, 30, 3, 400)
    for field in FIELDS:
        assert b.column(field) == engine.column(field), field
    b.open_market()
    engine.close_market()
    engine.open_market()
    b.run_session(9, 30, 4, 10)
    engine.run_session(9, 30, 4, 10)
    assert b.prices() != engine.prices()


# ---- Threads ----


def test_eight_threads_build_and_step_at_once_as_alone():
    macro = _core.Macro(vix=18.0)
    jobs = [
        {"seeds": (1, 2, 3), "universe": SMALL},
        {"seeds": (1, 2, 3), "universe": SMALL},
        {"seeds": (3, 5), "universe": SMALL},
        {"seeds": (1, 2), "universe": OTHER},
        {"seeds": (8,), "universe": OTHER},
        {"seeds": (1, 2, 3), "universe": SMALL, "macro_state": macro},
        {"seeds": (4, 9), "universe": OTHER, "macro_state": macro},
        {"seeds": (1,), "universe": SMALL, "macro_state": macro},
    ]

    def run(job):
        b = batch(**job)
        b.run_session(9, 30, 3, 15)
        b.tick(9, 45, 3)
        return everything(b)

    alone = [run(job) for job in jobs]
    cached_builds = sum(len(job["seeds"]) for job in jobs if "macro_state" not in job)
    before = _core.Engine.opening_cache_info()
    results = [None] * len(jobs)
    barrier = threading.Barrier(len(jobs))

    def worker(k):
        barrier.wait()
        results[k] = run(jobs[k])

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    after = _core.Engine.opening_cache_info()
    assert results == alone
    assert (after["hits"] + after["misses"]) - (before["hits"] + before["misses"]) == cached_builds
