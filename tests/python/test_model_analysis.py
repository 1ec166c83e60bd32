"""The model-analysis functions: valuation, the daily mispricing process and external flow."""

import math
import re
from decimal import Decimal, localcontext

import pytest

from quorvantis import _core
from quorvantis._core import MispricingState, ModelParams, ValidationError
from leaks import assert_flat, fresh

NAN = float("nan")
INF = float("inf")
PHI = 0.9885140203528962
THETA = 0.25


def correctly_rounded_exp(x):
    """exp(x) rounded once to the nearest double, from a 60-digit expansion of the exact x."""
    with localcontext() as context:
        context.prec = 60
        return float(Decimal(x).exp())


def step(s, s_prev, **pressure):
    return _core.step_mispricing_daily(MispricingState(s, s_prev), **pressure)


def reference_fair_value(**kwargs):
    return _core.fair_value(eps=5.0, sector="technology", **kwargs)


def as_tuple(value):
    return (value.fair_value, value.target_pe, value.sector_anchor_pe, value.rate_adjustment,
            value.qe_adjustment, value.book_value_path)


class TestKnownAnswers:
    @pytest.mark.parametrize(
        "call, expected",
        [
            (lambda: _core.impulse_response(2), [1.0, 1.2385140203528962, 1.2839169786106939]),
            (lambda: _core.impulse_response(2),
             [1.0, PHI + THETA, PHI * (PHI + THETA) + THETA * (PHI + THETA - 1.0)]),
            (lambda: _core.impulse_response(0), [1.0]),
            (lambda: _core.characteristic_root_moduli(), (0.9846051245176521, 0.253908895835244)),
            (lambda: _core.characteristic_root_moduli(theta=0.0), (PHI, 0.0)),
            (lambda: _core.crowd_adjusted_root_moduli(), (0.9758250905200969, 0.2766889298327992)),
            (lambda: step(0.1, 0.0, shock=1.0).s, 0.2738514020352896),
            (lambda: _core.apply_mispricing(-5.0, 0.0), 0.01),
            (lambda: _core.apply_mispricing(100.0, 2.0), 100.0 * correctly_rounded_exp(0.9)),
            (lambda: _core.apply_mispricing(100.0, -2.0), 100.0 * correctly_rounded_exp(-0.9)),
            (lambda: (reference_fair_value().fair_value, reference_fair_value().target_pe),
             (169.60000000000002, 33.92)),
        ],
        ids=["impulse 2", "impulse 2 by formula", "impulse 0", "moduli", "moduli theta 0",
             "crowd moduli", "step with shock", "apply floor", "apply exp 0.9",
             "apply exp -0.9", "reference fair value"],
    )
    def test_value(self, call, expected):
        result = call()
        assert result == expected
        assert type(result) is type(expected)

    def test_exp_matches_the_platform_where_the_platform_rounds_correctly(self):
        if math.exp(0.9) != correctly_rounded_exp(0.9):
            pytest.skip("this platform's exp(0.9) is not correctly rounded")
        assert _core.apply_mispricing(100.0, 2.0) == math.exp(0.9) * 100


