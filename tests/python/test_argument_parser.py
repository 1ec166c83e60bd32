"""The one argument parser every function, method and constructor of the module goes through."""


import pytest

from quorvantis import _core
from leaks import assert_flat, fresh


class Name(str):
    """A keyword name that is a str subclass: matched by its text, never by identity."""


def runtime(text):
    """The same text as a new, never interned str, as a keyword built at run time is."""
    return fresh(text)


def resting_book():
    book = _core.OrderBook("ACME")
    book.post_limit("sell", 10.0, 100.0, owner="maker")
    return book


def taker_of(result):
    return result.fills[0].taker_id


class TestAcceptedShapes:
    @pytest.mark.parametrize(
        "call, expected",
        [
            pytest.param(lambda b: taker_of(b.submit("buy", 1.0)), "taker", id="positional"),
            pytest.param(
                lambda b: taker_of(b.submit(side="buy", quantity=1.0)), "taker", id="keyword"
            ),
            pytest.param(
                lambda b: taker_of(b.submit("buy", quantity=1.0, taker="ann")), "ann", id="mixed"
            ),
            pytest.param(
                lambda b: b.submit(
                    order_id="o1", post_remainder=True, limit_price=9.0, taker="ann",
                    quantity=1.0, side="buy",
                ).resting_order_id,
                "o1",
                id="keywords in any order",
            ),
            pytest.param(
                lambda b: taker_of(b.submit("buy", 1.0, **{runtime("taker"): "bo"})),
                "bo",
                id="keyword built at run time",
            ),
            pytest.param(
                lambda b: taker_of(b.submit("buy", 1.0, **{Name("taker"): "cy"})),
                "cy",
                id="keyword as a str subclass",
            ),
            pytest.param(
                lambda b: b.submit(**{
                    runtime("side"): "buy", runtime("quantity"): 1.0,
                    runtime("limit_price"): 9.0, runtime("post_remainder"): True,
                    runtime("order_id"): "o2",
                }).resting_order_id,
                "o2",
                id="run-time keywords for every parameter",
            ),
        ],
    )
    def test_method_calls(self, call, expected):
        assert call(resting_book()) == expected

    @pytest.mark.parametrize(
        "args, kwargs",
        [
            (("ACME", 12.5), {}),
            (("ACME",), {"last_price": 12.5}),
            ((), {"company_id": "ACME", "last_price": 12.5}),
            ((), {runtime("company_id"): "ACME", Name("last_price"): 12.5}),
        ],
    )
    def test_constructor_calls(self, args, kwargs):
        book = _core.OrderBook(*args, **kwargs)
        assert book.company_id == "ACME"
        assert repr(book) == 'OrderBook("ACME", bid=None, ask=None)'

    @pytest.mark.parametrize(
        "name",
        ["market_factor_sigma", runtime("market_factor_sigma"), Name("market_factor_sigma")],
    )
    def test_var_keywords_are_collected(self, name):
        params = _core.ModelParams.from_preset("pt-v21", **{name: 0.008})
        assert params.to_dict()["market_factor_sigma"] == 0.008

    def test_keyword_that_names_a_parameter_is_not_collected(self):
        # `name` is a parameter of from_preset, so it is not an override named "name".
        params = _core.ModelParams.from_preset(name="pt-v20")
        assert params.fingerprint == "pt-v20"

    def test_optional_parameters_keep_their_defaults(self):
        assert _core.check_seed(5) == 5
        with pytest.raises(_core.ValidationError, match="^universe_seed must be"):
            _core.check_seed(-1, name=runtime("universe_seed"))


