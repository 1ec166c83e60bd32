"""OrderBook and its values: resting, matching, sweeping, levels, cancelling, the depth cap,
every refusal text, reprs and signatures."""

import inspect
import math

import pytest

from quorvantis._core import (
    Fill,
    MatchResult,
    OrderBook,
    PriceLevel,
    SweepCost,
    ValidationError,
)

NAN = float("nan")
INF = float("inf")
CAP = 32  # orders a side holds


def levels(book, side):
    return [(lv.price, lv.quantity, lv.orders) for lv in book.price_levels(side, max_levels=64)]


def state(book):
    """Everything a caller can read of a book without changing it."""
    return (
        repr(book),
        levels(book, "buy"),
        levels(book, "sell"),
        book.depth("buy"),
        book.depth("sell"),
        book.mid_price,
        book.spread,
    )


def book_with(bids=(), asks=(), company_id="X"):
    """A book holding (price, quantity) bids and then asks, posted in that order by "m"."""
    book = OrderBook(company_id)
    for price, quantity in bids:
        book.post_limit("buy", price, quantity, owner="m")
    for price, quantity in asks:
        book.post_limit("sell", price, quantity, owner="m")
    return book


def fills_of(result):
    return [
        (f.price, f.quantity, f.maker_order_id, f.maker_id, f.taker_id, f.taker_side)
        for f in result.fills
    ]


def full_bids(book, first_price=100.0):
    """Posts CAP bids one tick apart, best last: X-0 is the worst."""
    return [book.post_limit("buy", first_price + i, 1, owner="m") for i in range(CAP)]


class TestNewBook:
    def test_is_empty(self):
        book = OrderBook("ACME")
        assert (book.best_bid, book.best_ask, book.mid_price, book.spread) == (None,) * 4
        assert book.depth("buy") == 0.0
        assert book.depth("sell") == 0.0
        assert book.price_levels("buy") == []
        assert book.price_levels("sell") == []
        assert book.company_id == "ACME"
        assert repr(book) == 'OrderBook("ACME", bid=None, ask=None)'

    @pytest.mark.parametrize("last_price", [None, 100, 99.5])
    def test_last_price_may_be_given(self, last_price):
        book = OrderBook("ACME", last_price=last_price)
        # It is kept for matching but shown nowhere: the book is still empty.
        assert repr(book) == 'OrderBook("ACME", bid=None, ask=None)'

    @pytest.mark.parametrize(
        "last_price, shown",
        [(0, "0"), (-1.5, "-1.5"), (NAN, "NaN"), (INF, "inf"), (-INF, "-inf"), (-0.0, "-0")],
    )
    def test_last_price_must_be_positive_and_finite(self, last_price, shown):
        with pytest.raises(ValidationError) as error:
            OrderBook("ACME", last_price)
        assert str(error.value) == f"last_price must be finite and greater than zero, got {shown}"

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((5,), {}, "OrderBook() argument 'company_id' must be str, not int"),
            (("A", "1"), {}, "OrderBook() argument 'last_price' must be a number, not str"),
            ((), {}, "OrderBook() missing required argument 'company_id'"),
            (("A",), {"last": 1.0}, "OrderBook() got an unexpected keyword argument 'last'"),
        ],
    )
    def test_argument_shapes(self, args, kwargs, message):
        with pytest.raises(TypeError) as error:
            OrderBook(*args, **kwargs)
        assert str(error.value) == message

    def test_is_final(self):
        with pytest.raises(TypeError):
            type("Sub", (OrderBook,), {})


