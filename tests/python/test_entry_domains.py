"""What the roster's entry points accept lies in the domains restore checks: an Instrument's
values, the constructors' universe (its summed market cap, and each beta as the build normalises
it), a listing and the company setters. A value past a domain is refused with its rule and
changes nothing; at every domain's edge the value is accepted, and the engine it enters runs
whole days with finite prices and restores its own snapshot to the same state hash."""

import math
import struct

import pytest

from quorvantis import _core
from test_engine import (assert_five_days_restore, assert_refused, every_edge_input,
                         orders_and_vix_target_at_edges)
from test_engine_values import equity, rate

ValidationError = _core.ValidationError

ABOVE_LARGEST = math.nextafter(1e50, math.inf)  # 1.0000000000000003e50
BELOW_SMALLEST = math.nextafter(1e-50, 0.0)  # 9.999999999999999e-51
# Times a price of 1e50 this is a market cap of exactly 1e100.
CAP_EDGE_SHARES = math.nextafter(1e50, 0.0)
RATES = _core.rate_instruments()
# The build keeps every beta as given.
FLAT_BETAS = _core.ModelParams.from_preset("pt-v21", market_beta_normalise=0.0)

SUMMED_CAP = "the listed companies' summed market cap {} must be from 0 to 10**100, got {}"
AVG_VOLUME = ("avg_volume[{}] = {} is not from 10**-50 to 10**50 (shares). Zero is not an empty "
              "book here -- the maker reads a zero as ABSENT and quotes off realised volume "
              "instead, so it thins nothing. Scale the column down to thin it.")
FUNDAMENTAL = ("{}[{}] = {}. Each value must be from -10**50 to 10**50 (dollars), or NaN to "
               "clear it, as Instrument takes it; nothing was written.")


def peers():
    """Two ordinary names beside the one a case sets at an edge."""
    return [equity("BBB", "energy", shares_outstanding=2e8), equity("CCC", "healthcare")]


def engine_of(universe, model=None):
    return _core.Engine(seed=11, universe=universe, model=model)


def doubles(data):
    return struct.unpack(f"<{len(data) // 8}d", data)


# ---- Refusals ----

class TestInstrument:
    @pytest.mark.parametrize(
        "make, text",
        [
            (lambda: equity(initial_price=ABOVE_LARGEST),
             "initial_price must be from 10**-50 to 10**50 (dollars), got 1.0000000000000003e50"),
            (lambda: equity(initial_price=BELOW_SMALLEST),
             "initial_price must be from 10**-50 to 10**50 (dollars), got 9.999999999999999e-51"),
            (lambda: rate(initial_price=ABOVE_LARGEST),
             "initial_price must be from 10**-50 to 10**50 (dollars), got 1.0000000000000003e50"),
            # The price's domain joins its own check, before the share count's.
            (lambda: equity(initial_price=ABOVE_LARGEST, shares_outstanding=math.inf),
             "initial_price must be from 10**-50 to 10**50 (dollars), got 1.0000000000000003e50"),
            (lambda: equity(shares_outstanding=ABOVE_LARGEST),
             "shares_outstanding must be above 0 and at most 10**50, got 1.0000000000000003e50"),
            (lambda: rate(shares_outstanding=ABOVE_LARGEST),
             "shares_outstanding must be above 0 and at most 10**50, got 1.0000000000000003e50"),
            (lambda: equity(initial_price=1e50, shares_outstanding=1e50, avg_volume=-1.0),
             "market_cap = initial_price * shares_outstanding must be from 0 to 10**100, got "
             "1.0000000000000002e100"),
            (lambda: equity(avg_volume=ABOVE_LARGEST),
             "avg_volume must be 0 (none) or from 10**-50 to 10**50 (shares), got "
             "1.0000000000000003e50"),
            (lambda: equity(avg_volume=1e-51, beta=-1.0),
             "avg_volume must be 0 (none) or from 10**-50 to 10**50 (shares), got 1e-51"),
            (lambda: rate(avg_volume=BELOW_SMALLEST),
             "avg_volume must be 0 (none) or from 10**-50 to 10**50 (shares), got "
             "9.999999999999999e-51"),
            (lambda: equity(short_interest=ABOVE_LARGEST),
             "short_interest must be from 0 to 10**50 (shares), got 1.0000000000000003e50"),
            (lambda: equity(eps=-ABOVE_LARGEST, book_value_per_share=math.inf),
             "eps must be from -10**50 to 10**50 (dollars), got -1.0000000000000003e50"),
            (lambda: equity(book_value_per_share=ABOVE_LARGEST, revenue_growth=math.nan),
             "book_value_per_share must be from -10**50 to 10**50 (dollars), got "
             "1.0000000000000003e50"),
        ],
        ids=["price above", "price below", "rate level", "price before shares", "shares",
             "rate units", "market cap", "avg_volume above", "avg_volume below",
             "rate avg_volume", "short_interest", "eps", "book value"],
    )
    def test_refusals(self, make, text):
        with pytest.raises(ValidationError) as raised:
            make()
        assert str(raised.value) == text

    @pytest.mark.parametrize(
        "fields",
        [
            {"initial_price": 1e50}, {"initial_price": 1e-50}, {"shares_outstanding": 1e50},
            {"initial_price": 1e50, "shares_outstanding": CAP_EDGE_SHARES},
            {"avg_volume": 1e-50}, {"avg_volume": 1e50}, {"avg_volume": 0.0},
            {"short_interest": 1e50}, {"eps": -1e50, "book_value_per_share": 1e50},
            {"eps": 1e50, "book_value_per_share": -1e50}, {"beta": 1e300},
            {"revenue_growth": 1e300},
        ],
    )
    def test_edges_are_accepted(self, fields):
        assert isinstance(equity(**fields), _core.Instrument)


