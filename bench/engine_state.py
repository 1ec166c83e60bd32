"""The Python Engine's whole-state calls on 108 generated companies and the three rate indices
under the default preset, after two whole days: state_snapshot (the state as a dict),
restore_state of that dict, state_hash, and fork(1), each per call.

Run (from the repository root, after `pip install .`):
    python3 bench/engine_state.py
"""

import time

import quorvantis as qv

NAMES = 108
CALLS = 50


def per_call(work, calls=CALLS):
    """The fastest mean of three rounds of `calls` calls of work(), seconds per call."""
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(calls):
            work()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def main():
    universe = qv.random_instruments(NAMES, seed=2024) + qv.rate_instruments()
    engine = qv.Engine(seed=7, universe=universe)
    for day in range(2):
        engine.open_market()
        engine.run_session(9, 30, 1 + day, 390, close_at_end=True)
    engine.open_market()
    engine.run_session(9, 30, 3, 60)
    snapshot = engine.state_snapshot()

    rows = [
        ("state_snapshot", per_call(engine.state_snapshot)),
        ("restore_state", per_call(lambda: engine.restore_state(snapshot))),
        ("state_hash", per_call(engine.state_hash)),
        ("fork(1)", per_call(lambda: engine.fork(1))),
    ]
    print(f"Engine of {NAMES} companies and 3 rate indices, mid-day, default preset")
    for name, seconds in rows:
        print(f"  {name:16} {seconds * 1e6:10.1f} us")


if __name__ == "__main__":
    main()