class TestPostLimit:
    def test_labels_count_up_from_the_company_id(self):
        book = OrderBook("ACME-0")
        assert book.post_limit("buy", 10, 1, owner="a") == "ACME-0-0"
        assert book.post_limit("sell", 11, 1, owner="a") == "ACME-0-1"

    def test_a_named_order_returns_its_id_and_still_takes_a_sequence_number(self):
        book = OrderBook("X")
        assert book.post_limit("buy", 10, 1, owner="a", order_id="mine") == "mine"
        assert book.post_limit("buy", 10, 1, owner="a") == "X-1"

    def test_order_id_none_is_an_unnamed_order(self):
        assert OrderBook("X").post_limit("sell", 10, 1, owner="a", order_id=None) == "X-0"

    def test_sides_sort_best_first_and_equal_prices_keep_arrival_order(self):
        book = book_with(bids=[(10.00, 1), (10.00, 2), (10.01, 3)], asks=[(11, 1), (10.5, 2)])
        assert levels(book, "buy") == [(10.01, 3, 1), (10.0, 3, 2)]
        assert levels(book, "sell") == [(10.5, 2, 1), (11, 1, 1)]
        result = book.submit("sell", 6)
        assert [(f.maker_order_id, f.price, f.quantity) for f in result.fills] == [
            ("X-2", 10.01, 3.0),
            ("X-0", 10.0, 1.0),
            ("X-1", 10.0, 2.0),
        ]

    def test_best_prices_mid_and_spread(self):
        book = book_with(bids=[(99, 1), (100, 1)], asks=[(102, 1), (101, 1)])
        assert (book.best_bid, book.best_ask) == (100.0, 101.0)
        assert book.mid_price == 100.5
        assert book.spread == 1.0
        assert repr(book) == 'OrderBook("X", bid=Some(100.0), ask=Some(101.0))'

    @pytest.mark.parametrize(
        "args, message",
        [
            (("Buy", 10, 1), 'side must be "buy" or "sell", got "Buy"'),
            (("bid", 0, 0), 'side must be "buy" or "sell", got "bid"'),  # side before numbers
            (("", 10, 1), 'side must be "buy" or "sell", got ""'),
            (('se"ll\n', 10, 1), 'side must be "buy" or "sell", got "se\\"ll\\n"'),
            (("buy", 0, 1), "price must be finite and greater than zero, got 0"),
            (("buy", 0, 0), "price must be finite and greater than zero, got 0"),  # price first
            (("buy", -2.5, 1), "price must be finite and greater than zero, got -2.5"),
            (("sell", NAN, 1), "price must be finite and greater than zero, got NaN"),
            (("sell", INF, 1), "price must be finite and greater than zero, got inf"),
            (("buy", 10, 0), "quantity must be finite and greater than zero, got 0"),
            (("buy", 10, -1e-7), "quantity must be finite and greater than zero, got -0.0000001"),
            (("buy", 10, -INF), "quantity must be finite and greater than zero, got -inf"),
            (("buy", 10, NAN), "quantity must be finite and greater than zero, got NaN"),
        ],
    )
    def test_refusals_change_nothing(self, args, message):
        book = book_with(bids=[(9, 1)], asks=[(11, 1)])
        before = state(book)
        with pytest.raises(ValidationError) as error:
            book.post_limit(*args, owner="a")
        assert str(error.value) == message
        assert state(book) == before
        assert book.post_limit("buy", 9, 1, owner="a") == "X-2"  # no sequence number used

    @pytest.mark.parametrize(
        "args, kwargs, error, message",
        [
            (("buy", "10", 1), {"owner": "a"}, TypeError,
             "OrderBook.post_limit() argument 'price' must be a number, not str"),
            (("buy", 10, None), {"owner": "a"}, TypeError,
             "OrderBook.post_limit() argument 'quantity' must be a number, not NoneType"),
            ((1, 10, 1), {"owner": "a"}, TypeError,
             "OrderBook.post_limit() argument 'side' must be str, not int"),
            (("buy", 10, 1), {}, TypeError,
             "OrderBook.post_limit() missing required argument 'owner'"),
            (("buy", 10, 1, "a"), {}, TypeError,
             "OrderBook.post_limit() takes 3 positional arguments but 4 were given"),
            (("buy", 10, 1), {"owner": None}, TypeError,
             "OrderBook.post_limit() argument 'owner' must be str, not NoneType"),
            (("buy", 10, 1), {"owner": "a", "order_id": 7}, TypeError,
             "OrderBook.post_limit() argument 'order_id' must be str, not int"),
            # Shapes are checked before the side and the numbers.
            (("Buy", 0, 1), {"owner": "a", "order_id": 7}, TypeError,
             "OrderBook.post_limit() argument 'order_id' must be str, not int"),
        ],
    )  # fmt: skip
    def test_argument_shapes(self, args, kwargs, error, message):
        book = OrderBook("X")
        with pytest.raises(error) as raised:
            book.post_limit(*args, **kwargs)
        assert str(raised.value) == message
        assert book.post_limit("buy", 9, 1, owner="a") == "X-0"


class TestDepthCap:
    def test_a_better_order_evicts_the_worst(self):
        book = OrderBook("X")
        assert full_bids(book) == [f"X-{i}" for i in range(CAP)]
        assert book.post_limit("buy", 200, 1, owner="m") == "X-32"
        assert len(levels(book, "buy")) == CAP
        assert book.best_bid == 200.0
        assert levels(book, "buy")[-1] == (101.0, 1.0, 1)
        assert book.cancel_order("X-0") is False  # the evicted one is gone

    def test_among_equal_worst_prices_the_latest_is_evicted(self):
        book = book_with(bids=[(100, 1), (100, 2)] + [(101 + i, 1) for i in range(CAP - 2)])
        assert book.post_limit("buy", 500, 1, owner="m") == "X-32"
        assert levels(book, "buy")[-1] == (100.0, 1.0, 1)
        assert book.cancel_order("X-1") is False
        assert book.cancel_order("X-0") is True

    @pytest.mark.parametrize("price", [99.0, 100.0])  # worse than all, or tied with the worst
    def test_an_order_cut_at_once_returns_none_and_uses_its_sequence_number(self, price):
        book = OrderBook("X")
        full_bids(book)
        before = state(book)
        assert book.post_limit("buy", price, 1, owner="m", order_id="cut") is None
        assert state(book) == before
        assert book.cancel_order("cut") is False
        assert book.post_limit("sell", 300, 1, owner="m") == "X-33"

    def test_the_ask_side_is_capped_alike(self):
        book = book_with(asks=[(100 + i, 1) for i in range(CAP)])
        assert book.post_limit("sell", 90, 1, owner="m") == "X-32"
        assert book.post_limit("sell", 500, 1, owner="m") is None
        assert book.best_ask == 90.0
        assert levels(book, "sell")[-1] == (130.0, 1.0, 1)  # 131 was evicted

    def test_a_full_side_leaves_the_other_side_open(self):
        book = OrderBook("X")
        full_bids(book)
        assert book.post_limit("sell", 300, 1, owner="m") == "X-32"

    def test_a_refused_append_uses_no_sequence_number(self):
        book = OrderBook("X")
        labels = [book.append_maker_level("sell", 100 + i, 1, owner="mm") for i in range(CAP)]
        assert labels == [f"X-{i}" for i in range(CAP)]
        before = state(book)
        assert book.append_maker_level("sell", 200, 1, owner="mm") is None
        assert state(book) == before
        assert book.post_limit("buy", 50, 1, owner="m") == "X-32"