class TestRefusedShapes:
    @pytest.mark.parametrize(
        "call, message",
        [
            (
                lambda b: b.submit("buy", 1.0, quantity=2.0),
                "OrderBook.submit() got multiple values for argument 'quantity'",
            ),
            (
                lambda b: b.submit("buy", 1.0, **{runtime("side"): "sell"}),
                "OrderBook.submit() got multiple values for argument 'side'",
            ),
            (
                lambda b: b.submit("buy", 1.0, owner="ann"),
                "OrderBook.submit() got an unexpected keyword argument 'owner'",
            ),
            (
                lambda b: b.submit("buy", 1.0, **{Name("Taker"): "ann"}),
                "OrderBook.submit() got an unexpected keyword argument 'Taker'",
            ),
            (
                lambda b: b.submit("buy"),
                "OrderBook.submit() missing required argument 'quantity'",
            ),
            (
                lambda b: b.submit(quantity=1.0),
                "OrderBook.submit() missing required argument 'side'",
            ),
            (
                lambda b: b.submit("buy", 1.0, "ann"),
                "OrderBook.submit() takes 2 positional arguments but 3 were given",
            ),
            (
                lambda b: b.post_limit("buy", 10.0, 1.0, "ann"),
                "OrderBook.post_limit() takes 3 positional arguments but 4 were given",
            ),
            (
                lambda b: b.depth("buy", "sell"),
                "OrderBook.depth() takes 1 positional argument but 2 were given",
            ),
            (
                lambda b: b.post_limit("buy", 10.0, 1.0),
                "OrderBook.post_limit() missing required argument 'owner'",
            ),
            (
                lambda b: _core.OrderBook("ACME", 1.0, 2.0),
                "OrderBook() takes 2 positional arguments but 3 were given",
            ),
            (
                lambda b: _core.OrderBook("ACME", company_id="X"),
                "OrderBook() got multiple values for argument 'company_id'",
            ),
            (
                lambda b: _core.OrderBook("ACME", **{1: 2}),
                "OrderBook() keywords must be strings",
            ),
            (
                lambda b: _core.OrderBook(last_price=1.0),
                "OrderBook() missing required argument 'company_id'",
            ),
            (
                lambda b: _core.ModelParams.from_preset("pt-v21", "pt-v20"),
                "ModelParams.from_preset() takes 1 positional argument but 2 were given",
            ),
            (
                lambda b: _core.GameRng(1, 2).next_float(p=0.5),
                "GameRng.next_float() takes no keyword arguments",
            ),
            (
                lambda b: _core.GameRng(1, 2).next_float(0.5),
                "GameRng.next_float() takes no arguments (1 given)",
            ),
        ],
    )
    def test_type_errors(self, call, message):
        with pytest.raises(TypeError) as error:
            call(resting_book())
        assert str(error.value) == message

    def test_a_refused_call_changes_nothing(self):
        book = resting_book()
        with pytest.raises(TypeError):
            book.submit("buy", 5.0, quantity=5.0)
        with pytest.raises(TypeError):
            book.submit("buy", 5.0, bogus=1)
        assert book.depth("sell") == 100.0

    def test_unknown_override_names_are_refused_after_collection(self):
        with pytest.raises(_core.ValidationError, match="no_such_dial"):
            _core.ModelParams.from_preset(**{Name("no_such_dial"): 1.0})


UNENCODABLE = "{} holds a string UTF-8 cannot encode (the lone surrogate \\u{{{}}} at index {})"
SURROGATE_ENGINE = _core.Engine(seed=7, universe=_core.random_instruments(3, seed=5))


class TestLoneSurrogates:
    """A str UTF-8 cannot encode is refused naming the argument, item or key that held it."""

    @pytest.mark.parametrize("call, subject, code_point, index", [
        (lambda e: e.run_until(ticker="A\udc80"), "Engine.run_until() argument 'ticker'",
         "dc80", 1),
        (lambda e: _core.OrderBook("\ud800"), "OrderBook() argument 'company_id'", "d800", 0),
        (lambda e: _core.rate_instruments(["UST2Y", "U\ud800"]),
         "rate_instruments() argument 'tickers' item 1", "d800", 1),
        (lambda e: e.submit_many([{"ag\ud800": 1}]), "Engine.submit_many() argument 'orders' "
         "item 0 key", "d800", 2),
        (lambda e: e.tick(9, 30, 3, order_flow={"A\ud800": (1.0, 1.0)}),
         "Engine.tick() argument 'order_flow' key", "d800", 1),
        (lambda e: _core.assess_external_flow({"k\ud800": 1}),
         "assess_external_flow() argument 'tally' key", "d800", 1),
        (lambda e: _core.Engine(seed=1, universe=_core.random_instruments(3, seed=5),
                                model="pt\ud800"), "model", "d800", 2),
        (lambda e: _core.ModelParams.from_dict({"x\ud800": 1.0}), "a model parameter name",
         "d800", 1),
    ])
    def test_the_refusal_names_what_held_it(self, call, subject, code_point, index):
        before = SURROGATE_ENGINE.state_hash()
        with pytest.raises(_core.ValidationError) as error:
            call(SURROGATE_ENGINE)
        assert str(error.value) == UNENCODABLE.format(subject, code_point, index)
        assert SURROGATE_ENGINE.state_hash() == before


