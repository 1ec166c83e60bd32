"""Engine roster changes, company inputs and model readers: list_instrument, delist, index_of,
the fundamentals, share and volume setters, fair values, the earnings calendar, session news,
the model readers and the opening-cache statics."""

import math
import struct

import pytest

from quorvantis import _core
from test_engine import assert_refused, make
from leaks import assert_flat

RATES = _core.rate_instruments()


def doubles(data):
    return struct.unpack(f"<{len(data) // 8}d", data)


def new_listing(ticker="NEW"):
    return _core.Instrument(ticker=ticker, sector="technology", initial_price=42.0,
                            shares_outstanding=5e6, eps=2.0)


def with_rates():
    return make(_core.random_instruments(3, seed=5) + RATES)


# ---- Roster ----

class TestRoster:
    def test_a_listing_goes_before_the_rate_indices(self):
        engine = with_rates()
        assert engine.list_instrument(new_listing()) == 3
        assert engine.tickers == ["AAA", "AAB", "AAC", "NEW", "UST2Y", "UST10Y", "IGCORP"]
        assert engine.index_of("UST2Y") == 4
        assert engine.order_log[-1]["op"] == "list_instrument"
        assert engine.order_log[-1]["ticker"] == "NEW"
        with pytest.raises(_core.ValidationError, match="this engine holds 7, got 6"):
            engine.set_avg_volume([1.0] * 6)
        engine.set_avg_volume([1e6] * 7)

    @pytest.mark.parametrize("index", [0, 1, 2])
    @pytest.mark.parametrize("opened", [False, True], ids=["between days", "after the open"])
    def test_delisting_shifts_positions_and_survives_a_round_trip(self, index, opened):
        engine = with_rates()
        if opened:
            engine.open_market()
        else:
            engine.run_session(9, 30, 3, 3, close_at_end=True)
            engine.open_market()
            engine.tick(9, 30, 3)
            engine.close_market()
        before = engine.tickers
        for agent in ("b", "a"):
            for ticker in before[:3]:
                engine.submit(agent, ticker, 10.0, limit_price=1.0)
        kept = [o for o in engine.open_orders() if o["ticker"] != before[index]]
        assert engine.delist(index) == before[index]
        assert engine.open_orders() == kept
        assert engine.tickers == before[:index] + before[index + 1:]
        assert engine.index_of(before[index]) is None
        if index + 1 < 3:
            assert engine.index_of(before[index + 1]) == index
        assert engine.order_log[-1] == {"op": "delist", "index": index}
        snapshot = engine.state_snapshot()
        hashed = engine.state_hash()
        engine.restore_state(snapshot)
        assert engine.state_hash() == hashed
        engine.run_session(9, 31, 3, 3, close_at_end=True)
        # n + r values, each equity's in its own slot and the rate indices' at 0.
        for reader in (engine.earnings_surprises, engine.garch_innovation):
            values = doubles(reader())
            assert len(values) == 5
            assert values[2:] == (0.0, 0.0, 0.0)
        assert all(math.isfinite(p) for p in doubles(engine.prices()))

    def test_the_survivors_keep_their_slots_after_a_delist(self):
        engine = with_rates()
        engine.run_session(9, 30, 3, 30, close_at_end=True)
        noise = doubles(engine.garch_innovation())
        engine.delist(1)
        assert doubles(engine.garch_innovation()) == noise[:1] + noise[2:]

    def test_a_listing_between_an_open_and_its_first_tick_keeps_the_snapshot_restorable(self):
        engine = with_rates()
        engine.open_market()
        engine.list_instrument(new_listing())
        engine.delist(0)
        engine.restore_state(engine.state_snapshot())
        engine.run_session(9, 30, 3, 3, close_at_end=True)
        assert all(math.isfinite(p) for p in doubles(engine.prices()))

    @pytest.mark.parametrize(
        "call, text",
        [
            (lambda e: e.list_instrument(RATES[0]),
             "UST2Y is a rate index; rate instruments are fixed when the engine is built. "
             "Include it in the universe instead."),
            (lambda e: e.list_instrument(new_listing("AAB")),
             'ticker "AAB" is already listed, at position 1. Each ticker must be unique: orders '
             "and books find a name by its ticker, so a second one could never be traded. "
             "Delist the first one, or give the new name another ticker."),
            (lambda e: e.list_instrument(new_listing("IGCORP")),
             'ticker "IGCORP" is already listed, at position 5. Each ticker must be unique: '
             "orders and books find a name by its ticker, so a second one could never be "
             "traded. Delist the first one, or give the new name another ticker."),
            (lambda e: e.delist(6), "no instrument at index 6; the roster holds 3"),
            (lambda e: e.delist(3),
             "index 3 is the rate index UST2Y; rate instruments are fixed when the engine is "
             "built and cannot be delisted."),
        ],
        ids=["rates sector", "equity ticker", "rate ticker", "past the end", "rate index"],
    )
    def test_refusals(self, call, text):
        assert_refused(with_rates(), call, _core.ValidationError, text)

    def test_argument_types(self):
        engine = make()
        with pytest.raises(TypeError, match="instrument"):
            engine.list_instrument("AAA")
        with pytest.raises((TypeError, OverflowError, _core.ValidationError)):
            engine.delist(-1)
        assert engine.index_of("aaa") is None

    @pytest.mark.parametrize("bonds", [False, True])
    def test_the_last_equity_can_go(self, bonds):
        engine = make(_core.random_instruments(1, seed=5) + (RATES if bonds else []))
        engine.delist(0)
        engine.restore_state(engine.state_snapshot())
        if bonds:
            engine.run_days(2, ticks_per_day=3)
            assert all(math.isfinite(p) for p in doubles(engine.prices()))
        else:
            tape = ("is too many for one session of 0 instruments: its tape would not fit in "
                    "memory. Run the day as several shorter sessions.")
            assert_refused(engine, lambda e: e.run_session(9, 30, 3, 2**64 - 1),
                           _core.ValidationError, f"ticks = {2**64 - 1} " + tape)
            assert_refused(engine, lambda e: e.run_days(1), _core.ValidationError, None)
        engine.open_market()
        engine.tick(9, 30, 3)
        engine.close_market()
        assert math.isfinite(engine.economy()["vix"])


