"""ModelParams: presets with overrides, the parameter dictionary both ways, identity claims,
attribute lookup, comparison, repr and every refusal text."""

import inspect
import math
from decimal import Decimal

import pytest

from quorvantis._core import ModelParams, ValidationError, preset_names

# The settable surface in its fixed, curated order (not alphabetical).
SETTABLE = """
cascade_symmetry cascade_gain crash_amplifier_conditional_sigma market_vol_vix_excursion
crash_amplifier_slope crash_amplifier_threshold crisis_blend_cap crisis_blend_gain
crisis_blend_ramp crisis_blend_source garch_omega_sector_scaled garch_innovation_commensurate
idio_sigma_floor crisis_blend_variance_damp crisis_vix_threshold crisis_epicentre_extra
crisis_epicentre_end_sessions crowd_lean_cap crowd_momentum_gain crowd_valuation_gain
daily_credit_floor_gain endogenous_news_intensity endogenous_news_sigma fair_value_book_floor
earnings_nominal_growth garch_alpha garch_beta garch_beta_dispersion garch_cascade_components
garch_cascade_ratio garch_cascade_weight garch_ceiling_multiple garch_floor_multiple
garch_gamma garch_omega garch_vix_coupling garch_vix_exponent idio_sigma_beta_exponent
idio_sigma_scale inflation_ceiling inflation_floor inflation_reversion informed_flow_fraction
jump_intensity_idio jump_intensity_market jump_market_variance_share jump_mean_compensated
jump_mean_market jump_momentum_share jump_sigma_idio jump_sigma_market jump_vix_coupling
market_factor_sigma market_beta_normalise market_vol_alpha market_vol_beta market_vol_gamma
market_vol_slow_gamma market_vol_leverage market_vol_leverage_half_life
market_vol_leverage_down market_vol_leverage_standardise market_day_tail_df
market_day_tail_state_share market_vol_alpha_excursion market_vol_level_persistence
market_vol_level_sigma vix_level_persistence vix_level_sigma vix_level_loop_gain
vix_anchor_reversion vix_anchor_weight vix_anchor_memory macro_compound_days_per_year
macro_calendar_days_per_year cycle_us_calibration fed_liftoff_rule market_pe_buybacks
vix_anchor_centre vix_anchor_weight_level vix_anchor_weight_level_cap
vix_anchor_weight_level_knee vix_anchor_weight_level_below vix_anchor_weight_level_knee_fixed
market_burn_in_sessions market_vol_ceiling_multiple market_vol_floor_multiple
market_vol_slow_gain market_vol_slow_persistence market_vol_slow_vix_damp
market_vol_slow_weight market_vol_vix_anchor market_vol_vix_smooth market_vol_vix_exponent
market_vol_vix_exponent_below market_beta_down_asym market_beta_down_asym_lag
market_beta_down_asym_lag_live market_beta_down_asym_recentre
market_beta_down_asym_lag_recentre market_idio_down_suppress oil_opec_symmetry
oil_seasonality_target cycle_hazard_per_month trough_growth_floor phase_target_range_draw
neutral_discount_rate macro_burn_in_days cycle_stationary_opening buyback_payout_share
oil_supply_response market_vol_vix_coupling mispricing_cap mispricing_half_life_days
momentum_theta news_market_weight news_absorption_half_life news_absorption_drift_share
news_absorption_drift_half_life news_quote_revision quote_model_weight closing_auction
earnings_cycle_depth earnings_cycle_upside earnings_cycle_half_life earnings_cycle_sigma
earnings_anticipation_half_life rate_pe_sensitivity cycle_publication_lag
cycle_publication_lag_draw gdp_publication_lag unemployment_adjustment_half_life
unemployment_natural_pull unemployment_okun_coefficient unemployment_natural_rate
oil_inventory_reversion oil_inflation_passthrough fear_greed_published_inputs
macro_publication_repricing treasury_10y_noise treasury_2y_noise flight_to_quality_gain
flight_to_quality_day corporate_yield_daily cycle_nowcast_accuracy corporate_spread_cycle
earnings_anticipation_drift_share earnings_anticipation_drift_half_life fed_growth_cut
macro_pins_hold fair_value_news_share fair_value_market_share fair_value_market_linear
fair_value_market_vol_cap fair_value_market_excess_share fair_value_vix_discount
fair_value_vix_knee fair_value_vix_half_life fair_value_vix_release_half_life
fair_value_relative_knee fair_value_relative_half_life pinned_vix_feedback
pinned_vix_variance_share pinned_vix_calm_knee pinned_vix_calm_share pinned_vix_priced_cap
buyback_yield_cap buyback_accrual rate_close_remark rate_intraday_live fed_stress_cut
fed_stress_vix fed_stress_inflation_gap dividend_payout_share dividend_growth_cutoff
dividend_adjustment_speed dividend_yield_ceiling dividend_buyback_substitution
overnight_market_share overnight_idio_share overnight_idio_df earnings_surprise_sigma
earnings_surprise_df earnings_session_sigma earnings_followthrough_sigma
earnings_volume_multiple earnings_cycle_report_share market_vol_cycle_ratio
market_vol_cycle_expansion market_vol_cycle_half_life market_vol_cycle_relative
market_vol_cycle_relative_calm market_vol_cycle_cap_relative market_vol_cycle_pin_neutral
market_vol_cycle_pin_phase market_vol_cycle_trough_release market_vol_cycle_release_half_life
market_vol_cycle_recovery_release market_vol_cycle_recovery_scale vix_stress_premium
vix_stress_premium_knee vix_stress_premium_cap fed_put_gain fed_put_threshold fed_put_half_life
fed_put_emergency_vix treasury_put_pricing treasury_haven_gain fed_stress_hold
treasury_path_pricing treasury_path_half_life treasury_policy_damping policy_anticipation
policy_anticipation_cut_share corporate_spread_vix_cut corporate_spread_equity_gain
corporate_spread_equity_half_life cycle_equity_hazard cycle_equity_hazard_knee
cycle_equity_hazard_opening market_prehistory_sessions market_prehistory_valuation
fed_put_carry fed_drawdown_hold opening_mispricing_sigma opening_market_sigma
book_depth_coefficient book_depth_exponent book_depth_reach book_depth_nesting book_shared
book_refill_half_life book_resting book_arrival_shuffle book_cross_at_limit
fill_impact_coefficient impact_memory_coefficient impact_memory_half_life
impact_memory_slow_half_life impact_memory_slow_weight impact_memory_crossover
impact_memory_refill news_peer_vix_coupling news_peer_weight news_peer_weight_down
news_sector_weight order_flow_coefficient order_flow_impact_law order_flow_depth_law
overnight_variance_ratio price_breaker_fraction price_hard_cap qe_pe_gain qe_pe_stock_gain
regime_stress_points sector_factor_sigma sector_loading sector_loading_beta_slope
sector_vix_coupling size_effect_exponent size_effect_smoothness spread_size_exponent
spread_size_smoothness universe_stress_decay universe_stress_weight usd_crisis_vix_threshold
vix_cycle_amplitude vix_mean_reversion vix_decay_ratio vix_jump_intensity vix_jump_scale
vix_return_level_exponent vix_return_exponent_up vix_return_level_exponent_up
vix_innovation_sigma vix_innovation_return_sigma vix_jump_level_scale vix_jump_return_intensity
sector_vol_alpha sector_vol_beta idio_vol_alpha idio_vol_beta idio_vol_jump_bump
jump_idio_excitation jump_idio_excitation_decay jump_idio_vix_decoupled forced_flow_gain
forced_flow_threshold forced_flow_beta_exponent forced_flow_reservoir forced_flow_replenish
vix_realised_vol_weight vix_level_identity vix_variance_premium vix_return_clamp
vix_return_gain vix_return_gain_up vix_return_exponent vix_return_source vix_target_shock_cap
vix_ceiling vix_target_offset volume_idio_persistence volume_idio_sigma
volume_idio_variance_gain volume_innovation_sigma volume_move_cap volume_move_floor
volume_move_jump_share volume_move_noise volume_move_response volume_persistence
volume_variance_gain
""".split()

