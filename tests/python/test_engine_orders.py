"""Engine's trading surface for agents: placement and its refusals, the order report, batches,
cancelling, collecting fills and impacts, open orders, the arrival order, the live-book flag,
the depth-counterfactual switch and the detached book."""

import gc
import math
import struct

import pytest

from quorvantis import Population, _core
from test_engine import assert_five_days_restore, assert_refused, make
from test_engine_draws import MASK, mix
from leaks import assert_flat, fresh

ValidationError = _core.ValidationError
OrderError = _core.OrderError

EQUITIES = _core.random_instruments(3, seed=5)
UNIVERSE = EQUITIES + _core.rate_instruments()
A, B, C = (instrument.ticker for instrument in EQUITIES)
SEED = 7
OWNERS = (" cannot place orders: agent labels are non-empty and not one of the book's own "
          "owners (mm, depth, flow, range)")
RATE_TEXT = (" is a simulated rate index, and the agent-facing book holds equities only: pass "
             "its flow in run_session's fills")
ABOVE = math.nextafter(1e50, math.inf)  # written 1.0000000000000003e50
LIMIT_DOMAIN = "limit_price must be from 10**-50 to 10**50 (dollars), got "
SIZE_DOMAIN = "quantity must be from 0 to 10**50 in size for a limit order, got "
REPORT_KEYS = ["order_id", "agent", "ticker", "side", "requested", "filled", "average_price",
               "worst_price", "reference", "resting", "unfilled", "mode", "fills"]
FILL_KEYS = ["agent", "order_id", "ticker", "side", "quantity", "price", "liquidity",
             "counterparty", "reference", "day", "tick", "sequence"]
OPEN_KEYS = ["order_id", "agent", "ticker", "side", "limit_price", "quantity", "remaining",
             "sequence", "mode"]
TREND = {"kind": "trend", "name": "t", "size": 1.0, "rate": 0.5, "interval": 5, "band": 0.1,
         "lookback": 20, "scale": 1.5}


def engine(**overrides):
    model = _core.ModelParams.from_preset("pt-v21", **overrides) if overrides else None
    return make(UNIVERSE, model=model)


# The latent depth off, and every dial that only shapes it.
NO_DEPTH = dict(book_depth_coefficient=0.0, book_depth_exponent=0.0, book_depth_reach=0.0,
                book_depth_nesting=0.0, book_refill_half_life=0.0, impact_memory_coefficient=0.0)
NO_SHARED = dict(book_shared=0.0, book_refill_half_life=0.0, impact_memory_coefficient=0.0)


def _price(e, ticker):
    data = e.prices()
    return struct.unpack(f"<{len(data) // 8}d", data)[e.tickers.index(ticker)]


def far_bid(e, ticker=A):
    return _price(e, ticker) * 0.5


def submits(e):
    return [entry for entry in e.order_log if entry["op"] == "submit"]


# ---- Placement refusals ----

def waiting_engine():
    """An engine whose book holds ann's order "x1" and the id bo's next generated order gets."""
    e = engine()
    e.submit("ann", A, 1.0, limit_price=far_bid(e), order_id="x1")
    sequence = e.open_orders()[0]["sequence"]
    e.submit("ann", A, 1.0, limit_price=far_bid(e), order_id=f"bo-{sequence + 2}")
    return e, f"bo-{sequence + 2}"