class TestAppendMakerLevel:
    def test_appends_at_the_end_in_worsening_order(self):
        book = OrderBook("X")
        assert book.append_maker_level("sell", 10, 5, owner="mm") == "X-0"
        assert book.append_maker_level("sell", 10, 6, owner="mm") == "X-1"  # equal is in order
        assert book.append_maker_level("sell", 10.5, 7, owner="mm") == "X-2"
        assert book.append_maker_level("buy", 9.5, 1, owner="mm") == "X-3"
        assert book.append_maker_level("buy", 9, 2, owner="mm") == "X-4"
        assert levels(book, "sell") == [(10.0, 11.0, 2), (10.5, 7.0, 1)]
        assert levels(book, "buy") == [(9.5, 1.0, 1), (9.0, 2.0, 1)]

    def test_levels_match_like_posted_orders(self):
        book = OrderBook("X")
        book.append_maker_level("sell", 10, 5, owner="mm")
        book.append_maker_level("sell", 11, 5, owner="mm")
        result = book.submit("buy", 7, taker="t")
        assert fills_of(result) == [
            (10.0, 5.0, "X-0", "mm", "t", "buy"),
            (11.0, 2.0, "X-1", "mm", "t", "buy"),
        ]

    @pytest.mark.parametrize(
        "side, last, price, message",
        [
            ("buy", 10.5, 10.6, "price must be at or below the last buy level (10.5), got 10.6: "
             "append_maker_level adds levels in worsening price order; use post_limit for an "
             "order whose place is not known"),
            ("sell", 10.5, 10.25, "price must be at or above the last sell level (10.5), got "
             "10.25: append_maker_level adds levels in worsening price order; use post_limit for "
             "an order whose place is not known"),
            ("sell", 100, 0.000001, "price must be at or above the last sell level (100), got "
             "0.000001: append_maker_level adds levels in worsening price order; use post_limit "
             "for an order whose place is not known"),
        ],
    )  # fmt: skip
    def test_out_of_order_is_refused_and_changes_nothing(self, side, last, price, message):
        book = OrderBook("X")
        book.append_maker_level(side, last, 1, owner="mm")
        before = state(book)
        with pytest.raises(ValidationError) as error:
            book.append_maker_level(side, price, 1, owner="mm")
        assert str(error.value) == message
        assert state(book) == before
        assert book.append_maker_level(side, last, 1, owner="mm") == "X-1"

    def test_the_bound_is_the_last_order_not_the_best(self):
        book = OrderBook("X")
        book.post_limit("buy", 10, 1, owner="m")
        book.post_limit("buy", 8, 1, owner="m")
        with pytest.raises(ValidationError) as error:
            book.append_maker_level("buy", 9, 1, owner="mm")
        assert str(error.value).startswith(
            "price must be at or below the last buy level (8), got 9: "
        )

    def test_out_of_order_on_a_full_side_is_refused_rather_than_none(self):
        book = OrderBook("X")
        for i in range(CAP):
            book.append_maker_level("buy", 100 - i, 1, owner="mm")
        before = state(book)
        with pytest.raises(ValidationError) as error:
            book.append_maker_level("buy", 70, 1, owner="mm")
        assert str(error.value).startswith(
            "price must be at or below the last buy level (69), got 70: "
        )
        assert book.append_maker_level("buy", 69, 1, owner="mm") is None
        assert state(book) == before

    @pytest.mark.parametrize(
        "args, message",
        [
            (("Sell", 10, 1), 'side must be "buy" or "sell", got "Sell"'),
            (("ask", -1, 1), 'side must be "buy" or "sell", got "ask"'),
            (("sell", 0, 0), "price must be finite and greater than zero, got 0"),
            (("sell", INF, 1), "price must be finite and greater than zero, got inf"),
            (("sell", 10, NAN), "quantity must be finite and greater than zero, got NaN"),
            (("sell", 10, -3), "quantity must be finite and greater than zero, got -3"),
            # Numbers are checked before the order: a bad price is not an out-of-order one.
            (("sell", -5, 1), "price must be finite and greater than zero, got -5"),
        ],
    )
    def test_number_and_side_refusals(self, args, message):
        book = OrderBook("X")
        book.append_maker_level("sell", 10, 1, owner="mm")
        before = state(book)
        with pytest.raises(ValidationError) as error:
            book.append_maker_level(*args, owner="mm")
        assert str(error.value) == message
        assert state(book) == before

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            (("sell", 10, 1), {}, "OrderBook.append_maker_level() missing required argument "
             "'owner'"),
            (("sell", 10, 1), {"owner": "mm", "order_id": "a"}, "OrderBook.append_maker_level() "
             "got an unexpected keyword argument 'order_id'"),
            (("sell", 10, "1"), {"owner": "mm"}, "OrderBook.append_maker_level() argument "
             "'quantity' must be a number, not str"),
        ],
    )  # fmt: skip
    def test_argument_shapes(self, args, kwargs, message):
        with pytest.raises(TypeError) as error:
            OrderBook("X").append_maker_level(*args, **kwargs)
        assert str(error.value) == message

    def test_docstring_states_the_contract(self):
        doc = OrderBook.append_maker_level.__doc__
        assert doc.startswith("Append a level to the END of one side, skipping the sorted insert.")
        assert "# Callers MUST append in worsening price order" in doc
        assert "refused with ValidationError and changes nothing" in doc
        assert "silently" not in doc
        assert f"On a full side ({CAP} orders) this REFUSES and consumes no sequence number" in doc
        assert "MAX_DEPTH_PER_SIDE" not in doc  # no name Python can read
        assert doc.endswith("Returns the new order's id, or None when the side is already full.")


