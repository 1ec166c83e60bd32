"""Instrument, Macro and TickResult, and the conversions of an engine's constructor arguments.

The conversions are reached through engine_args of the test-only module _core_testing, which runs
them in the order an Engine's construction does and builds no engine.
"""

import math

import pytest

from quorvantis import _core, _core_testing

ValidationError = _core.ValidationError

SECTOR_KEYS = (
    "technology, financial_services, healthcare, energy, consumer_discretionary, "
    "consumer_staples, industrials, materials, real_estate, utilities, telecommunications, "
    "transportation"
)
PRESETS = ", ".join(_core.preset_names())
COLUMN_FIELDS = [
    "price",
    "previous_close",
    "previous_tick_price",
    "open",
    "high",
    "low",
    "volume",
    "avg_volume",
    "market_cap",
    "mispricing_s",
    "mispricing_s_prev_close",
    "mispricing_momentum",
    "last_daily_return",
    "maker_inventory",
    "garch_variance",
    "beta",
    "short_interest",
    "float_shares",
]


def equity(ticker="AAA", sector="technology", **fields):
    fields.setdefault("initial_price", 50.0)
    fields.setdefault("shares_outstanding", 1e8)
    return _core.Instrument(ticker, sector, **fields)


def rate(ticker="UST10Y", **fields):
    fields.setdefault("initial_price", 100.0)
    fields.setdefault("shares_outstanding", 3e8)
    return _core.Instrument(ticker, "rates", **fields)


def refusal(call):
    with pytest.raises(ValidationError) as error:
        call()
    return str(error.value)