class TestFairValue:
    @pytest.mark.parametrize(
        "kwargs, message",
        [
            # Each case carries every later fault too: the earlier check is the one reported.
            (dict(sector="Technology", eps=NAN, federal_funds_rate=5.0, model="nope",
                  qe_pe_gain=1.0),
             'unknown sector "Technology". Did you mean "technology"? Sector names are lower '
             "case. Valid sectors: technology, financial_services, healthcare, energy, "
             "consumer_discretionary, consumer_staples, industrials, materials, real_estate, "
             "utilities, telecommunications, transportation"),
            (dict(sector="technology", eps=NAN, federal_funds_rate=5.0, model="nope",
                  qe_pe_gain=1.0),
             "eps must be finite, got NaN"),
            (dict(sector="technology", eps=1.0, book_value_per_share=INF, qe_pe_gain=NAN),
             "book_value_per_share must be finite, got inf"),
            (dict(sector="technology", fair_value_book_floor=-INF),
             "fair_value_book_floor must be finite, got -inf"),
            (dict(sector="technology", federal_funds_rate=5.0, model="nope", qe_pe_gain=1.0),
             "federal_funds_rate = 5 is outside the plausible range [-0.05, 0.5] - this looks "
             "like a percent value. Rates are FRACTIONAL here: pass 0.05 for 5%."),
            (dict(sector="technology", corporate_bond_yield=0.6, neutral_discount_rate=NAN),
             "corporate_bond_yield = 0.6 is outside the plausible range [-0.05, 0.5]"),
            (dict(sector="technology", neutral_discount_rate=NAN, model="nope"),
             "neutral_discount_rate is NaN"),
            (dict(sector="technology", model="nope", qe_pe_gain=1.0, rate_pe_sensitivity=2.0),
             "model and qe_pe_gain, rate_pe_sensitivity were both given, and the model carries "
             "them. Pass the model alone, or a ModelParams built with the value you want "
             "(ModelParams.from_preset(name, qe_pe_gain=...))."),
            (dict(sector="technology", model="pt-v21", fair_value_book_floor=0.0),
             "model and fair_value_book_floor were both given, and the model carries it. Pass "
             "the model alone, or a ModelParams built with the value you want "
             "(ModelParams.from_preset(name, fair_value_book_floor=...))."),
            (dict(sector="technology", model=5), "model must be a preset name or a ModelParams, "
             "got int"),
        ],
        ids=["sector", "eps", "book value", "book floor", "percent hint", "bond yield",
             "neutral rate", "conflict them", "conflict it", "bad model"],
    )
    def test_refusal_order(self, kwargs, message):
        with pytest.raises(ValidationError) as error:
            _core.fair_value(**kwargs)
        assert str(error.value) == message

    def test_an_unknown_model_is_refused_last(self):
        with pytest.raises(ValidationError) as error:
            _core.fair_value(sector="technology", model="nope")
        assert str(error.value).startswith('unknown model preset "nope".')

    def test_none_is_not_given(self):
        assert as_tuple(reference_fair_value(model=None, qe_pe_gain=None)) == as_tuple(
            reference_fair_value())

    def test_a_bond_yield_of_zero_is_used(self):
        policy = reference_fair_value(federal_funds_rate=0.05)
        zero_yield = reference_fair_value(federal_funds_rate=0.05, corporate_bond_yield=0.0)
        # 32 × (1 − 1.5 × (0.05 − 0.04)) against 32 × (1 − 1.5 × (0 − 0.04)).
        assert policy.target_pe == pytest.approx(31.52, rel=1e-12)
        assert zero_yield.target_pe == pytest.approx(33.92, rel=1e-12)
        # Only the yield enters the valuation: the absent yield is the policy rate's.
        assert as_tuple(zero_yield) == as_tuple(reference_fair_value())
        assert as_tuple(policy) == as_tuple(reference_fair_value(corporate_bond_yield=0.05))

    def test_a_model_gives_its_own_coefficients(self):
        params = ModelParams.from_preset("pt-v21")
        keywords = {name: getattr(params, name) for name in (
            "neutral_discount_rate", "qe_pe_gain", "qe_pe_stock_gain", "rate_pe_sensitivity",
            "fair_value_book_floor")}
        macro = dict(federal_funds_rate=0.03, qe_pe_boost=0.1, qe_assets_ratio=1.4,
                     revenue_growth=0.2)
        by_name = as_tuple(reference_fair_value(model="pt-v21", **macro))
        assert by_name != as_tuple(reference_fair_value(**macro))
        assert by_name == as_tuple(reference_fair_value(**macro, **keywords))
        assert by_name == as_tuple(reference_fair_value(model=params, **macro))

    def test_book_value_path_without_positive_earnings(self):
        value = _core.fair_value(eps=-1.0, sector="energy", book_value_per_share=10.0)
        assert value.book_value_path is True
        assert value.fair_value == 12.0
        assert value.target_pe == 0.0


