"""Engine.explain: what it gathers for a day and hands to quorvantis.explain._explain."""

import sys
import types

import pytest

import quorvantis
from quorvantis import _core

UNIVERSE = _core.random_instruments(3, seed=5)
NOT_KEPT = ("day {} was not kept for explanations; the kept days are {}. Call "
            "keep_explanations(from_day, to_day) before running the days to explain.")


def make(universe=UNIVERSE):
    return _core.Engine(seed=7, universe=universe)


@pytest.fixture
def echo(monkeypatch):
    """A stub explanation module whose _explain returns its ten arguments."""
    stub = types.ModuleType("quorvantis.explain")
    stub._explain = lambda *values: values
    monkeypatch.setitem(sys.modules, "quorvantis.explain", stub)
    return stub


def ops(log):
    return [entry["op"] for entry in log]


def test_a_kept_day_is_sliced_through_its_close_and_records(echo):
    engine = make()
    engine.keep_explanations(0, 1)
    engine.run_session(9, 30, 3, 2)
    engine.close_market()
    engine.record(0)
    engine.open_market()
    (me, ticker, day, sector, window, kept_days, at_open, log, before,
     changes) = engine.explain("AAB", 0)
    assert me is engine and ticker == "AAB" and day == 0
    assert sector == UNIVERSE[1].sector
    assert window == (0, 1) and kept_days == [0, 1]
    assert ops(log) == ["open_market", "run_session", "close_market", "record"]
    assert log == engine.order_log[:4]
    assert before is None and changes == []
    assert isinstance(at_open, _core.Engine) and at_open is not engine
    assert at_open.day_count == 0 and at_open.order_log == []


def test_a_closing_session_ends_the_slice_before_a_submit(echo):
    engine = make()
    engine.keep_explanations(0, 0)
    engine.run_session(9, 30, 3, 2, close_at_end=True)
    engine.submit("a", "AAA", 1.0)
    log = engine.explain("AAA", 0)[7]
    assert ops(log) == ["open_market", "run_session"]


def test_a_delisting_on_the_day_before_reaches_the_hook(echo):
    universe = _core.random_instruments(5, seed=5)
    engine = make(universe)
    engine.keep_explanations(0, 1)
    engine.run_session(9, 30, 3, 1, close_at_end=True)
    engine.record(0)
    engine.delist(3)
    engine.open_market()
    values = engine.explain("AAA", 1)
    assert values[9] == [("delist", "3")]
    assert values[8] == [i.ticker for i in universe]
    assert values[6].tickers == ["AAA", "AAB", "AAC", "AAE"]  # the open after the delisting


def test_a_day_not_kept_gets_the_window_and_nothing_of_its_own(echo):
    engine = make()
    engine.keep_explanations(0, 0)
    engine.run_session(9, 30, 3, 1, close_at_end=True)
    engine.delist(0)
    engine.open_market()
    values = engine.explain("AAC", 1)
    assert values[4] == (0, 0) and values[5] == [0]
    assert values[6] is None and values[7] is None
    assert values[8] == ["AAA", "AAB", "AAC"]
    assert values[9] == []
    # Without a kept copy the sector is read from the live roster.
    assert values[3] == UNIVERSE[2].sector != ""


def test_no_window_and_an_unknown_ticker(echo):
    values = make().explain("ZZZ", 0)
    assert values[3] == "" and values[4] is None and values[5] == [] and values[8] is None


def test_the_most_negative_day_has_no_day_before(echo):
    engine = make()
    engine.keep_explanations(-(2**63), -(2**63) + 1)
    assert engine.explain("AAA", -(2**63))[8] is None


def test_a_rate_index_is_refused_before_anything_is_imported(monkeypatch):
    engine = make(UNIVERSE + _core.rate_instruments(["UST2Y"]))
    monkeypatch.delitem(sys.modules, "quorvantis.explain", raising=False)
    with pytest.raises(_core.ValidationError) as raised:
        engine.explain("UST2Y", 0)
    assert str(raised.value) == (
        "UST2Y is a rate index, and explain walks the equity factor model, which never runs on "
        "one. Its move is the repricing formula: read rate_attribution(\"carry\" | "
        "\"duration\" | \"convexity\" | \"flow\").")
    assert "quorvantis.explain" not in sys.modules


@pytest.mark.parametrize("args, error", [((1, 0), TypeError), (("AAA", "0"), TypeError),
                                         (("AAA", 2**63), OverflowError)])
def test_argument_types(echo, args, error):
    with pytest.raises(error):
        make().explain(*args)


def test_the_hook_may_call_back_into_the_engine(monkeypatch):
    stub = types.ModuleType("quorvantis.explain")

    def callback(engine, ticker, *rest):
        engine.run_session(9, 30, 3, 1, close_at_end=True)  # exclusive: the borrow is gone
        return engine.state_hash()

    stub._explain = callback
    monkeypatch.setitem(sys.modules, "quorvantis.explain", stub)
    engine = make()
    assert engine.explain("AAA", 0) == engine.state_hash()
    assert engine.day_count == 1