class TestInstrument:
    def test_fields_read_back(self):
        i = _core.Instrument(
            "AAA",
            "energy",
            initial_price=40,
            shares_outstanding=2_000_000,
            eps=-1.5,
            book_value_per_share=12.0,
            revenue_growth=0.05,
            avg_volume=0.0,
            beta=-0.0,
            short_interest=1.0,
        )
        assert (i.ticker, i.sector) == ("AAA", "energy")
        assert (i.initial_price, i.shares_outstanding) == (40.0, 2e6)
        assert (i.eps, i.book_value_per_share, i.revenue_growth) == (-1.5, 12.0, 0.05)
        assert (i.avg_volume, i.short_interest) == (0.0, 1.0)
        assert math.copysign(1.0, i.beta) == -1.0
        assert isinstance(i.initial_price, float)

    def test_defaults_and_absent_company_fields(self):
        i = equity()
        assert (i.eps, i.book_value_per_share, i.revenue_growth) == (None, None, None)
        assert (i.avg_volume, i.beta, i.short_interest) == (1000000.0, 1.0, 0.0)

    def test_market_cap_is_price_times_shares(self):
        i = equity(initial_price=0.1, shares_outstanding=3.0)
        assert i.market_cap == 0.1 * 3.0

    @pytest.mark.parametrize(
        "make, text",
        [
            (lambda: equity(), 'Instrument("AAA", sector="technology", price=50)'),
            (
                lambda: equity(initial_price=12.25),
                'Instrument("AAA", sector="technology", price=12.25)',
            ),
            (lambda: rate(), 'Instrument("UST10Y", sector="rates", price=100)'),
            (lambda: equity('A"B'), 'Instrument("A\\"B", sector="technology", price=50)'),
        ],
    )
    def test_repr(self, make, text):
        assert repr(make()) == text

    @pytest.mark.parametrize(
        "make",
        [
            lambda: rate("UST10Y"),
            lambda: rate("IGCORP", initial_price=95.5, shares_outstanding=1.0),
            lambda: equity(short_interest=0.5, shares_outstanding=999.999),
            lambda: equity(short_interest=1.0),
            lambda: equity(beta=-0.0, avg_volume=0.0),
            lambda: equity(eps=-3.0, book_value_per_share=-1.0, revenue_growth=-0.5),
            lambda: equity(ticker="IGCORP"),
            lambda: equity(ticker=""),
        ],
    )
    def test_accepted(self, make):
        assert isinstance(make(), _core.Instrument)

    @pytest.mark.parametrize(
        "make, text",
        [
            (
                lambda: rate(eps=1.0),
                "eps is a company field and UST10Y is a rate index; leave it unset.",
            ),
            (
                lambda: rate(revenue_growth=0.1, book_value_per_share=2.0),
                "book_value_per_share is a company field and UST10Y is a rate index; "
                "leave it unset.",
            ),
            (
                lambda: rate("UST2Y", revenue_growth=0.1),
                "revenue_growth is a company field and UST2Y is a rate index; leave it unset.",
            ),
            # The rate-index rule, not the share-count rule, and before the price check.
            (
                lambda: rate(short_interest=5),
                "short_interest is a company field and UST10Y is a rate index; leave it at 0.",
            ),
            (
                lambda: rate(short_interest=0.5, initial_price=0.0),
                "short_interest is a company field and UST10Y is a rate index; leave it at 0.",
            ),
            (
                lambda: rate(short_interest=math.nan),
                "short_interest is a company field and UST10Y is a rate index; leave it at 0.",
            ),
            (
                lambda: rate("ust2y", eps=1.0),
                '"ust2y" is not a rate instrument this build prices. Sector "rates" takes one '
                "of: UST2Y, UST10Y, IGCORP. They are simulated constant-maturity indices, not "
                "real securities; quorvantis.rate_instruments() builds them with their defaults.",
            ),
            (
                lambda: equity(sector="Energy"),
                'unknown sector "Energy". Did you mean "energy"? Sector names are lower case. '
                f"Valid sectors: {SECTOR_KEYS}, or \"rates\" for a simulated rate index "
                "(UST2Y, UST10Y, IGCORP)",
            ),
            (
                lambda: equity(sector="Rates"),
                f'unknown sector "Rates". Valid sectors: {SECTOR_KEYS}, or "rates" for a '
                "simulated rate index (UST2Y, UST10Y, IGCORP)",
            ),
            (
                lambda: equity(initial_price=0.0),
                "initial_price must be finite and greater than zero, got 0",
            ),
            (
                lambda: equity(initial_price=math.nan, shares_outstanding=-1),
                "initial_price must be finite and greater than zero, got NaN",
            ),
            (
                lambda: equity(shares_outstanding=math.inf),
                "shares_outstanding must be finite and greater than zero, got inf",
            ),
            (
                lambda: rate(initial_price=-2.5),
                "initial_price must be finite and greater than zero, got -2.5",
            ),
            (
                lambda: equity(avg_volume=-1, beta=-1),
                "avg_volume must be finite and not negative, got -1",
            ),
            (lambda: equity(beta=-math.inf), "beta must be finite and not negative, got -inf"),
            (
                lambda: equity(short_interest=-0.5),
                "short_interest must be finite and not negative, got -0.5",
            ),
            (
                lambda: equity(short_interest=0.5, shares_outstanding=1e6),
                "short_interest = 0.5 looks like a fraction, but it is a SHARE COUNT: the "
                "squeeze rule divides it by the float. If you meant 50% of 1000000 shares, "
                "pass 500000. Values between 0 and 1 are refused because a fractional short "
                "position is never what anyone means.",
            ),
            (
                lambda: equity(short_interest=0.25, shares_outstanding=1000.0, eps=math.inf),
                "short_interest = 0.25 looks like a fraction, but it is a SHARE COUNT: the "
                "squeeze rule divides it by the float. If you meant 25% of 1000 shares, pass "
                "250. Values between 0 and 1 are refused because a fractional short position "
                "is never what anyone means.",
            ),
            (lambda: equity(eps=math.inf), "eps must be finite, got inf"),
            (
                lambda: equity(book_value_per_share=-math.inf, revenue_growth=math.nan),
                "book_value_per_share must be finite, got -inf",
            ),
            (lambda: equity(revenue_growth=math.nan), "revenue_growth must be finite, got NaN"),
        ],
    )
    def test_refusals(self, make, text):
        assert refusal(make) == text

    @pytest.mark.parametrize(
        "call, text",
        [
            (
                lambda: _core.Instrument(1, "x", initial_price="p", shares_outstanding=1.0),
                "Instrument() argument 'ticker' must be str, not int",
            ),
            (
                lambda: _core.Instrument("A", "x", initial_price="p", shares_outstanding=None),
                "Instrument() argument 'initial_price' must be a number, not str",
            ),
            (
                lambda: equity(avg_volume=None),
                "Instrument() argument 'avg_volume' must be a number, not NoneType",
            ),
            (
                lambda: equity(initial_price=None),
                "Instrument() argument 'initial_price' must be a number, not NoneType",
            ),
            (
                lambda: _core.Instrument("A", "technology", initial_price=1.0),
                "Instrument() missing required argument 'shares_outstanding'",
            ),
            (
                lambda: _core.Instrument("A", "technology", 1.0, 2.0),
                "Instrument() takes 2 positional arguments but 4 were given",
            ),
        ],
    )
    def test_argument_shapes_are_type_errors(self, call, text):
        with pytest.raises(TypeError) as error:
            call()
        assert str(error.value) == text

    def test_immutable_and_final(self):
        i = equity()
        with pytest.raises(AttributeError):
            i.initial_price = 2.0
        with pytest.raises(AttributeError):
            i.extra = 1
        with pytest.raises(TypeError):
            type("Sub", (_core.Instrument,), {})

    def test_identity_only(self):
        a, b = equity(), equity()
        assert a != b
        assert a == a
        assert hash(a) != hash(b)


