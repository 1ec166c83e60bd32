"""The smallest and largest prices, sizes and share counts an Instrument or a setter accepts: no
fill, rung or resting depth is priced at or below 0 or past the largest price, a subnormal
share count prices finitely, a summed market cap follows its caps down to the smallest double,
and a tiny daily volume keeps the impact memory within its bound. After each edge, and after
all of them in one engine, every price is finite and above 0, the engine's own snapshot
restores to the same state hash, and ordinary orders and a whole day still do."""

import math

import pytest

from quorvantis import _core
from test_engine import doubles

LARGEST_PRICE = 1e50
SUBNORMAL = 5e-324


def instrument(ticker, sector="technology", **fields):
    fields.setdefault("initial_price", 50.0)
    fields.setdefault("shares_outstanding", 1e6)
    return _core.Instrument(ticker, sector, **fields)


def assert_fills_priced(report):
    """Every fill and its reference lie above 0 and at most the largest price."""
    for fill in report["fills"]:
        assert 0.0 < fill["price"] <= LARGEST_PRICE, fill
        assert 0.0 < fill["reference"] <= LARGEST_PRICE, fill


def assert_sound(engine):
    """Prices finite and above 0, and the engine's own snapshot restores to its hash."""
    assert all(math.isfinite(p) and p > 0.0 for p in doubles(engine.prices()))
    expected = engine.state_hash()
    engine.restore_state(engine.state_snapshot())
    assert engine.state_hash() == expected


def submit(engine, agent, ticker, quantity, **kwargs):
    report = engine.submit(agent, ticker, quantity, **kwargs)
    assert_fills_priced(report)
    return report


def ordinary_use(engine, tickers):
    """Orders of 1 to 10,000 shares on each name, then a whole day."""
    for ticker in tickers:
        for i, quantity in enumerate([1.0, -100.0, 10_000.0, -10_000.0]):
            submit(engine, f"o{i}", ticker, quantity)
            assert_sound(engine)
        price = doubles(engine.prices())[engine.tickers.index(ticker)]
        submit(engine, "lim", ticker, 5_000.0, limit_price=min(price * 1.01, LARGEST_PRICE))
        assert_sound(engine)
    engine.run_session(9, 30, 3, 390, close_at_end=True)
    assert_sound(engine)
    engine.open_market()


# ---- The edges, each as the probe met it ----

def cent_floor(model):
    """A name at the cent floor: the bids the impact memory reprices fell to 0."""
    e = _core.Engine(seed=13, model=model, universe=[instrument("AAA", initial_price=0.01)])
    submit(e, "ann", "AAA", 1.0)
    report = submit(e, "bo", "AAA", -10.0)
    assert report["filled"] == 10.0 and report["worst_price"] == 0.01
    return e


def subnormal_share_count(model):
    """A positive subnormal share count is accepted on a one-equity engine."""
    e = _core.Engine(seed=13, model=model, universe=[instrument("AAA")])
    e.set_shares_outstanding([SUBNORMAL])
    assert e.shares_outstanding() == [SUBNORMAL]
    return e


def summed_cap_below_every_bound(model):
    """A big name delisted leaves a tiny one: the summed cap the watches keep is 1e-101."""
    e = _core.Engine(seed=3, model=model, universe=[
        instrument("BIG"),
        instrument("TNY", initial_price=1e-50, shares_outstanding=1e-99, avg_volume=0.0)])
    e.delist(0)
    e.run_days(1)
    return e


def summed_cap_underflowing_to_zero(model):
    """5e-324 shares at 1e-50 sum below the smallest double: a day with no reading."""
    e = _core.Engine(seed=3, model=model, universe=[
        instrument("BIG"),
        instrument("TNY", initial_price=1e-50, shares_outstanding=SUBNORMAL, avg_volume=0.0)])
    e.run_days(1)
    e.delist(0)
    e.run_days(1)
    return e


def subnormal_shares_in_a_session(model):
    """The base size falls back to 0.5% of 5e-324 shares, which is 0."""
    e = _core.Engine(seed=13, model=model, universe=[
        instrument("C1", "energy", shares_outstanding=SUBNORMAL, avg_volume=0.0),
        instrument("P", "healthcare")])
    e.run_session(9, 30, 3, 1, fills={"C1": (10.0, 10.0)})
    return e


def tiny_volume_at_the_cent_floor(model):
    e = _core.Engine(seed=13, model=model, universe=[
        instrument("AAA", initial_price=0.01, avg_volume=1e-10)])
    submit(e, "b", "AAA", 10.0)
    e.run_session(9, 30, 3, 390, close_at_end=True)
    e.open_market()
    return e


def tiny_volume_with_a_resting_buy(model):
    e = _core.Engine(seed=13, model=model, universe=[
        instrument("AAA", avg_volume=1e-6), instrument("BBB", "energy", shares_outstanding=2e8),
        instrument("CCC", "healthcare")])
    submit(e, "b", "AAA", 10.0, limit_price=49.5)
    for _ in range(2):
        e.run_session(9, 30, 3, 390, close_at_end=True)
        e.open_market()
    return e


