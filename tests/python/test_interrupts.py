"""Ctrl-C reaches long calls: a cold build, an EngineBatch build and step, and run_days raise
KeyboardInterrupt soon after the signal, and leave what a finished call could have left: no
engine or cache entry from a build, every member where a step found it, whole days from
run_days. Each call is interrupted early, so the long ones cost a fraction of a second here."""

import os
import signal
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
    """Runs call() while a thread sends SIGINT after `delay` seconds; the seconds from the signal
    to the KeyboardInterrupt. The call must release the interpreter lock for the thread to
    run."""
    sent = []

    def send():
        time.sleep(delay)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=send)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
        return time.perf_counter() - sent[0]
    finally:
        sender.join()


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