class TestDailyProcess:
    def test_step_keeps_the_given_state(self):
        state = MispricingState(0.1, 0.0)
        after = _core.step_mispricing_daily(state, innovation=0.01)
        assert (state.s, state.s_prev) == (0.1, 0.0)
        assert after.s_prev == 0.1
        assert after is not state

    @pytest.mark.parametrize(
        "s, s_prev, innovation, shock, expected",
        [
            (0.8, 0.0, 0.5, 0.0, 0.9),
            (-0.8, 0.0, -0.5, -1.0, -0.9),
            (5.0, -5.0, 0.0, 0.0, 0.9),
            (0.0, 0.0, 0.05, -1.0, 0.05 - 0.15),
            (0.0, 0.0, 0.7, 0.0, 0.7),  # the innovation is not capped
        ],
    )
    def test_step_bounds(self, s, s_prev, innovation, shock, expected):
        assert step(s, s_prev, innovation=innovation, shock=shock).s == expected

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            (dict(innovation=INF, shock=NAN), "innovation must be finite, got inf"),
            (dict(shock=NAN), "shock must be finite, got NaN"),
            (dict(shock=-INF), "shock must be finite, got -inf"),
        ],
    )
    def test_step_refuses_non_finite_pressure(self, kwargs, message):
        with pytest.raises(ValidationError) as error:
            step(0.0, 0.0, **kwargs)
        assert str(error.value) == message

    @pytest.mark.parametrize("fair_value, s", [(NAN, 0.0), (100.0, NAN), (NAN, NAN)])
    def test_apply_propagates_nan(self, fair_value, s):
        assert math.isnan(_core.apply_mispricing(fair_value, s))

    def test_complex_roots_share_the_root_of_theta(self):
        assert _core.characteristic_root_moduli(0.2, 0.6) == (math.sqrt(0.6), math.sqrt(0.6))

    def test_impulse_response_with_own_coefficients(self):
        assert _core.impulse_response(3, phi=0.5, theta=0.0) == [1.0, 0.5, 0.25, 0.125]
        assert _core.impulse_response(2, phi=0.5, theta=0.2) == [1.0, 0.7, 0.29]
        assert len(_core.impulse_response(1000)) == 1001

    def test_impulse_response_rises_before_it_decays(self):
        # As its docstring says: 1.28 at its peak on day 2, below 1 first on day 20.
        response = _core.impulse_response(20)
        assert max(response) == response[2]
        assert round(response[2], 2) == 1.28
        assert [day for day, r in enumerate(response) if r < 1.0] == [20]

    def test_the_crowd_speeds_the_return_to_fair_value(self):
        plain = _core.characteristic_root_moduli()
        crowd = _core.crowd_adjusted_root_moduli()
        assert (round(plain[0], 3), round(crowd[0], 3)) == (0.985, 0.976)
        assert crowd[0] < plain[0]

    def test_negative_horizon_is_refused(self):
        with pytest.raises(ValidationError) as error:
            _core.impulse_response(-1)
        assert str(error.value) == "horizon_days must be >= 0, got -1"

    # 2**63 - 1 has no count one above it; 2**62 values fit no vector; 2**59 fit no memory.
    @pytest.mark.parametrize("horizon_days", [2**63 - 1, 2**62, 2**59])
    def test_unmeetable_horizon_is_a_memory_error(self, horizon_days):
        with pytest.raises(MemoryError) as error:
            _core.impulse_response(horizon_days)
        assert re.fullmatch(
            rf"impulse_response\(horizon_days={horizon_days}\) could not allocate "
            rf"{horizon_days + 1} responses: at 48 bytes each they need more than the \d+ bytes "
            r"of memory this process can hold", str(error.value))

    def test_horizon_beyond_the_signed_range_is_an_overflow(self):
        with pytest.raises(OverflowError):
            _core.impulse_response(2**63)