def price_at_the_largest(model):
    """The maker's asks above a price of 1e50 lie past every price."""
    e = _core.Engine(seed=13, model=model, universe=[
        instrument("AAA", initial_price=1e50, shares_outstanding=1.0)])
    report = submit(e, "ann", "AAA", 10.0)
    assert report["filled"] == 10.0 and report["worst_price"] == LARGEST_PRICE
    # Through the maker's rungs (about 50,000 shares) into the latent depth behind them.
    assert submit(e, "bo", "AAA", 100_000.0)["worst_price"] == LARGEST_PRICE
    return e


def short_interest_at_the_largest(model):
    """Short interest of 1e50 widens the spread to asks of 3.7e50."""
    e = _core.Engine(seed=13, model=model, universe=[
        instrument("AAA", initial_price=1e10, short_interest=1e50)])
    assert submit(e, "ann", "AAA", 1.0)["worst_price"] == LARGEST_PRICE
    return e


def tiny_volume_sweep(avg_volume):
    """The memory reprices the asks a 10,000-share buy sweeps past every price (and to inf)."""
    def edge(model):
        e = _core.Engine(seed=13, model=model, universe=[instrument("AAA", avg_volume=avg_volume)])
        submit(e, "s", "AAA", -1.0)
        # A ladder of one-share rungs: on pt-v21 the first two fill at 50.1 and 50.2.
        assert submit(e, "b", "AAA", 10_000.0)["filled"] >= 10.0
        return e
    return edge


EDGES = {
    "cent floor": (cent_floor, ["AAA"]),
    "subnormal share count": (subnormal_share_count, ["AAA"]),
    "summed cap below 1e-100": (summed_cap_below_every_bound, ["TNY"]),
    "summed cap underflowing to 0": (summed_cap_underflowing_to_zero, ["TNY"]),
    "subnormal shares in a session": (subnormal_shares_in_a_session, ["C1", "P"]),
    "avg_volume 1e-10 at a cent": (tiny_volume_at_the_cent_floor, ["AAA"]),
    "avg_volume 1e-6 with a resting buy": (tiny_volume_with_a_resting_buy, ["AAA"]),
    "price 1e50": (price_at_the_largest, ["AAA"]),
    "short interest 1e50": (short_interest_at_the_largest, ["AAA"]),
    "avg_volume 1e-10 swept": (tiny_volume_sweep(1e-10), ["AAA"]),
    "avg_volume 1e-6 swept": (tiny_volume_sweep(1e-6), ["AAA"]),
}


# A whole day run over an edge's own minutes of it repeats them, and says so.
REPEATED_MINUTES = pytest.mark.filterwarnings("ignore:run_session started at:RuntimeWarning")


# The default model, and one with neither latent depth nor impact memory: the maker's ladder
# alone.
@REPEATED_MINUTES
@pytest.mark.parametrize("model", ["pt-v21", "pt-v1"])
@pytest.mark.parametrize("name", EDGES)
def test_an_edge_prices_within_the_domain_and_restores(name, model):
    make, tickers = EDGES[name]
    engine = make(model)
    assert_sound(engine)
    ordinary_use(engine, tickers)


@REPEATED_MINUTES
@pytest.mark.parametrize("model", ["pt-v21", "pt-v1"])
def test_the_edges_together(model):
    """Every edge above on one engine, then the same orders, setters and days."""
    universe = [
        instrument("CENT", initial_price=0.01),
        instrument("SUB", "energy", shares_outstanding=SUBNORMAL, avg_volume=0.0),
        instrument("TOP", "utilities", initial_price=1e50, shares_outstanding=1.0),
        instrument("SHORT", "financial_services", initial_price=1e10, short_interest=1e50),
        instrument("THIN", "healthcare", avg_volume=1e-10),
        instrument("THIN6", "industrials", avg_volume=1e-6),
        instrument("TNY", "materials", initial_price=1e-50, shares_outstanding=1e-99,
                   avg_volume=0.0),
    ]
    e = _core.Engine(seed=13, model=model, universe=universe + _core.rate_instruments())
    tickers = [i.ticker for i in universe]
    submit(e, "ann", "CENT", 1.0)
    submit(e, "bo", "CENT", -10.0)
    submit(e, "ann", "TOP", 10.0)
    submit(e, "ann", "SHORT", 1.0)
    submit(e, "s", "THIN", -1.0)
    submit(e, "b", "THIN", 10_000.0)
    submit(e, "b", "THIN6", 10.0, limit_price=49.5)
    e.run_session(9, 30, 3, 1, fills={"SUB": (10.0, 10.0), "THIN": (10.0, 0.0)})
    assert_sound(e)
    e.set_shares_outstanding([1e6, SUBNORMAL, 1.0, 1e6, SUBNORMAL, 1e6, SUBNORMAL])
    assert_sound(e)
    for _ in range(2):
        e.run_session(9, 30, 3, 390, close_at_end=True)
        assert_sound(e)
        e.open_market()
    ordinary_use(e, tickers)
    # Only the subnormal count at a cent is left: the watches' summed cap underflows to 0.
    for ticker in ["CENT", "SUB", "TOP", "SHORT", "THIN", "THIN6"]:
        e.delist(e.tickers.index(ticker))
        assert_sound(e)
    # ordinary_use leaves the next day open, and run_days runs whole days.
    e.run_session(9, 30, 3, 390, close_at_end=True)
    assert_sound(e)
    e.run_days(2)
    assert_sound(e)
    ordinary_use(e, ["TNY"])