class TestSubmit:
    def test_on_an_empty_side_nothing_fills(self):
        book = book_with(bids=[(9, 4)])
        before = state(book)
        result = book.submit("buy", 5)
        assert result.fills == []
        assert result.unfilled == 5.0
        assert result.average_price is None
        assert result.resting_order_id is None
        assert state(book) == before

    def test_a_taker_walks_the_levels_at_the_resting_prices(self):
        book = book_with(asks=[(10, 100), (11, 100)])
        book.post_limit("sell", 12, 50, owner="z", order_id="z1")
        result = book.submit("buy", 220, taker="t", limit_price=20)
        assert fills_of(result) == [
            (10.0, 100.0, "X-0", "m", "t", "buy"),
            (11.0, 100.0, "X-1", "m", "t", "buy"),
            (12.0, 20.0, "z1", "z", "t", "buy"),
        ]
        assert result.average_price == (1000 + 1100 + 240) / 220
        assert result.unfilled == 0.0
        assert result.resting_order_id is None
        assert levels(book, "sell") == [(12.0, 30.0, 1)]  # partly filled, keeps its place

    def test_the_taker_defaults_to_taker(self):
        book = book_with(bids=[(10, 1)])
        (fill,) = book.submit("sell", 1).fills
        assert (fill.taker_id, fill.taker_side) == ("taker", "sell")

    def test_fills_against_system_owners_carry_the_label(self):
        book = OrderBook("X")
        book.append_maker_level("buy", 10, 1, owner="mm")
        book.post_limit("buy", 9, 1, owner="flow")
        result = book.submit("sell", 2)
        assert [(f.maker_order_id, f.maker_id) for f in result.fills] == [
            ("X-0", "mm"),
            ("X-1", "flow"),
        ]

    def test_a_limit_stops_the_walk_and_an_equal_limit_fills(self):
        book = book_with(asks=[(10, 1), (10.5, 1), (11, 1)])
        result = book.submit("buy", 3, limit_price=10.5)
        assert [f.price for f in result.fills] == [10.0, 10.5]
        assert result.unfilled == 1.0
        assert result.resting_order_id is None
        assert book.best_ask == 11.0

    def test_a_partial_limit_fill_rests_the_remainder(self):
        book = book_with(asks=[(10, 40)])
        result = book.submit("buy", 100, taker="t", limit_price=10.2, post_remainder=True)
        assert result.unfilled == 0.0
        assert result.resting_order_id == "X-1"
        assert result.average_price == 10.0
        assert levels(book, "buy") == [(10.2, 60.0, 1)]
        assert book.best_ask is None
        assert book.cancel_all_for("t") == 1

    def test_a_rested_remainder_takes_the_given_order_id(self):
        book = book_with(asks=[(10, 40)])
        result = book.submit("buy", 100, limit_price=10, post_remainder=True, order_id="rest")
        assert result.resting_order_id == "rest"
        assert book.post_limit("sell", 12, 1, owner="m") == "X-2"  # the remainder took X-1
        assert book.cancel_order("rest") is True

    def test_a_limit_that_does_not_cross_rests_whole(self):
        book = book_with(asks=[(10, 40)])
        result = book.submit("buy", 5, limit_price=9, post_remainder=True)
        assert result.fills == []
        assert result.unfilled == 0.0
        assert (result.average_price, result.resting_order_id) == (None, "X-1")
        assert book.spread == 1.0

    def test_without_post_remainder_the_rest_stays_unfilled(self):
        book = book_with(asks=[(10, 40)])
        result = book.submit("buy", 100, limit_price=11)
        assert (result.unfilled, result.resting_order_id) == (60.0, None)
        assert book.best_bid is None

    def test_a_market_order_never_rests(self):
        book = book_with(asks=[(10, 40)])
        result = book.submit("buy", 100, post_remainder=True, order_id="never")
        assert result.unfilled == 60.0
        assert result.resting_order_id is None
        assert book.best_bid is None
        assert book.post_limit("buy", 9, 1, owner="m") == "X-1"  # no sequence number used

    def test_a_remainder_the_depth_cap_drops_is_reported_unfilled(self):
        book = OrderBook("X")
        full_bids(book)
        result = book.submit("buy", 7, limit_price=50, post_remainder=True, order_id="lost")
        assert result.fills == []
        assert result.unfilled == 7.0
        assert result.resting_order_id is None
        assert book.cancel_order("lost") is False
        assert book.post_limit("sell", 500, 1, owner="m") == "X-33"  # its sequence was used

    def test_a_market_order_larger_than_the_side_empties_it(self):
        book = book_with(bids=[(10, 1), (9, 2), (8, 3)], asks=[(11, 1)])
        result = book.submit("sell", 10)
        assert [f.quantity for f in result.fills] == [1.0, 2.0, 3.0]
        assert result.unfilled == 4.0
        assert result.average_price == (10 + 18 + 24) / 6
        assert book.best_bid is None
        assert (book.mid_price, book.spread) == (None, None)
        assert book.depth("buy") == 0.0
        assert book.best_ask == 11.0

    def test_a_taker_trades_with_its_own_resting_order(self):
        book = OrderBook("X")
        book.post_limit("sell", 10, 1, owner="ann")
        result = book.submit("buy", 1, taker="ann")
        assert fills_of(result) == [(10.0, 1.0, "X-0", "ann", "ann", "buy")]

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            (("Buy", 1), {}, 'side must be "buy" or "sell", got "Buy"'),
            (("long", 0), {"limit_price": 0}, 'side must be "buy" or "sell", got "long"'),
            (("buy", 0), {}, "quantity must be finite and greater than zero, got 0"),
            (("buy", NAN), {}, "quantity must be finite and greater than zero, got NaN"),
            (("sell", -1), {}, "quantity must be finite and greater than zero, got -1"),
            (("sell", INF), {}, "quantity must be finite and greater than zero, got inf"),
            (("buy", 0), {"limit_price": -1}, "quantity must be finite and greater than zero, "
             "got 0"),
            (("buy", 1), {"limit_price": 0}, "limit_price must be finite and greater than zero, "
             "got 0"),
            (("buy", 1), {"limit_price": NAN, "post_remainder": True}, "limit_price must be "
             "finite and greater than zero, got NaN"),
            (("buy", 1), {"limit_price": -INF}, "limit_price must be finite and greater than "
             "zero, got -inf"),
        ],
    )  # fmt: skip
    def test_refusals_change_nothing(self, args, kwargs, message):
        book = book_with(bids=[(9, 1)], asks=[(11, 1)])
        before = state(book)
        with pytest.raises(ValidationError) as error:
            book.submit(*args, **kwargs)
        assert str(error.value) == message
        assert state(book) == before

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"post_remainder": 1}, "OrderBook.submit() argument 'post_remainder' must be bool, "
             "not int"),
            ({"post_remainder": None}, "OrderBook.submit() argument 'post_remainder' must be "
             "bool, not NoneType"),
            ({"taker": None}, "OrderBook.submit() argument 'taker' must be str, not NoneType"),
            ({"limit_price": "10"}, "OrderBook.submit() argument 'limit_price' must be a number, "
             "not str"),
            ({"order_id": b"x"}, "OrderBook.submit() argument 'order_id' must be str, not bytes"),
        ],
    )  # fmt: skip
    def test_argument_shapes(self, kwargs, message):
        with pytest.raises(TypeError) as error:
            OrderBook("X").submit("Buy", 0, **kwargs)  # shapes come before side and numbers
        assert str(error.value) == message

    def test_limit_price_is_keyword_only(self):
        with pytest.raises(TypeError) as error:
            OrderBook("X").submit("buy", 1, "t")
        assert (
            str(error.value) == "OrderBook.submit() takes 2 positional arguments but 3 were given"
        )