SILENT_AT_ZERO = """
book_arrival_shuffle book_cross_at_limit book_depth_nesting buyback_accrual
corporate_spread_cycle corporate_spread_equity_gain corporate_spread_equity_half_life
corporate_spread_vix_cut cycle_equity_hazard cycle_equity_hazard_knee
cycle_equity_hazard_opening cycle_nowcast_accuracy cycle_publication_lag_draw
dividend_buyback_substitution dividend_payout_share earnings_anticipation_drift_half_life
earnings_anticipation_drift_share earnings_cycle_report_share earnings_followthrough_sigma
earnings_session_sigma earnings_surprise_df earnings_surprise_sigma earnings_volume_multiple
fair_value_market_excess_share fair_value_relative_half_life fair_value_relative_knee
fair_value_vix_release_half_life fed_drawdown_hold fed_growth_cut fed_put_carry
fed_put_emergency_vix fed_put_gain fed_put_half_life fed_put_threshold fed_stress_cut
fed_stress_hold idio_vol_alpha idio_vol_beta idio_vol_jump_bump impact_memory_coefficient
impact_memory_crossover impact_memory_half_life impact_memory_refill
impact_memory_slow_half_life impact_memory_slow_weight macro_pins_hold market_beta_normalise
market_day_tail_df market_day_tail_state_share market_prehistory_sessions
market_prehistory_valuation market_vol_cycle_cap_relative market_vol_cycle_expansion
market_vol_cycle_half_life market_vol_cycle_pin_neutral market_vol_cycle_pin_phase
market_vol_cycle_ratio market_vol_cycle_recovery_release market_vol_cycle_recovery_scale
market_vol_cycle_relative market_vol_cycle_relative_calm market_vol_cycle_release_half_life
market_vol_cycle_trough_release market_vol_leverage market_vol_leverage_down
market_vol_leverage_half_life market_vol_leverage_standardise market_vol_slow_gamma
order_flow_depth_law overnight_idio_df overnight_idio_share overnight_market_share
pinned_vix_calm_knee pinned_vix_calm_share pinned_vix_feedback pinned_vix_priced_cap
pinned_vix_variance_share policy_anticipation policy_anticipation_cut_share rate_close_remark
rate_intraday_live treasury_haven_gain treasury_path_half_life treasury_path_pricing
treasury_policy_damping treasury_put_pricing vix_stress_premium vix_stress_premium_cap
vix_stress_premium_knee unemployment_natural_pull unemployment_okun_coefficient
unemployment_natural_rate oil_inventory_reversion oil_inflation_passthrough
""".split()

SETTABLE_LIST = ", ".join(SETTABLE)

IDENTITY_ADVICE = (
    "\n\nA derived dial moved off its identity is a dial that follows from nothing, and a reading "
    "taken on one is a reading of the break as much as of the arm. Either move the dials the "
    "identity depends on so it holds again, or build the vector with "
    "ModelParams.from_preset_unchecked(...) and record the waiver with the measurement."
)
CAP_IDENTITY = (
    "vix_return_gain * vix_return_clamp ** vix_return_exponent * 10 ** -vix_return_level_exponent,"
    " the down spike's supremum at the VIX state floor"
)
LEVEL_IDENTITY = "vix_return_exponent - 1, the standardised down law"
GARCH_IDENTITY = (
    "0.9416 - garch_alpha - garch_gamma / 2, the GJR persistence identity at the tape's per-name "
    "decay rate"
)
SHIPPED = (
    "pt-v1, pt-v2, pt-v3, pt-v4, pt-v5, pt-v6, pt-v7, pt-v8, pt-v9, pt-v10, pt-v11, pt-v12, "
    "pt-v13, pt-v14, pt-v15, pt-v16, pt-v18, pt-v19, pt-v20, pt-v21"
)
UNSETTABLE_TAIL = (
    " on this build, and it is not runtime-settable here. The dictionary describes a model this "
    "build cannot run; use the build that wrote it."
)


