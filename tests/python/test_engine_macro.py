"""Engine's macro pins, the yield curve, the macro, volatility and rate readers, and the two
VIX-target setters: their refusals in order, the log entries they write, and the units they
read back in."""

import math

import pytest

from quorvantis import _core
from test_engine import assert_five_days_restore, assert_refused, doubles, make
from leaks import assert_flat, fresh

BONDS = _core.random_instruments(3, seed=5) + _core.rate_instruments()
CEILING = "181.3295, the highest vix_ceiling of this model and the default preset"
PERCENT_HINT = " - this looks like a percent value. Rates are FRACTIONAL here: pass {} for {}%."


# ---- pin_macro ----

@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"vix": "high"}, TypeError, None),
        ({"cycle": 3}, TypeError, None),
        ({"vix_sets_variance": 1}, TypeError, None),
        ({"corporate_spread": 0.3, "corporate_bond_yield": 0.05}, _core.ValidationError,
         "corporate_spread must be a fraction in [0, 0.2], got 0.3"),
        ({"corporate_spread": 0.01, "corporate_bond_yield": 0.05, "federal_funds_rate": 2.5},
         _core.ValidationError,
         "pin the corporate yield's level or its spread over the 10-year, not both in one call"),
        ({"federal_funds_rate": 2.5, "vix": math.inf}, _core.ValidationError,
         "federal_funds_rate = 2.5 is outside the plausible range [-0.05, 0.5]"
         + PERCENT_HINT.format("0.025", "2.5")),
        ({"inflation_rate": -0.08}, _core.ValidationError,
         "inflation_rate = -0.08 is outside the plausible range [-0.05, 0.5]"),
        ({"treasury_yield_10y": math.nan, "qe_pe_boost": math.inf}, _core.ValidationError,
         "treasury_yield_10y is NaN"),
        ({"qe_assets_ratio": math.nan, "vix": -1.0}, _core.ValidationError,
         "qe_assets_ratio must be finite, got NaN"),
        ({"vix": -1.0, "oil_price": 0.0}, _core.ValidationError,
         f"vix cannot be negative, got -1. It is the index level, such as 20, above 0 and at "
         f"most {CEILING}."),
        ({"vix": 0.0}, _core.ValidationError,
         f"vix must be above 0 and at most {CEILING}, got 0. A level past it is one no shipped "
         f"chain produces, and a pin there prices the market off it."),
        ({"oil_price": -5.0, "epicentre": "Energy"}, _core.ValidationError,
         "oil_price must be finite and positive, got -5. It is a price in dollars, as "
         "macro_fields reports it, not a fraction or a multiplier."),
        ({"epicentre": "Energy", "cycle": "Peak"}, _core.ValidationError,
         "unknown epicentre \"Energy\". Valid: none, technology, financial_services, healthcare, "
         "energy, consumer_discretionary, consumer_staples, industrials, materials, "
         "real_estate, utilities, telecommunications, transportation"),
        ({"cycle": "Peak"}, _core.ValidationError,
         "unknown cycle \"Peak\". Valid: expansion, peak, contraction, trough, recovery"),
    ],
)
def test_pin_refusals_in_order_change_nothing(kwargs, error, text):
    assert_refused(make(), lambda engine: engine.pin_macro(**kwargs), error, text)


def test_pin_accepts_its_edges():
    engine = make()
    engine.pin_macro(gdp_growth=-0.08)
    engine.pin_macro(vix=181.3295)
    engine.pin_macro(epicentre="none")
    assert engine.macro_fields["vix"] >= 181.3295
    assert len(engine.order_log) == 3


def test_no_keywords_still_logs_an_entry_without_fields():
    engine = make()
    engine.pin_macro()
    assert engine.order_log == [{"op": "pin_macro", "fields": {}}]


def test_the_log_keeps_the_given_values_then_the_texts_and_the_flag():
    engine = make()
    engine.pin_macro(corporate_spread=0.02, epicentre="energy", vix=25, cycle="peak",
                     federal_funds_rate=0.03, vix_sets_variance=True, treasury_yield_2y=0.02)
    entry = engine.order_log[-1]
    assert entry["op"] == "pin_macro"
    assert list(entry["fields"].items()) == [
        ("vix", 25.0), ("federal_funds_rate", 0.03), ("treasury_yield_2y", 0.02),
        ("corporate_spread", 0.02), ("cycle", "peak"), ("epicentre", "energy"),
        ("vix_sets_variance", True)]
    assert engine.vix_sets_variance_pending
    engine.pin_macro(vix_sets_variance=False)
    assert engine.order_log[-1] == {"op": "pin_macro", "fields": {}}
    assert engine.vix_sets_variance_pending  # False leaves the pending flag alone