class TestMacro:
    def test_defaults(self):
        m = _core.Macro()
        assert (m.vix, m.federal_funds_rate, m.corporate_bond_yield) == (15.0, 0.025, None)
        assert (m.inflation_rate, m.qe_pe_boost, m.qe_assets_ratio) == (0.02, 0.0, 1.0)
        assert (m.fear_greed_index, m.cycle) == (50.0, "expansion")
        assert repr(m) == 'Macro(vix=15, federal_funds_rate=0.025, cycle="expansion")'

    def test_fields_read_back(self):
        m = _core.Macro(
            vix=-0.0,
            federal_funds_rate=-0.05,
            corporate_bond_yield=0.5,
            inflation_rate=0,
            qe_pe_boost=-7.0,
            qe_assets_ratio=1e9,
            fear_greed_index=-400,
            cycle="trough",
        )
        assert (m.federal_funds_rate, m.corporate_bond_yield, m.inflation_rate) == (-0.05, 0.5, 0)
        assert (m.qe_pe_boost, m.qe_assets_ratio, m.fear_greed_index) == (-7.0, 1e9, -400.0)
        assert repr(m) == 'Macro(vix=-0, federal_funds_rate=-0.05, cycle="trough")'

    @pytest.mark.parametrize("cycle", ["expansion", "peak", "contraction", "trough", "recovery"])
    def test_every_phase(self, cycle):
        assert _core.Macro(cycle=cycle).cycle == cycle

    @pytest.mark.parametrize(
        "fields, text",
        [
            (
                {"federal_funds_rate": 2.5},
                "federal_funds_rate = 2.5 is outside the plausible range [-0.05, 0.5] - this "
                "looks like a percent value. Rates are FRACTIONAL here: pass 0.025 for 2.5%.",
            ),
            (
                {"federal_funds_rate": 0.6},
                "federal_funds_rate = 0.6 is outside the plausible range [-0.05, 0.5]",
            ),
            ({"inflation_rate": math.nan}, "inflation_rate is NaN"),
            (
                {"corporate_bond_yield": 5},
                "corporate_bond_yield = 5 is outside the plausible range [-0.05, 0.5] - this "
                "looks like a percent value. Rates are FRACTIONAL here: pass 0.05 for 5%.",
            ),
            (
                {"cycle": "Expansion", "federal_funds_rate": 9.0},
                'unknown cycle "Expansion". Valid: expansion, peak, contraction, trough, '
                "recovery",
            ),
            (
                {"inflation_rate": -0.1, "corporate_bond_yield": 1.0},
                "inflation_rate = -0.1 is outside the plausible range [-0.05, 0.5]",
            ),
            (
                {"federal_funds_rate": math.inf, "vix": math.nan},
                "federal_funds_rate = inf is outside the plausible range [-0.05, 0.5]",
            ),
            ({"vix": math.inf}, "vix must be finite, got inf"),
            ({"qe_pe_boost": math.nan, "vix": -1.0}, "qe_pe_boost must be finite, got NaN"),
            ({"qe_assets_ratio": -math.inf}, "qe_assets_ratio must be finite, got -inf"),
            ({"fear_greed_index": math.nan}, "fear_greed_index must be finite, got NaN"),
            ({"vix": -1}, "vix cannot be negative, got -1. It is the index level, such as 20."),
        ],
    )
    def test_refusals(self, fields, text):
        assert refusal(lambda: _core.Macro(**fields)) == text

    @pytest.mark.parametrize(
        "call, text",
        [
            (lambda: _core.Macro(15.0), "Macro() takes no positional arguments"),
            (
                lambda: _core.Macro(cycle=None),
                "Macro() argument 'cycle' must be str, not NoneType",
            ),
            (
                lambda: _core.Macro(vix=None),
                "Macro() argument 'vix' must be a number, not NoneType",
            ),
            (
                lambda: _core.Macro(corporate_bond_yield="1%", vix="x"),
                "Macro() argument 'vix' must be a number, not str",
            ),
            (lambda: _core.Macro(rate=0.1), "Macro() got an unexpected keyword argument 'rate'"),
        ],
    )
    def test_argument_shapes_are_type_errors(self, call, text):
        with pytest.raises(TypeError) as error:
            call()
        assert str(error.value) == text