class TestMatchResult:
    def make(self):
        book = book_with(asks=[(10, 1), (10.5, 2)])
        return book.submit("buy", 5, taker="t", limit_price=10.5)

    def test_fills_are_new_copies_on_every_read(self):
        result = self.make()
        first = result.fills
        assert first is not result.fills
        assert first[0] is not result.fills[0]
        first.clear()
        assert len(result.fills) == 2
        assert [f.price for f in result.fills] == [10.0, 10.5]

    def test_values_are_read_only(self):
        result = self.make()
        fill = result.fills[0]
        for obj, name, value in [
            (result, "unfilled", 0.0),
            (result, "fills", []),
            (fill, "price", 1.0),
            (fill, "taker_side", "sell"),
        ]:
            with pytest.raises(AttributeError):
                setattr(obj, name, value)

    def test_reprs(self):
        result = self.make()
        assert repr(result) == (
            "MatchResult(fills=2, unfilled=2, average_price=Some(10.333333333333334))"
        )
        assert repr(result.fills[1]) == 'Fill(price=10.5, quantity=2, taker_side="buy")'

    def test_repr_without_fills(self):
        result = OrderBook("X").submit("sell", 0.25)
        assert repr(result) == "MatchResult(fills=0, unfilled=0.25, average_price=None)"