@pytest.mark.parametrize("spread, points", [(0.2, 6.0), (0.001, 0.8), (0.0, 0.8)])
def test_a_corporate_spread_is_stored_in_its_point_range(spread, points):
    engine = make(universe=BONDS)
    engine.pin_macro(treasury_yield_10y=0.04, corporate_spread=spread)
    curve = engine.curve
    assert curve["corporate"] == pytest.approx(0.04 + points / 100, abs=1e-15)
    assert curve["investment_grade"] == pytest.approx(curve["corporate"], abs=1e-15)


def test_pinned_rates_read_back_as_written():
    engine = make()
    engine.pin_macro(federal_funds_rate=0.031, treasury_yield_2y=0.027, oil_price=91.5,
                     tariff_rate=0.04, unemployment_rate=0.05)
    fields = engine.macro_fields
    assert fields["federal_funds_rate"] == pytest.approx(0.031, abs=1e-16)
    assert fields["treasury_yield_2y"] == pytest.approx(0.027, abs=1e-16)
    assert fields["oil_price"] == 91.5
    assert engine.curve["policy_rate"] == fields["federal_funds_rate"]


def test_a_pin_is_held_through_one_macro_step_then_moves():
    engine = make()  # macro_pins_hold is on in the default model
    engine.pin_macro(oil_price=120.0)
    engine.run_session(9, 30, 3, 5, close_at_end=True)
    assert engine.macro_fields["oil_price"] == 120.0
    engine.run_session(9, 30, 3, 5, close_at_end=True)
    assert engine.macro_fields["oil_price"] != 120.0


NO_POLICY_PATH = _core.ModelParams.from_preset("pt-v21", policy_anticipation=0.0)


# The close sets a pinned spread over the 10-year before pricing the policy path, whose move of
# the 10-year (large after an inflation pin) then comes off the spread.
@pytest.mark.parametrize("model, pins, spread", [
    ("pt-v21", {}, 0.029971178855032934),
    ("pt-v21", {"inflation_rate": 0.05}, 0.026704572614287637),
    (NO_POLICY_PATH, {}, 0.030000000000000006),
    (NO_POLICY_PATH, {"inflation_rate": 0.05}, 0.03),
], ids=["alone", "with inflation", "no policy path", "no policy path, with inflation"])
def test_a_pinned_spread_comes_out_of_the_close_less_the_policy_paths_move(model, pins, spread):
    engine = make(universe=BONDS, model=model)
    engine.pin_macro(corporate_spread=0.03, **pins)
    engine.run_session(9, 30, 3, 5, close_at_end=True)
    fields = engine.macro_fields
    assert fields["corporate_bond_yield"] - fields["treasury_yield_10y"] == spread


def pinned_midday(model, **pins):
    """Two forks an hour into a day, the second pinned; the prices of both."""
    base = make(universe=BONDS, model=model)
    base.run_days(2)
    base.open_market()
    base.run_session(9, 30, 3, 60)
    left, right = base.fork(2)
    right.pin_macro(**pins)
    return left, right


def equities_and_rates(engine):
    prices = doubles(engine.prices())
    return prices[:3], prices[3:]


# Under pt-v21 a pin of these reprices the equities at once; the others wait for the close.
PINS = [
    ("vix", 40.0, True),
    ("corporate_bond_yield", 0.08, True),
    ("corporate_spread", 0.04, True),
    ("cycle", "contraction", True),
    ("federal_funds_rate", 0.05, False),
    ("treasury_yield_10y", 0.06, False),
    ("inflation_rate", 0.05, False),
    ("treasury_yield_2y", 0.05, False),
    ("gdp_growth", 0.0, False),
    ("unemployment_rate", 0.07, False),
    ("tariff_rate", 0.15, False),
    ("oil_price", 130.0, False),
    ("fear_greed_index", 20.0, False),
    ("qe_pe_boost", 0.1, False),
    ("qe_assets_ratio", 0.3, False),
    ("epicentre", "energy", False),
    ("vix_sets_variance", True, False),
]