class TestMacroAsAStart:
    """A given Macro is where the prehistory starts, not the state the market opens in."""

    UNIVERSE = _core.random_instruments(1, seed=1)

    def opened(self, **kwargs):
        return _core.Engine(seed=7, universe=self.UNIVERSE, **kwargs)

    def test_a_given_state_is_another_market_than_none(self):
        default, given = self.opened(), self.opened(macro_state=_core.Macro())
        assert (default.macro_state.cycle, default.macro_state.federal_funds_rate) == (
            "recovery",
            0.0,
        )
        assert (given.macro_state.cycle, given.macro_state.federal_funds_rate) == (
            "expansion",
            0.023,
        )
        assert default.state_hash() != given.state_hash()

    def test_the_prehistory_runs_on_from_a_given_vix(self):
        high = self.opened(macro_state=_core.Macro(vix=30.0)).macro_state.vix
        plain = self.opened(macro_state=_core.Macro()).macro_state.vix
        assert round(high, 2) == round(plain, 2) == 23.37

    @pytest.mark.parametrize(
        "field, value",
        [("qe_pe_boost", 0.5), ("qe_assets_ratio", 3.0), ("corporate_bond_yield", 0.08)],
    )
    def test_these_given_figures_change_no_engine(self, field, value):
        given = self.opened(macro_state=_core.Macro(**{field: value}))
        assert given.state_hash() == self.opened(macro_state=_core.Macro()).state_hash()

    def test_a_given_state_skips_the_opening_cache(self):
        def counts():
            info = _core.Engine.opening_cache_info()
            return info["entries"], info["hits"], info["misses"]

        self.opened()
        before = counts()
        self.opened(macro_state=_core.Macro())
        assert counts() == before
        self.opened()
        assert counts() != before


class TestTickResult:
    def test_made_only_by_the_engine(self):
        with pytest.raises(TypeError):
            _core.TickResult()

    def test_a_closed_minute_counts_no_active_company(self):
        engine = _core.Engine(seed=7, universe=_core.random_instruments(2, seed=1))
        assert engine.tick(6, 59, 3).active == 0
        assert engine.tick(7, 0, 3).active == 2

    def test_surface(self):
        for name in ("market_status", "draws_consumed", "active"):
            assert hasattr(_core.TickResult, name)


@pytest.mark.parametrize(
    "cls, first_line",
    [
        (_core.Instrument, "One listed instrument."),
        (
            _core.Macro,
            "A macro state: what Engine.macro_state reports, and where an Engine or EngineBatch "
            "given it as macro_state starts its macro prehistory.",
        ),
        (_core.TickResult, "What one tick produced."),
    ],
)
def test_class_docstrings(cls, first_line):
    assert cls.__doc__.splitlines()[0] == first_line
    assert cls.__module__ == "quorvantis._core"


def args(**kwargs):
    return _core_testing.engine_args(**kwargs)


def rate_tickers(result):
    return [r["ticker"] for r in result["rate_indices"]]