class TestSweepCost:
    def test_on_an_empty_side_is_none(self):
        assert book_with(bids=[(9, 100)]).sweep_cost("buy", 10) is None
        assert book_with(asks=[(9, 100)]).sweep_cost("sell", 10) is None
        assert OrderBook("X").sweep_cost("sell", 10) is None

    def test_docstring_says_what_it_returns(self):
        assert OrderBook.sweep_cost.__doc__ == (
            "What sweeping `quantity` would cost, without executing it.\n\n"
            "A SweepCost over the side the sweep walks (the asks for a buy, the bids for a sell), "
            "`filled` short of `quantity` where that side holds less; None when that side is "
            "empty."
        )

    @pytest.mark.parametrize(
        "quantity, average, worst, filled",
        [
            (150, (1000 + 550) / 150, 11.0, 150.0),
            (100, 10.0, 10.0, 100.0),
            (500, 10.5, 11.0, 200.0),  # the side holds less than asked
        ],
    )
    def test_walks_the_asks_without_changing_the_book(self, quantity, average, worst, filled):
        book = book_with(asks=[(10, 100), (11, 100)])
        before = state(book)
        cost = book.sweep_cost("buy", quantity)
        assert (cost.average_price, cost.worst_price, cost.filled) == (average, worst, filled)
        assert state(book) == before
        assert book.post_limit("buy", 5, 1, owner="m") == "X-2"

    def test_a_sell_walks_the_bids(self):
        book = book_with(bids=[(10, 1), (9, 1)], asks=[(20, 5)])
        cost = book.sweep_cost("sell", 2)
        assert (cost.average_price, cost.worst_price, cost.filled) == (9.5, 9.0, 2.0)
        assert repr(cost) == "SweepCost(average_price=9.5, worst_price=9, filled=2)"

    @pytest.mark.parametrize(
        "args, message",
        [
            (("Buy", 1), 'side must be "buy" or "sell", got "Buy"'),
            (("x", NAN), 'side must be "buy" or "sell", got "x"'),
            (("buy", 0), "quantity must be finite and greater than zero, got 0"),
            (("buy", INF), "quantity must be finite and greater than zero, got inf"),
        ],
    )
    def test_refusals(self, args, message):
        with pytest.raises(ValidationError) as error:
            book_with(asks=[(10, 1)]).sweep_cost(*args)
        assert str(error.value) == message


class TestPriceLevels:
    def test_max_levels_one_sums_the_best_price(self):
        book = book_with(bids=[(10, 1), (9, 4), (10, 2), (10, 3)])
        (level,) = book.price_levels("buy", max_levels=1)
        assert (level.price, level.quantity, level.orders) == (10.0, 6.0, 3)
        assert type(level.orders) is int
        assert repr(level) == "PriceLevel(price=10, quantity=6, orders=3)"

    def test_default_is_ten_levels_best_first(self):
        book = book_with(bids=[(50, 1), (51, 1), (52, 1)], asks=[(100 + i, 1) for i in range(12)])
        assert [lv.price for lv in book.price_levels("sell")] == [100.0 + i for i in range(10)]
        assert [lv.price for lv in book.price_levels("buy", 10)] == [52.0, 51.0, 50.0]

    def test_zero_levels_is_empty(self):
        assert book_with(bids=[(10, 1)]).price_levels("buy", max_levels=0) == []

    def test_quantities_are_what_remains(self):
        book = book_with(asks=[(10, 5)])
        book.submit("buy", 2)
        assert levels(book, "sell") == [(10.0, 3.0, 1)]
        assert book.depth("sell") == 3.0

    @pytest.mark.parametrize(
        "args, error, message",
        [
            (("buy", -1), OverflowError, "OrderBook.price_levels() argument 'max_levels' must be "
             "an integer from 0 to 18446744073709551615"),
            (("buy", 2.0), TypeError, "OrderBook.price_levels() argument 'max_levels' must be "
             "int, not float"),
            (("buy", None), TypeError, "OrderBook.price_levels() argument 'max_levels' must be "
             "int, not NoneType"),
            (("bids", 1), ValidationError, 'side must be "buy" or "sell", got "bids"'),
            (("bids", -1), OverflowError, "OrderBook.price_levels() argument 'max_levels' must "
             "be an integer from 0 to 18446744073709551615"),
        ],
    )  # fmt: skip
    def test_refusals(self, args, error, message):
        with pytest.raises(error) as raised:
            OrderBook("X").price_levels(*args)
        assert str(raised.value) == message