@pytest.mark.parametrize("series, value, reprices", PINS, ids=[p[0] for p in PINS])
def test_what_a_pin_reprices_within_the_day(series, value, reprices):
    left, right = pinned_midday("pt-v21", **{series: value})
    (left_equities, left_rates), (right_equities, right_rates) = map(
        equities_and_rates, (left, right))
    assert (left_equities != right_equities) == reprices
    assert left_rates != right_rates  # every call marks the rate indices again
    for engine in (left, right):
        engine.run_session(10, 30, 3, 330)
    assert (equities_and_rates(left)[0] != equities_and_rates(right)[0]) == reprices


@pytest.mark.parametrize("series, value", [(p[0], p[1]) for p in PINS],
                         ids=[p[0] for p in PINS])
def test_before_pt_v19_no_pin_reprices_at_once(series, value):
    left, right = pinned_midday("pt-v18", **{series: value})
    assert left.prices() == right.prices()


@pytest.mark.parametrize("series, value", [("vix", 40.0), ("oil_price", 130.0),
                                           ("fear_greed_index", 20.0),
                                           ("treasury_yield_10y", 0.06)])
@pytest.mark.parametrize("model, held", [("pt-v21", True), ("pt-v20", False)])
def test_a_held_pin_comes_out_of_the_next_close_and_moves_after(series, value, model, held):
    left, engine = pinned_midday(model, **{series: value})
    engine.run_session(10, 30, 3, 330, close_at_end=True)
    assert (engine.macro_fields[series] == pytest.approx(value, abs=1e-15)) == held
    engine.open_market()
    engine.run_session(9, 30, 3, 390, close_at_end=True)
    assert engine.macro_fields[series] != pytest.approx(value, abs=1e-15)


def test_a_held_corporate_spread_comes_out_of_the_next_close_only_nearly():
    left, engine = pinned_midday("pt-v21", corporate_spread=0.04)
    engine.run_session(10, 30, 3, 330, close_at_end=True)
    curve = engine.curve
    assert curve["corporate"] - curve["treasury_10y"] == pytest.approx(0.04, abs=1e-3)


# ---- Curve and readers ----

def test_the_curve_has_four_keys_without_rate_indices_and_five_with():
    assert list(make().curve) == ["policy_rate", "treasury_2y", "treasury_10y", "corporate"]
    assert list(make(universe=BONDS).curve) == [
        "policy_rate", "treasury_2y", "treasury_10y", "corporate", "investment_grade"]


def test_macro_readers_report_the_same_vix():
    engine = make()
    engine.run_session(9, 30, 3, 30, close_at_end=True)
    state, fields = engine.macro_state, engine.macro_fields
    assert isinstance(state, _core.Macro)
    assert state.vix == fields["vix"]
    assert state.cycle == fields["cycle"]
    assert state.corporate_bond_yield == fields["corporate_bond_yield"]
    assert list(fields) == [
        "vix", "federal_funds_rate", "corporate_bond_yield", "inflation_rate", "qe_pe_boost",
        "fear_greed_index", "gdp_growth", "unemployment_rate", "tariff_rate", "oil_price",
        "cycle", "treasury_yield_2y", "treasury_yield_10y"]


def test_macro_state_holds_values_its_constructor_refuses():
    engine = make()
    engine.pin_macro(federal_funds_rate=-0.05)
    engine.pin_macro(vix=181.3295, inflation_rate=0.5)
    state = engine.macro_state  # never raises, whatever the engine holds
    assert state.federal_funds_rate == pytest.approx(-0.05, abs=1e-16)


def test_a_pinned_vix_without_a_stress_premium_reads_back_unchanged():
    engine = make(model="pt-v20")
    engine.pin_macro(vix=27.5)
    assert engine.macro_state.vix == 27.5 and engine.macro_fields["vix"] == 27.5


def test_the_crisis_episode_on_a_model_without_epicentres():
    engine = make(model="pt-v18")
    engine.run_session(9, 30, 3, 5, close_at_end=True)
    assert engine.crisis_episode == (False, 0, None)