def build_batch(universe, model=None):
    return _core.EngineBatch(seeds=[1, 2], universe=universe, model=model)


# A small name whose beta the normalisation lifts past the domain: the big name's beta of 0.8
# holds almost all of the cap.
SMALL_HIGH_BETA = [equity(beta=101.0, shares_outstanding=1e6),
                   equity("BBB", beta=0.8, shares_outstanding=1e10)]


class TestConstructors:
    @pytest.mark.parametrize("build", [engine_of, build_batch], ids=["Engine", "EngineBatch"])
    @pytest.mark.parametrize(
        "universe, model, text",
        [
            ([equity(initial_price=1e50, shares_outstanding=5e49),
              equity("BBB", initial_price=1e50, shares_outstanding=5e49)], None,
             SUMMED_CAP.format("(each equity's initial_price * shares_outstanding)",
                               "1.0000000000000002e100")),
            (SMALL_HIGH_BETA, None,
             "beta of universe[0] (AAA) must be from -100 to 100 (a market beta) once "
             "normalised by the roster's cap-weighted mean beta, got 101, which becomes "
             "124.68843352672509"),
            ([equity(beta=100.5)], FLAT_BETAS,
             "beta of universe[0] (AAA) must be from -100 to 100 (a market beta), got 100.5"),
            # Past 3.6e298 the cap-weighted sum overflows and the build keeps every beta.
            ([equity("BBB", beta=1.0, shares_outstanding=1e6),
              equity(beta=4e298, shares_outstanding=1e10)], None,
             "beta of universe[1] (AAA) must be from -100 to 100 (a market beta), got 4e298"),
        ],
        ids=["cap above", "normalised beta", "beta kept", "beta overflow"],
    )
    def test_refusals(self, build, universe, model, text):
        with pytest.raises(ValidationError) as raised:
            build(universe, model)
        assert str(raised.value) == text

    def test_a_dominant_name_may_carry_any_beta_the_normalisation_brings_back(self):
        engine = engine_of([equity("BBB", shares_outstanding=1e6),
                               equity(beta=1e200, shares_outstanding=1e10)])
        betas = doubles(engine.column("beta"))
        assert betas[1] == pytest.approx(1.0, rel=1e-3) and 0.0 < betas[0] < 1e-190


def with_rates(universe=None):
    return engine_of((universe or [equity(), *peers()]) + RATES)


