"""Memory of an explanation window: resident memory after each step of whole days on generated
companies (30 by default) under the default preset, with every day of the run inside
keep_explanations(0, window), beside the same run with no window. Each kept day holds a copy of
the engine as it opened, so the window's cost should grow by about one engine copy a day.

Run (from the repository root, after `pip install .`):
    python3 bench/explanation_memory.py [--names N] [--days D] [--step S] [--window W]
e.g. 100 names over a 60-day window: python3 bench/explanation_memory.py --names 100 --days 60
Each configuration runs in a fresh interpreter, so one's memory does not count in the other's.
Both end in the same market, whose state hash is checked against the one pinned for the default
companies and days.
"""

import argparse
import subprocess
import sys

from bench_workload import check_workload

NAMES = 30
DAYS = 30
# The state hash after the default days, with the window and without: the workload measured.
PINNED_HASH = "4a44c5e511d16f07e977d966adb2dfee50d3f0fae1b0f47556ac1d6e1b7f6435"
PINS = {"state_hash.with_window": PINNED_HASH, "state_hash.no_window": PINNED_HASH}

CHILD = r"""
import sys
import quorvantis as qv

def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")

names, days, step, window = (int(v) for v in sys.argv[1:5])
engine = qv.Engine(seed=7, universe=qv.random_instruments(names, seed=1))
if window > 0:
    engine.keep_explanations(0, window)
start = rss_mb()
done = 0
while done < days:
    run = min(step, days - done)
    engine.run_days(run, record=False)
    done += run
    print(done, round(rss_mb() - start, 1), flush=True)
print(engine.state_hash(), flush=True)
"""


def growth(names, days, step, window):
    """(days run, MB grown since the engine was built) after each step, from a fresh process,
    and the state hash it ended with."""
    out = subprocess.run([sys.executable, "-c", CHILD, str(names), str(days), str(step),
                          str(window)], check=True, capture_output=True, text=True).stdout
    *lines, state_hash = out.splitlines()
    return [tuple(float(v) for v in line.split()) for line in lines], state_hash


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--names", type=int, default=NAMES, help="generated companies")
    parser.add_argument("--days", type=int, default=DAYS, help="days run")
    parser.add_argument("--step", type=int, default=5, help="days between readings")
    parser.add_argument("--window", type=int, default=60, help="explanation window, in days")
    args = parser.parse_args()
    kept, kept_hash = growth(args.names, args.days, args.step, args.window)
    plain, plain_hash = growth(args.names, args.days, args.step, 0)
    print(f"{args.names} companies, default preset: resident memory grown since construction, MB")
    print(f"  {'days':>5} {'window 0..' + str(args.window):>14} {'no window':>10}")
    for (day, with_window), (_, without) in zip(kept, plain):
        print(f"  {int(day):5d} {with_window:14.1f} {without:10.1f}")
    pins = PINS if (args.names, args.days) == (NAMES, DAYS) else {}
    check_workload(pins, "state_hash.with_window", kept_hash)
    check_workload(pins, "state_hash.no_window", plain_hash)


if __name__ == "__main__":
    main()