def test_index_variance_terms_need_the_level_identity():
    engine = make(model="pt-v18")
    engine.run_session(9, 30, 3, 5, close_at_end=True)
    assert engine.index_variance_terms() is None

    assert make().index_variance_terms() is not None  # the warm-up's, before any day
    engine = make()
    engine.run_session(9, 30, 3, 5, close_at_end=True)
    terms = engine.index_variance_terms()
    assert list(terms) == ["factor", "sector", "idio", "crash", "crisis", "tilt", "market_jump",
                           "idio_jump", "news", "k", "total", "implied"]
    six = sum(terms[k] for k in ["factor", "sector", "idio", "crash", "crisis", "tilt"])
    total = terms["k"] * six + terms["market_jump"] + terms["idio_jump"] + terms["news"]
    assert terms["total"] == pytest.approx(total, rel=1e-14)
    premium = engine.model.to_dict()["vix_variance_premium"]
    assert terms["implied"] == pytest.approx(math.sqrt(252 * total) * (1 + premium) * 100,
                                             rel=1e-14)


def test_market_variance_target_appears_with_the_first_close():
    engine = make()
    assert engine.market_variance_target() is None
    engine.run_session(9, 30, 3, 5, close_at_end=True)
    fast, slow = engine.market_variance_target()
    assert fast > 0 and (slow is None or slow > 0)


def test_market_jump_intensity_follows_the_vix():
    engine = make()
    model = engine.model.to_dict()
    lam, c = model["jump_intensity_market"], model["jump_vix_coupling"]
    assert c != 0.0
    engine.pin_macro(vix=2 * engine.vix_anchor)  # the economy's own VIX, twice the anchor
    assert engine.market_jump_intensity() == pytest.approx(lam * ((1 - c) + c * 4), rel=1e-14)


def test_rate_instruments_getter_pairs_specs_with_marks():
    assert make().rate_instruments == []
    rows = make(universe=BONDS).rate_instruments
    assert [row["ticker"] for row in rows] == ["UST2Y", "UST10Y", "IGCORP"]
    assert list(rows[0]) == ["ticker", "name", "curve_point", "duration", "convexity",
                             "spread_bps", "level", "yield", "price", "avg_volume"]
    assert [row["curve_point"] for row in rows] == [
        "treasury_2y", "treasury_10y", "investment_grade"]
    curve = make(universe=BONDS).curve
    assert rows[1]["yield"] == pytest.approx(curve["treasury_10y"], abs=1e-15)


def test_rate_components_is_a_class_attribute():
    assert _core.Engine.RATE_COMPONENTS == ["carry", "duration", "convexity", "flow"]
    assert make().RATE_COMPONENTS is _core.Engine.RATE_COMPONENTS
    for name in ["macro_state", "pin_macro", "curve", "macro_fields", "crisis_episode",
                 "earnings_anticipation", "vix_sets_variance_pending", "vix_anchor",
                 "index_variance_terms", "market_variance_target", "market_jump_intensity",
                 "set_vix_target_premium", "vix_target_premium", "set_vix_target_floor",
                 "vix_target_floor", "rate_instruments"]:
        assert hasattr(_core.Engine, name), name
    engine = make()
    for getter in ["curve", "macro_state", "macro_fields", "rate_instruments", "vix_anchor"]:
        with pytest.raises(AttributeError):
            setattr(engine, getter, None)


# ---- VIX target setters ----

FLOOR = "the VIX target floor must be finite and above 0, got {}"
HALF_LIFE = ("the VIX target premium's half-life must be 0.0 (held) or a finite number of "
             "sessions above 0, got {}")
FLOOR_DOMAIN = "the VIX target floor must be above 0 and at most 1000000 (VIX points), got {}"
PREMIUM_DOMAIN = "the VIX target premium must be from -1000000 to 1000000 (VIX points), got {}"
PAST_A_MILLION = math.nextafter(1e6, math.inf)  # written 1000000.0000000001


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda e: e.set_vix_target_floor(0.0), _core.ValidationError, FLOOR.format("0")),
        (lambda e: e.set_vix_target_floor(math.nan), _core.ValidationError, FLOOR.format("NaN")),
        (lambda e: e.set_vix_target_floor("20"), TypeError, None),
        (lambda e: e.set_vix_target_floor(), TypeError, None),
        (lambda e: e.set_vix_target_premium(math.inf, -1.0), _core.ValidationError,
         "the VIX target premium must be finite, got inf"),
        (lambda e: e.set_vix_target_premium(3.0, -1.0), _core.ValidationError,
         HALF_LIFE.format("-1")),
        (lambda e: e.set_vix_target_premium(3.0, half_life_sessions=math.inf),
         _core.ValidationError, HALF_LIFE.format("inf")),
        (lambda e: e.set_vix_target_premium(3.0, math.nan), _core.ValidationError,
         HALF_LIFE.format("NaN")),
        (lambda e: e.set_vix_target_premium(None), TypeError, None),
        (lambda e: e.set_vix_target_floor(PAST_A_MILLION), _core.ValidationError,
         FLOOR_DOMAIN.format("1000000.0000000001")),
        (lambda e: e.set_vix_target_premium(PAST_A_MILLION), _core.ValidationError,
         PREMIUM_DOMAIN.format("1000000.0000000001")),
        # The points' domain before the half-life.
        (lambda e: e.set_vix_target_premium(-PAST_A_MILLION, -1.0), _core.ValidationError,
         PREMIUM_DOMAIN.format("-1000000.0000000001")),
    ],
)
def test_vix_target_refusals_change_nothing(call, error, text):
    engine = make()
    engine.set_vix_target_floor(22.0)
    engine.set_vix_target_premium(4.0, 10.0)
    assert_refused(engine, call, error, text)
    assert engine.vix_target_floor() == 22.0 and engine.vix_target_premium() == (4.0, 10.0)