# ---- Setters ----

class TestSetters:
    def test_fundamentals_refuse_an_infinity_before_a_wrong_length(self):
        assert_refused(
            make(), lambda e: e.set_fundamentals([1.0], [1.0, math.inf, 1.0], [1.0, 1.0, 1.0]),
            _core.ValidationError,
            "book_value_per_share[1] = inf. Each value must be finite, or NaN to clear it, as "
            "Instrument takes it; nothing was written.")
        assert_refused(make(), lambda e: e.set_fundamentals([1.0], [1.0] * 3, [1.0] * 3),
                       _core.ValidationError, "eps has 1 values for 3 companies")

    def test_nan_clears_a_figure_and_is_logged(self):
        engine = make()
        engine.set_fundamentals([math.nan, 2.0, 3.0], [4.0, 5.0, 6.0], [0.1, 0.2, 0.3])
        eps, book, growth = engine.fundamentals()
        assert math.isnan(eps[0]) and eps[1:] == [2.0, 3.0]
        assert book == [4.0, 5.0, 6.0] and growth == [0.1, 0.2, 0.3]
        assert engine.order_log[-1] == {
            "op": "set_fundamentals", "eps": [None, 2.0, 3.0],
            "book_value_per_share": [4.0, 5.0, 6.0], "revenue_growth": [0.1, 0.2, 0.3]}

    def test_share_counts(self):
        assert_refused(make(), lambda e: e.set_shares_outstanding([1e6, 0.0, 1e6]),
                       _core.ValidationError,
                       "shares_outstanding[1] (AAB-1) is 0; a share count is finite and above 0")
        engine = make()
        tiny = 5e-324
        engine.set_shares_outstanding([tiny, 2e6, 3e6])
        assert engine.shares_outstanding() == [tiny, 2e6, 3e6]
        assert engine.order_log[-1] == {"op": "set_shares_outstanding",
                                        "shares": [tiny, 2e6, 3e6]}

    def test_avg_volume_counts_the_rate_indices(self):
        assert_refused(with_rates(), lambda e: e.set_avg_volume([1.0] * 3),
                       _core.ValidationError,
                       "set_avg_volume needs one value per instrument: this engine holds 6, "
                       "got 3. The column is positional, so a short or long list would attach "
                       "volumes to the wrong names.")
        engine = with_rates()
        engine.set_avg_volume([1e6, 2e6, 3e6, 4e6, 5e6, 6e6])
        assert engine.order_log[-1]["op"] == "set_avg_volume"

    @pytest.mark.parametrize("horizon", [0, 2520])
    def test_earnings_calendar_accepts_its_bounds(self, horizon):
        entries = make().earnings_calendar(horizon)
        assert len(entries) == (0 if horizon == 0 else 3 * 40)
        assert all(list(e) == ["ticker", "session", "sessions_ahead"] for e in entries)
        assert [(e["session"], e["ticker"]) for e in entries] == sorted(
            (e["session"], e["ticker"]) for e in entries)

    @pytest.mark.parametrize("horizon", [-1, 2521])
    def test_earnings_calendar_refuses_outside_its_bounds(self, horizon):
        assert_refused(make(), lambda e: e.earnings_calendar(horizon=horizon),
                       _core.ValidationError,
                       f"horizon is {horizon}. It is a number of sessions, in [0, 2520].")

    def test_earnings_calendar_is_empty_without_surprises(self):
        model = _core.ModelParams.from_preset("pt-v21", earnings_surprise_sigma=0.0)
        assert make(model=model).earnings_calendar(2520) == []

    def test_fair_values_and_model_readers(self):
        engine = make()
        values = engine.fair_values()
        assert len(values) == 3 and all(v > 0.0 for v in values)
        assert engine.model_params == engine.model.to_dict()
        assert engine.model_fingerprint == engine.model_params["name"] == "pt-v21"

    def test_session_news_is_empty_before_the_first_open(self):
        assert make().session_news() == []

    def test_session_news_reads_the_day_counter_not_the_label(self):
        engine = make(_core.random_instruments(20, seed=1))
        engine.open_market(day=100)
        drawn = engine.session_news()
        assert drawn and {item["day"] for item in drawn} == {0}
        for closed in (1, 2, 3):  # closing sessions, no open between: N ahead
            engine.run_session(9, 29 + closed, 3, 1, close_at_end=True)
            assert {item["day"] for item in engine.session_news()} == {closed}
        engine.close_market()
        news = engine.session_news()
        assert engine.day_count == 4 and {item["day"] for item in news} == {3}
        assert [{**item, "day": 0} for item in news] == drawn