class TestRosterCalls:
    @pytest.mark.parametrize(
        "prepare, call, text",
        [
            (None, lambda e: e.list_instrument(equity("NEW", beta=100.1)),
             "beta must be from -100 to 100 (a market beta), got 100.1; a listing keeps its "
             "beta as given"),
            (lambda e: e.list_instrument(
                equity("NEW", initial_price=1e50, shares_outstanding=CAP_EDGE_SHARES)),
             lambda e: e.list_instrument(
                 equity("TOO", initial_price=1e50, shares_outstanding=CAP_EDGE_SHARES)),
             SUMMED_CAP.format("with TOO listed", "2e100")),
            (None, lambda e: e.set_shares_outstanding([ABOVE_LARGEST, 1e6, 0.0]),
             "shares_outstanding[0] (AAA-0) is 1.0000000000000003e50; a share count is above 0 "
             "and at most 10**50"),
            (None, lambda e: e.set_avg_volume([1e6, 1e6, 0.0, 1e6, 1e6, ABOVE_LARGEST]),
             "avg_volume[2] = 0 is not a positive, finite share count. Zero is not an empty "
             "book here -- the maker reads a zero as ABSENT and quotes off realised volume "
             "instead, so it thins nothing. Scale the column down to thin it."),
            (None, lambda e: e.set_avg_volume([1e6, 1e6, 1e6, 1e6, 1e6, ABOVE_LARGEST]),
             AVG_VOLUME.format(5, "1.0000000000000003e50")),
            (None, lambda e: e.set_avg_volume([BELOW_SMALLEST, 0.0, 1e6, 1e6, 1e6, 1e6]),
             AVG_VOLUME.format(0, "9.999999999999999e-51")),
            (None, lambda e: e.set_fundamentals([-ABOVE_LARGEST], [math.inf] * 3, [1.0] * 3),
             FUNDAMENTAL.format("eps", 0, "-1.0000000000000003e50")),
            (None, lambda e: e.set_fundamentals([1.0] * 3, [1.0, math.nan, ABOVE_LARGEST],
                                                [1e300] * 3),
             FUNDAMENTAL.format("book_value_per_share", 2, "1.0000000000000003e50")),
        ],
        ids=["listing beta", "listing cap", "share count", "zero volume first",
             "rate volume above", "volume below", "eps", "book value"],
    )
    def test_refusals(self, prepare, call, text):
        engine = with_rates()
        if prepare is not None:
            prepare(engine)
        assert_refused(engine, call, ValidationError, text)

    @pytest.mark.parametrize(
        "universe, shares, text",
        [
            ([equity(initial_price=1e50, shares_outstanding=1.0), *peers()],
             [1e50, 1e6, 1e6],
             "shares_outstanding[0] (AAA-0) is 1e50, a market cap of 1.0000000000000002e100 at "
             "its price of 1e50; a market cap is from 0 to 10**100"),
            ([equity(initial_price=1e50, shares_outstanding=1.0),
              equity("BBB", initial_price=1e50, shares_outstanding=1.0)],
             [CAP_EDGE_SHARES, CAP_EDGE_SHARES],
             SUMMED_CAP.format("at these share counts and the standing prices", "2e100")),
        ],
        ids=["one cap", "summed cap above"],
    )
    def test_share_counts_keep_the_market_caps_in_their_domains(self, universe, shares, text):
        assert_refused(engine_of(universe), lambda e: e.set_shares_outstanding(shares),
                       ValidationError, text)

    def test_a_summed_cap_follows_its_caps_down_to_the_smallest_double(self):
        """A sum of caps has their domain: a lone name at the bottom of the price and share
        domains is built, listed and given its share count."""
        engine = engine_of([equity(initial_price=1e-50, shares_outstanding=1e-51)])
        engine.list_instrument(equity("NEW", initial_price=1e-50, shares_outstanding=5e-324))
        engine.set_shares_outstanding([5e-324, 5e-324])
        assert engine.shares_outstanding() == [5e-324, 5e-324]
        assert_five_days_restore(engine)


# ---- Edges ----

