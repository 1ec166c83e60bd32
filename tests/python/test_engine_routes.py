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


# ---- The earnings sessions' moves travel with a snapshot ------------------------------------

EARNINGS_UNIVERSE = _core.random_instruments(8, seed=111) + _core.rate_instruments()


@pytest.mark.parametrize("dial", ["earnings_followthrough_sigma", "earnings_session_sigma"])
@pytest.mark.parametrize("preset", ["pt-v2", "pt-v7", "pt-v13", "pt-v16", "pt-v19"])
def test_a_mid_session_restore_continues_the_straight_run_under_an_earnings_session_dial(
        preset, dial):
    """Each open minute of a company's earnings sessions moves its fair-value offset, also on a
    model without any other dial that moves one: the snapshot carries the offsets moved so far."""
    model = _core.ModelParams.from_preset(preset, **{dial: 1.1})
    straight = _core.Engine(seed=67, universe=EARNINGS_UNIVERSE, model=model)
    straight.run_days(8, record=False)
    straight.open_market()
    straight.run_session(9, 30, 3, 82)
    restored = _core.Engine(seed=67, universe=EARNINGS_UNIVERSE, model=model)
    restored.restore_state(straight.state_snapshot())
    assert restored.state_hash() == straight.state_hash()
    for engine in (straight, restored):
        engine.run_session(10, 52, 3, 308, close_at_end=True)
    assert restored.session_prices() == straight.session_prices()
    assert outcome(restored) == outcome(straight)


# ---- A day label prices nothing ------------------------------------------------------------

# Equities and the rate indices, under the default model (whose live rate marks project the
# close), with a participant of every kind and two detectors, which share a spread cache.
LABEL_UNIVERSE = _core.random_instruments(3, seed=1) + _core.rate_instruments()
LABEL_DAYS = 4
LABEL_TICKS = 60
HUGE_LABEL = 2**63 - 1


def labelled_population():
    import quorvantis

    def participant(kind, name, interval, **reads):
        return {"kind": kind, "name": name, "size": 1.0, "rate": 0.5, "interval": interval,
                "band": 0.0, **reads}

    return quorvantis.Population("every-kind", [
        participant("trend", "t", 5, lookback=1, scale=1.0),
        participant("reversion", "r", 3, lookback=1, scale=1.0),
        participant("liquidity", "l", 1, half_life=30.0, scale=1.0, vix_calm=15.0,
                    vix_stress=35.0),
        participant("detector", "d1", 2, memory=2.0, bucket=10, lead=5, hold=10,
                    max_spread=50.0),
        participant("detector", "d2", 2, memory=2.0, bucket=10, lead=5, hold=10,
                    max_spread=50.0),
        participant("crowd", "c", 10, signal="reversal", lookback=20, offset=2, top_k=1,
                    buffer=0, stop=0.0, recover=0.5),
    ])


def labelled_engine():
    return _core.Engine(seed=7, universe=LABEL_UNIVERSE, population=labelled_population())