class TestDepth:
    def test_sums_each_side(self):
        book = book_with(bids=[(10, 1.5), (9, 2)], asks=[(11, 4)])
        assert (book.depth("buy"), book.depth("sell")) == (3.5, 4.0)

    def test_side_is_checked(self):
        with pytest.raises(ValidationError) as error:
            OrderBook("X").depth("SELL")
        assert str(error.value) == 'side must be "buy" or "sell", got "SELL"'


class TestCancel:
    def test_cancel_order_removes_one_and_keeps_the_rest_in_order(self):
        book = book_with(bids=[(10, 1), (10, 2), (10, 3)])
        assert book.cancel_order("X-1") is True
        assert book.cancel_order("X-1") is False
        assert [f.maker_order_id for f in book.submit("sell", 9).fills] == ["X-0", "X-2"]

    @pytest.mark.parametrize("label", ["X-9", "x-0", "X-0.1", "", "X-0 "])
    def test_cancel_order_of_an_unknown_label_is_false(self, label):
        book = book_with(bids=[(10, 1)])
        before = state(book)
        assert book.cancel_order(label) is False
        assert state(book) == before

    def test_ids_are_not_unique_and_the_first_found_goes_bids_first_best_first(self):
        book = OrderBook("X")
        book.post_limit("sell", 11, 1, owner="a", order_id="dup")
        book.post_limit("buy", 9, 2, owner="a", order_id="dup")
        book.post_limit("buy", 10, 3, owner="a", order_id="dup")
        assert book.cancel_order("dup") is True
        assert levels(book, "buy") == [(9.0, 2.0, 1)]
        assert book.cancel_order("dup") is True
        assert levels(book, "buy") == []
        assert book.cancel_order("dup") is True
        assert levels(book, "sell") == []
        assert book.cancel_order("dup") is False

    def test_cancel_all_for_removes_an_owner_from_both_sides(self):
        book = OrderBook("X")
        book.post_limit("buy", 10, 1, owner="a")
        book.post_limit("buy", 10, 2, owner="b")
        book.post_limit("buy", 10, 3, owner="a")
        book.post_limit("sell", 11, 4, owner="a")
        book.post_limit("buy", 10, 5, owner="c")
        assert book.cancel_all_for("a") == 3
        assert book.best_ask is None
        assert [f.maker_id for f in book.submit("sell", 7).fills] == ["b", "c"]

    @pytest.mark.parametrize("owner", ["z", "A", "a ", ""])
    def test_cancel_all_for_an_unknown_owner_is_zero(self, owner):
        book = book_with(bids=[(10, 1)])
        book.post_limit("sell", 11, 1, owner="a")
        before = state(book)
        assert book.cancel_all_for(owner) == 0
        assert state(book) == before

    def test_cancelled_sequence_numbers_are_not_reused(self):
        book = book_with(bids=[(10, 1)])
        book.cancel_order("X-0")
        assert book.post_limit("buy", 10, 1, owner="m") == "X-1"

    @pytest.mark.parametrize(
        "method, args, message",
        [
            ("cancel_order", (5,), "OrderBook.cancel_order() argument 'order_id' must be str, "
             "not int"),
            ("cancel_all_for", (None,), "OrderBook.cancel_all_for() argument 'owner_id' must be "
             "str, not NoneType"),
            ("cancel_all_for", (), "OrderBook.cancel_all_for() missing required argument "
             "'owner_id'"),
        ],
    )  # fmt: skip
    def test_argument_shapes(self, method, args, message):
        with pytest.raises(TypeError) as error:
            getattr(OrderBook("X"), method)(*args)
        assert str(error.value) == message


class TestReprs:
    @pytest.mark.parametrize(
        "company_id, bids, asks, text",
        [
            ("X", [(100, 1)], [], 'OrderBook("X", bid=Some(100.0), ask=None)'),
            ("X", [], [(0.5, 1)], 'OrderBook("X", bid=None, ask=Some(0.5))'),
            ("X", [(1e16, 1)], [(2e-5, 1)], 'OrderBook("X", bid=Some(1e16), ask=Some(2e-5))'),
            ('A"B\\C\t', [], [], 'OrderBook("A\\"B\\\\C\\t", bid=None, ask=None)'),
            ("é'x", [], [], "OrderBook(\"é'x\", bid=None, ask=None)"),
        ],
    )
    def test_order_book(self, company_id, bids, asks, text):
        assert repr(book_with(bids, asks, company_id=company_id)) == text

    def test_values(self):
        book = book_with(bids=[(10.25, 2.5), (10.25, 0.5)], asks=[(11, 1)])
        result = book.submit("sell", 1e-7)
        assert repr(result) == "MatchResult(fills=1, unfilled=0, average_price=Some(10.25))"
        assert repr(result.fills[0]) == 'Fill(price=10.25, quantity=0.0000001, taker_side="sell")'
        level = book.price_levels("buy")[0]
        assert repr(level) == "PriceLevel(price=10.25, quantity=2.9999999, orders=2)"
        cost = book.sweep_cost("buy", 1)
        assert repr(cost) == "SweepCost(average_price=11, worst_price=11, filled=1)"