EDGE_FIELDS = {
    "price at 1e50": {"initial_price": 1e50},
    "price at 1e-50": {"initial_price": 1e-50},
    "shares at 1e50": {"shares_outstanding": 1e50},
    "shares subnormal": {"shares_outstanding": 5e-324},
    "avg_volume at 1e-50": {"avg_volume": 1e-50},
    "avg_volume at 1e50": {"avg_volume": 1e50},
    "avg_volume 0": {"avg_volume": 0.0},
    "short_interest at 1e50": {"short_interest": 1e50},
    "eps and book value at -1e50": {"eps": -1e50, "book_value_per_share": -1e50},
    "eps and book value at 1e50": {"eps": 1e50, "book_value_per_share": 1e50},
    # Its summed market cap is at its edge too.
    "market cap at 1e100": {"initial_price": 1e50, "shares_outstanding": CAP_EDGE_SHARES},
}
EDGE_RATES = [rate("UST2Y", initial_price=1e50, avg_volume=1e-50),
              rate("UST10Y", initial_price=1e-50, shares_outstanding=1e50),
              rate("IGCORP", avg_volume=1e50)]


def listing_at_edges(engine):
    engine.list_instrument(equity("NEW", beta=100.0, initial_price=1e-50, avg_volume=1e50))


def setters_at_edges(engine):
    n = len(engine.tickers) - 3
    engine.set_avg_volume(([1e-50, 1e50] * n)[:n] + [1e50, 1e-50, 1e50])
    # The last equity's price is 50 or below.
    engine.set_shares_outstanding([1e50 if i == n - 1 else 1e6 for i in range(n)])
    engine.set_fundamentals(([1e50, -1e50] * n)[:n], ([-1e50, 1e50] * n)[:n], [1e300] * n)


class TestEdges:
    @pytest.mark.parametrize("name", EDGE_FIELDS)
    def test_an_instrument_at_an_edge(self, name):
        assert_five_days_restore(engine_of([equity(**EDGE_FIELDS[name]), *peers()]))

    def test_a_beta_at_100_kept_as_given(self):
        assert_five_days_restore(engine_of([equity(beta=100.0), *peers()], FLAT_BETAS))

    def test_rate_indices_at_their_edges(self):
        assert_five_days_restore(engine_of([equity(), *peers(), *EDGE_RATES]))

    def test_flow_handed_in_to_a_rate_index_at_the_largest_average_volume(self):
        """A day of background volume at 1e50 adds up to it; the flow passes it."""
        engine = _core.Engine(seed=13, universe=[
            _core.Instrument("AAA", "energy", initial_price=50.0, shares_outstanding=1e6),
            _core.Instrument("UST10Y", "rates", initial_price=100.0, shares_outstanding=3e8,
                             avg_volume=1e50)])
        assert_five_days_restore(engine, fills={"UST10Y": (1e40, 0.0)})

    @pytest.mark.parametrize("edit", [listing_at_edges, setters_at_edges],
                             ids=["listing", "setters"])
    def test_roster_calls_at_their_edges(self, edit):
        engine = with_rates()
        edit(engine)
        assert_five_days_restore(engine)

    def test_edges_together(self):
        universe = [equity(f"E{i:02}", **f) for i, f in enumerate(EDGE_FIELDS.values())]
        universe.append(equity("BETA", beta=100.0))
        engine = engine_of(universe + EDGE_RATES, FLAT_BETAS)
        listing_at_edges(engine)
        setters_at_edges(engine)
        assert_five_days_restore(engine)

    def test_every_entry_point_at_its_edges_together(self):
        """The roster's edges with the orders', the VIX target's and each session input's."""
        universe = [equity(f"E{i:02}", **f) for i, f in enumerate(EDGE_FIELDS.values())]
        engine = engine_of(universe + [equity("BETA", beta=100.0)] + EDGE_RATES, FLAT_BETAS)
        listing_at_edges(engine)
        setters_at_edges(engine)
        orders_and_vix_target_at_edges(engine, "E00", "E01")
        assert_five_days_restore(engine, **every_edge_input("E00", "E01", universe[1].sector))