def test_the_setters_store_replace_clear_and_log():
    engine = make()
    assert engine.vix_target_floor() is None and engine.vix_target_premium() == (0.0, 0.0)
    engine.set_vix_target_floor(25.0)
    engine.set_vix_target_floor(None)
    engine.set_vix_target_premium(4.0, half_life_sessions=10.0)
    engine.set_vix_target_premium(2.0)
    assert engine.vix_target_premium() == (2.0, 0.0)  # replaced, not added
    engine.set_vix_target_premium(0.0, 5.0)
    assert engine.vix_target_floor() is None and engine.vix_target_premium() == (0.0, 0.0)
    assert engine.order_log == [
        {"op": "set_vix_target_floor", "floor": 25.0},
        {"op": "set_vix_target_floor", "floor": None},
        {"op": "set_vix_target_premium", "points": 4.0, "half_life_sessions": 10.0},
        {"op": "set_vix_target_premium", "points": 2.0, "half_life_sessions": 0.0},
        {"op": "set_vix_target_premium", "points": 0.0, "half_life_sessions": 5.0},
    ]


@pytest.mark.parametrize("floor, points", [(1e6, 1e6), (1e6, -1e6), (5e-324, -1e6)])
def test_the_vix_target_at_its_domains_edges_runs_and_restores(floor, points):
    engine = make(universe=BONDS)
    engine.set_vix_target_floor(floor)
    engine.set_vix_target_premium(points)
    assert_five_days_restore(engine)


def test_a_held_premium_survives_closes_and_a_fading_one_fades():
    held, fading = make(), make()
    held.set_vix_target_premium(4.0)
    fading.set_vix_target_premium(4.0, 1.0)
    for engine in (held, fading):
        engine.run_session(9, 30, 3, 5, close_at_end=True)
    assert held.vix_target_premium() == (4.0, 0.0)
    assert fading.vix_target_premium() == (2.0, 1.0)


# ---- Leaks ----

def test_macro_members_leave_allocations_and_reference_counts_flat():
    """Accepted and refused calls of these members leave no reference or block behind."""
    engine = make(universe=BONDS)
    cycle, sector, floor = fresh("peak"), fresh("energy"), fresh(21.5)

    def calls():
        engine.pin_macro(vix=floor, cycle=cycle, epicentre=sector, corporate_spread=0.02)
        engine.set_vix_target_floor(floor)
        engine.set_vix_target_premium(floor, half_life_sessions=floor)
        (engine.curve, engine.macro_state, engine.macro_fields, engine.crisis_episode,
         engine.rate_instruments, engine.vix_anchor, engine.earnings_anticipation,
         engine.vix_sets_variance_pending, engine.index_variance_terms(),
         engine.market_variance_target(), engine.market_jump_intensity(),
         engine.vix_target_floor(), engine.vix_target_premium())
        for refused in (lambda: engine.pin_macro(cycle=sector),
                        lambda: engine.pin_macro(vix=cycle),
                        lambda: engine.set_vix_target_floor(-floor),
                        lambda: engine.set_vix_target_premium(floor, -floor)):
            try:
                refused()
            except (ValueError, TypeError):
                pass

    # The log grows by three entries a round; its blocks are the engine's, not Python's.
    assert_flat(calls, [engine, cycle, sector, floor], warm=200, rounds=3_000)