class TestValueClasses:
    @pytest.mark.parametrize("cls", [Fill, MatchResult, PriceLevel, SweepCost])
    def test_have_no_constructor(self, cls):
        with pytest.raises(TypeError):
            cls()

    @pytest.mark.parametrize(
        "cls, doc",
        [
            (Fill, "One executed trade."),
            (MatchResult, "The outcome of submitting an order."),
            (PriceLevel, "One aggregated price level."),
            (SweepCost, "What sweeping a given size would cost, without executing it."),
        ],
    )
    def test_class_docstrings(self, cls, doc):
        assert cls.__doc__ == doc

    @pytest.mark.parametrize(
        "cls, names",
        [
            (Fill, ["price", "quantity", "maker_order_id", "maker_id", "taker_id", "taker_side"]),
            (MatchResult, ["fills", "unfilled", "average_price", "resting_order_id"]),
            (PriceLevel, ["price", "quantity", "orders"]),
            (SweepCost, ["average_price", "worst_price", "filled"]),
        ],
    )
    def test_attributes_in_declaration_order(self, cls, names):
        declared = [k for k, v in vars(cls).items() if inspect.isgetsetdescriptor(v)]
        assert declared == names

    @pytest.mark.parametrize(
        "attribute, doc",
        [
            (Fill.price, "Always the RESTING order's price, never the incoming one's."),
            (MatchResult.unfilled, "Shares that could not be filled. Zero when a remainder was "
             "posted."),
            (MatchResult.average_price, "Volume-weighted average across the fills, or None if "
             "nothing filled."),
            (MatchResult.resting_order_id, "Id of the resting remainder, when one was posted."),
        ],
    )  # fmt: skip
    def test_attribute_docstrings(self, attribute, doc):
        assert attribute.__doc__.startswith(doc)

    def test_fill_price_docstring_says_why_size_costs(self):
        assert "pays each maker's price in turn" in Fill.price.__doc__

    def test_average_price_docstring_names_no_slippage_coefficient(self):
        assert "no slippage coefficient" in MatchResult.average_price.__doc__


class TestSurface:
    def test_class_docstring(self):
        doc = OrderBook.__doc__
        assert doc.startswith("A central limit order book with price-time priority.\n\n# ")
        assert doc.count("\n# ") == 2

    def test_constructor_signature(self):
        assert str(inspect.signature(OrderBook)) == "(company_id, last_price=None)"

    @pytest.mark.parametrize(
        "name, signature",
        [
            ("post_limit", "(self, /, side, price, quantity, *, owner, order_id=None)"),
            ("submit", "(self, /, side, quantity, *, taker='taker', limit_price=None, "
             "post_remainder=False, order_id=None)"),
            ("append_maker_level", "(self, /, side, price, quantity, *, owner)"),
            ("sweep_cost", "(self, /, side, quantity)"),
            ("price_levels", "(self, /, side, max_levels=10)"),
            ("depth", "(self, /, side)"),
            ("cancel_order", "(self, /, order_id)"),
            ("cancel_all_for", "(self, /, owner_id)"),
        ],
    )  # fmt: skip
    def test_method_signatures(self, name, signature):
        assert str(inspect.signature(getattr(OrderBook, name))) == signature

    def test_methods_in_table_order(self):
        methods = [
            k
            for k, v in vars(OrderBook).items()
            if inspect.ismethoddescriptor(v) and not k.startswith("__")
        ]
        assert methods == [
            "post_limit",
            "submit",
            "append_maker_level",
            "sweep_cost",
            "price_levels",
            "depth",
            "cancel_order",
            "cancel_all_for",
        ]

    def test_attributes_in_table_order(self):
        declared = [k for k, v in vars(OrderBook).items() if inspect.isgetsetdescriptor(v)]
        assert declared == ["best_bid", "best_ask", "mid_price", "spread", "company_id"]

    @pytest.mark.parametrize(
        "name, doc",
        [
            ("post_limit", "Rest a limit order on the book. Returns its id."),
            ("submit", "Submit an order against the book."),
            ("sweep_cost", "What sweeping `quantity` would cost, without executing it."),
            ("price_levels", "Aggregated levels on one side, best first."),
            ("depth", "Total resting quantity on one side."),
            ("cancel_order", "Remove the first resting order with this id, bids then asks. "
                             "Returns True when one was removed."),
            ("cancel_all_for", "Remove every resting order of `owner_id` from both sides. "
                               "Returns the number removed."),
        ],
    )
    def test_method_docstrings_open_with_their_summary(self, name, doc):
        assert getattr(OrderBook, name).__doc__.startswith(doc)

    def test_attributes_are_read_only(self):
        book = OrderBook("X")
        for name in ["best_bid", "company_id", "spread"]:
            with pytest.raises(AttributeError):
                setattr(book, name, 1.0)

    def test_books_are_independent(self):
        a, b = OrderBook("X"), OrderBook("X")
        a.post_limit("buy", 10, 1, owner="m")
        assert b.best_bid is None
        assert b.post_limit("buy", 10, 1, owner="m") == "X-0"
        assert math.isclose(a.depth("buy"), b.depth("buy"))