CALIBRATED_FLOW_KEYS = [
    ("company_news_rate", "endogenous_news_intensity"),
    ("company_news_sigma", "endogenous_news_sigma"),
    ("company_news_variance", None),
    ("sector_news_rate", 0.0),
    ("market_news_rate", 0.0),
    ("news_sector_weight", "news_sector_weight"),
    ("news_market_weight", "news_market_weight"),
    ("idio_jump_rate", "jump_intensity_idio"),
    ("idio_jump_sigma", "jump_sigma_idio"),
    ("market_jump_rate", "jump_intensity_market"),
    ("market_jump_mean", "jump_mean_market"),
    ("market_jump_sigma", "jump_sigma_market"),
    ("market_factor_sigma", "market_factor_sigma"),
    ("macro_shock_share", 0.0),
    ("macro_steps_per_session", 1.0),
    ("off_session_ticks_per_session", 0.0),
    ("news_drift", 0.0),
]


class TestCalibratedFlow:
    @pytest.mark.parametrize("preset", ["pt-v21", "pt-v1"])
    def test_values_come_from_the_model(self, preset):
        params = ModelParams.from_preset(preset)
        flow = _core.calibrated_flow(preset)
        assert list(flow) == [key for key, _ in CALIBRATED_FLOW_KEYS]
        intensity, sigma = params.endogenous_news_intensity, params.endogenous_news_sigma
        for key, source in CALIBRATED_FLOW_KEYS:
            if source is None:
                expected = sigma * (intensity * sigma)
            elif isinstance(source, str):
                expected = getattr(params, source)
            else:
                expected = source
            assert flow[key] == expected and type(flow[key]) is float, key
        assert flow == _core.calibrated_flow(params)

    def test_default_model_is_pt_v21(self):
        assert _core.calibrated_flow() == _core.calibrated_flow("pt-v21")

    def test_unknown_preset_is_refused(self):
        with pytest.raises(ValidationError, match='^unknown model preset "PT-V21"'):
            _core.calibrated_flow("PT-V21")


REQUIRED = ["names", "sessions", "company_events", "company_sum_sq", "sector_events",
            "sector_sum_sq", "market_events", "market_sum_sq", "fundamental_events",
            "fundamental_sum_sq", "vix_writes", "vix_write_abs", "vix_write_max", "macro_steps",
            "macro_shock_steps", "macro_shock_load"]
OPTIONAL = ["company_sum", "sector_sum", "market_sum", "fundamental_sum", "off_session_ticks",
            "vix_target_writes", "vix_target_write_abs", "vix_target_floor_sessions"]
RESULT_KEYS = ["inside", "company_news_ratio", "common_news_ratio", "fundamental_ratio",
               "vix_write_per_session", "vix_target_per_session", "vix_target_floor_share",
               "macro_shock_share", "macro_shock_load", "macro_steps_per_session",
               "off_session_ticks_per_session", "news_drift", "fundamental_drift", "findings"]


def bracketed(keys):
    return "[" + ", ".join(f'"{key}"' for key in keys) + "]"


def tally(**values):
    return {**{key: 0 for key in REQUIRED}, **values}


def refusal(given):
    with pytest.raises(ValidationError) as error:
        _core.assess_external_flow(given)
    assert error.value.__context__ is None  # the conversion's own error was cleared
    return str(error.value)


