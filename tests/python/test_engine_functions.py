"""The engine-side module functions: the session clock, the generated universe, the rate
indices, the sector columns, the stationary mispricing width and the crisis epicentre solve."""

import math

import pytest

from quorvantis import _core, _core_testing

ValidationError = _core.ValidationError

DEFAULT_PHI = 0.9885140203528962
DEFAULT_THETA = 0.25
MARKET_SHARE = 0.3916
SECTOR_SHARE = 0.1019
EXTRA_MIN = 0.6052382524776199
EXTRA_MAX = 4.030704223471692
SECTOR_KEYS = [
    "technology",
    "financial_services",
    "healthcare",
    "energy",
    "consumer_discretionary",
    "consumer_staples",
    "industrials",
    "materials",
    "real_estate",
    "utilities",
    "telecommunications",
    "transportation",
]


def refusal(call):
    with pytest.raises(ValidationError) as error:
        call()
    return str(error.value)


def fields(instrument):
    return (
        instrument.ticker,
        instrument.sector,
        instrument.initial_price,
        instrument.shares_outstanding,
        instrument.eps,
        instrument.book_value_per_share,
        instrument.revenue_growth,
        instrument.avg_volume,
        instrument.beta,
        instrument.short_interest,
    )


class TestMarketStatus:
    @pytest.mark.parametrize(
        "hour, minute, day, status",
        [
            (9, 29, 3, "pre_market"),
            (9, 30, 3, "open"),
            (16, 0, 3, "after_hours"),
            (20, 0, 3, "closed"),
            (6, 59, 3, "closed"),
            (7, 0, 1, "pre_market"),
            (15, 59, 5, "open"),
            (19, 59, 2, "after_hours"),
            (0, 0, 4, "closed"),
            (23, 59, 4, "closed"),
            (12, 0, 0, "closed"),
            (12, 0, 6, "closed"),
        ],
    )
    def test_known_minutes(self, hour, minute, day, status):
        assert _core.market_status(hour, minute, day) == status

    def test_every_minute_of_the_week(self):
        # The phase table by minute of the day: 7:00, 9:30, 16:00 and 20:00 start phases.
        def expected(hour, minute, day):
            if day in (0, 6):
                return "closed"
            m = hour * 60 + minute
            if 420 <= m < 570:
                return "pre_market"
            if 570 <= m < 960:
                return "open"
            if 960 <= m < 1200:
                return "after_hours"
            return "closed"

        for day in range(7):
            for hour in range(24):
                for minute in range(60):
                    assert _core.market_status(hour, minute, day) == expected(hour, minute, day)

    @pytest.mark.parametrize(
        "clock",
        [(9, 60, 3), (24, 0, 3), (9, 30, 7), (-1, 0, 3), (9, -1, 3), (9, 30, -1), (2**62, 0, 1)],
    )
    def test_invalid_time(self, clock):
        assert refusal(lambda: _core.market_status(*clock)) == "invalid time"

    def test_argument_shapes(self):
        with pytest.raises(OverflowError):
            _core.market_status(2**63, 0, 1)
        with pytest.raises(TypeError) as error:
            _core.market_status(9.5, 0, 1)
        assert str(error.value) == "market_status() argument 'hour' must be int, not float"
        assert _core.market_status(hour=9, minute=30, day_of_week=1) == "open"


