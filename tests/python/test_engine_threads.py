"""Engines under threads: independent engines run in parallel and agree with a serial run, a
call into an engine that another thread is driving is refused, and other Python threads run
while a session's minutes run."""

import threading
import time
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
    # Another thread's Python code reads the engine until it finds it held by a session. It can
    # only find that while the session runs, and it can only run then if the session has let go
    # of the interpreter lock: held, no session is ever seen, however long the sessions repeat.
    # Released, one is seen once the thread is scheduled during a session, so the sessions repeat
    # until then, up to a deadline far past any scheduling delay.
    engine = _core.Engine(seed=7, universe=UNIVERSE)
    refusals = []
    stop = threading.Event()

    def reader():
        while not stop.is_set() and not refusals:
            try:
                engine.prices()
            except RuntimeError as error:
                refusals.append(str(error))

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        deadline = time.monotonic() + 60.0
        # A warning would run Python code inside the session's call; there must be none.
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            while not refusals and time.monotonic() < deadline:
                engine.run_session(9, 30, 3, 390, close_at_end=True)
    finally:
        stop.set()
        thread.join()
    assert refusals == ["Already mutably borrowed"]
