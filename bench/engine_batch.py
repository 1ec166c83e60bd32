"""EngineBatch of 8 members over 108 generated companies against 8 Engines driven alike: one
390-tick run_session in instrument-minutes per second; tick's cost per member against an
Engine's tick, whose difference is what one boundary crossing for all members saves; and a
closed minute's tick, which is nearly all overhead.

The model is the default preset with a short prehistory (macro_burn_in_days 40, two warm-up
sessions), so the sixteen builds take seconds; every minute runs the full model.

Run (from the repository root, after `pip install .`):
    python3 bench/engine_batch.py

One-minute steps of a lone member over the 108 names, the calls a policy makes that steps one
market a minute at a time: the CPU time per call of run_session(..., ticks=1) and of tick, each
the median of STEP_REPEATS runs of STEP_CALLS calls (CPU time, so other work on a shared machine
weighs less):
    python3 bench/engine_batch.py one-minute-steps

Every timed run's end state (the batch's prices, the Engines' state hashes) is checked against
the one pinned for it.
"""

import collections
import statistics
import sys
import time

import quorvantis as qv
from bench_workload import check_workload, digest

NAMES = 108
SEEDS = list(range(1, 9))
MINUTES = 390
TICKS = 60
REPEATS = 3
STEP_CALLS = 1000
STEP_REPEATS = 9
MODEL = qv.ModelParams.from_preset("pt-v21", macro_burn_in_days=40.0,
                                   market_prehistory_sessions=2.0)
# The end state of each timed run: the workload its figures measure.
PINS = {
    "batch_session_prices": "5695697cb6a25e5c9b052667125c79096960ab2fbfc20c36e84dea961c9883e3",
    "engine_sessions_hashes": "eebbcd601ee99c8d1fbc2e88a7a1f0742fcc206f953275182bbf362fe56d5ba3",
    "batch_ticks_prices": "5593c8d41b282250388861ef6723c6a22ba0b0a71abf38bb0c95c90803e7e74d",
    "engine_ticks_hashes": "bd5d6edfa1c6b9bf037ad62d857d5dc56c591e44134ab9af4435d1d7a3a0205e",
    "batch_closed_ticks_prices": "cb4c5a5b38337e181bb9cbd43d0efbd1d37a7814aca4d39b4e3483c7bca47591",
    "one_minute_steps_prices": "b89224ada4ed878f3eefd4fc1fedb70714826ac849f657c37b31a479e919c1f0",
}
# The fingerprints every run of each kind ended with; one per kind when the runs agree.
ENDED = collections.defaultdict(set)


def check_ended():
    """Checks what the timed runs of each kind ended with."""
    for name, fingerprints in ENDED.items():
        check_workload(PINS, name, " ".join(sorted(fingerprints)))


def hashes_of(engines):
    """One fingerprint of the Engines' state hashes, in order."""
    return digest("".join(engine.state_hash() for engine in engines).encode())


def session_minute(m):
    """The clock of session minute m, 0 being 9:30."""
    return 9 + (30 + m) // 60, (30 + m) % 60


def best(work):
    """The fastest of REPEATS runs of work(), which returns its own seconds."""
    return min(work() for _ in range(REPEATS))


def one_minute_steps():
    """CPU time per call of a lone member's one-minute steps, minutes 9:31 to 15:59 over and
    over on one open day."""
    batch = qv.EngineBatch(seeds=[1], universe=qv.random_instruments(NAMES, seed=2024),
                           model=MODEL)
    batch.run_session(9, 30, 3, 1)  # opens the day

    def per_call(step):
        start = time.process_time()
        for m in range(STEP_CALLS):
            hour, minute = session_minute(1 + m % 389)
            step(hour, minute)
        return (time.process_time() - start) / STEP_CALLS

    def session(hour, minute):
        batch.run_session(hour, minute, 3, 1)

    def tick(hour, minute):
        batch.tick(hour, minute, 3)

    # Alternated, so both see the same load.
    sessions, ticks = [], []
    for _ in range(STEP_REPEATS):
        sessions.append(per_call(session))
        ticks.append(per_call(tick))
    session_s, tick_s = statistics.median(sessions), statistics.median(ticks)
    ENDED["one_minute_steps_prices"].add(digest(batch.prices()))
    print(f"one-minute steps of 1 member x {NAMES} names, CPU time per call "
          f"(median of {STEP_REPEATS} x {STEP_CALLS} calls):")
    print(f"  run_session(ticks=1)  {session_s * 1e6:8.1f} us")
    print(f"  tick                  {tick_s * 1e6:8.1f} us")
    print(f"  ratio                 {session_s / tick_s:8.3f}")
    check_ended()


