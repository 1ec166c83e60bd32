"""The Engine class as a whole: its members in order, their kinds and signatures, the borrow
each takes, and that none leaks."""

import inspect
import warnings
from concurrent.futures import ThreadPoolExecutor

import pyarrow as pa
import pytest

from quorvantis import _core
from leaks import assert_flat, fresh

UNIVERSE = _core.random_instruments(3, seed=5)
TICKER = fresh("AAA")  # watched for leaks: only the module may hold it

# (signature, kind) in registration order.
MEMBERS = [
    ("population_spec()", "method"),
    ("population_fingerprint", "getter"),
    ("population_report()", "method"),
    ("open_market(*, day=None)", "method"),
    ("tick(hour, minute, day_of_week, *, volatility=1.0, news=None, news_impacts=None, "
     "order_flow=None)", "method"),
    ("run_session(hour, minute, day_of_week, ticks, *, volatility=1.0, close_at_end=False, "
     "news=None, news_impacts=None, fills=None, flow_per_tick=None, order_flow=None)", "method"),
    ("run_days(days, *, hour=9, minute=30, day_of_week=3, ticks_per_day=390, volatility=1.0, "
     "record=True, first_day=None, ledger=None)", "method"),
    ("run_until(*, ticker, above=None, below=None, max_ticks=390, hour=9, minute=30, "
     "day_of_week=3, volatility=1.0)", "method"),
    ("close_market()", "method"),
    ("column(field)", "method"),
    ("dividends_today()", "method"),
    ("distributions(day=None)", "method"),
    ("prices()", "method"),
    ("session_prices()", "method"),
    ("session_volumes()", "method"),
    ("session_mispricing_s()", "method"),
    ("session_ticks_written", "getter"),
    ("list_instrument(instrument)", "method"),
    ("delist(index)", "method"),
    ("index_of(ticker)", "method"),
    ("day_count", "getter"),
    ("tickers", "getter"),
    ("draws_consumed", "getter"),
    ("model_fingerprint", "getter"),
    ("vix_anchor", "getter"),
    ("index_variance_terms()", "method"),
    ("market_variance_target()", "method"),
    ("model", "getter"),
    ("model_params", "getter"),
    ("draws_by_stream()", "method"),
    ("surgery_draws(seed, stream, surgery_seed, kinds)", "static"),
    ("market_jump_intensity()", "method"),
    ("set_day(day)", "method"),
    ("stream_positions()", "method"),
    ("patch_draws(patches)", "method"),
    ("draw_patches()", "method"),
    ("trace_draws(stream, from_day, to_day)", "method"),
    ("draw_log(stream, from_day, to_day)", "method"),
    ("day_marks()", "method"),
    ("session_news()", "method"),
    ("session_tick", "getter"),
    ("market_day_layout(day)", "method"),
    ("keep_explanations(from_day, to_day)", "method"),
    ("explain(ticker, day)", "method"),
    ("len", "getter"),
    ("draw_uniform()", "method"),
    ("draw_normal()", "method"),
    ("macro_state", "getter"),
    ("pin_macro(*, vix=None, federal_funds_rate=None, corporate_bond_yield=None, "
     "inflation_rate=None, qe_pe_boost=None, qe_assets_ratio=None, fear_greed_index=None, "
     "gdp_growth=None, unemployment_rate=None, tariff_rate=None, oil_price=None, cycle=None, "
     "epicentre=None, vix_sets_variance=False, treasury_yield_2y=None, "
     "treasury_yield_10y=None, corporate_spread=None)", "method"),
    ("earnings_anticipation", "getter"),
    ("vix_sets_variance_pending", "getter"),
    ("crisis_episode", "getter"),
    ("macro_fields", "getter"),
    ("fundamentals()", "method"),
    ("fair_values()", "method"),
    ("set_fundamentals(eps, book_value_per_share, revenue_growth)", "method"),
    ("shares_outstanding()", "method"),
    ("set_shares_outstanding(shares)", "method"),
    ("set_vix_target_premium(points, half_life_sessions=0.0)", "method"),
    ("vix_target_premium()", "method"),
    ("set_vix_target_floor(floor)", "method"),
    ("vix_target_floor()", "method"),
    ("set_avg_volume(values)", "method"),
    ("set_opening_cache_capacity(entries)", "static"),
    ("opening_cache_info()", "static"),
    ("STATE_SCHEMA", "class"),
    ("FACTORS", "class"),
    ("attribution(factor)", "method"),
    ("garch_innovation()", "method"),
    ("earnings_calendar(horizon=63)", "method"),
    ("earnings_surprises()", "method"),
    ("rate_attribution(component)", "method"),
    ("RATE_COMPONENTS", "class"),
    ("rate_instruments", "getter"),
    ("curve", "getter"),
    ("noise_split(part)", "method"),
    ("fork(count=2)", "method"),
    ("copy_count", "getter"),
    ("economy()", "method"),
    ("dividend_states()", "method"),
    ("state_hash()", "method"),
    ("state_snapshot()", "method"),
    ("restore_state(snapshot)", "method"),
    ("record(day)", "method"),
    ("clear_recording()", "method"),
    ("recorded_days", "getter"),
    ("bars(*, day=None, minutes=None, grain=None)", "method"),
    ("truth(*, day=None)", "method"),
    ("settle_depth_counterfactual(on=True)", "method"),
    ("prints(*, day=None)", "method"),
    ("macro_table()", "method"),
    ("book(ticker)", "method"),
    ("snapshot_book(*, day=0, tick=0, levels=10)", "method"),
    ("book_table()", "method"),
    ("recorded_book_rows", "getter"),
    ("submit(agent, ticker, quantity, *, limit_price=None, order_id=None)", "method"),
    ("submit_many(orders)", "method"),
    ("cancel(order_id, *, agent=None)", "method"),
    ("open_orders(agent=None)", "method"),
    ("take_fills(agent=None)", "method"),
    ("take_impacts(agent=None)", "method"),
    ("book_live", "getter"),
    ("arrival_order(day, step_of_day, labels)", "method"),
    ("order_log", "getter"),
]

