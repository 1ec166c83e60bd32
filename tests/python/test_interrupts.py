"""Ctrl-C reaches long calls: a cold build, an EngineBatch build and step, run_days, run_session,
run_until and fixed_simulation_digest raise KeyboardInterrupt soon after the signal, and leave
what a finished call could have left: no engine or cache entry from a build, every member where
a step found it, whole days from run_days, and from a session the session of the minutes that
ran. Each call is interrupted early, so the long ones cost a fraction of a second here."""

import json
import os
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

from quorvantis import _core

NAMES = _core.random_instruments(108, seed=29)
FAST = _core.ModelParams.from_preset("pt-v21", macro_burn_in_days=40.0,
                                     market_prehistory_sessions=2.0)
# No warm-up at all: a batch of many members builds at once.
NO_WARM_UP = _core.ModelParams.from_preset("pt-v21", macro_burn_in_days=40.0,
                                           market_prehistory_sessions=0.0,
                                           market_prehistory_valuation=0.0)
# Counted from the signal, generous for a loaded two-core machine.
LATENCY_LIMIT = 2.0
DELAY = 0.3


@pytest.fixture(autouse=True)
def ctrl_c_raises():
    """SIGINT raises KeyboardInterrupt, whatever handler the runner installed."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def interrupted(call, delay=DELAY):
    """Runs call() while a thread sends SIGINT after `delay` seconds; the seconds from when the
    signal was due to the KeyboardInterrupt. The call must release the interpreter lock for the
    thread to run: a call that holds it delays the signal itself, and that counts too."""
    due = time.perf_counter() + delay

    def send():
        time.sleep(delay)
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=send)
    sender.start()
    answered = None
    try:
        try:
            call()
        except KeyboardInterrupt:
            answered = time.perf_counter()
        sender.join()
    except KeyboardInterrupt:
        pass  # raised after the call returned, so not by it
    sender.join()
    if answered is None:
        pytest.fail("the call returned without answering the signal")
    return answered - due


def interrupted_holding_the_lock(call, delay=DELAY):
    """As interrupted(), for a call that holds the interpreter lock throughout, so no Python
    thread could send the signal: the kernel's timer sends SIGALRM, handled as Ctrl-C."""
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    sent = time.perf_counter() + delay
    signal.setitimer(signal.ITIMER_REAL, delay)
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
        return time.perf_counter() - sent
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0.0)
        signal.signal(signal.SIGALRM, previous)


class TestBuilds:
    # Seeds no other test builds: the default model's cold build plays 504 warm-up sessions,
    # tens of seconds at 108 names, and is stopped long before.
    def test_a_cold_default_build_stops_and_keeps_nothing(self):
        before = _core.Engine.opening_cache_info()
        latency = interrupted(lambda: _core.Engine(seed=0x51C1A7, universe=NAMES))
        assert latency < LATENCY_LIMIT
        assert _core.Engine.opening_cache_info() == before

    def test_a_batch_build_stops_and_keeps_no_member(self):
        before = _core.Engine.opening_cache_info()
        latency = interrupted(
            lambda: _core.EngineBatch(seeds=[0x51C1A8, 0x51C1A9, 0x51C1AA], universe=NAMES))
        assert latency < LATENCY_LIMIT
        assert _core.Engine.opening_cache_info() == before


class TestBatchSteps:
    def test_a_session_stopped_between_members_moves_none(self):
        # 48 sessions of the rest of a trading day: the step runs far longer than the delay.
        seeds = list(range(1, 49))
        batch = _core.EngineBatch(seeds=seeds, universe=NAMES, model=NO_WARM_UP)
        batch.run_session(9, 30, 3, 5)
        before = (batch.prices(), batch.column("volume"), batch.draws_consumed)
        latency = interrupted_holding_the_lock(lambda: batch.run_session(9, 35, 3, 385),
                                               delay=0.2)
        assert latency < LATENCY_LIMIT
        assert (batch.prices(), batch.column("volume"), batch.draws_consumed) == before
        # The batch steps on as if the stopped call had never been made.
        alike = _core.EngineBatch(seeds=seeds, universe=NAMES, model=NO_WARM_UP)
        alike.run_session(9, 30, 3, 5)
        batch.run_session(9, 35, 3, 5)
        alike.run_session(9, 35, 3, 5)
        assert batch.prices() == alike.prices()
        assert batch.draws_consumed == alike.draws_consumed


    def test_a_lone_members_session_stops_and_moves_nothing(self):
        # One member: no gap between members to poll in, so the stop comes from inside its
        # session, whose minutes run far longer than the delay.
        names = NAMES[:4]
        batch = _core.EngineBatch(seeds=[0x51C1AB], universe=names, model=NO_WARM_UP)
        batch.run_session(9, 30, 3, 5)
        before = (batch.prices(), batch.column("volume"), batch.draws_consumed)
        interrupted_holding_the_lock(lambda: batch.run_session(9, 35, 3, 2_000_000), delay=0.2)
        assert (batch.prices(), batch.column("volume"), batch.draws_consumed) == before
        alike = _core.EngineBatch(seeds=[0x51C1AB], universe=names, model=NO_WARM_UP)
        alike.run_session(9, 30, 3, 5)
        batch.run_session(9, 35, 3, 5)
        alike.run_session(9, 35, 3, 5)
        assert batch.prices() == alike.prices()
        assert batch.draws_consumed == alike.draws_consumed