def number(value):
    """The message number form: shortest round trip, no exponent, no ".0" on whole numbers."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    text = format(Decimal(repr(value)), "f")
    return text.rstrip("0").rstrip(".") if "." in text else text


def refused(call):
    with pytest.raises(ValidationError) as exc:
        call()
    return str(exc.value)


def read_only(name):
    return (
        f"{name} is in the preset but is not yet runtime-settable: it is compile-time in this "
        "build, and accepting an override the engine would ignore would make the fingerprint a "
        f"lie. The settable surface is: {SETTABLE_LIST}"
    )


def derived(name):
    return (
        f"{name} is a derived coefficient carried as recorded bits; it cannot be set directly. "
        "Override mispricing_half_life_days and both are recomputed from it \u2014 "
        "deterministically, but not bit-identically to the recorded constants."
    )


def unknown(quoted):
    return f"unknown model parameter {quoted}. The settable surface is: {SETTABLE_LIST}"


def upgrade(quoted):
    return (
        f"unknown model parameter {quoted} in the dictionary. A newer build may have written it; "
        "upgrade quorvantis rather than dropping it silently."
    )


def is_custom(fingerprint):
    head, _, tail = fingerprint.partition("-")
    return head == "custom" and len(tail) == 8 and all(c in "0123456789abcdef" for c in tail)


class TestFingerprint:
    def test_no_name_is_the_default_preset(self):
        assert ModelParams.from_preset().fingerprint == "pt-v21"

    @pytest.mark.parametrize("name", preset_names())
    def test_every_preset_is_named_by_itself(self, name):
        assert ModelParams.from_preset_unchecked(name).fingerprint == name

    @pytest.mark.parametrize(
        "overrides",
        [
            {"garch_beta": 0.7905},
            {"mispricing_half_life_days": 60.0},
            {"mispricing_half_life_days": 60},
            {"cascade_symmetry": True},
            # Silent while zero, whatever the sign.
            {"market_vol_cycle_relative_calm": -0.0},
        ],
        ids=["same-float", "same-half-life", "same-as-int", "same-as-bool", "silent-minus-zero"],
    )
    def test_an_override_to_the_value_it_has_keeps_the_preset(self, overrides):
        assert ModelParams.from_preset("pt-v21", **overrides).fingerprint == "pt-v21"

    @pytest.mark.parametrize(
        "overrides",
        [
            {"garch_beta": 0.79},
            {"market_factor_sigma": -5.0},
            {"mispricing_half_life_days": 30.0},
            {"market_vol_cycle_relative_calm": 1e-300},
        ],
        ids=["garch_beta", "negative-sigma", "half-life", "silent-dial-on"],
    )
    def test_a_changed_bit_is_custom(self, overrides):
        assert is_custom(ModelParams.from_preset(**overrides).fingerprint)

    def test_overriding_the_half_life_recomputes_the_derived_pair(self):
        params = ModelParams.from_preset(mispricing_half_life_days=30.0)
        assert params.mispricing_half_life_days == 30.0
        assert params.mispricing_phi == pytest.approx(0.5 ** (1 / 30), rel=1e-15)
        assert params.s_phi_tick == pytest.approx(0.5 ** (1 / 11700), rel=1e-15)

    def test_overrides_apply_on_the_named_preset(self):
        params = ModelParams.from_preset("pt-v18", garch_beta=0.9)
        assert params.garch_beta == 0.9
        assert params.vix_target_shock_cap == ModelParams.from_preset("pt-v18").vix_target_shock_cap


def exact(values):
    """A parameter dictionary with each float as its bits, so -0.0 and 0.0 differ."""
    return {k: v.hex() if isinstance(v, float) else v for k, v in values.items()}


class TestNegativeZero:
    """A zero is one model whatever its sign: every intake stores it as +0.0."""

    @pytest.mark.parametrize("preset", ["pt-v2", "pt-v19", "pt-v21"])
    def test_every_dial_at_minus_zero_is_the_model_at_zero(self, preset):
        for name in SETTABLE:
            try:
                zero = ModelParams.from_preset(preset, **{name: 0.0})
            except ValidationError as exc:
                message = refused(lambda: ModelParams.from_preset(preset, **{name: -0.0}))
                # The invariants read the record; an override's own refusal shows what was given.
                if message.startswith("REFUSED: "):
                    assert message == str(exc), name
                continue
            minus_zero = ModelParams.from_preset(preset, **{name: -0.0})
            assert minus_zero.fingerprint == zero.fingerprint, name
            assert minus_zero == zero, name
            assert exact(minus_zero.to_dict()) == exact(zero.to_dict()), name
            assert repr(minus_zero) == repr(zero), name

    @pytest.mark.parametrize("preset", preset_names())
    def test_a_dictionary_of_minus_zeros_is_the_preset(self, preset):
        values = ModelParams.from_preset_unchecked(preset).to_dict()
        signed = {k: -0.0 if v == 0.0 else v for k, v in values.items()}
        params = ModelParams.from_dict(signed)
        assert params.fingerprint == preset
        assert params == ModelParams.from_preset_unchecked(preset)
        assert exact(params.to_dict()) == exact(values)

    def test_a_market_at_minus_zero_restores_into_the_model_at_zero(self):
        from quorvantis._core import Engine, random_instruments

        universe = random_instruments(4, seed=1)
        minus_zero = ModelParams.from_preset("pt-v2", jump_sigma_market=-0.0)
        engine = Engine(seed=5, universe=universe, model=minus_zero)
        plain = Engine(seed=5, universe=universe, model="pt-v2")
        for market in (engine, plain):
            market.run_days(3, record=False)
        assert engine.state_hash() == plain.state_hash()
        twin = Engine(seed=5, universe=universe, model="pt-v2")
        twin.restore_state(engine.state_snapshot())
        assert twin.state_hash() == engine.state_hash()


class TestParameterDictionary:
    def test_name_first_then_every_value_in_byte_order(self):
        values = ModelParams.from_preset().to_dict()
        keys = list(values)
        assert keys[0] == "name" and values["name"] == "pt-v21"
        assert len(keys) == 342
        assert keys[1:] == sorted(keys[1:], key=lambda k: k.encode())
        assert all(type(values[k]) is float for k in keys[1:])
        assert set(SETTABLE) < set(keys)
        for name in ("mispricing_phi", "s_phi_tick", "daily_shock_cap", "book_levels",
                     "sector_daily_sigma_technology"):
            assert name in values
        assert "breaker_up" not in values and "breaker_down" not in values

    def test_name_holds_the_fingerprint(self):
        params = ModelParams.from_preset(garch_beta=0.8)
        assert params.to_dict()["name"] == params.fingerprint

    def test_each_call_is_a_new_dict(self):
        params = ModelParams.from_preset()
        first = params.to_dict()
        first["garch_beta"] = 0.0
        assert params.to_dict()["garch_beta"] == 0.7905

    @pytest.mark.parametrize("name", preset_names())
    def test_every_preset_round_trips(self, name):
        params = ModelParams.from_preset_unchecked(name)
        rebuilt = ModelParams.from_dict(params.to_dict())
        assert rebuilt == params
        assert rebuilt.fingerprint == name
        assert rebuilt.to_dict() == params.to_dict()

    def test_a_custom_vector_round_trips(self):
        params = ModelParams.from_preset("pt-v21", mispricing_half_life_days=30.0, garch_beta=0.8)
        rebuilt = ModelParams.from_dict(params.to_dict())
        assert rebuilt == params
        assert rebuilt.fingerprint == params.fingerprint
        assert rebuilt.mispricing_phi == params.mispricing_phi

    def test_a_custom_half_life_that_went_away_and_came_back(self):
        params = ModelParams.from_preset(mispricing_half_life_days=30.0)
        values = params.to_dict()
        half_life = values.pop("mispricing_half_life_days")
        # Without it the vector keeps pt-v1's 60 days, so the derived pair no longer matches.
        assert refused(lambda: ModelParams.from_dict(values)) == (
            f"mispricing_phi is {params.mispricing_phi!r} in this dictionary but "
            f"0.9885140203528962{UNSETTABLE_TAIL}"
        )
        values["mispricing_half_life_days"] = half_life
        assert ModelParams.from_dict(values) == params

    @pytest.mark.parametrize(
        "name", ["pt-v21", "pt-v1", "custom-00000000", "anything at all", "", 42, None]
    )
    def test_the_name_entry_is_never_trusted(self, name):
        values = ModelParams.from_preset().to_dict()
        values["name"] = name
        rebuilt = ModelParams.from_dict(values)
        assert rebuilt.fingerprint == "pt-v21"

    def test_an_empty_dict_is_pt_v1(self):
        params = ModelParams.from_dict({})
        assert params.fingerprint == "pt-v1"
        assert params == ModelParams.from_preset("pt-v1")

    def test_missing_entries_come_from_pt_v1_not_the_default(self):
        params = ModelParams.from_dict({"name": "pt-v21", "garch_beta": 0.5})
        assert params == ModelParams.from_preset("pt-v1", garch_beta=0.5)

    def test_unsettable_entries_equal_to_the_build_are_accepted(self):
        values = {
            "daily_shock_cap": 0.15,
            "book_levels": 10,
            "sector_daily_sigma_technology": 0.025,
        }
        assert ModelParams.from_dict(values).fingerprint == "pt-v1"

    def test_identity_claims_are_not_checked(self):
        waived = ModelParams.from_preset_unchecked("pt-v19", garch_beta=0.85)
        assert ModelParams.from_dict(waived.to_dict()) == waived

    @pytest.mark.parametrize(
        ("values", "message"),
        [
            pytest.param(
                {"vix_next_thing": 1.0}, upgrade('"vix_next_thing"'), id="unknown-key"
            ),
            pytest.param({"breaker_up": 1.1}, upgrade('"breaker_up"'), id="breaker-unreachable"),
            pytest.param({'a"b\n': 1.0}, upgrade('"a\\"b\\n"'), id="unknown-key-quoted"),
            pytest.param(
                {"mispricing_phi": 0.5},
                f"mispricing_phi is 0.5 in this dictionary but 0.9885140203528962{UNSETTABLE_TAIL}",
                id="derived-changed",
            ),
            pytest.param(
                {"book_levels": 11},
                f"book_levels is 11.0 in this dictionary but 10.0{UNSETTABLE_TAIL}",
                id="debug-form-whole",
            ),
            pytest.param(
                {"gold_mean_reversion": 1e-7},
                f"gold_mean_reversion is 1e-7 in this dictionary but 0.002{UNSETTABLE_TAIL}",
                id="debug-form-small",
            ),
            pytest.param(
                {"oil_baseline": 1e16},
                f"oil_baseline is 1e16 in this dictionary but 75.0{UNSETTABLE_TAIL}",
                id="debug-form-large",
            ),
            pytest.param(
                {"daily_shock_cap": math.nan},
                f"daily_shock_cap is NaN in this dictionary but 0.15{UNSETTABLE_TAIL}",
                id="carried-nan",
            ),
            pytest.param(
                {"sector_daily_sigma_technology": -0.0},
                f"sector_daily_sigma_technology is -0.0 in this dictionary but "
                f"0.025{UNSETTABLE_TAIL}",
                id="sector-sigma",
            ),
            pytest.param({1: 1.0}, "model parameter names must be strings", id="int-key"),
            pytest.param(
                {"garch_beta": "0.5"}, "garch_beta must be a number", id="str-value"
            ),
            pytest.param({"garch_beta": None}, "garch_beta must be a number", id="none-value"),
            pytest.param(
                {"garch_beta": math.inf}, "garch_beta must be finite, got inf", id="infinite"
            ),
            pytest.param(
                {"mispricing_half_life_days": 0},
                "mispricing_half_life_days must be greater than zero, got 0",
                id="half-life-zero",
            ),
            pytest.param(
                {"fed_growth_cut": 6},
                "REFUSED: fed_growth_cut is 6. It is a growth rate in per cent a year, in [-5, 5]; "
                "0 is off.",
                id="invariant",
            ),
        ],
    )
    def test_refusals(self, values, message):
        assert refused(lambda: ModelParams.from_dict(values)) == message

    def test_a_changed_half_life_with_the_old_derived_value_is_refused(self):
        # The derived pair is compared after every settable value is in place.
        values = ModelParams.from_preset().to_dict()
        values["mispricing_half_life_days"] = 30.0
        recomputed = ModelParams.from_preset(mispricing_half_life_days=30.0).mispricing_phi
        assert refused(lambda: ModelParams.from_dict(values)) == (
            f"mispricing_phi is 0.9885140203528962 in this dictionary but {recomputed!r}"
            f"{UNSETTABLE_TAIL}"
        )

    @pytest.mark.parametrize(
        ("values", "message"),
        [
            # Keys and values are checked in the dictionary's own order, before anything applies.
            pytest.param(
                {"zzz_unknown": 1.0, "garch_beta": "x"}, "garch_beta must be a number",
                id="values-before-names",
            ),
            pytest.param(
                {"garch_beta": "x", 7: 1.0}, "garch_beta must be a number", id="walk-order"
            ),
            pytest.param(
                {7: 1.0, "garch_beta": "x"}, "model parameter names must be strings",
                id="walk-order-key",
            ),
            # Then in byte order of the names.
            pytest.param(
                {"zeta_unknown": 1.0, "alpha_unknown": 1.0}, upgrade('"alpha_unknown"'),
                id="sorted",
            ),
            pytest.param(
                {"Zeta": 1.0, "alpha": 1.0}, upgrade('"Zeta"'), id="byte-order"
            ),
            # Every settable value first, so a later settable refusal wins over an unknown name.
            pytest.param(
                {"aaa_unknown": 1.0, "garch_beta": math.nan}, "garch_beta must be finite, got NaN",
                id="settable-pass-first",
            ),
            # Invariants last.
            pytest.param(
                {"fed_growth_cut": 6, "zzz_unknown": 1.0}, upgrade('"zzz_unknown"'),
                id="invariants-last",
            ),
        ],
    )
    def test_the_first_failure_in_order_is_reported(self, values, message):
        assert refused(lambda: ModelParams.from_dict(values)) == message

    def test_a_refusal_leaves_the_dictionary_alone(self):
        values = {"garch_beta": 0.5, "mispricing_phi": 0.5}
        before = dict(values)
        refused(lambda: ModelParams.from_dict(values))
        assert values == before


class TestFromPresetRefusals:
    @pytest.mark.parametrize(
        ("name", "message"),
        [
            pytest.param(
                "PT-V21",
                'unknown model preset "PT-V21". Did you mean "pt-v21"? Preset names are lower '
                f"case. Shipped presets: {SHIPPED}",
                id="case-hint",
            ),
            pytest.param(
                "pt-v17", f'unknown model preset "pt-v17". Shipped presets: {SHIPPED}', id="v17"
            ),
            pytest.param(
                " pt-v1", f'unknown model preset " pt-v1". Shipped presets: {SHIPPED}', id="blank"
            ),
        ],
    )
    @pytest.mark.parametrize(
        "constructor",
        [ModelParams.from_preset, ModelParams.from_preset_unchecked],
        ids=["checked", "unchecked"],
    )
    def test_unknown_preset(self, constructor, name, message):
        assert refused(lambda: constructor(name)) == message
        assert refused(lambda: constructor(name, garch_beta=0.5)) == message

    @pytest.mark.parametrize(
        ("overrides", "message"),
        [
            pytest.param(
                {"fed_growth_cut": 6},
                "REFUSED: fed_growth_cut is 6. It is a growth rate in per cent a year, in [-5, 5]; "
                "0 is off.",
                id="invariant-range",
            ),
            pytest.param(
                {"corporate_spread_cycle": 1.5},
                "REFUSED: corporate_spread_cycle is 1.5. It is a share, in [0, 1].",
                id="invariant-share",
            ),
            pytest.param(
                {"closing_auction": 0.5},
                "REFUSED: closing_auction is 0.5. It is a switch: 0.0 off, 1.0 on.",
                id="invariant-switch",
            ),
            pytest.param({"mispricing_phi": 0.99}, derived("mispricing_phi"), id="derived-phi"),
            pytest.param({"s_phi_tick": 1}, derived("s_phi_tick"), id="derived-tick"),
            pytest.param({"daily_shock_cap": 0.2}, read_only("daily_shock_cap"), id="carried"),
            pytest.param({"book_levels": 12.0}, read_only("book_levels"), id="carried-book"),
            pytest.param(
                {"sector_daily_sigma_technology": 0.03},
                read_only("sector_daily_sigma_technology"),
                id="sector-sigma",
            ),
            pytest.param({"breaker_up": 1.1}, unknown('"breaker_up"'), id="breaker"),
            pytest.param({"no_such_dial": 1.0}, unknown('"no_such_dial"'), id="unknown"),
            pytest.param({"garch_beta": math.nan}, "garch_beta must be finite, got NaN", id="nan"),
            pytest.param(
                {"garch_beta": -math.inf}, "garch_beta must be finite, got -inf", id="minus-inf"
            ),
            # Finiteness is checked before the name.
            pytest.param(
                {"book_levels": math.nan}, "book_levels must be finite, got NaN", id="nan-first"
            ),
            pytest.param({"garch_beta": "0.5"}, "garch_beta must be a number", id="str"),
            pytest.param({"garch_beta": None}, "garch_beta must be a number", id="none"),
            pytest.param({"garch_beta": [0.5]}, "garch_beta must be a number", id="list"),
            pytest.param({"garch_beta": 10**400}, "garch_beta must be a number", id="huge-int"),
            pytest.param(
                {"mispricing_half_life_days": -1},
                "mispricing_half_life_days must be greater than zero, got -1",
                id="half-life",
            ),
            pytest.param(
                {"price_breaker_fraction": 1.0},
                "price_breaker_fraction must be inside [0, 1) for the band to exist, got 1",
                id="breaker-fraction",
            ),
            # Both of the breaker's refusals name the one interval it accepts.
            pytest.param(
                {"price_breaker_fraction": 1.5},
                "price_breaker_fraction must be inside [0, 1) for the band to exist, got 1.5",
                id="breaker-fraction-past-one",
            ),
            pytest.param(
                {"price_breaker_fraction": -0.5},
                "REFUSED: price_breaker_fraction is -0.5. It is the circuit breaker's half-width "
                "as a share of the previous close, in [0, 1); a negative width turns the band "
                "inside out.",
                id="breaker-fraction-negative",
            ),
            # Overrides apply in byte order of their names; the first failure is reported.
            pytest.param({"zzz": 1.0, "aaa": "x"}, "aaa must be a number", id="sorted"),
            pytest.param(
                {"garch_beta": math.nan, "breaker_up": 1.0}, unknown('"breaker_up"'),
                id="sorted-names",
            ),
            pytest.param(
                {"fed_growth_cut": 6, "zzz_unknown": 1.0}, unknown('"zzz_unknown"'),
                id="invariants-after-overrides",
            ),
        ],
    )
    def test_refusals(self, overrides, message):
        assert refused(lambda: ModelParams.from_preset(**overrides)) == message
        assert refused(lambda: ModelParams.from_preset_unchecked(**overrides)) == message

    def test_no_refusal_names_a_value_as_shipped(self):
        # Presets ship different values, so a text naming one as shipped is untrue of the rest.
        for preset in ("pt-v1", "pt-v21"):
            for name in ModelParams.settable():
                for value in (math.nan, -1e300, 1e300, -0.5, 0.5, 2.0):
                    try:
                        ModelParams.from_preset(preset, **{name: value})
                    except ValidationError as error:
                        assert "shipped" not in str(error), (preset, name, value)

    def test_the_half_life_is_the_way_to_move_the_derived_pair(self):
        params = ModelParams.from_preset(mispricing_half_life_days=45)
        assert params.mispricing_half_life_days == 45.0


STRESS_DECAY_RULE = (
    "It is the share of the universe stress a close carries to the next, in [-1, 1]; past 1 in "
    "magnitude the stress compounds at every close."
)
EXCITATION_DECAY_RULE = (
    "It is the share of a name's jump excitation a close carries to the next, in [0, 1]; past 1 "
    "the excitation compounds at every close, and below 0 it swings below 0 and can take the "
    "name's jump intensity with it."
)

# Vectors the invariants pass but no formula of the model can read, each with its message.
SOUNDNESS_REFUSALS = [
    pytest.param(
        "pt-v21",
        {"vix_ceiling": -1.0},
        "REFUSED: vix_ceiling is -1. It is the highest VIX level in points, in [0, inf).",
        id="vix-ceiling",
    ),
    pytest.param(
        "pt-v21",
        {"market_vol_vix_smooth": -1.0},
        "REFUSED: market_vol_vix_smooth is -1. It is a smoothing length in sessions, in [1, inf); "
        "0 is off.",
        id="vix-smoothing",
    ),
    pytest.param(
        "pt-v12",
        {"market_vol_vix_anchor": 0.0},
        "REFUSED: market_vol_vix_anchor is 0. It is a VIX level in points, in [0.01, inf).",
        id="vix-anchor",
    ),
    pytest.param(
        "pt-v21",
        {"jump_intensity_idio": -0.001},
        "REFUSED: jump_intensity_idio is -0.001. It is a daily jump intensity, in [0, inf).",
        id="jump-intensity",
    ),
    pytest.param(
        "pt-v21",
        {"volume_persistence": 1.4},
        "REFUSED: volume_persistence is 1.4. It is a daily persistence, in [-1, 1].",
        id="volume-persistence",
    ),
    pytest.param(
        "pt-v21",
        {"phase_target_range_draw": 261.0},
        "REFUSED: phase_target_range_draw is 261. It is a multiple of a phase's growth range, "
        "in [-65, 65].",
        id="range-draw",
    ),
    pytest.param(
        "pt-v21",
        {"crisis_blend_source": 1000000.0},
        "REFUSED: crisis_blend_source is 1000000. It is a blend weight, in [0, 1].",
        id="blend-weight",
    ),
    pytest.param(
        "pt-v21",
        {"universe_stress_decay": 1.0000000000000002},
        "REFUSED: universe_stress_decay is 1.0000000000000002. " + STRESS_DECAY_RULE,
        id="stress-decay-one-ulp-past",
    ),
    pytest.param(
        "pt-v21",
        {"universe_stress_decay": 1.1},
        "REFUSED: universe_stress_decay is 1.1. " + STRESS_DECAY_RULE,
        id="stress-decay",
    ),
    pytest.param(
        "pt-v2",
        {"universe_stress_decay": 2.0},
        "REFUSED: universe_stress_decay is 2. " + STRESS_DECAY_RULE,
        id="stress-decay-doubling",
    ),
    pytest.param(
        "pt-v21",
        {"jump_idio_excitation_decay": 1.5},
        "REFUSED: jump_idio_excitation_decay is 1.5. " + EXCITATION_DECAY_RULE,
        id="excitation-decay",
    ),
    # A negative share or kick takes an excitation below 0, and the name's jump intensity below 0
    # with it: the close would expect a negative jump variance, which no restore reads.
    pytest.param(
        "pt-v21",
        {"jump_idio_excitation": 5.0, "jump_idio_excitation_decay": -1.0},
        "REFUSED: jump_idio_excitation_decay is -1. " + EXCITATION_DECAY_RULE,
        id="excitation-decay-negative",
    ),
    pytest.param(
        "pt-v21",
        {"jump_idio_excitation": -5.0},
        "REFUSED: jump_idio_excitation is -5. It is what a jump adds to its name's jump "
        "excitation, in [0, inf); below 0 it can take the name's jump intensity below 0.",
        id="excitation-negative",
    ),
    pytest.param(
        "pt-v21",
        {"forced_flow_replenish": 3.0},
        "REFUSED: forced_flow_replenish is 3. A calm close multiplies the spent reservoir by 1 "
        "minus it, so it is in [0, 2]; outside it the spent amount compounds at every calm close.",
        id="reservoir-replenish",
    ),
    # The invariants run first: their failure is the one reported.
    pytest.param(
        "pt-v21",
        {"vix_ceiling": -1.0, "fed_growth_cut": 6.0},
        "REFUSED: fed_growth_cut is 6. It is a growth rate in per cent a year, in [-5, 5]; "
        "0 is off.",
        id="invariants-first",
    ),
]


class TestSoundnessRefusals:
    @pytest.mark.parametrize(("preset", "overrides", "message"), SOUNDNESS_REFUSALS)
    def test_every_way_of_building_a_vector_refuses_it(self, preset, overrides, message):
        assert refused(lambda: ModelParams.from_preset(preset, **overrides)) == message
        assert refused(lambda: ModelParams.from_preset_unchecked(preset, **overrides)) == message
        values = ModelParams.from_preset(preset).to_dict()
        values.update(overrides)
        assert refused(lambda: ModelParams.from_dict(values)) == message

    @pytest.mark.parametrize(
        "overrides",
        [
            pytest.param({"market_factor_sigma": -5.0}, id="negative-market-sigma"),
            pytest.param({"market_factor_sigma": 0.0}, id="flat-market"),
            pytest.param({"macro_compound_days_per_year": 1.0}, id="one-day-year"),
            pytest.param({"sector_vix_coupling": 1.5}, id="coupling-past-one"),
            pytest.param({"volume_move_response": -0.6}, id="negative-volume-response"),
            pytest.param({"universe_stress_decay": 1.0}, id="stress-kept-whole"),
            pytest.param({"universe_stress_decay": 0.0}, id="stress-not-carried"),
            pytest.param({"universe_stress_decay": -1.0}, id="stress-decay-at-minus-one"),
            pytest.param({"jump_idio_excitation_decay": 1.0}, id="excitation-kept-whole"),
            pytest.param({"forced_flow_replenish": 2.0}, id="reservoir-replenished-twice"),
        ],
    )
    def test_vectors_the_model_can_price_are_accepted(self, overrides):
        params = ModelParams.from_preset_unchecked("pt-v21", **overrides)
        assert ModelParams.from_dict(params.to_dict()) == params

    @pytest.mark.parametrize("value", [math.inf, -math.inf])
    def test_an_infinite_stress_decay_is_refused_as_not_finite(self, value):
        message = f"universe_stress_decay must be finite, got {number(value)}"
        assert refused(lambda: ModelParams.from_preset(universe_stress_decay=value)) == message
        values = ModelParams.from_preset().to_dict()
        values["universe_stress_decay"] = value
        assert refused(lambda: ModelParams.from_dict(values)) == message

    @pytest.mark.parametrize(
        "overrides",
        [
            pytest.param({"universe_stress_decay": 1.0}, id="stress-kept-whole"),
            pytest.param(
                {"jump_idio_excitation": 0.5, "jump_idio_excitation_decay": 1.0},
                id="excitation-kept-whole",
            ),
            pytest.param(
                {"forced_flow_gain": 0.02, "forced_flow_threshold": 30.0,
                 "forced_flow_reservoir": 40.0, "forced_flow_replenish": 2.0},
                id="reservoir-replenished-twice",
            ),
            # Dials that set a state in VIX points past a million: the close holds it there.
            pytest.param({"regime_stress_points": 1e7}, id="regime-stress-past-the-bound"),
            pytest.param({"crisis_vix_threshold": -2e6}, id="crisis-threshold-far-below"),
            pytest.param(
                {"forced_flow_gain": 0.001, "forced_flow_reservoir": 1.0,
                 "forced_flow_threshold": -2e6},
                id="reservoir-threshold-far-below",
            ),
            # Dials that scale the index's variance past any VIX: the anchor memories read the
            # level it implies held at the VIX's bound.
            pytest.param({"jump_sigma_idio": 1e160}, id="index-variance-past-the-vix-bound"),
            pytest.param({"crash_amplifier_slope": -1e300}, id="index-variance-overflows"),
        ],
    )
    def test_a_carried_state_at_its_edge_restores_after_many_days(self, overrides):
        from quorvantis._core import Engine, random_instruments, rate_instruments

        model = ModelParams.from_preset("pt-v21", **overrides)
        universe = random_instruments(8, seed=107) + rate_instruments()
        engine = Engine(seed=73, universe=universe, model=model)
        engine.run_days(100, record=False)
        # The engine's own snapshot restores into a fresh one, which then runs as it does.
        twin = Engine(seed=73, universe=universe, model=model)
        twin.restore_state(engine.state_snapshot())
        assert twin.state_hash() == engine.state_hash()
        for market in (engine, twin):
            market.run_days(5)
        assert twin.state_hash() == engine.state_hash()
        twin.restore_state(engine.state_snapshot())

    def test_a_flat_market_prices_and_restores(self):
        from quorvantis._core import Engine, random_instruments

        model = ModelParams.from_preset_unchecked("pt-v21", market_factor_sigma=0.0)
        engine = Engine(seed=11, universe=random_instruments(5, seed=3), model=model)
        engine.run_days(2)
        prices = list(memoryview(engine.prices()).cast("d"))
        assert prices and all(math.isfinite(price) for price in prices)
        engine.restore_state(engine.state_snapshot())


class TestIdentityClaims:
    SINGLE_BREAK = (
        "REFUSED: this vector breaks 1 identity that pt-v19 claims about its own dials:\n"
        "  - garch_beta is 0.85 where pt-v19 claims 0.7905001070794508 ("
        + GARCH_IDENTITY
        + "), a gap of 0.059499892920549136 against a tolerance of 0.0001"
        + IDENTITY_ADVICE
    )
    TWO_BREAKS = (
        "REFUSED: this vector breaks 2 identities that pt-v19 claims about its own dials:\n"
        "  - vix_target_shock_cap is 158.8524 where pt-v19 claims 707.6902653345056 ("
        + CAP_IDENTITY
        + "), a gap of 548.8378653345056 against a tolerance of 0.001\n"
        "  - vix_return_level_exponent is 0.4483 where pt-v19 claims 1 ("
        + LEVEL_IDENTITY
        + "), a gap of 0.5517000000000001 against a tolerance of 1e-9"
        + IDENTITY_ADVICE
    )

    def test_pt_v19_keeps_its_own_identities(self):
        assert ModelParams.from_preset("pt-v19").fingerprint == "pt-v19"

    def test_one_broken_identity_is_refused_in_the_singular(self):
        assert refused(lambda: ModelParams.from_preset("pt-v19", garch_beta=0.85)) == (
            self.SINGLE_BREAK
        )

    def test_two_broken_identities_are_refused_in_the_plural(self):
        assert refused(lambda: ModelParams.from_preset("pt-v19", vix_return_exponent=2.0)) == (
            self.TWO_BREAKS
        )

    def test_invariants_are_checked_before_the_identities(self):
        assert refused(
            lambda: ModelParams.from_preset("pt-v19", garch_beta=0.85, fed_growth_cut=6)
        ) == ("REFUSED: fed_growth_cut is 6. It is a growth rate in per cent a year, in [-5, 5]; "
              "0 is off.")

    def test_the_unchecked_constructor_accepts_the_break(self):
        params = ModelParams.from_preset_unchecked("pt-v19", garch_beta=0.85)
        assert params.garch_beta == 0.85
        assert is_custom(params.fingerprint)

    def test_identity_breaks_reports_the_one_row(self):
        base = ModelParams.from_preset("pt-v19")
        params = ModelParams.from_preset_unchecked("pt-v19", garch_beta=0.85)
        rows = ModelParams.identity_breaks(params, preset="pt-v19")
        assert len(rows) == 1
        assert list(rows[0]) == ["dial", "identity", "expected", "actual", "tolerance",
                                 "claimed_by"]
        assert rows[0] == {
            "dial": "garch_beta",
            "identity": GARCH_IDENTITY,
            "expected": (0.9416 - base.garch_alpha) + (base.garch_gamma * -0.5),
            "actual": 0.85,
            "tolerance": 0.0001,
            "claimed_by": "pt-v19",
        }

    def test_only_pt_v19_has_its_claims_checked(self):
        # pt-v18 breaks two of pt-v19's identities, but claims none of its own.
        params = ModelParams.from_preset("pt-v18", garch_beta=0.9)
        assert params.garch_beta == 0.9

    @pytest.mark.parametrize("preset", [None, "pt-v21", "pt-v18", "no-such-preset", "PT-V19"])
    def test_presets_other_than_pt_v19_claim_nothing(self, preset):
        params = ModelParams.from_preset("pt-v18")
        if preset is None:
            assert ModelParams.identity_breaks(params) == []
        else:
            assert ModelParams.identity_breaks(params, preset) == []

    def test_pt_v18_breaks_two_of_pt_v19s_claims(self):
        rows = ModelParams.identity_breaks(ModelParams.from_preset("pt-v18"), preset="pt-v19")
        assert [row["dial"] for row in rows] == ["vix_target_shock_cap", "garch_beta"]
        assert [row["actual"] for row in rows] == [45.0, 0.915]
        assert [row["tolerance"] for row in rows] == [0.001, 0.0001]
        assert rows[1]["expected"] == (0.9416 - 0.065) + (0.055 * -0.5)
        assert all(row["claimed_by"] == "pt-v19" for row in rows)

    def test_a_vector_that_is_another_shipped_preset_answers_to_that_preset(self):
        v18 = ModelParams.from_preset("pt-v18").to_dict()
        v19 = ModelParams.from_preset("pt-v19").to_dict()
        moved = {k: v for k, v in v18.items() if k != "name" and v != v19[k]}
        assert ModelParams.from_preset("pt-v19", **moved) == ModelParams.from_preset("pt-v18")
        # One dial short of pt-v18, it is a custom vector and pt-v19's claims hold it.
        del moved["vix_ceiling"]
        message = refused(lambda: ModelParams.from_preset("pt-v19", **moved))
        assert message.startswith(
            "REFUSED: this vector breaks 2 identities that pt-v19 claims about its own dials:\n"
            "  - vix_target_shock_cap is 45 where pt-v19 claims "
        )


class TestAttributes:
    @pytest.mark.parametrize(
        ("name", "value"),
        [
            ("daily_shock_cap", 0.15),
            ("book_levels", 10.0),
            ("sector_daily_sigma_technology", 0.025),
            ("garch_beta", 0.7905),
            ("mispricing_phi", 0.9885140203528962),
            ("mispricing_half_life_days", 60.0),
        ],
    )
    def test_a_parameter_reads_as_a_float(self, name, value):
        found = getattr(ModelParams.from_preset(), name)
        assert type(found) is float and found == value

    def test_every_dictionary_entry_is_an_attribute(self):
        params = ModelParams.from_preset("pt-v19", vix_ceiling=150.0)
        values = params.to_dict()
        del values["name"]
        assert {name: getattr(params, name) for name in values} == values

    def test_the_fingerprint_getter_wins(self):
        params = ModelParams.from_preset(garch_beta=0.8)
        assert params.fingerprint == params.to_dict()["name"]
        assert callable(params.to_dict)

    @pytest.mark.parametrize(
        ("name", "message"),
        [
            ("breaker_up", 'ModelParams has no parameter "breaker_up"'),
            ("breaker_down", 'ModelParams has no parameter "breaker_down"'),
            ("sector_daily_sigma_", 'ModelParams has no parameter "sector_daily_sigma_"'),
            ("no_such", 'ModelParams has no parameter "no_such"'),
            ('tab\there"', 'ModelParams has no parameter "tab\\there\\""'),
        ],
    )
    def test_unknown_names_raise_attribute_error(self, name, message):
        params = ModelParams.from_preset()
        with pytest.raises(AttributeError) as exc:
            getattr(params, name)
        assert str(exc.value) == message
        assert not hasattr(params, name)

    def test_attributes_cannot_be_set(self):
        params = ModelParams.from_preset()
        with pytest.raises(AttributeError):
            params.garch_beta = 0.5
        assert params.garch_beta == 0.7905


class TestComparison:
    @pytest.mark.parametrize(
        "route",
        [
            lambda: ModelParams.from_preset(),
            lambda: ModelParams.from_preset("pt-v21"),
            lambda: ModelParams.from_preset_unchecked(),
            lambda: ModelParams.from_preset("pt-v21", garch_beta=0.7905),
            lambda: ModelParams.from_preset("pt-v21", market_vol_cycle_relative_calm=-0.0),
            lambda: ModelParams.from_dict(ModelParams.from_preset().to_dict()),
        ],
        ids=["default", "named", "unchecked", "same-override", "silent", "dict"],
    )
    def test_equal_digests_are_equal(self, route):
        params = route()
        reference = ModelParams.from_preset()
        assert params == reference
        assert not params != reference
        assert params is not reference

    def test_different_digests_differ(self):
        a = ModelParams.from_preset()
        b = ModelParams.from_preset(garch_beta=0.8)
        assert a != b
        assert not a == b

    @pytest.mark.parametrize("other", [1, "pt-v21", None, {"name": "pt-v21"}])
    def test_other_types_are_not_equal(self, other):
        params = ModelParams.from_preset()
        assert not params == other
        assert params != other

    def test_there_is_no_order(self):
        with pytest.raises(TypeError):
            ModelParams.from_preset() < ModelParams.from_preset()

    def test_not_hashable(self):
        with pytest.raises(TypeError):
            hash(ModelParams.from_preset())
        assert ModelParams.__hash__ is None


class TestRepr:
    def test_pt_v1_is_its_name_alone(self):
        assert repr(ModelParams.from_preset("pt-v1")) == 'ModelParams("pt-v1")'

    def test_pt_v1_with_a_silent_change_is_still_pt_v1(self):
        assert repr(ModelParams.from_preset("pt-v1", fed_growth_cut=-0.0)) == 'ModelParams("pt-v1")'

    def test_the_default_lists_what_differs_from_pt_v1_in_settable_order(self):
        base = ModelParams.from_preset("pt-v1").to_dict()
        values = ModelParams.from_preset().to_dict()
        items = [f"{n}={number(values[n])}" for n in SETTABLE if values[n] != base[n]]
        text = repr(ModelParams.from_preset())
        assert text.startswith('ModelParams("pt-v21", from pt-v1 with cascade_symmetry=1, ')
        assert text == f'ModelParams("pt-v21", from pt-v1 with {", ".join(items)})'

    @pytest.mark.parametrize(
        ("overrides", "items"),
        [
            ({"garch_beta": 0.5}, "garch_beta=0.5"),
            ({"garch_omega": 1e-7, "cascade_gain": 0.5}, "cascade_gain=0.5, garch_omega=0.0000001"),
            # A zero is stored as 0.0 whatever its sign, so it is listed as one.
            ({"cascade_gain": -0.0}, "cascade_gain=0"),
        ],
    )
    def test_a_custom_vector(self, overrides, items):
        params = ModelParams.from_preset("pt-v1", **overrides)
        assert repr(params) == f'ModelParams("{params.fingerprint}", from pt-v1 with {items})'


class TestSurfaceLists:
    def test_settable_is_the_curated_order(self):
        names = ModelParams.settable()
        assert len(names) == 313
        assert names[0] == "cascade_symmetry"
        assert names == SETTABLE

    def test_settable_states_its_own_count(self):
        assert ModelParams.settable.__doc__ == (
            f"The {len(ModelParams.settable())} settable coefficient names in their fixed order: "
            "from_preset accepts these names as keywords."
        )

    def test_digest_silent_at_zero(self):
        names = ModelParams.digest_silent_at_zero()
        assert len(names) == 94
        assert names == SILENT_AT_ZERO

    def test_digest_silent_at_default_is_sorted(self):
        silent = ModelParams.digest_silent_at_default()
        assert list(silent.items()) == [
            ("dividend_adjustment_speed", 0.4),
            ("dividend_growth_cutoff", 0.3),
            ("dividend_yield_ceiling", 2.0),
            ("fed_stress_inflation_gap", 1.0),
            ("fed_stress_vix", 30.0),
        ]

    @pytest.mark.parametrize(
        "method",
        [ModelParams.settable, ModelParams.digest_silent_at_zero,
         ModelParams.digest_silent_at_default],
    )
    def test_each_call_is_a_new_object(self, method):
        first = method()
        first.clear()
        assert len(method()) > 0

    def test_every_settable_name_is_accepted_by_from_preset(self):
        params = ModelParams.from_preset()
        for name in SETTABLE:
            value = getattr(params, name)
            assert ModelParams.from_preset(**{name: value}) == params, name


class TestSurface:
    @pytest.mark.parametrize(
        ("method", "signature"),
        [
            ("from_preset", "(name='pt-v21', **overrides)"),
            ("from_preset_unchecked", "(name='pt-v21', **overrides)"),
            ("identity_breaks", "(params, preset='pt-v21')"),
            ("from_dict", "(values)"),
            ("settable", "()"),
            ("digest_silent_at_zero", "()"),
            ("digest_silent_at_default", "()"),
        ],
    )
    def test_static_method_signatures(self, method, signature):
        function = getattr(ModelParams, method)
        assert str(inspect.signature(function)) == signature
        assert isinstance(inspect.getattr_static(ModelParams, method), staticmethod)
        assert function.__doc__.strip()

    def test_to_dict_signature(self):
        assert str(inspect.signature(ModelParams.from_preset().to_dict)) == "()"

    def test_class(self):
        assert ModelParams.__doc__ == (
            "An immutable model coefficient set: a shipped preset, or a named\n"
            "deviation from one."
        )
        assert ModelParams.__module__ == "quorvantis._core"
        assert ModelParams.__name__ == "ModelParams"

    def test_no_constructor(self):
        with pytest.raises(TypeError):
            ModelParams()

    @pytest.mark.parametrize(
        ("call", "message"),
        [
            pytest.param(
                lambda: ModelParams.identity_breaks(params=1),
                "ModelParams.identity_breaks() argument 'params' must be ModelParams, not int",
                id="params-type",
            ),
            pytest.param(
                lambda: ModelParams.identity_breaks(),
                "ModelParams.identity_breaks() missing required argument 'params'",
                id="params-missing",
            ),
            pytest.param(
                lambda: ModelParams.identity_breaks(ModelParams.from_preset(), preset=None),
                "ModelParams.identity_breaks() argument 'preset' must be str, not NoneType",
                id="preset-type",
            ),
            pytest.param(
                lambda: ModelParams.from_preset(name=None),
                "ModelParams.from_preset() argument 'name' must be str, not NoneType",
                id="name-none",
            ),
            pytest.param(
                lambda: ModelParams.from_preset_unchecked(21),
                "ModelParams.from_preset_unchecked() argument 'name' must be str, not int",
                id="name-int",
            ),
            pytest.param(
                lambda: ModelParams.from_preset("pt-v21", "pt-v1"),
                "ModelParams.from_preset() takes 1 positional argument but 2 were given",
                id="two-positional",
            ),
            pytest.param(
                lambda: ModelParams.from_dict([("garch_beta", 0.5)]),
                "ModelParams.from_dict() argument 'values' must be dict, not list",
                id="values-type",
            ),
            pytest.param(
                lambda: ModelParams.from_dict(),
                "ModelParams.from_dict() missing required argument 'values'",
                id="values-missing",
            ),
        ],
    )
    def test_argument_shapes_are_type_errors(self, call, message):
        with pytest.raises(TypeError) as exc:
            call()
        assert str(exc.value) == message