def test_hook_failures_pass_unchanged(monkeypatch):
    stub = types.ModuleType("quorvantis.explain")

    def failing(*values):
        raise KeyError("mine")

    stub._explain = failing
    monkeypatch.setitem(sys.modules, "quorvantis.explain", stub)
    engine = make()
    before = engine.state_hash()
    with pytest.raises(KeyError, match="mine"):
        engine.explain("AAA", 0)
    assert engine.state_hash() == before


def test_the_package_module_returns_what_it_was_given():
    engine = make()
    engine.keep_explanations(0, 0)
    engine.run_session(9, 30, 3, 1, close_at_end=True)
    result = engine.explain("AAA", 0)
    assert list(result) == ["engine_at_open", "ticker", "day", "sector", "window",
                            "kept_days", "log", "tickers_before", "roster_changes"]
    assert isinstance(result["engine_at_open"], quorvantis.Engine)
    assert result["ticker"] == "AAA" and result["day"] == 0 and result["window"] == (0, 0)
    assert result["kept_days"] == [0] and ops(result["log"]) == ["open_market", "run_session"]
    assert result["tickers_before"] is None and result["roster_changes"] == []


@pytest.mark.parametrize("keep, text", [(None, NOT_KEPT.format(4, "none")),
                                        ((1, 3), NOT_KEPT.format(4, "1, 2, 3"))])
def test_the_package_module_refuses_a_day_not_kept(keep, text):
    engine = make()
    if keep is not None:
        engine.keep_explanations(*keep)
        engine.run_days(4, record=False)
    with pytest.raises(_core.ValidationError) as raised:
        engine.explain("AAA", 4)
    assert str(raised.value) == text


def kept_days(engine):
    """The kept days, as the package module's refusal names them."""
    with pytest.raises(_core.ValidationError) as raised:
        engine.explain("AAA", -1)
    return str(raised.value).split("the kept days are ")[1].split(".")[0]


def test_a_moved_window_drops_nothing_and_the_logs_span_every_window():
    engine = make()
    engine.keep_explanations(0, 1)
    engine.keep_explanations(5, 6)  # moves the window: days 0 and 1 are no longer kept
    engine.run_days(4)
    engine.keep_explanations(2, 3)  # too late for days 2 and 3, which have run
    engine.run_days(4)
    assert kept_days(engine) == "none"
    engine.keep_explanations(8, 8)
    engine.run_days(1)
    engine.keep_explanations(9, 9)
    engine.run_days(1)
    assert kept_days(engine) == "8, 9"
    # Days 2 to 4 ran in no window and were logged, inside the span of -1 to 6; day 7 ran
    # before the span reached it.
    logged = {record[2] for record in engine.draw_log("market", -5, 20)}
    assert logged == set(range(10)) - {7}
    (fork,) = engine.fork(1)
    assert kept_days(fork) == "8, 9"


def test_a_new_engine_restored_to_the_state_keeps_no_copies():
    engine = make()
    engine.keep_explanations(0, 2)
    engine.run_days(3)
    engine.record(3)
    fresh = make()
    fresh.restore_state(engine.state_snapshot())
    assert fresh.state_hash() == engine.state_hash()
    assert kept_days(fresh) == "none"
    assert fresh.order_log == [] and fresh.recorded_days == 0
    fresh.run_days(1)  # nor does it keep a window or a draw log
    assert kept_days(fresh) == "none" and fresh.draw_log("market", 0, 9) == []
    assert kept_days(engine) == "0, 1, 2"


def test_kept_days_of_an_abandoned_branch_outlive_a_restore(echo):
    engine = make()
    engine.keep_explanations(0, 5)
    engine.run_days(2)
    snapshot = engine.state_snapshot()
    engine.pin_macro(vix=40.0)  # the branch that is abandoned
    engine.run_days(3)
    abandoned = engine.explain("AAA", 3)[6].state_hash()
    engine.restore_state(snapshot)
    assert engine.day_count == 2
    assert engine.explain("AAA", 3)[6].state_hash() == abandoned
    engine.run_days(2)  # the new branch reopens day 3, which replaces its copy
    assert engine.explain("AAA", 3)[6].state_hash() != abandoned


def test_the_copy_is_of_the_engine_just_before_the_open(echo):
    engine = make()
    engine.keep_explanations(1, 1)
    engine.run_days(2)
    at_open = engine.explain("AAA", 1)[6]
    assert at_open.day_count == 1
    assert [mark["day"] for mark in at_open.day_marks()] == [0]


def test_an_unknown_ticker_on_a_kept_day_is_not_refused():
    engine = make()
    engine.keep_explanations(0, 0)
    engine.run_days(1)
    result = engine.explain("ZZZ", 0)
    assert result["ticker"] == "ZZZ" and result["sector"] == ""
