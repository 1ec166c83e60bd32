"""Engines under threads: independent engines run in parallel and agree with a serial run, a
call into an engine that another thread is driving is refused, and other Python threads run
while a session's minutes run."""

import sys
import threading
import warnings

from quorvantis import _core

UNIVERSE = _core.random_instruments(3, seed=5)


def drive(seed):
    """Build and run two days; what a run leaves behind."""
    engine = _core.Engine(seed=seed, universe=UNIVERSE)
    engine.run_session(9, 30, 3, 390, close_at_end=True)
    engine.open_market()
    for minute in range(30, 40):
        engine.tick(9, minute, 4)
    engine.run_session(9, 40, 4, 100)
    return engine.prices(), engine.column("volume"), engine.order_log, repr(engine)


def test_eight_threads_match_a_serial_run():
    seeds = [7] * 8
    serial = [drive(seed) for seed in seeds]
    results = [None] * len(seeds)
    failures = []

    def work(k):
        try:
            results[k] = drive(seeds[k])
        except BaseException as error:  # noqa: B036 - reported below
            failures.append(repr(error))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(seeds))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert results == serial


def test_a_call_during_a_session_is_refused():
    engine = _core.Engine(seed=7, universe=UNIVERSE)
    done = threading.Event()
    failures = []

    def sessions():
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                for _ in range(200):
                    engine.run_session(9, 30, 3, 390, close_at_end=True)
                    engine.open_market()
                    if refused:
                        break
        except BaseException as error:  # noqa: B036 - reported below
            failures.append(repr(error))
        finally:
            done.set()

    refused = []
    thread = threading.Thread(target=sessions)
    thread.start()
    while not done.is_set() and not refused:
        for call in (engine.prices, lambda: engine.tick(3, 0, 0), lambda: engine.order_log):
            try:
                call()
            except RuntimeError as error:
                refused.append(str(error))
    thread.join()
    assert failures == []
    assert refused and set(refused) == {"Already mutably borrowed"}
    # The engine is whole afterwards.
    assert len(engine.prices()) == 8 * len(UNIVERSE)


def test_python_threads_run_while_a_session_runs():
    engine = _core.Engine(seed=7, universe=UNIVERSE)
    stop = threading.Event()
    count = [0]

    def counter():
        while not stop.is_set():
            count[0] += 1

    interval = sys.getswitchinterval()
    thread = threading.Thread(target=counter)
    thread.start()
    try:
        # With a long switch interval the counter all but never runs unless the caller lets go of
        # the interpreter lock, which here only the session's loop does.
        sys.setswitchinterval(0.05)
        before = count[0]
        engine.run_session(9, 30, 3, 390)
        after = count[0]
    finally:
        sys.setswitchinterval(interval)
        stop.set()
        thread.join()
    assert after > before