class TestAssessExternalFlow:
    def test_an_all_zero_tally_is_inside(self):
        result = _core.assess_external_flow(tally())
        assert list(result) == RESULT_KEYS
        assert result["inside"] is True
        assert result["findings"] == []
        assert all(type(result[key]) is float for key in RESULT_KEYS[1:-1])

    def test_twice_the_macro_pace_is_a_finding(self):
        result = _core.assess_external_flow(tally(macro_steps=20, sessions=10), model="pt-v21")
        assert result["inside"] is False
        assert result["macro_steps_per_session"] == 2.0
        assert result["findings"] == [
            "the economy stepped 2.00 times a trading session; the preset's macro calendar "
            "counts sessions, so its months, quarters and phases run 2.00x fast"]

    @pytest.mark.parametrize(
        "values",
        [
            dict(company_sum=-2.5, sector_sum=-1e9, market_sum=0.5, fundamental_sum=-0.25),
            dict(company_sum_sq=-0.0, vix_write_max=-0.0, vix_target_write_abs=-0.0),
            dict(names=True, sessions=False, off_session_ticks=2**64 - 1),
            dict(company_sum_sq=3, vix_write_abs=True),
        ],
        ids=["signed sums", "negative zero", "bool and the top", "ints as numbers"],
    )
    def test_accepted_values(self, values):
        assert _core.assess_external_flow(tally(**values))["inside"] in (True, False)

    @pytest.mark.parametrize(
        "values, message",
        [
            (dict(names=-1), "names must be a non-negative integer"),
            (dict(names=2**64), "names must be a non-negative integer"),
            (dict(names=1.0), "names must be a non-negative integer"),
            (dict(vix_target_floor_sessions="2"),
             "vix_target_floor_sessions must be a non-negative integer"),
            (dict(company_sum_sq=-1.0), "company_sum_sq must be finite and non-negative, got -1"),
            (dict(company_sum_sq=INF), "company_sum_sq must be finite and non-negative, got inf"),
            (dict(macro_shock_load=NAN),
             "macro_shock_load must be finite and non-negative, got NaN"),
            (dict(vix_write_abs="1"), "vix_write_abs must be a number"),
            (dict(market_sum=2**1024), "market_sum must be a number"),
            (dict(company_sum=-INF), "company_sum must be finite, got -inf"),
            # Read order: names, the optional keys, then the rest of the required ones.
            (dict(names=-1, company_sum=INF), "names must be a non-negative integer"),
            (dict(sessions=-1, company_sum=INF), "company_sum must be finite, got inf"),
            (dict(vix_target_write_abs=-1.0, vix_target_floor_sessions=-1),
             "vix_target_floor_sessions must be a non-negative integer"),
            (dict(macro_shock_load=-1.0, macro_steps=-1), "macro_steps must be a non-negative "
             "integer"),
        ],
    )
    def test_value_refusals(self, values, message):
        assert refusal(tally(**values)) == message

    def test_unknown_key_before_any_value(self):
        given = tally(names="bad")
        given["bogus"] = 1
        assert refusal(given) == (
            f'unknown flow tally key "bogus"; the keys are {bracketed(REQUIRED)} and, '
            f"optionally, {bracketed(OPTIONAL)}")

    def test_unknown_key_is_quoted(self):
        assert refusal({"a\"b\n": 0}).startswith('unknown flow tally key "a\\"b\\n";')

    def test_non_str_key_in_dict_order(self):
        with pytest.raises(TypeError) as error:
            _core.assess_external_flow({1: 0, "bogus": 0})
        assert str(error.value) == (
            "assess_external_flow() argument 'tally' keys must be str, not int")
        assert refusal({"bogus": 0, 1: 0}).startswith('unknown flow tally key "bogus"')

    def test_missing_key_after_the_values_before_it(self):
        given = tally(sessions=-1)
        del given["macro_shock_load"]
        assert refusal(given) == "sessions must be a non-negative integer"
        del given["sessions"]
        assert refusal(given) == (
            f'the flow tally needs "sessions"; the keys are {bracketed(REQUIRED)}')
        given["sessions"] = 1
        assert refusal(given) == (
            f'the flow tally needs "macro_shock_load"; the keys are {bracketed(REQUIRED)}')

    @pytest.mark.parametrize(
        "error, refused", [(ValueError, True), (ZeroDivisionError, True),
                           (KeyboardInterrupt, False), (SystemExit, False)])
    def test_a_failing_conversion_is_a_bad_value_unless_it_interrupts(self, error, refused):
        class Raising:
            def __index__(self):
                raise error("from the caller")

            def __float__(self):
                raise error("from the caller")

        for key, message in [("names", "names must be a non-negative integer"),
                             ("company_sum_sq", "company_sum_sq must be a number")]:
            if refused:
                assert refusal(tally(**{key: Raising()})) == message
            else:
                with pytest.raises(error):
                    _core.assess_external_flow(tally(**{key: Raising()}))

    def test_model_is_converted(self):
        with pytest.raises(ValidationError, match="^unknown model preset"):
            _core.assess_external_flow(tally(), model="nope")