class TestSplitRoster:
    def test_equities_then_rate_indices(self):
        universe = [equity("AAA"), equity("BBB"), rate("UST2Y"), rate("UST10Y")]
        result = args(universe=universe)
        assert result["tickers"] == ["AAA", "BBB"]
        assert result["companies"] == ["AAA-0", "BBB-1"]
        assert rate_tickers(result) == ["UST2Y", "UST10Y"]

    def test_empty_universe_gives_two_empty_lists(self):
        result = args(universe=[])
        assert (result["tickers"], result["rate_indices"]) == ([], [])

    def test_any_sequence_is_read(self):
        result = args(universe=(equity("AAA"), equity("BBB")))
        assert result["tickers"] == ["AAA", "BBB"]

    def test_sector_names(self):
        assert ", ".join(args()["sector_names"]) == SECTOR_KEYS

    @pytest.mark.parametrize(
        "universe, text",
        [
            (
                [equity("A"), rate("IGCORP"), rate("UST2Y"), rate("IGCORP")],
                "IGCORP is listed twice. Each rate index is one instrument; list it once.",
            ),
            (
                [equity("A"), rate("UST2Y"), equity("B")],
                "B is an equity listed after the rate instrument UST2Y. Rate instruments must "
                "come after every equity in the roster, because the engine lists them in that "
                "order and roster order is contractual. Append them: random_instruments(...) + "
                "rate_instruments() does.",
            ),
            (
                [rate("UST2Y"), rate("UST10Y")],
                "this universe holds rate instruments and no equities. The curve they are "
                "priced off is the economy's, which steps with an equity market; add equities, "
                "for example random_instruments(20, seed=...) + rate_instruments().",
            ),
            (
                [equity("A"), equity("B"), equity("A"), equity("B")],
                'ticker "A" appears twice in the universe (positions 0 and 2). Each ticker '
                "must be unique: orders and books find a name by its ticker, so the second one "
                "could never be traded.",
            ),
            (
                [equity("A"), equity("IGCORP"), rate("IGCORP")],
                "the equity IGCORP carries the ticker of the rate index IGCORP. Order flow and "
                "books are found by ticker, so the two would trade as one; rename the equity.",
            ),
            # Placed after the rate index, the duplicate rule speaks first, with both positions.
            (
                [equity("A"), rate("IGCORP"), equity("IGCORP")],
                'ticker "IGCORP" appears twice in the universe (positions 1 and 2). Each ticker '
                "must be unique: orders and books find a name by its ticker, so the second one "
                "could never be traded.",
            ),
        ],
    )
    def test_refusals(self, universe, text):
        before = list(universe)
        assert refusal(lambda: args(universe=universe)) == text
        assert universe == before

    @pytest.mark.parametrize(
        "universe, text",
        [
            (5, "engine_args() argument 'universe' must be a list of Instrument, not int"),
            (
                "AAA",
                "engine_args() argument 'universe' must be a list of Instrument, not str",
            ),
            (
                [equity(), "BBB"],
                "engine_args() argument 'universe' item 1 must be Instrument, not str",
            ),
            (
                [_core.Macro()],
                "engine_args() argument 'universe' item 0 must be Instrument, not Macro",
            ),
        ],
    )
    def test_universe_shape_is_a_type_error(self, universe, text):
        with pytest.raises(TypeError) as error:
            args(universe=universe)
        assert str(error.value) == text

    def test_rate_indices_take_the_listing_not_the_spec_defaults(self):
        listed = rate("UST10Y", initial_price=95.5, shares_outstanding=1e6, avg_volume=5e5)
        (index,) = args(universe=[equity(), listed])["rate_indices"]
        assert index == {
            "ticker": "UST10Y",
            "level": 95.5,
            "marked_yield": 0.0,
            "price": 95.5,
            "avg_volume": 5e5,
            "units_outstanding": 1e6,
            "duration": 8.5,
        }


class TestModel:
    def test_absent_name_and_object_agree(self):
        absent = args()["model"]
        by_name = args(model="pt-v21")["model"]
        by_object = args(model=_core.ModelParams.from_preset("pt-v21"))["model"]
        assert absent == by_name == by_object
        assert absent.fingerprint == "pt-v21"
        assert args(model=None)["model"] == absent

    def test_a_name_picks_its_preset(self):
        assert args(model="pt-v1")["model"].fingerprint == "pt-v1"

    def test_an_object_is_copied_with_its_overrides(self):
        custom = _core.ModelParams.from_preset("pt-v21", garch_beta=0.8)
        assert args(model=custom)["model"] == custom

    @pytest.mark.parametrize(
        "model, text",
        [
            (
                "PT-V21",
                'unknown model preset "PT-V21". Did you mean "pt-v21"? Preset names are lower '
                f"case. Shipped presets: {PRESETS}. For a modified model, pass "
                "ModelParams.from_preset(name, ...) instead of a string.",
            ),
            (
                "pt-v17",
                f'unknown model preset "pt-v17". Shipped presets: {PRESETS}. For a modified '
                "model, pass ModelParams.from_preset(name, ...) instead of a string.",
            ),
            (21, "model must be a preset name or a ModelParams, got int"),
            ({"garch_beta": 0.8}, "model must be a preset name or a ModelParams, got dict"),
        ],
    )
    def test_refusals(self, model, text):
        assert refusal(lambda: args(model=model)) == text