def trade(engine, start, ticks):
    """Minutes from 9:30 + `start`, with an agent's order before every ten of them, which the
    detectors learn from."""
    for first in range(start, start + ticks, 10):
        engine.submit("agent", "AAA", 300 if first % 20 else -200)
        minute = 30 + first
        engine.run_session(9 + minute // 60, minute % 60, 3, min(10, start + ticks - first))


def unlabelled_day(engine, day):
    engine.open_market()
    trade(engine, 0, LABEL_TICKS)
    engine.close_market()


def one_label_every_day(engine, day):
    engine.open_market(day=5)
    trade(engine, 0, LABEL_TICKS)
    engine.close_market()


def largest_label(engine, day):
    engine.open_market(day=HUGE_LABEL - day)
    trade(engine, 0, LABEL_TICKS)
    engine.close_market()


def relabelled_mid_session(engine, day):
    engine.open_market()
    trade(engine, 0, LABEL_TICKS // 2)
    engine.set_day(1000 - 7 * day)
    trade(engine, LABEL_TICKS // 2, LABEL_TICKS - LABEL_TICKS // 2)
    engine.close_market()


def run_days_first_day(engine, day):
    engine.run_days(1, ticks_per_day=LABEL_TICKS, record=False, first_day=100 + 3 * day)


def run_days_unlabelled(engine, day):
    engine.run_days(1, ticks_per_day=LABEL_TICKS, record=False)


def restored_mid_session(engine, day):
    """Labelled at the edge, and restored from its own snapshot in the middle of each day."""
    engine.open_market(day=HUGE_LABEL)
    trade(engine, 0, LABEL_TICKS // 2)
    engine.restore_state(engine.state_snapshot())
    trade(engine, LABEL_TICKS // 2, LABEL_TICKS - LABEL_TICKS // 2)
    engine.close_market()
    engine.restore_state(engine.state_snapshot())


def day_by_day(route):
    """Each day's minute-by-minute prices (the last session's path), the closing prices and the
    participants' books, for the routes that run their day in one or two sessions."""
    engine = labelled_engine()
    days = []
    for day in range(LABEL_DAYS):
        route(engine, day)
        days.append((engine.session_prices(), engine.prices(), engine.population_report()))
    return days


class TestADayLabelPricesNothing:
    @pytest.mark.parametrize("route", [one_label_every_day, largest_label])
    def test_a_labelled_open_prices_as_the_counter(self, route):
        assert day_by_day(route) == day_by_day(unlabelled_day)

    def test_run_days_first_day_prices_as_the_counter(self):
        assert day_by_day(run_days_first_day) == day_by_day(run_days_unlabelled)

    def test_set_day_mid_session_moves_no_price(self):
        """Relabelled before every session of the day, compared minute by minute."""
        relabelled, unlabelled = labelled_engine(), labelled_engine()
        for day in range(LABEL_DAYS):
            relabelled.open_market()
            unlabelled.open_market()
            for start in (0, 1, 7, 10, 33):
                relabelled.set_day(HUGE_LABEL - start - day)
                ticks = {0: 1, 1: 6, 7: 3, 10: 23, 33: LABEL_TICKS - 33}[start]
                trade(relabelled, start, ticks)
                trade(unlabelled, start, ticks)
                assert relabelled.session_prices() == unlabelled.session_prices()
            relabelled.close_market()
            unlabelled.close_market()
            assert relabelled.prices() == unlabelled.prices()
            assert relabelled.population_report() == unlabelled.population_report()

    def test_a_day_relabelled_mid_session_prices_as_the_counter(self):
        assert [d[1:] for d in day_by_day(relabelled_mid_session)] == \
            [d[1:] for d in day_by_day(unlabelled_day)]

    def test_the_largest_label_restores_from_its_own_snapshots(self):
        """Each restore takes the engine's own snapshot, mid-session and after the close."""
        assert [d[1:] for d in day_by_day(restored_mid_session)] == \
            [d[1:] for d in day_by_day(unlabelled_day)]

    def test_the_largest_day_count_restores_from_its_own_snapshots(self):
        """A snapshot may carry any elapsed_days; the participants' day marker taken at the
        largest still restores, and the restored engine runs on as its original."""
        engine = labelled_engine()
        engine.open_market()
        trade(engine, 0, 10)
        snapshot = engine.state_snapshot()
        snapshot["elapsed_days"] = HUGE_LABEL
        engine.restore_state(snapshot)
        trade(engine, 10, 20)
        copy = engine.fork(1)[0]
        copy.restore_state(engine.state_snapshot())
        assert copy.state_hash() == engine.state_hash()
        trade(engine, 30, 10)
        trade(copy, 30, 10)
        assert copy.session_prices() == engine.session_prices()
        assert copy.population_report() == engine.population_report()

    def test_every_day_number_at_its_largest_together_then_ordinary_days(self):
        """The counter, the label and the days run all at their largest, through closing
        sessions on one opened day, a close, labelled opens and whole days: each state restores
        from its own snapshot and every price stays finite."""
        import math
        import struct

        def holds(engine):
            copy = engine.fork(1)[0]
            copy.restore_state(engine.state_snapshot())
            assert copy.state_hash() == engine.state_hash()
            prices = struct.unpack(f"{len(engine.tickers)}d", engine.prices())
            assert all(math.isfinite(price) for price in prices)

        engine = labelled_engine()
        engine.open_market()
        trade(engine, 0, 10)
        snapshot = engine.state_snapshot()
        snapshot.update(day_count=2**32 - 1, current_day=HUGE_LABEL, elapsed_days=HUGE_LABEL)
        engine.restore_state(snapshot)
        trade(engine, 10, 20)
        holds(engine)
        for minute in (0, 30):
            engine.run_session(10, minute, 3, 30, close_at_end=True)
            holds(engine)
        engine.close_market()
        holds(engine)
        engine.open_market(day=HUGE_LABEL)
        trade(engine, 0, LABEL_TICKS)
        engine.close_market()
        holds(engine)
        engine.run_days(3, ticks_per_day=LABEL_TICKS, record=False, first_day=2**32 - 3)
        holds(engine)
        assert engine.day_count == 2**32 - 1
        assert all(row["orders"] > 0 for row in engine.population_report())