class TestNoLeaks:
    """Accepted and refused calls leave no reference and no allocated block behind."""

    CALLS = 100_000

    def test_calls_leave_allocations_and_reference_counts_flat(self):
        book = resting_book()
        rng = _core.GameRng(3, 4)
        side, taker, order_id = fresh("buy"), runtime("taker_name"), runtime("order_name")
        quantity, price = fresh(1.5), fresh(9.0)
        keyword = runtime("limit_price")
        watched = [side, taker, order_id, quantity, price, keyword]

        def accepted():
            book.submit(side, quantity, taker=taker, limit_price=price, post_remainder=True,
                        order_id=order_id)
            book.cancel_order(order_id)
            book.submit(side, quantity, **{keyword: price})
            book.depth(side=side)
            rng.next_int(1, max=6)
            _core.check_seed(7, name=taker)

        def refused():
            for call in (
                lambda: book.submit(side, quantity, quantity=quantity),
                lambda: book.submit(side, quantity, **{runtime("bogus"): price}),
                lambda: book.submit(side),
                lambda: book.depth(side, side),
                lambda: book.submit(side, taker),
                lambda: _core.OrderBook(order_id, price, price),
            ):
                try:
                    call()
                except TypeError:
                    pass

        for round_ in (accepted, refused):
            assert_flat(round_, watched, warm=1_000, rounds=self.CALLS // 6,
                        label=round_.__name__)


class TestEngineNoLeaks:
    """Engine calls, accepted and refused, leave no reference and no allocated block behind."""

    CALLS = 100_000
    UNIVERSE = _core.random_instruments(3, seed=5)

    def engine(self):
        return _core.Engine(seed=7, universe=self.UNIVERSE)

    def test_engine_calls_leave_allocations_and_reference_counts_flat(self):
        ticker, field, flow = runtime("AAB"), runtime("volume"), fresh((1.0, 2.0))
        logged = self.engine()
        logged.run_session(9, 30, 3, 2, fills={ticker: flow})
        logged.tick(9, 32, 3, order_flow={ticker: flow})
        clock = [570]

        def one_tick_session(engine):
            # Each session starts where the last ended, so no clock warning is raised.
            minute = clock[0] % 1440
            engine.run_session(minute // 60, minute % 60, 3, 1)
            clock[0] += 1

        def refusals(engine):
            for call in (
                lambda: engine.run_session(9, 30, 3, 0),
                lambda: engine.tick(9, 60, 3),
                lambda: engine.column(ticker),
                lambda: engine.set_day(-1),
                lambda: engine.run_until(ticker=ticker),
                lambda: engine.run_session(9, 30, 3, 1, order_flow={ticker: flow}),
                lambda: _core.Engine(7, universe=self.UNIVERSE),
            ):
                try:
                    call()
                except (ValueError, TypeError):
                    pass

        calls = [
            ("prices", None, lambda e: e.prices()),
            ("column", None, lambda e: e.column(field)),
            ("getters", None, lambda e: (e.tickers, e.day_count, e.session_tick, e.len,
                                         e.session_ticks_written, repr(e), len(e))),
            ("order_log", logged, lambda e: e.order_log),
            ("refusals", None, refusals),
            ("closed tick", None, lambda e: e.tick(3, 0, 0, order_flow={ticker: flow})),
            ("one-tick session", None, one_tick_session),
        ]
        for name, given, call in calls:
            engine = given if given is not None else self.engine()
            assert_flat(lambda: call(engine), [engine, ticker, field, flow], warm=1_000,
                        rounds=self.CALLS, label=name)