# ---- Noise ----

class TestNoise:
    @pytest.mark.parametrize("model, has_overnight", [("pt-v21", True), ("pt-v18", False)])
    def test_the_parts_add_up_to_garch_innovation(self, model, has_overnight):
        engine = make(model=model)
        engine.run_days(1)
        engine.open_market()  # a second open, which moves names overnight under pt-v21
        engine.run_session(9, 30, 3, 390)
        parts = [doubles(engine.noise_split(part)) for part in ("market", "sector", "idio")]
        noise = doubles(engine.garch_innovation())
        random = doubles(engine.attribution("random_noise"))
        overnight = doubles(engine.attribution("overnight"))
        assert any(overnight) == has_overnight
        for name, day, r, o in zip(zip(*parts), noise, random, overnight):
            assert math.isclose(sum(name), day, abs_tol=1e-15)
            assert math.isclose(r + o, day, abs_tol=1e-15)

    def test_a_commensurate_blend_steps_the_variance_on_other_noise(self):
        plain = make()
        blended = make(model=_core.ModelParams.from_preset(
            "pt-v21", garch_innovation_commensurate=1.0))
        # One state under both models: the snapshot's model name is the only guard.
        snapshot = plain.state_snapshot()
        snapshot["model_fingerprint"] = blended.model_fingerprint
        blended.restore_state(snapshot)
        noise, variances = [], []
        for engine in (plain, blended):
            engine.run_session(9, 30, 3, 390)
            noise.append(engine.garch_innovation())
            engine.close_market()
            variances.append(engine.column("garch_variance"))
        assert noise[0] == noise[1] and variances[0] != variances[1]


# ---- Cache statics ----

class TestCacheStatics:
    def test_a_negative_capacity_is_refused(self):
        with pytest.raises(_core.ValidationError) as raised:
            _core.Engine.set_opening_cache_capacity(-1)
        assert str(raised.value) == "entries must be 0 or more, got -1"

    def test_capacity_zero_empties_the_cache_and_keeps_the_counts(self):
        try:
            make()
            before = _core.Engine.opening_cache_info()
            _core.Engine.set_opening_cache_capacity(entries=0)
            after = _core.Engine.opening_cache_info()
            assert list(after) == ["capacity", "entries", "names", "hits", "misses"]
            assert (after["capacity"], after["entries"], after["names"]) == (0, 0, 0)
            assert after["hits"] - before["hits"] == 0
            assert after["misses"] - before["misses"] == 0
        finally:
            _core.Engine.set_opening_cache_capacity(16)


# ---- Leaks ----

class TestRosterNoLeaks:
    CALLS = 20_000

    def test_calls_leave_allocations_and_reference_counts_flat(self):
        engine = make()
        listing = new_listing()
        values = [1e6, 2e6, 3e6]
        watched = [engine, listing, values]

        def round_():
            engine.fundamentals()
            engine.fair_values()
            engine.shares_outstanding()
            engine.set_shares_outstanding(values)
            engine.earnings_calendar(63)
            engine.session_news()
            engine.index_of("AAB")
            engine.model_params
            engine.model_fingerprint
            engine.list_instrument(listing)
            engine.delist(3)
            for call in (lambda: engine.delist(9), lambda: engine.list_instrument(listing.ticker),
                         lambda: engine.set_fundamentals(values, values, [math.inf]),
                         lambda: engine.earnings_calendar(-1)):
                try:
                    call()
                except (ValueError, TypeError):
                    pass

        # The order log grows by three entries a round; each is a few blocks at most.
        assert_flat(round_, watched, warm=200, rounds=self.CALLS // 20)
