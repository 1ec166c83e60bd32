"""The Python Engine's whole-state calls on generated companies (108 by default) and the three
rate indices under the default preset, after two whole days: state_snapshot (the state as a
dict), restore_state of that dict, state_hash, and fork(1), each per call in process CPU time,
so other work on a shared machine moves the figures little. The engine's state hash is checked
against the one pinned for 108 names.

Run (from the repository root, after `pip install .`):
    python3 bench/engine_state.py [--names N]
e.g. restore at 2,000 names: python3 bench/engine_state.py --names 2000
Two builds side by side: run it under each build's installed package (or with PYTHONPATH
naming a folder that holds the other build's quorvantis package).
"""

import argparse
import time

import quorvantis as qv
from bench_workload import check_workload

CALLS = 50
NAMES = 108
# The engine's state hash at 108 names: the workload the figures measure.
PINS = {"state_hash.108": "03dedd0f743c0e35d292ef0cc7a0a715bda59ceda3c8e8b075d6ea65a605d4f1"}


def per_call(work, calls):
    """The fastest mean of three rounds of `calls` calls of work(), CPU seconds per call."""
    best = float("inf")
    for _ in range(3):
        start = time.process_time()
        for _ in range(calls):
            work()
        best = min(best, (time.process_time() - start) / calls)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--names", type=int, default=NAMES, help="generated companies")
    parser.add_argument("--calls", type=int, default=CALLS, help="calls per round")
    args = parser.parse_args()
    universe = qv.random_instruments(args.names, seed=2024) + qv.rate_instruments()
    engine = qv.Engine(seed=7, universe=universe)
    for day in range(2):
        engine.open_market()
        engine.run_session(9, 30, 1 + day, 390, close_at_end=True)
    engine.open_market()
    engine.run_session(9, 30, 3, 60)
    snapshot = engine.state_snapshot()

    rows = [
        ("state_snapshot", per_call(engine.state_snapshot, args.calls)),
        ("restore_state", per_call(lambda: engine.restore_state(snapshot), args.calls)),
        ("state_hash", per_call(engine.state_hash, args.calls)),
        ("fork(1)", per_call(lambda: engine.fork(1), args.calls)),
    ]
    print(f"Engine of {args.names} companies and 3 rate indices, mid-day, default preset")
    for name, seconds in rows:
        print(f"  {name:16} {seconds * 1e6:10.1f} us")
    # The calls leave the state as the snapshot holds it.
    check_workload(PINS, f"state_hash.{args.names}", engine.state_hash())


if __name__ == "__main__":
    main()