def main():
    if sys.argv[1:] == ["one-minute-steps"]:
        one_minute_steps()
        return
    universe = qv.random_instruments(NAMES, seed=2024)
    make_batch = lambda: qv.EngineBatch(seeds=SEEDS, universe=universe, model=MODEL)  # noqa: E731
    make_engines = lambda: [qv.Engine(seed=s, universe=universe, model=MODEL)  # noqa: E731
                            for s in SEEDS]
    make_batch()  # fills the opening cache: later builds are copies

    def batch_session():
        batch = make_batch()
        start = time.perf_counter()
        batch.run_session(9, 30, 3, MINUTES)
        seconds = time.perf_counter() - start
        ENDED["batch_session_prices"].add(digest(batch.prices()))
        return seconds

    def engine_sessions():
        engines = make_engines()
        start = time.perf_counter()
        for engine in engines:
            engine.run_session(9, 30, 3, MINUTES)
        seconds = time.perf_counter() - start
        ENDED["engine_sessions_hashes"].add(hashes_of(engines))
        return seconds

    def batch_ticks():
        batch = make_batch()
        batch.open_market()
        start = time.perf_counter()
        for m in range(TICKS):
            hour, minute = session_minute(m)
            batch.tick(hour, minute, 3)
        seconds = time.perf_counter() - start
        ENDED["batch_ticks_prices"].add(digest(batch.prices()))
        return seconds

    def engine_ticks():
        engines = make_engines()
        for engine in engines:
            engine.open_market()
        start = time.perf_counter()
        for m in range(TICKS):
            hour, minute = session_minute(m)
            for engine in engines:
                engine.tick(hour, minute, 3)
        seconds = time.perf_counter() - start
        ENDED["engine_ticks_hashes"].add(hashes_of(engines))
        return seconds

    def batch_closed_ticks():
        # A closed minute draws and moves nothing: what is left is the call and the step's
        # fixed cost, per member.
        batch = make_batch()
        start = time.perf_counter()
        for _ in range(TICKS * 10):
            batch.tick(3, 0, 0)
        seconds = time.perf_counter() - start
        ENDED["batch_closed_ticks_prices"].add(digest(batch.prices()))
        return seconds

    cells = len(SEEDS) * NAMES * MINUTES
    batch_s = best(batch_session)
    engines_s = best(engine_sessions)
    print(f"run_session, {len(SEEDS)} members x {NAMES} names x {MINUTES} minutes:")
    print(f"  EngineBatch  {batch_s * 1e3:9.1f} ms  {cells / batch_s / 1e6:7.3f} M "
          f"instrument-minutes/s")
    print(f"  8 Engines    {engines_s * 1e3:9.1f} ms  {cells / engines_s / 1e6:7.3f} M "
          f"instrument-minutes/s")

    member_minutes = len(SEEDS) * TICKS
    batch_tick = best(batch_ticks) / member_minutes
    engine_tick = best(engine_ticks) / member_minutes
    print(f"tick, per member-minute ({NAMES} names):")
    print(f"  EngineBatch.tick  {batch_tick * 1e6:8.1f} us")
    print(f"  Engine.tick       {engine_tick * 1e6:8.1f} us")
    print(f"  difference        {(engine_tick - batch_tick) * 1e6:8.1f} us per member")
    closed = best(batch_closed_ticks) / (member_minutes * 10)
    print(f"  EngineBatch.tick on a closed minute {closed * 1e6:8.2f} us per member")
    check_ended()


if __name__ == "__main__":
    main()