class TestRandomInstruments:
    def test_equal_arguments_give_equal_lists(self):
        first = [fields(i) for i in _core.random_instruments(40, seed=9)]
        second = [fields(i) for i in _core.random_instruments(40, seed=9)]
        assert first == second
        assert first != [fields(i) for i in _core.random_instruments(40, seed=10)]

    def test_default_size_and_seed(self):
        default = [fields(i) for i in _core.random_instruments()]
        assert len(default) == 108
        assert default == [fields(i) for i in _core.random_instruments(108, seed=0)]

    def test_largest_universe(self):
        universe = _core.random_instruments(17576, seed=3)
        tickers = [i.ticker for i in universe]
        assert len(set(tickers)) == 17576
        assert (tickers[0], tickers[-1]) == ("AAA", "ZZZ")

    def test_every_generated_instrument_passes_the_constructor(self):
        for i in _core.random_instruments(500, seed=5):
            assert i.sector in SECTOR_KEYS
            assert None not in (i.eps, i.book_value_per_share, i.revenue_growth)
            rebuilt = _core.Instrument(
                i.ticker,
                i.sector,
                initial_price=i.initial_price,
                shares_outstanding=i.shares_outstanding,
                eps=i.eps,
                book_value_per_share=i.book_value_per_share,
                revenue_growth=i.revenue_growth,
                avg_volume=i.avg_volume,
                beta=i.beta,
                short_interest=i.short_interest,
            )
            assert fields(rebuilt) == fields(i)

    def test_a_prefix_is_the_smaller_universe(self):
        assert [fields(i) for i in _core.random_instruments(20, seed=2)] == [
            fields(i) for i in _core.random_instruments(30, seed=2)[:20]
        ]

    @pytest.mark.parametrize(
        "n, text",
        [
            (0, "random_instruments needs a number of companies of 1 or more, got 0"),
            (-7, "random_instruments needs a number of companies of 1 or more, got -7"),
            (
                17577,
                "random_instruments makes at most 17,576 companies, since tickers are three "
                "letters; got 17577. For more, run several universes.",
            ),
            (
                2**63 - 1,
                "random_instruments makes at most 17,576 companies, since tickers are three "
                "letters; got 9223372036854775807. For more, run several universes.",
            ),
        ],
    )
    def test_size_refusals(self, n, text):
        assert refusal(lambda: _core.random_instruments(n)) == text

    def test_seed_is_checked_before_the_size(self):
        assert refusal(lambda: _core.random_instruments(0, seed=-1)) == (
            "seed must be an integer from 0 to 2**64 - 1 (18446744073709551615), got -1"
        )
        assert refusal(lambda: _core.random_instruments(5, seed=True)).endswith(", a bool")
        assert len(_core.random_instruments(1, seed=2**64 - 1)) == 1

    def test_argument_shapes(self):
        with pytest.raises(TypeError):
            _core.random_instruments(1.5)
        for n in (2**63, 10**20, -(2**63) - 1):
            with pytest.raises(OverflowError) as raised:
                _core.random_instruments(n)
            assert str(raised.value) == (
                "random_instruments() argument 'n' must be an integer from 1 to 17576")
        with pytest.raises(TypeError):
            _core.random_instruments(5, 1)


SPEC_ROWS = [
    {
        "ticker": "UST2Y",
        "name": "Simulated 2-year constant-maturity US Treasury index (not a real security)",
        "curve_point": "treasury_2y",
        "duration": 1.9,
        "convexity": 4.6,
        "spread_bps": 0.6,
        "avg_volume": 2200000.0,
        "units_outstanding": 300000000.0,
        "initial_price": 100.0,
    },
    {
        "ticker": "UST10Y",
        "name": "Simulated 10-year constant-maturity US Treasury index (not a real security)",
        "curve_point": "treasury_10y",
        "duration": 8.5,
        "convexity": 84.0,
        "spread_bps": 0.6,
        "avg_volume": 4600000.0,
        "units_outstanding": 300000000.0,
        "initial_price": 100.0,
    },
    {
        "ticker": "IGCORP",
        "name": "Simulated investment-grade US corporate bond index (not a real security)",
        "curve_point": "investment_grade",
        "duration": 7.0,
        "convexity": 100.0,
        "spread_bps": 0.8,
        "avg_volume": 14000000.0,
        "units_outstanding": 300000000.0,
        "initial_price": 100.0,
    },
]
SPEC_BY_TICKER = {row["ticker"]: row for row in SPEC_ROWS}


class TestRateSpecs:
    def test_the_three_rows_exactly(self):
        specs = _core.rate_specs()
        assert specs == SPEC_ROWS
        for row in specs:
            assert list(row) == list(SPEC_ROWS[0])

    def test_each_call_is_fresh(self):
        first = _core.rate_specs()
        first[0]["duration"] = 99.0
        assert _core.rate_specs() == SPEC_ROWS


class TestRateInstruments:
    @staticmethod
    def expected(ticker):
        row = SPEC_BY_TICKER[ticker]
        return (
            ticker,
            "rates",
            100.0,
            300000000.0,
            None,
            None,
            None,
            row["avg_volume"],
            0.0,
            0.0,
        )

    @pytest.mark.parametrize(
        "call", [lambda: _core.rate_instruments(), lambda: _core.rate_instruments(None)]
    )
    def test_all_three_by_default(self, call):
        assert [fields(i) for i in call()] == [
            self.expected(t) for t in ("UST2Y", "UST10Y", "IGCORP")
        ]

    @pytest.mark.parametrize(
        "tickers",
        [[], ["IGCORP"], ("UST10Y", "UST2Y"), ["IGCORP", "UST2Y", "IGCORP"]],
    )
    def test_in_the_order_given(self, tickers):
        assert [fields(i) for i in _core.rate_instruments(tickers)] == [
            self.expected(t) for t in tickers
        ]

    def test_they_list_as_a_universe_tail(self):
        universe = _core.random_instruments(3, seed=1) + _core.rate_instruments()
        result = _core_testing.engine_args(universe=universe)
        assert [r["ticker"] for r in result["rate_indices"]] == ["UST2Y", "UST10Y", "IGCORP"]

    def test_an_unknown_ticker_refuses_the_call(self):
        assert refusal(lambda: _core.rate_instruments(["UST2Y", "ust10y"])) == (
            '"ust10y" is not a rate instrument this build prices. Valid: UST2Y, UST10Y, IGCORP'
        )

    @pytest.mark.parametrize(
        "tickers, text",
        [
            ("UST2Y", "rate_instruments() argument 'tickers' must be a sequence of str, not str"),
            (5, "rate_instruments() argument 'tickers' must be a sequence of str, not int"),
            (
                {"UST2Y": 1},
                "rate_instruments() argument 'tickers' must be a sequence of str, not dict",
            ),
            (["UST2Y", 2], "rate_instruments() argument 'tickers' item 1 must be str, not int"),
        ],
    )
    def test_argument_shapes(self, tickers, text):
        with pytest.raises(TypeError) as error:
            _core.rate_instruments(tickers)
        assert str(error.value) == text