class TestEconomy:
    def test_default_macro(self):
        economy = args()["economy"]
        assert economy == args(macro_state=_core.Macro())["economy"]
        # The Macro's figures, whatever the builder's phase tables give (expansion says 60).
        assert (economy["vix"], economy["fear_greed_index"]) == (15.0, 50.0)
        assert (economy["federal_funds_rate"], economy["inflation_rate"]) == (2.5, 2.0)
        assert (economy["qe_pe_boost"], economy["qe_assets_ratio"]) == (0.0, 1.0)
        assert economy["cycle_phase"] == "expansion"
        assert (economy["gdp_growth"], economy["unemployment_rate"]) == (2.5, 4.0)

    def test_a_macro_writes_its_eight_figures_in_percent(self):
        default = args()["economy"]
        macro = _core.Macro(
            vix=31.0,
            federal_funds_rate=0.0525,
            corporate_bond_yield=0.061,
            inflation_rate=0.034,
            qe_pe_boost=1.5,
            qe_assets_ratio=2.0,
            fear_greed_index=20.0,
            cycle="contraction",
        )
        economy = args(macro_state=macro)["economy"]
        assert economy == {
            **default,
            "vix": 31.0,
            "federal_funds_rate": 100 * 0.0525,
            "corporate_bond_yield": 100 * 0.061,
            "inflation_rate": 100 * 0.034,
            "qe_pe_boost": 1.5,
            "qe_assets_ratio": 2.0,
            "fear_greed_index": 20.0,
            "cycle_phase": "contraction",
        }

    def test_an_absent_corporate_yield_keeps_the_builders(self):
        economy = args(macro_state=_core.Macro(federal_funds_rate=0.05))["economy"]
        assert economy["corporate_bond_yield"] == args()["economy"]["corporate_bond_yield"]

    def test_anything_else_is_a_type_error(self):
        with pytest.raises(TypeError) as error:
            args(macro_state={"vix": 20})
        assert str(error.value) == (
            "engine_args() argument 'macro_state' must be Macro or None, not dict"
        )


class TestParseField:
    # The codes are the columns' own, not their listing order.
    CODES = {
        "price": 0,
        "previous_close": 1,
        "open": 2,
        "high": 3,
        "low": 4,
        "volume": 5,
        "market_cap": 6,
        "mispricing_s": 7,
        "maker_inventory": 8,
        "garch_variance": 9,
        "previous_tick_price": 10,
        "mispricing_s_prev_close": 11,
        "mispricing_momentum": 12,
        "last_daily_return": 13,
        "avg_volume": 14,
        "beta": 15,
        "short_interest": 16,
        "float_shares": 17,
    }

    @pytest.mark.parametrize("name", COLUMN_FIELDS)
    def test_every_column(self, name):
        assert args(field=name)["field"] == self.CODES[name]

    @pytest.mark.parametrize("name", ["Price", "price ", "", 'a"b\n'])
    def test_unknown_names(self, name):
        quoted = '"' + name.replace('"', '\\"').replace("\n", "\\n") + '"'
        assert refusal(lambda: args(field=name)) == (
            f"unknown field {quoted}. Valid: " + ", ".join(COLUMN_FIELDS)
        )


class TestConversionOrder:
    """The first bad argument in the constructor's order is the one reported."""

    def test_universe_before_model(self):
        with pytest.raises(TypeError):
            args(universe=5, model=21)

    def test_model_before_macro(self):
        assert refusal(lambda: args(model=21, macro_state=5)).startswith("model must be")

    def test_macro_before_the_split(self):
        with pytest.raises(TypeError):
            args(universe=[rate()], macro_state=5)

    def test_split_before_field(self):
        assert refusal(lambda: args(universe=[rate()], field="x")).startswith("this universe")
