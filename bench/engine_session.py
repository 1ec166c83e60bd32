"""The Python Engine of 108 generated companies under the default preset: its build with the
opening cache cold and warm, one 390-tick run_session, and the same 390 minutes as tick calls,
in instrument-minutes per second. A run_session pays the call once and releases the interpreter
lock for its loop; tick pays it every minute. Every run's state hash is checked against the one
pinned for it.

Run (from the repository root, after `pip install .`):
    python3 bench/engine_session.py
"""

import time

import quorvantis as qv
from bench_workload import check_workload

NAMES = 108
MINUTES = 390
REPEATS = 5
# The state hash after each timed run: the workload its figures measure.
PINS = {
    "session_state_hash": "9baa4fb9ae71f8e453e43d7a17faed5d7fbf0b8bef91cd46152d546add80a192",
    "ticks_state_hash": "9baa4fb9ae71f8e453e43d7a17faed5d7fbf0b8bef91cd46152d546add80a192",
}


def session_minute(m):
    """The clock of session minute m, 0 being 9:30."""
    return 9 + (30 + m) // 60, (30 + m) % 60


def best_of(repeats, work):
    """The fastest of `repeats` runs of work(), seconds."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    universe = qv.random_instruments(NAMES, seed=2024)
    make = lambda: qv.Engine(seed=7, universe=universe)  # noqa: E731

    qv.Engine.set_opening_cache_capacity(0)
    cold = best_of(1, make)
    qv.Engine.set_opening_cache_capacity(16)
    make()
    warm = best_of(REPEATS, make)

    hashes = {"session_state_hash": set(), "ticks_state_hash": set()}

    def one_session():
        engine = make()
        start = time.perf_counter()
        engine.run_session(9, 30, 3, MINUTES)
        seconds = time.perf_counter() - start
        hashes["session_state_hash"].add(engine.state_hash())
        return seconds

    def minute_by_minute():
        engine = make()
        engine.open_market()
        start = time.perf_counter()
        for m in range(MINUTES):
            hour, minute = session_minute(m)
            engine.tick(hour, minute, 3)
        seconds = time.perf_counter() - start
        hashes["ticks_state_hash"].add(engine.state_hash())
        return seconds

    session = min(one_session() for _ in range(REPEATS))
    ticks = min(minute_by_minute() for _ in range(REPEATS))
    width = NAMES
    print(f"Engine of {NAMES} companies, default preset")
    print(f"  build, opening cache cold   {cold * 1e3:10.1f} ms")
    print(f"  build, opening cache warm   {warm * 1e3:10.3f} ms")
    print(f"  run_session of {MINUTES} ticks    {session * 1e3:10.2f} ms "
          f"({width * MINUTES / session:,.0f} instrument-minutes/s)")
    print(f"  {MINUTES} tick calls              {ticks * 1e3:10.2f} ms "
          f"({width * MINUTES / ticks:,.0f} instrument-minutes/s)")
    for name, seen in hashes.items():
        check_workload(PINS, name, " ".join(sorted(seen)))


if __name__ == "__main__":
    main()