# The members another change brings; skipped only while they are missing.
PENDING = {"distributions", "bars", "truth", "prints", "macro_table", "snapshot_book",
           "book_table"}

EXCLUSIVE = {"open_market", "tick", "run_session", "run_days", "run_until", "close_market",
             "set_day", "list_instrument", "delist", "set_fundamentals",
             "set_shares_outstanding", "set_avg_volume", "set_vix_target_premium",
             "set_vix_target_floor", "pin_macro", "settle_depth_counterfactual", "patch_draws",
             "trace_draws", "draw_uniform", "draw_normal", "keep_explanations", "restore_state",
             "record", "clear_recording", "snapshot_book", "submit", "submit_many", "cancel",
             "take_fills", "take_impacts"}


def name_of(signature):
    return signature.split("(")[0]


NAMES = [name_of(signature) for signature, _ in MEMBERS]
KIND = {name_of(signature): kind for signature, kind in MEMBERS}


def present(name):
    if name in PENDING and not hasattr(_core.Engine, name):
        return False
    return True


def make():
    return _core.Engine(seed=7, universe=UNIVERSE)


def descriptor_kind(value):
    kind = type(value).__name__
    return {"method_descriptor": "method", "staticmethod": "static",
            "getset_descriptor": "getter"}.get(kind, "class")


def test_the_table_holds_104_members_of_four_kinds():
    assert len(NAMES) == len(set(NAMES)) == 104
    counts = {kind: [k for _, k in MEMBERS].count(kind)
              for kind in ("method", "static", "getter", "class")}
    assert counts == {"method": 75, "static": 3, "getter": 23, "class": 3}


def test_every_member_is_on_the_class_in_order_and_of_its_kind():
    registered = [(name, descriptor_kind(value)) for name, value in vars(_core.Engine).items()
                  if not name.startswith("__")]
    expected = [(name, KIND[name]) for name in NAMES if present(name)]
    # Methods are registered first, then getters, then the class attributes: each kind keeps
    # the table's order.
    for kinds in (("method", "static"), ("getter",), ("class",)):
        assert [r for r in registered if r[1] in kinds] == [e for e in expected if e[1] in kinds]
    assert sorted(registered) == sorted(expected)


def test_no_slots_beyond_construction_length_and_repr():
    slots = {name for name in vars(_core.Engine) if name.startswith("__")}
    assert slots <= {"__new__", "__repr__", "__len__", "__doc__", "__module__"}
    engine = make()
    assert len(engine) == engine.len == 3 and repr(engine)
    with pytest.raises(TypeError):
        iter(engine)


def test_every_docstring_carries_its_signature():
    for signature, kind in MEMBERS:
        name = name_of(signature)
        if kind in ("getter", "class") or not present(name):
            continue
        params = signature[len(name) + 1:-1]
        if kind == "static":
            expected = f"({params})"
        else:
            expected = f"(self, /, {params})" if params else "(self, /)"
        assert str(inspect.signature(getattr(_core.Engine, name))) == expected, name
    assert str(inspect.signature(_core.Engine)) == (
        "(*, seed, universe, macro_state=None, model=None, population=None)")