ANALYSIS_FUNCTIONS = ["fair_value", "step_mispricing_daily", "apply_mispricing",
                      "characteristic_root_moduli", "crowd_adjusted_root_moduli",
                      "impulse_response", "calibrated_flow", "assess_external_flow"]


class TestArgumentShapes:
    @pytest.mark.parametrize("name", ANALYSIS_FUNCTIONS)
    def test_a_text_follows_the_signature(self, name):
        # The signatures themselves are the module's registration tests'.
        assert getattr(_core, name).__doc__.strip()

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda: _core.fair_value(sector=5),
             "fair_value() argument 'sector' must be str, not int"),
            (lambda: _core.fair_value(sector="energy", federal_funds_rate=None),
             "fair_value() argument 'federal_funds_rate' must be a number, not NoneType"),
            (lambda: _core.fair_value(eps=1.0), "fair_value() missing required argument 'sector'"),
            (lambda: _core.step_mispricing_daily(0.1),
             "step_mispricing_daily() argument 'state' must be MispricingState, not float"),
            (lambda: _core.step_mispricing_daily(MispricingState(), shock=None),
             "step_mispricing_daily() argument 'shock' must be a number, not NoneType"),
            (lambda: _core.assess_external_flow([("names", 1)]),
             "assess_external_flow() argument 'tally' must be dict, not list"),
            (lambda: _core.impulse_response(2.0),
             "impulse_response() argument 'horizon_days' must be int, not float"),
            (lambda: _core.apply_mispricing(1.0, "s"),
             "apply_mispricing() argument 's' must be a number, not str"),
        ],
    )
    def test_type_errors_name_the_argument(self, call, message):
        with pytest.raises(TypeError) as error:
            call()
        assert str(error.value) == message

    def test_no_argument_functions_take_none(self):
        with pytest.raises(TypeError):
            _core.crowd_adjusted_root_moduli(1)


class TestNoLeaks:
    """Accepted calls leave no reference and no allocated block behind."""

    CALLS = 20_000

    def test_calls_leave_allocations_and_reference_counts_flat(self):
        state = MispricingState(0.1, 0.0)
        given = tally(macro_steps=20, sessions=10, company_sum=-1.0)
        sector, model, shock = fresh("technology"), fresh("pt-v21"), fresh(1.0)
        watched = [state, given, sector, model, shock]

        def accepted():
            _core.fair_value(eps=5.0, sector=sector, corporate_bond_yield=0.0, model=model)
            _core.fair_value(eps=5.0, sector=sector, qe_pe_gain=2.0)
            _core.step_mispricing_daily(state, shock=shock)
            _core.apply_mispricing(100.0, shock)
            _core.characteristic_root_moduli(theta=shock)
            _core.crowd_adjusted_root_moduli()
            _core.impulse_response(3)
            _core.calibrated_flow(model)
            _core.assess_external_flow(given, model=model)

        # A leak of one block a round would add more than 2,000.
        assert_flat(accepted, watched, warm=500, rounds=self.CALLS // 9, blocks=500)