REFUSALS = [
    ("zero quantity before the ticker", dict(agent="ann", ticker="NOPE", quantity=0.0),
     ValidationError, "quantity must be non-zero and finite, got 0"),
    ("NaN quantity", dict(agent="ann", ticker=A, quantity=float("nan")), ValidationError,
     "quantity must be non-zero and finite, got NaN"),
    ("unknown ticker before the label", dict(agent="mm", ticker="NOPE", quantity=1.0),
     ValidationError, 'no instrument with ticker "NOPE" in this universe'),
    ("empty label", dict(agent="", ticker=A, quantity=1.0), OrderError, '""' + OWNERS),
    ("mm", dict(agent="mm", ticker=A, quantity=1.0), OrderError, '"mm"' + OWNERS),
    ("depth", dict(agent="depth", ticker=A, quantity=1.0), OrderError, '"depth"' + OWNERS),
    ("flow", dict(agent="flow", ticker=A, quantity=1.0), OrderError, '"flow"' + OWNERS),
    ("range before the limit", dict(agent="range", ticker=A, quantity=1.0, limit_price=0.0),
     OrderError, '"range"' + OWNERS),
    ("zero limit", dict(agent="ann", ticker=A, quantity=1.0, limit_price=0.0), OrderError,
     "limit_price must be finite and greater than zero, got 0"),
    ("negative limit", dict(agent="ann", ticker=A, quantity=1.0, limit_price=-1.5), OrderError,
     "limit_price must be finite and greater than zero, got -1.5"),
    ("infinite limit", dict(agent="ann", ticker=A, quantity=1.0, limit_price=float("inf")),
     OrderError, "limit_price must be finite and greater than zero, got inf"),
    # A limit is held to the domain of a waiting order's limit whether or not the order waits.
    ("limit above its domain", dict(agent="ann", ticker=A, quantity=-1.0, limit_price=ABOVE),
     OrderError, LIMIT_DOMAIN + "1.0000000000000003e50"),
    ("limit below its domain",
     dict(agent="ann", ticker=A, quantity=1.0, limit_price=9.999999999999999e-51), OrderError,
     LIMIT_DOMAIN + "9.999999999999999e-51"),
    ("limit past its domain before the rate index",
     dict(agent="ann", ticker="UST10Y", quantity=1.0, limit_price=1e51), OrderError,
     LIMIT_DOMAIN + "1e51"),
    # A limit order's size is what it waits with; a market order's is not held.
    ("limit order's size past its domain before the ticker",
     dict(agent="mm", ticker="NOPE", quantity=-ABOVE, limit_price=1.0), ValidationError,
     SIZE_DOMAIN + "-1.0000000000000003e50"),
    ("limit order's size past its domain", dict(agent="ann", ticker=A, quantity=1e51,
                                                limit_price=1e-50), ValidationError,
     SIZE_DOMAIN + "1e51"),
    ("rate index", dict(agent="ann", ticker="UST10Y", quantity=5.0), OrderError,
     "UST10Y" + RATE_TEXT),
    ("empty id", dict(agent="ann", ticker=A, quantity=1.0, order_id=""), OrderError,
     "order_id cannot be empty"),
    ("duplicate id", dict(agent="bo", ticker=A, quantity=1.0, order_id="x1"), OrderError,
     'order id "x1" is already waiting in the book'),
    ("generated id colliding", dict(agent="bo", ticker=A, quantity=-1.0), OrderError, None),
]