def test_help_opens_with_what_an_engine_is_and_names_each_class_attribute():
    text = inspect.getdoc(_core.Engine)
    assert text.startswith("One simulated market: ")
    for attribute in ("FACTORS", "RATE_COMPONENTS", "STATE_SCHEMA"):
        assert f"\n  {attribute}: " in text, attribute
    from quorvantis import RunLedger
    assert RunLedger.days.__doc__ == (
        "The (state_hash, snapshot) pair of every closed day, in closing order.")


def test_no_getter_can_be_assigned_or_deleted():
    engine = make()
    for name in NAMES:
        if KIND[name] != "getter":
            continue
        with pytest.raises(AttributeError):
            setattr(engine, name, 1)
        with pytest.raises(AttributeError):
            delattr(engine, name)


def test_class_members_are_reachable_without_an_instance():
    assert _core.Engine.FACTORS[0] == "reversion" and len(_core.Engine.FACTORS) == 12
    assert _core.Engine.RATE_COMPONENTS and _core.Engine.STATE_SCHEMA
    assert len(_core.Engine.surgery_draws(1, "market", 2, ["uniform", "normal"])) == 2
    info = _core.Engine.opening_cache_info()
    assert _core.Engine.set_opening_cache_capacity(info["capacity"]) is None
    for name in ("STATE_SCHEMA", "FACTORS", "RATE_COMPONENTS"):
        with pytest.raises((AttributeError, TypeError)):
            setattr(_core.Engine, name, None)


def test_classes_live_in_the_native_module():
    for name in ("Engine", "NewsImpact", "TickResult", "Instrument", "Macro", "News"):
        assert getattr(_core, name).__module__ == "quorvantis._core", name


def test_news_impact_is_read_only():
    impact = _core.NewsImpact(ticker=TICKER, remaining_impact=0.5)
    assert "A decaying news impact, carried across ticks." in _core.NewsImpact.__doc__
    for name in ("ticker", "sector", "sectors", "remaining_impact", "reversal_phase"):
        with pytest.raises(AttributeError):
            setattr(impact, name, getattr(impact, name))
    assert impact.remaining_impact == 0.5


# ---- One accepted call of every member ----

def calls(engine):
    """name -> a call of that member on `engine` (a getter read for getters)."""
    fundamentals = engine.fundamentals()
    shares = engine.shares_outstanding()
    snapshot = engine.state_snapshot()
    spare = _core.random_instruments(4, seed=5)[3]
    table = {
        "population_spec": lambda: engine.population_spec(),
        "population_report": lambda: engine.population_report(),
        "open_market": lambda: engine.open_market(),
        "tick": lambda: engine.tick(9, 30, 3),
        "run_session": lambda: engine.run_session(9, 30, 3, 1),
        "run_days": lambda: engine.run_days(1, ticks_per_day=1, record=False),
        "run_until": lambda: engine.run_until(ticker=TICKER, max_ticks=1),
        "close_market": lambda: engine.close_market(),
        "column": lambda: engine.column("price"),
        "distributions": lambda: engine.distributions(),
        "list_instrument": lambda: engine.list_instrument(spare),
        "delist": lambda: engine.delist(0),
        "index_of": lambda: engine.index_of(TICKER),
        "surgery_draws": lambda: engine.surgery_draws(1, "market", 2, ["normal"]),
        "set_day": lambda: engine.set_day(0),
        "patch_draws": lambda: engine.patch_draws([]),
        "trace_draws": lambda: engine.trace_draws("market", 0, 0),
        "draw_log": lambda: engine.draw_log("market", 0, 0),
        "market_day_layout": lambda: engine.market_day_layout(0),
        "keep_explanations": lambda: engine.keep_explanations(0, 0),
        "explain": lambda: engine.explain(TICKER, 0),
        "pin_macro": lambda: engine.pin_macro(vix=20.0),
        "set_fundamentals": lambda: engine.set_fundamentals(*fundamentals),
        "set_shares_outstanding": lambda: engine.set_shares_outstanding(shares),
        "set_vix_target_premium": lambda: engine.set_vix_target_premium(1.0),
        "set_vix_target_floor": lambda: engine.set_vix_target_floor(10.0),
        "set_avg_volume": lambda: engine.set_avg_volume([1e6] * 3),
        "set_opening_cache_capacity": lambda: engine.set_opening_cache_capacity(
            engine.opening_cache_info()["capacity"]),
        "attribution": lambda: engine.attribution("reversion"),
        "earnings_calendar": lambda: engine.earnings_calendar(),
        "rate_attribution": lambda: engine.rate_attribution("carry"),
        "noise_split": lambda: engine.noise_split("market"),
        "fork": lambda: engine.fork(1),
        "restore_state": lambda: engine.restore_state(snapshot),
        "record": lambda: engine.record(0),
        "bars": lambda: engine.bars(),
        "truth": lambda: engine.truth(),
        "settle_depth_counterfactual": lambda: engine.settle_depth_counterfactual(False),
        "prints": lambda: engine.prints(),
        "book": lambda: engine.book(TICKER),
        "snapshot_book": lambda: engine.snapshot_book(),
        "submit": lambda: engine.submit("a", TICKER, 1.0),
        "submit_many": lambda: engine.submit_many([]),
        "cancel": lambda: engine.cancel("x"),
        "open_orders": lambda: engine.open_orders(),
        "take_fills": lambda: engine.take_fills(),
        "take_impacts": lambda: engine.take_impacts(),
        "arrival_order": lambda: engine.arrival_order(0, 0, ["a"]),
    }
    for name in NAMES:
        if name in table or not present(name):
            continue
        if KIND[name] in ("getter", "class"):
            table[name] = lambda name=name: getattr(engine, name)
        else:
            table[name] = lambda name=name: getattr(engine, name)()
    return {name: table[name] for name in NAMES if present(name)}