class TestRunDays:
    def test_the_days_run_are_a_whole_call_for_that_many(self):
        engine = _core.Engine(seed=3, universe=NAMES, model=FAST)
        started = time.perf_counter()
        engine.run_days(1, first_day=10)
        one_day = time.perf_counter() - started
        latency = interrupted(lambda: engine.run_days(300, first_day=11))
        assert latency < LATENCY_LIMIT + one_day
        days = engine.day_count
        assert 1 <= days < 301
        assert engine.recorded_days == days
        per_day = ["open_market", "run_session", "record", "close_market"]
        assert [entry["op"] for entry in engine.order_log] == per_day * days

        asked = _core.Engine(seed=3, universe=NAMES, model=FAST)
        asked.run_days(days, first_day=10)
        assert engine.state_hash() == asked.state_hash()
        assert engine.order_log == asked.order_log


class TestDigest:
    def test_a_digest_stops_and_leaves_the_next_one_alike(self):
        run = dict(size=1, universe_seed=1, seed=0x51C1AC, ticks=390, preset="pt-v21")
        # Builds and caches the opening, so the signal comes among the run's minutes.
        short = _core.fixed_simulation_digest(days=2, **run)
        # Tens of seconds of days: a call that answers only at its end answers far too late.
        latency = interrupted(lambda: _core.fixed_simulation_digest(days=50_000, **run))
        assert latency < LATENCY_LIMIT
        assert _core.fixed_simulation_digest(days=2, **run) == short


# The child of TestStoppedByAnotherProcess: runs one long call of the case named in argv[1] (of
# argv[2] minutes) on a one-company engine, reports "started" on stdout just before it, and
# once the call has raised prints what it left as one JSON line. Between the flag `entered`
# and the call nothing runs that could raise (no Python function is entered), so a signal that
# came too early to reach the call leaves the flag False.
CHILD = r"""
import json, signal, sys, warnings
from quorvantis import _core

signal.signal(signal.SIGINT, signal.default_int_handler)
case = sys.argv[1]
ASKED = int(sys.argv[2])
NAMES = _core.random_instruments(1, seed=29)
MODEL = _core.ModelParams.from_preset("pt-v21", macro_burn_in_days=40.0,
                                      market_prehistory_sessions=0.0,
                                      market_prehistory_valuation=0.0)
TICKER = NAMES[0].ticker
NEWS = [_core.News(ticker=TICKER, price_impact=0.002), _core.News(sector="energy")]
FLOW = {TICKER: (300.0, 100.0)}
FILLS = {TICKER: (0.0, 2000.0)}
make = lambda: _core.Engine(seed=3, universe=NAMES, model=MODEL)

def replay(log):
    # A fresh engine driven by the log's entries, through the calls that wrote them.
    engine = make()
    pairs = lambda flow: {ticker: tuple(pair) for ticker, pair in flow.items()}
    for entry in log:
        if entry["op"] == "open_market":
            engine.open_market(day=entry.get("day"))
            continue
        assert entry["op"] == "run_session", entry
        engine.run_session(entry["hour"], entry["minute"], entry["day_of_week"], entry["ticks"],
                           volatility=entry["volatility"], close_at_end=entry["close_at_end"],
                           news=[_core.News(**item) for item in entry["news"]],
                           flow_per_tick=pairs(entry["flow_per_tick"]),
                           fills=pairs(entry["fills"]))
    return engine

def repeats(engine, minute):
    # Whether a one-minute session at `minute` of the day (a minute of day, 0 to 1439) would
    # repeat minutes that already ran; as an error, the warning ends the call changing nothing.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            engine.run_session(minute // 60, minute % 60, 3, 1)
        except RuntimeWarning:
            return True
    return False

if case == "digest":
    # Its opening is built and cached first, so the call starts on its days at once.
    _core.fixed_simulation_digest(size=1, universe_seed=1, seed=7, days=0, ticks=390,
                                  preset="pt-v21")
else:
    engine = make()
    if case != "run_until":
        # A first session of the day, whose clock and paths the interrupted one carries on.
        engine.run_session(9, 30, 3, 5)

entered = False
try:
    print("started", flush=True)
    entered = True
    if case == "digest":
        _core.fixed_simulation_digest(size=1, universe_seed=1, seed=7, days=2**62, ticks=390,
                                      preset="pt-v21")
    elif case == "run_until":
        engine.run_until(ticker=TICKER, above=1e12, max_ticks=ASKED, minute=35)
    else:
        engine.run_session(9, 35, 3, ASKED, close_at_end=case == "closing", news=NEWS,
                           flow_per_tick=FLOW, fills=FILLS)
    report = {"interrupted": False}
except KeyboardInterrupt:
    report = {"interrupted": True}
signal.signal(signal.SIGINT, signal.SIG_IGN)
report["entered"] = entered
if entered and case != "digest":
    report["ran"] = len(engine.session_prices()) // 8 // len(engine)
    report["log"] = engine.order_log
    report["day_count"] = engine.day_count
    if case == "run_until":
        twin = make()
        twin.run_until(ticker=TICKER, above=1e12, max_ticks=report["ran"], minute=35)
    else:
        twin = replay(engine.order_log)
    report["same_hash"] = twin.state_hash() == engine.state_hash()
    report["same_tape"] = (twin.session_prices() == engine.session_prices() and
                           twin.session_volumes() == engine.session_volumes())
    if case != "run_until":
        # The minute the interrupted session ended at, from midnight of the day it began.
        end = 9 * 60 + 35 + report["ran"]
        report["end"] = end
        report["repeats"] = [repeats(engine, (end - 1) % 1440), repeats(engine, end % 1440)]
print(json.dumps(report), flush=True)
"""
# Minutes of a child's call: about 0.3 s of one company's minutes, several times what runs
# before the signal is answered, and a tape of a bearable 86 MB.
CHILD_ASKED = 600_000
CHILD_COMPANY = _core.random_instruments(1, seed=29)[0]
# Generous against a loaded machine; only a child that hangs comes near it.
CHILD_TIMEOUT = 120.0


