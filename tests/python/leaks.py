"""The leak check the binding's tests share: a call repeated many times leaves no allocated
block and no reference behind."""

import gc
import sys


def fresh(value):
    """A new copy of a str (two characters or more), float or tuple that nothing else holds.

    Watch only such objects: the interpreter interns identifier-like literals and shares a
    module's equal constants, so a literal's reference count also moves with every dict key,
    attribute cache and constant that holds the same text, leak or none."""
    if isinstance(value, str):
        assert len(value) > 1, "one-character strings are shared singletons"
        return "".join([value[:1], value[1:]])
    if isinstance(value, float):
        return float.fromhex(value.hex())
    if isinstance(value, tuple):
        assert value, "the empty tuple is a shared singleton"
        return tuple(list(value))
    raise TypeError(f"no fresh copy of a {type(value).__name__}")


def _is_interned(text):
    # An interned str is what sys.intern returns for an equal copy; an uninterned one is not.
    return sys.intern(fresh(text)) is text


def assert_flat(call, watched, *, warm, rounds, blocks=1_000, label=None, collect=True):
    """Runs call() `warm` times to fill every cache, then `rounds` times: the interpreter's
    allocated blocks grow by fewer than `blocks` and every object in `watched` keeps its
    reference count. The interpreter's own caches drift by a few hundred blocks; a leak of one
    block a call adds `rounds`. A collection on either side (`collect`) itself moves the count
    by up to a couple of hundred blocks, so the tightest bounds measure without one.

    `watched` holds objects the test made (see fresh): only the module can then hold a
    reference to them, so a count that moves is the module's leak and nothing else's."""
    for value in watched:
        assert not (isinstance(value, str) and _is_interned(value)), (
            f"{value!r} is interned, so the interpreter moves its count: watch fresh({value!r})")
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
