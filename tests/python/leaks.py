"""The leak check the binding's tests share: a call repeated many times leaves no allocated
block and no reference behind."""

import gc
import sys


def assert_flat(call, watched, *, warm, rounds, blocks=1_000, label=None, collect=True):
    """Runs call() `warm` times to fill every cache, then `rounds` times: the interpreter's
    allocated blocks grow by fewer than `blocks` and every object in `watched` keeps its
    reference count. The interpreter's own caches drift by a few hundred blocks; a leak of one
    block a call adds `rounds`. A collection on either side (`collect`) itself moves the count
    by up to a couple of hundred blocks, so the tightest bounds measure without one."""
    for _ in range(warm):
        call()
    if collect:
        gc.collect()
    counts = [sys.getrefcount(value) for value in watched]
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        call()
    if collect:
        gc.collect()
    assert sys.getallocatedblocks() - before < blocks, label
    assert [sys.getrefcount(value) for value in watched] == counts, label