def stopped_child(case):
    """Runs the child of `case`, sends it SIGINT once it reports "started", and returns its
    report. A signal that came before the call began or after it ended is tried again: only a
    call that never answers it misses it three times."""
    for _ in range(3):
        child = subprocess.Popen([sys.executable, "-c", CHILD, case, str(CHILD_ASKED)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            ready, _, _ = select.select([child.stdout], [], [], CHILD_TIMEOUT)
            line = child.stdout.readline() if ready else ""
            if line == "started\n":
                time.sleep(0.05)  # into the call's minutes
                child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=CHILD_TIMEOUT)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the {case} child did not end within {CHILD_TIMEOUT} s of the signal")
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
        assert line == "started\n" and child.returncode == 0, err
        report = json.loads(out)
        if report["entered"] and report.get("ran", 0) < CHILD_ASKED:
            return report
    pytest.fail(f"no child of three was inside its call when the signal came; the last left "
                f"{report}")


class TestStoppedByAnotherProcess:
    @pytest.mark.parametrize("case", ["session", "closing"])
    def test_a_session_is_the_session_of_the_minutes_that_ran(self, case):
        report = stopped_child(case)
        assert report["interrupted"]
        ran = report["ran"]
        assert ran >= 1
        opened, first, stopped = report["log"]
        assert (opened["op"], first["ticks"]) == ("open_market", 5)
        # Logged as given, but for the minutes that ran and without the close that never came.
        ticker = CHILD_COMPANY.ticker
        assert stopped == {
            "op": "run_session", "hour": 9, "minute": 35, "day_of_week": 3, "ticks": ran,
            "volatility": 1.0, "close_at_end": False,
            "news": [{"ticker": ticker, "sector": CHILD_COMPANY.sector, "price_impact": 0.002},
                     {"ticker": None, "sector": "energy", "price_impact": 0.0}],
            "flow_per_tick": {ticker: [300.0, 100.0]}, "fills": {ticker: [0.0, 2000.0]},
        }
        assert report["day_count"] == 0
        # The log replays to the same market and tape, and the clock ends after the minutes
        # run: resuming a minute earlier repeats one (unless that minute falls on the day
        # before), resuming there does not.
        assert report["same_hash"] and report["same_tape"]
        assert report["repeats"] == [report["end"] % 1440 != 0, False]

    def test_run_until_leaves_what_a_call_for_the_minutes_that_ran_leaves(self):
        report = stopped_child("run_until")
        assert report["interrupted"]
        assert report["ran"] >= 1
        assert report["log"] == [{"op": "open_market"}]
        assert report["same_hash"] and report["same_tape"]

    def test_the_digest_stops(self):
        assert stopped_child("digest")["interrupted"]
