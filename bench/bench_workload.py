"""The workload a Python benchmark measures, checked: the same check as bench/bench_workload.h.

Each benchmark prints a fingerprint of what it ran (a state hash, fills, a digest of prices) and
compares it with the value pinned for its default arguments, so that a change of workload cannot
pass for a change of speed.
"""

import hashlib
import sys


def check_workload(pins, name, value):
    """Prints "check NAME VALUE". When `pins` (a dict; a benchmark passes its pins only under its
    default arguments) holds `name` with another value, says so on stderr and ends the program
    with status 3."""
    print(f"check {name} {value}", flush=True)
    pinned = pins.get(name)
    if pinned is not None and pinned != value:
        print(f"WORKLOAD CHANGED: {name} is {value}, expected {pinned}: the figures measure "
              "another workload than the pinned one. Pin the new value only if the change of "
              "workload is meant.", file=sys.stderr)
        sys.exit(3)


def digest(data):
    """A short fingerprint of bytes, such as packed prices."""
    return hashlib.sha256(data).hexdigest()