def run_tolerant(call):
    """Runs a call whose own refusal (a ValueError) is allowed: a table of a day not there."""
    try:
        call()
    except ValueError:
        pass


class Hold:
    """An int whose conversion runs `inside` while the engine is held by the converting call."""

    def __init__(self, inside):
        self.inside = inside

    def __index__(self):
        self.inside()
        return 0


def test_every_member_takes_its_borrow():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        engine = make()
        engine.run_session(9, 30, 3, 2)
        table = calls(engine)
        for name, call in table.items():
            kind = KIND[name]
            outcome = []

            def attempt(call=call):
                try:
                    call()
                    outcome.append(None)
                except RuntimeError as error:
                    outcome.append(str(error))
                except ValueError:
                    outcome.append(None)

            # keep_explanations converts its days while holding the engine exclusively.
            engine.keep_explanations(Hold(attempt), 0)
            expected = None if kind in ("static", "class") else "Already mutably borrowed"
            assert outcome == [expected], name
            # market_day_layout converts its day while holding the engine shared.
            outcome.clear()
            engine.market_day_layout(Hold(attempt))
            expected = "Already borrowed" if name in EXCLUSIVE else None
            assert outcome == [expected], name


def test_no_member_leaks():
    calls_per_member = 1_500
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in NAMES:
            if not present(name):
                continue
            engine = make()
            engine.keep_explanations(0, 0)
            engine.run_session(9, 30, 3, 2)
            call = calls(engine)[name]
            if name in ("record", "snapshot_book", "fork", "list_instrument", "delist"):
                # Calls that keep what they made are undone each round.
                once = call
                restore = engine.state_snapshot() if name in ("list_instrument", "delist") \
                    else None

                def call(once=once, engine=engine, restore=restore):
                    run_tolerant(once)
                    engine.clear_recording()
                    if restore is not None:
                        engine.restore_state(restore)
            assert_flat(lambda call=call: run_tolerant(call), [engine, TICKER], warm=200,
                        rounds=calls_per_member, label=name)


# ---- Threads ----

def run_and_read(seed):
    """Run recorded days and read every table; what a run leaves behind."""
    engine = _core.Engine(seed=seed, universe=UNIVERSE)
    engine.run_days(2, ticks_per_day=30)
    engine.snapshot_book()
    tables = [pa.table(stream).to_pydict() for stream in (
        engine.bars(minutes=5), engine.truth(), engine.prints(), engine.macro_table(),
        engine.book_table(), engine.distributions())]
    return engine.state_hash(), repr(tables)


def test_run_days_and_tables_on_separate_engines_side_by_side():
    seeds = [7, 7, 8, 8]
    serial = [run_and_read(seed) for seed in seeds]
    with ThreadPoolExecutor(len(seeds)) as pool:
        assert list(pool.map(run_and_read, seeds)) == serial