@pytest.mark.parametrize("name, kwargs, error, text", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_placement_refusals_change_nothing(name, kwargs, error, text):
    e, next_bo = waiting_engine()
    if text is None:
        text = f'order id "{next_bo}" is already waiting in the book'
    before = e.open_orders()
    assert_refused(e, lambda x: x.submit(**kwargs), error, text)
    assert e.open_orders() == before
    # No sequence number was used: the next generated id is still the one expected.
    placed = e.submit("cy", A, 1.0, limit_price=far_bid(e))
    assert placed["order_id"] == "cy-" + next_bo.split("-")[1]


@pytest.mark.parametrize("preset", ["pt-v21", "pt-v1"])
def test_orders_at_their_domains_edges_wait_and_restore(preset):
    e = make(UNIVERSE, model=_core.ModelParams.from_preset(preset))
    # A market order's size is never held: any finite size takes what the book offers.
    assert e.submit("eve", B, 1e60)["filled"] > 0.0
    e.submit("ann", A, -1e50, limit_price=1e50)
    e.submit("bo", A, 1e50, limit_price=1e-50)
    # Marketable at the edges: what is not filled waits at the edge.
    e.submit("cy", C, 1e50, limit_price=1e50)
    e.submit("dee", B, -1e50, limit_price=1e-50)
    assert [(o["limit_price"], o["quantity"]) for o in e.open_orders()] == [
        (1e50, 1e50), (1e-50, 1e50), (1e50, 1e50), (1e-50, 1e50)]
    assert_five_days_restore(e)


def test_labels_starting_population_belong_to_an_engine_with_a_population():
    with_population = make(UNIVERSE, population=Population("p", [TREND]))
    text = '{} cannot place orders: labels starting "population:" belong to this engine\'s population'
    for label in ("population:", "population:trend"):
        assert_refused(with_population, lambda e: e.submit(label, A, 1.0), OrderError,
                       text.format('"' + label + '"'))
    with_population.submit("population", A, 1.0)
    with_population.submit("Population:x", A, 1.0)
    bare = engine()
    for label in ("population:", "population:trend"):
        assert bare.submit(label, A, 1.0)["agent"] == label


def test_argument_shapes_are_type_errors_first():
    e = engine()
    for call in (
        lambda: e.submit(1, A, 1.0),
        lambda: e.submit("ann", A, "1"),
        lambda: e.submit("ann", A, 1.0, limit_price="x"),
        lambda: e.submit("ann", A, 0.0, order_id=3),
        lambda: e.submit_many("orders"),
        lambda: e.submit_many([("ann", A, 1.0)]),
        lambda: e.submit_many([{"agent": "ann", "ticker": A, "quantity": "1"}]),
        lambda: e.take_fills(3),
        lambda: e.take_impacts(b"ann"),
        lambda: e.open_orders(1.0),
        lambda: e.arrival_order(0, 0, "ab"),
        lambda: e.arrival_order(0, 0, ["a", 1]),
        lambda: e.settle_depth_counterfactual(1),
        lambda: e.cancel(1),
    ):
        assert_refused(e, lambda _: call(), TypeError, None)


# ---- Reports ----

def test_a_market_order_into_no_liquidity():
    e = engine(**NO_DEPTH)
    sweep = e.submit("ann", A, 1e12)  # the shared book: every ask the maker shows is taken
    assert list(sweep) == REPORT_KEYS
    fills = sweep["fills"]
    assert fills and all(list(fill) == FILL_KEYS for fill in fills)
    assert sweep["filled"] == sum(fill["quantity"] for fill in fills)
    assert sweep["worst_price"] == fills[-1]["price"]
    notional = sum(fill["quantity"] * fill["price"] for fill in fills)
    assert sweep["average_price"] == notional / sweep["filled"]
    dry = e.submit("bo", A, 250.0)
    assert dry["side"] == "buy" and dry["requested"] == 250.0
    assert (dry["filled"], dry["average_price"], dry["worst_price"]) == (0.0, None, None)
    assert (dry["resting"], dry["unfilled"], dry["mode"], dry["fills"]) == (0.0, 250.0, None, [])
    assert e.open_orders() == []


@pytest.mark.parametrize("book_resting, mode", [(1.0, "queue"), (0.0, "range")])
def test_a_limit_remainder_rests_in_the_mode_of_the_book(book_resting, mode):
    e = engine(book_resting=book_resting)
    limit = far_bid(e)
    report = e.submit("ann", A, 40.0, limit_price=limit)
    assert (report["resting"], report["unfilled"], report["mode"]) == (40.0, 0.0, mode)
    [waiting] = e.open_orders()
    assert list(waiting) == OPEN_KEYS
    assert waiting["order_id"] == report["order_id"] and waiting["mode"] == mode
    assert (waiting["side"], waiting["limit_price"], waiting["remaining"]) == ("buy", limit, 40.0)


def test_generated_ids_are_consecutive_and_the_log_keeps_the_callers_arguments():
    e = engine()
    first = e.submit("ann", A, -2.0)
    second = e.submit("ann", A, 3.0)
    label, number = first["order_id"].rsplit("-", 1)
    assert label == "ann" and second["order_id"] == f"ann-{int(number) + 1}"
    assert first["side"] == "sell"
    assert submits(e) == [
        {"op": "submit", "agent": "ann", "ticker": A, "quantity": -2.0, "limit_price": None,
         "order_id": None},
        {"op": "submit", "agent": "ann", "ticker": A, "quantity": 3.0, "limit_price": None,
         "order_id": None},
    ]


TOP = 2**63 - 1  # the largest sequence a snapshot carries


def at_sequence(sequence):
    """An engine whose book's next order takes `sequence`, reached through a restore."""
    e = engine()
    e.submit("ann", A, 1.0, limit_price=far_bid(e))
    snapshot = e.state_snapshot()
    snapshot["book"]["sequence"] = sequence
    e.restore_state(snapshot)
    return e


@pytest.mark.parametrize("sequence, kwargs, placed_id", [
    (TOP - 1, {}, f"ann-{TOP - 1}"),
    (TOP - 1, {"order_id": "mine"}, "mine"),
    (TOP, {}, None),
    (TOP, {"order_id": "mine"}, None),
], ids=["below the top", "below the top, caller's id", "at the top", "at the top, caller's id"])
def test_the_order_sequence_is_refused_past_what_a_snapshot_carries(sequence, kwargs, placed_id):
    e = at_sequence(sequence)
    submit = lambda x: x.submit("ann", A, 1.0, limit_price=far_bid(x), **kwargs)
    if placed_id is None:
        assert_refused(e, submit, OrderError, "order sequence exhausted")
        with pytest.raises(OrderError, match="^order sequence exhausted$"):
            e.submit_many([order("bo", None)])
    else:
        assert submit(e)["order_id"] == placed_id
        assert e.state_snapshot()["book"]["sequence"] == TOP
    # The engine's own snapshot restores, whichever way the submit went.
    twin = engine()
    twin.restore_state(e.state_snapshot())
    assert twin.state_hash() == e.state_hash()


# ---- Batches ----

def order(agent, order_id, quantity=1.0, **extra):
    return {"agent": agent, "ticker": A, "quantity": quantity, "order_id": order_id, **extra}


def test_a_batch_runs_by_agent_bytes_then_list_position():
    e = engine()
    limit = far_bid(e)
    orders = [order("b", "b1"), order("a", "a1"), order("b", "b2"), order("ab", "ab1"),
              order("b", "b3"), order("\u00e9", "e1"), order("z", "z1")]
    for entry in orders:
        entry["limit_price"] = limit
    reports = e.submit_many(orders)
    assert [r["order_id"] for r in reports] == ["a1", "ab1", "b1", "b2", "b3", "z1", "e1"]
    assert [entry["order_id"] for entry in submits(e)] == ["a1", "ab1", "b1", "b2", "b3", "z1",
                                                           "e1"]
    assert e.submit_many([]) == [] and e.submit_many(()) == []
    assert len(submits(e)) == 7


# A wrong value inside an order is named by the order's position and its key.
ITEM = "Engine.submit_many() argument 'orders' item {} must be {}, not {}"


def test_a_batch_is_parsed_whole_before_any_order_is_placed():
    e = engine()
    for orders, error, text in (
        ([order("a", "a1"), {"agent": "b", "quantity": 1.0}], ValidationError,
         'order 1 has no "ticker"'),
        ([order("a", "a1"), order("b", "b1"), {"ticker": A, "agent": "c"}], ValidationError,
         'order 2 has no "quantity"'),
        ([order("a", "a1"), {"ticker": A, "quantity": 1.0}], ValidationError,
         'order 1 has no "agent"'),
        ([order("a", "a1"), order("b", 7)], TypeError, ITEM.format("1 order_id", "str", "int")),
        ([order("a", "a1"), order("b", "b1", limit_price="x")], TypeError,
         ITEM.format("1 limit_price", "a number", "str")),
        ([order("a", "a1"), order(2, "b1")], TypeError, ITEM.format("1 agent", "str", "int")),
        ([order("a", "a1"), {**order("b", "b1"), "ticker": b"A"}], TypeError,
         ITEM.format("1 ticker", "str", "bytes")),
        ([order("a", "a1", quantity="1")], TypeError, ITEM.format("0 quantity", "a number", "str")),
        ([order("a", "a1", quantity=10**400)], OverflowError,
         "Engine.submit_many() argument 'orders' item 0 quantity must be a number within the "
         "range of a float"),
        ([order("a", "a1"), None], TypeError,
         "Engine.submit_many() argument 'orders' item 1 must be dict, not NoneType"),
    ):
        assert_refused(e, lambda x: x.submit_many(orders), error, text)


def test_a_batch_holds_its_orders_while_a_quantity_clears_the_callers_list():
    e = engine()
    orders = []

    class Clearing:
        def __float__(self):
            orders.clear()
            gc.collect()
            return 2.0

    orders.extend([order("b", "b1", Clearing()), order("a", "a1", limit_price=None),
                   {"agent": "c", "ticker": A, "quantity": 1.0, "limit_price": None,
                    "order_id": None}])
    reports = e.submit_many(orders)
    assert [r["agent"] for r in reports] == ["a", "b", "c"]
    assert reports[1]["requested"] == 2.0
    assert orders == []


def test_a_book_refusal_stops_the_batch_with_earlier_orders_standing():
    e = engine()
    limit = far_bid(e)
    with pytest.raises(OrderError, match='order id "dup" is already waiting in the book'):
        e.submit_many([order("c", "c1", limit_price=limit), order("b", "dup", limit_price=limit),
                       order("a", "dup", limit_price=limit)])
    assert [o["order_id"] for o in e.open_orders()] == ["dup"]
    assert [entry["agent"] for entry in submits(e)] == ["a"]


# ---- Cancel, open orders, fills and impacts ----

def test_cancel_is_logged_and_filters_by_agent():
    e = engine()
    limit = far_bid(e)
    e.submit("ann", A, 1.0, limit_price=limit, order_id="x")
    e.submit("bo", A, 1.0, limit_price=limit, order_id="y")
    assert e.cancel("x", agent="bo") is False
    assert e.cancel("missing") is False
    assert e.cancel("x") is True
    assert [o["order_id"] for o in e.open_orders()] == ["y"]
    cancels = [entry for entry in e.order_log if entry["op"] == "cancel"]
    assert cancels == [{"op": "cancel", "order_id": "x", "agent": "bo"},
                       {"op": "cancel", "order_id": "missing", "agent": None},
                       {"op": "cancel", "order_id": "x", "agent": None}]


def test_fills_impacts_and_open_orders_are_per_agent_in_order():
    e = engine()
    for agent, quantity in (("ann", 5.0), ("bo", -4.0), ("ann", -3.0), ("bo", 2.0)):
        e.submit(agent, A, quantity)
    limit = far_bid(e)
    e.submit("bo", A, 1.0, limit_price=limit)
    e.submit("ann", A, 1.0, limit_price=limit)
    e.submit("bo", A, 2.0, limit_price=limit)
    assert [o["agent"] for o in e.open_orders()] == ["bo", "ann", "bo"]
    assert [o["quantity"] for o in e.open_orders("bo")] == [1.0, 2.0]
    assert e.open_orders("nobody") == []

    ann = e.take_fills("ann")
    assert ann and {f["agent"] for f in ann} == {"ann"}
    assert [f["sequence"] for f in ann] == sorted(f["sequence"] for f in ann)
    rest = e.take_fills()
    assert rest and {f["agent"] for f in rest} == {"bo"}
    assert e.take_fills() == []
    taken = [entry for entry in e.order_log if entry["op"] == "take_fills"]
    assert taken == [{"op": "take_fills", "agent": "ann"}, {"op": "take_fills", "agent": None},
                     {"op": "take_fills", "agent": None}]

    e.tick(9, 30, 3)  # the flows reach the market and their impacts are booked
    bo = e.take_impacts("bo")
    for impact in bo:
        transient = ["transient"] if "transient" in impact else []
        assert list(impact) == ["agent", "ticker", "bought", "sold", "permanent", *transient,
                                "day", "tick"]
    assert {i["agent"] for i in bo} == {"bo"}
    assert {i["agent"] for i in e.take_impacts()} == {"ann"}
    assert e.order_log[-1] == {"op": "take_impacts", "agent": None}


def test_a_population_books_hundreds_of_impacts_a_day_and_they_stay_until_taken():
    liquidity = {"kind": "liquidity", "name": "l", "size": 1.0, "rate": 1.0, "interval": 3,
                 "band": 0.2, "half_life": 30.0, "scale": 1.0, "vix_calm": 15.0,
                 "vix_stress": 35.0}
    e = make(UNIVERSE, population=Population("p", [liquidity]))
    e.run_days(1, record=False)
    booked = len(e.fork(1)[0].take_impacts())
    assert booked >= 100
    held = len(repr(e.state_snapshot()))
    e.run_days(1, record=False)
    assert len(repr(e.state_snapshot())) > held
    before = e.state_hash()
    assert len(e.take_impacts()) > booked
    assert e.state_hash() != before


# ---- Arrival order ----

def fnv1a(text):
    h = 0xCBF29CE484222325
    for byte in text.encode():
        h = ((h ^ byte) * 0x100000001B3) & MASK
    return h


def shuffled(seed, day, step, labels):
    x = seed ^ 0x89EDDA9B9AA18995 if seed >= 2**32 else ((seed << 32) | 12) & MASK
    key = mix(mix(mix(x) ^ day) ^ step)
    return sorted(labels, key=lambda label: (mix(fnv1a(label) ^ key), label.encode()))


LABELS = [f"agent{i}" for i in range(10)] + ["\u00e9", "z", "a"]


def test_arrival_in_byte_order_without_the_shuffle():
    e = engine(book_arrival_shuffle=0.0)
    assert e.arrival_order(4, 2, ["b", "\u00e9", "a", "z", "b"]) == ["a", "b", "b", "z", "\u00e9"]
    assert e.arrival_order(0, 0, []) == []


def test_arrival_shuffle_is_keyed_by_seed_day_and_step():
    e = engine()
    first = e.arrival_order(5, 17, LABELS)
    assert first == shuffled(SEED, 5, 17, LABELS)
    assert e.arrival_order(5, 17, LABELS) == first
    assert e.arrival_order(2**64 - 1, 2**64 - 1, LABELS) == shuffled(SEED, MASK, MASK, LABELS)
    assert len({tuple(e.arrival_order(5, step, LABELS)) for step in range(4)}) > 1
    fewer = [label for label in LABELS if label != "agent3"]
    assert e.arrival_order(5, 17, fewer) == [label for label in first if label != "agent3"]
    big = _core.Engine(seed=2**40 + 3, universe=UNIVERSE)
    assert big.arrival_order(1, 2, LABELS) == shuffled(2**40 + 3, 1, 2, LABELS)
    assert e.order_log == []
    with pytest.raises(OverflowError):
        e.arrival_order(-1, 0, LABELS)


# ---- The live book, the counterfactual switch and the detached book ----

@pytest.mark.parametrize("overrides, live", [
    ({}, True), (NO_SHARED, True), ({"book_resting": 0.0}, True),
    ({**NO_SHARED, "book_resting": 0.0}, False)])
def test_book_live(overrides, live):
    assert engine(**overrides).book_live is live


def test_the_counterfactual_switch_is_not_logged():
    e = engine()
    assert e.settle_depth_counterfactual() is None
    e.run_session(9, 30, 3, 2)
    assert e.settle_depth_counterfactual(on=False) is None
    assert [entry["op"] for entry in e.order_log] == ["open_market", "run_session"]


def test_the_book_is_detached():
    e = engine()
    before = e.state_hash()
    book = e.book(A)
    assert isinstance(book, _core.OrderBook)
    assert book.best_bid < book.best_ask
    book.submit("buy", 1e6)
    assert e.state_hash() == before and e.order_log == []
    assert e.book("UST2Y").best_ask is not None
    assert_refused(e, lambda x: x.book("nope"), ValidationError,
                   'no instrument with ticker "nope" in this universe')


# ---- Leaks ----

def test_order_calls_leave_allocations_and_reference_counts_flat():
    e = engine()
    agent, ticker, limit = "ann" + str(len(LABELS)), fresh(A), far_bid(e)
    labels = list(LABELS)
    many = [{"agent": agent, "ticker": ticker, "quantity": 1.0},
            {"agent": "bo", "ticker": ticker, "quantity": -1.0}]

    def accepted():
        e.submit(agent, ticker, 1.0)
        e.submit(agent, ticker, 1.0, limit_price=limit, order_id=agent)
        e.cancel(agent, agent=agent)
        e.submit_many(many)
        e.open_orders(agent)
        e.take_fills(agent)
        e.take_fills()
        e.take_impacts(agent)
        e.arrival_order(1, 2, labels)
        e.book_live
        e.settle_depth_counterfactual(on=False)
        e.book(ticker)

    def refused():
        for call in (
            lambda: e.submit(agent, ticker, 0.0),
            lambda: e.submit("mm", ticker, 1.0),
            lambda: e.submit(agent, "UST2Y", 1.0),
            lambda: e.submit_many([many[0], {"agent": agent}]),
            lambda: e.submit_many([many[0], 3]),
            lambda: e.book("nope"),
            lambda: e.arrival_order(0, 0, [agent, 1]),
        ):
            try:
                call()
            except (ValueError, TypeError):
                pass

    for round_ in (accepted, refused):
        assert_flat(round_, [e, agent, ticker, limit, labels, many[0], many[1]], warm=200,
                    rounds=3_000, label=round_.__name__)