class TestSectorColumns:
    # key: (relative volatility, daily sigma)
    TABLE = {
        "technology": (1.2, 0.025),
        "financial_services": (1.1, 0.015),
        "healthcare": (0.9, 0.018),
        "energy": (1.3, 0.015),
        "consumer_discretionary": (1.0, 0.018),
        "consumer_staples": (0.7, 0.008),
        "industrials": (1.0, 0.015),
        "materials": (1.2, 0.015),
        "real_estate": (0.9, 0.008),
        "utilities": (0.6, 0.008),
        "telecommunications": (0.8, 0.01),
        "transportation": (1.1, 0.015),
    }

    def test_the_table_covers_every_sector(self):
        assert list(self.TABLE) == SECTOR_KEYS == _core.sectors()

    @pytest.mark.parametrize("key", SECTOR_KEYS)
    def test_every_key(self, key):
        assert (_core.sector_volatility(key), _core.sector_daily_sigma(key)) == self.TABLE[key]

    @pytest.mark.parametrize("function", [_core.sector_volatility, _core.sector_daily_sigma])
    @pytest.mark.parametrize(
        "key, hint",
        [
            ("Energy", ' Did you mean "energy"? Sector names are lower case.'),
            ("energy ", ""),
            ("rates", ""),
        ],
    )
    def test_unknown_sector(self, function, key, hint):
        quoted = '"' + key + '"'
        assert refusal(lambda: function(key)) == (
            f"unknown sector {quoted}.{hint} Valid sectors: " + ", ".join(SECTOR_KEYS)
        )

    def test_argument_shape(self):
        with pytest.raises(TypeError) as error:
            _core.sector_volatility(3)
        assert str(error.value) == "sector_volatility() argument 'sector' must be str, not int"


def stationary_formula(sigma, phi, theta):
    s2 = sigma * sigma
    if math.isinf(s2) or math.isnan(s2):
        return None
    a = theta + 1.0
    d = (1.0 - theta) * (a * a - (phi + theta) * (phi + theta))
    if not d > 0.0:
        return None
    v = s2 * a / d
    return math.sqrt(v) if math.isfinite(v) and v >= 0.0 else None


def stationary_by_iteration(sigma, phi, theta, steps=20000):
    """The variance of s_t = (phi + theta) s_(t-1) - theta s_(t-2) + e_t, propagated from zero."""
    b1, b2 = phi + theta, -theta
    var_now, var_before, cov = 0.0, 0.0, 0.0  # Var s_t, Var s_(t-1), Cov(s_t, s_(t-1))
    for _ in range(steps):
        var_next = b1 * b1 * var_now + b2 * b2 * var_before + 2 * b1 * b2 * cov + sigma * sigma
        cov_next = b1 * var_now + b2 * cov
        var_now, var_before, cov = var_next, var_now, cov_next
    return math.sqrt(var_now)


