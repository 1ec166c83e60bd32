"""Routes agree: the same market reached by different routes (a straight run, a fork, a restored
snapshot, whole days, a closing session, a cold or a cached build) ends with the same state hash
and the same prices, bit for bit; a different seed does not."""

import pytest

from quorvantis import _core

UNIVERSE = _core.random_instruments(3, seed=11)
SEED = 21
DAYS = 4
TICKS = 30


def make(seed=SEED):
    return _core.Engine(seed=seed, universe=UNIVERSE)


def run_day(engine):
    """One whole day, split into two sessions so a route can stop between them."""
    engine.run_session(9, 30, 3, TICKS // 2)
    engine.run_session(9, 30 + TICKS // 2, 3, TICKS - TICKS // 2)
    engine.close_market()


def first_half(engine):
    engine.run_session(9, 30, 3, TICKS // 2)


def second_half(engine):
    engine.run_session(9, 30 + TICKS // 2, 3, TICKS - TICKS // 2)
    engine.close_market()


def outcome(engine):
    return engine.state_hash(), engine.prices()


def straight(seed=SEED):
    engine = make(seed)
    for _ in range(DAYS):
        run_day(engine)
    return outcome(engine)


def midway(engine):
    """Run up to the middle of the middle day."""
    for _ in range(DAYS // 2):
        run_day(engine)
    first_half(engine)


def finish(engine):
    """Run from the middle of the middle day to the end."""
    second_half(engine)
    for _ in range(DAYS - DAYS // 2 - 1):
        run_day(engine)
    return outcome(engine)


def test_a_fork_midway_ends_where_the_straight_run_does():
    expected = straight()
    parent = make()
    midway(parent)
    children = parent.fork(2)
    assert finish(children[1]) == expected
    assert finish(parent) == expected
    assert finish(children[0]) == expected


def test_a_snapshot_midway_restored_on_a_fresh_engine_ends_the_same():
    expected = straight()
    source = make()
    midway(source)
    snapshot = source.state_snapshot()
    source.run_session(9, 45, 3, 7)  # drift the source away: the snapshot must not follow
    restored = make()
    restored.restore_state(snapshot)
    assert finish(restored) == expected


def test_a_snapshot_restored_onto_its_own_engine_rewinds_it():
    expected = straight()
    engine = make()
    midway(engine)
    snapshot = engine.state_snapshot()
    finish(engine)
    engine.restore_state(snapshot)
    assert finish(engine) == expected


def test_a_closing_session_equals_a_session_then_close_market():
    closing, closed = make(), make()
    closing.run_session(9, 30, 3, TICKS, close_at_end=True)
    closed.run_session(9, 30, 3, TICKS)
    closed.close_market()
    assert closing.prices() == closed.prices()
    assert closing.day_count == closed.day_count == 1
    # A closing session leaves the market-open flag set (a later session would not open a
    # day), so the hashes meet only after a common day that opens explicitly.
    for engine in (closing, closed):
        engine.open_market()
        run_day(engine)
    assert outcome(closing) == outcome(closed)


def test_closing_sessions_run_on_one_day_until_open_market_starts_the_next():
    """What the run_session docstring warns of: a loop of closing sessions stays on its first
    day; open_market() before each makes the loop the same days as run_days."""
    looped, opened, whole = make(), make(), make()
    for _ in range(DAYS):
        looped.run_session(9, 30, 3, TICKS, close_at_end=True)
        opened.open_market()
        opened.run_session(9, 30, 3, TICKS, close_at_end=True)
    whole.run_days(DAYS, ticks_per_day=TICKS, record=False)
    assert looped.day_count == opened.day_count == whole.day_count == DAYS
    assert len(looped.day_marks()) == 1
    assert len(opened.day_marks()) == len(whole.day_marks()) == DAYS
    assert opened.prices() == whole.prices() != looped.prices()


@pytest.mark.skipif(not hasattr(_core.Engine, "run_days"), reason="run_days not built yet")
def test_run_days_equals_its_rounds_by_hand():
    by_days = make()
    by_days.run_days(DAYS, ticks_per_day=TICKS)
    by_hand = make()
    for day in range(DAYS):
        by_hand.open_market(day=day)
        by_hand.run_session(9, 30, 3, TICKS)
        by_hand.record(day)
        by_hand.close_market()
    assert outcome(by_days) == outcome(by_hand)
    assert by_days.recorded_days == by_hand.recorded_days == DAYS


def test_a_cold_build_a_missed_build_and_a_cached_build_run_alike():
    capacity = _core.Engine.opening_cache_info()["capacity"]
    try:
        # Capacity 0 empties the cache and builds without it.
        _core.Engine.set_opening_cache_capacity(0)
        cold = straight()
        assert _core.Engine.opening_cache_info()["entries"] == 0
        _core.Engine.set_opening_cache_capacity(capacity)
        before = _core.Engine.opening_cache_info()
        missed = straight()
        middle = _core.Engine.opening_cache_info()
        cached = straight()
        after = _core.Engine.opening_cache_info()
    finally:
        _core.Engine.set_opening_cache_capacity(capacity)
    assert (middle["misses"], middle["hits"]) == (before["misses"] + 1, before["hits"])
    assert (after["misses"], after["hits"]) == (middle["misses"], middle["hits"] + 1)
    assert cold == missed == cached


def test_the_straight_run_repeats_and_another_seed_differs():
    expected = straight()
    assert straight() == expected
    other = straight(seed=SEED + 1)
    assert other[0] != expected[0]
    assert other[1] != expected[1]