class TestStationarySigma:
    @pytest.mark.parametrize(
        "sigma, phi, theta",
        [
            (0.01, DEFAULT_PHI, DEFAULT_THETA),
            (0.2, 0.9, 0.0),
            (1.0, 0.5, -0.3),
            (0.03, 0.98, 0.018551562499999993),
            (3.0, 0.2, 0.6),
        ],
    )
    def test_the_stationary_variance_of_the_process(self, sigma, phi, theta):
        result = _core.stationary_sigma(sigma, phi=phi, theta=theta)
        assert result == stationary_formula(sigma, phi, theta)
        assert result == pytest.approx(stationary_by_iteration(sigma, phi, theta), rel=1e-9)

    def test_defaults(self):
        expected = stationary_formula(0.02, DEFAULT_PHI, DEFAULT_THETA)
        assert _core.stationary_sigma(0.02) == expected
        assert _core.stationary_sigma(0.02, phi=None, theta=None) == expected
        assert _core.stationary_sigma(0.02, phi=DEFAULT_PHI) == expected

    @pytest.mark.parametrize(
        "sigma, kwargs, result",
        [
            (0.0, {}, 0.0),
            (-0.0, {}, 0.0),
            (1.0, {"theta": 1.0}, None),  # d = 0
            (1.0, {"phi": 1.0, "theta": 0.25}, None),  # a unit root
            (1.0, {"phi": 1.5}, None),
            (1.0, {"theta": math.nan}, None),
            (1e200, {}, None),  # the variance overflows
        ],
    )
    def test_edges(self, sigma, kwargs, result):
        assert _core.stationary_sigma(sigma, **kwargs) == result

    @pytest.mark.parametrize(
        "sigma, shown", [(-0.1, "-0.1"), (math.inf, "inf"), (math.nan, "NaN"), (-math.inf, "-inf")]
    )
    def test_refusals(self, sigma, shown):
        assert refusal(lambda: _core.stationary_sigma(sigma)) == (
            f"innovation_sigma must be finite and not negative, got {shown}"
        )

    def test_argument_shapes(self):
        with pytest.raises(TypeError):
            _core.stationary_sigma("0.1")
        with pytest.raises(TypeError):
            _core.stationary_sigma(0.1, 0.9)
        with pytest.raises(TypeError):
            _core.stationary_sigma(0.1, phi="x")


def epicentre_formula(extra):
    q = extra * extra - 1.0
    down = (q * -0.03990404 + 0.6084) / ((q * 0.1019 + 1.0) * 0.6084)
    up = q * 0.3916 / 0.6084 + extra * extra * down
    floor = lambda x: x if math.isnan(x) or x > 0.0 else 0.0  # noqa: E731
    return math.sqrt(floor(up)), math.sqrt(floor(down))


class TestCrisisEpicentreSolve:
    def test_keys_in_order(self):
        result = _core.crisis_epicentre_solve(1.93)
        assert list(result) == [
            "extra",
            "market_share",
            "sector_share",
            "gain_up",
            "gain_down",
            "extra_min",
            "extra_max",
        ]
        assert result["extra"] == 1.93
        assert (result["market_share"], result["sector_share"]) == (MARKET_SHARE, SECTOR_SHARE)
        assert (result["extra_min"], result["extra_max"]) == (EXTRA_MIN, EXTRA_MAX)

    def test_no_extra_moves_nobody(self):
        result = _core.crisis_epicentre_solve(1)
        assert (result["gain_up"], result["gain_down"]) == (1.0, 1.0)

    @pytest.mark.parametrize(
        "extra", [0.0, 0.5, EXTRA_MIN, 0.7, 1.93, 3.0, EXTRA_MAX, 5.0, -2.0, 1e6]
    )
    def test_the_formula(self, extra):
        result = _core.crisis_epicentre_solve(extra)
        assert (result["gain_up"], result["gain_down"]) == epicentre_formula(extra)

    @pytest.mark.parametrize("extra", [0.61, 0.8, 1.0, 1.5, 1.93, 2.5, 3.5, 4.0])
    def test_the_two_equations_hold_inside_the_interval(self, extra):
        result = _core.crisis_epicentre_solve(extra)
        up2, down2 = result["gain_up"] ** 2, result["gain_down"] ** 2
        # The roster's mean non-market variance is held...
        assert SECTOR_SHARE * up2 + (1 - SECTOR_SHARE) * down2 == pytest.approx(1.0, rel=1e-12)
        # ...and an epicentre name's total variance is extra² times any other name's.
        epicentre_total = MARKET_SHARE + (1 - MARKET_SHARE) * up2
        other_total = MARKET_SHARE + (1 - MARKET_SHARE) * down2
        assert epicentre_total == pytest.approx(extra * extra * other_total, rel=1e-12)

    def test_past_the_ends_one_side_is_floored(self):
        below = _core.crisis_epicentre_solve(0.5)
        above = _core.crisis_epicentre_solve(4.5)
        assert below["gain_up"] == 0.0 and below["gain_down"] > 0.0
        assert above["gain_down"] == 0.0 and above["gain_up"] > 0.0

    def test_nan_stays_nan(self):
        result = _core.crisis_epicentre_solve(math.nan)
        assert math.isnan(result["extra"])
        assert math.isnan(result["gain_up"]) and math.isnan(result["gain_down"])

    def test_argument_shape(self):
        with pytest.raises(TypeError) as error:
            _core.crisis_epicentre_solve(None)
        assert str(error.value) == (
            "crisis_epicentre_solve() argument 'extra' must be a number, not NoneType"
        )
