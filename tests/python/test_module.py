"""Start-up, registration, exceptions and the stable-ABI build of the extension module."""

import importlib
import inspect
import pathlib
import pydoc
import re
import shutil
import struct
import subprocess
import sys

import pytest

import quorvantis
from quorvantis import _core, _core_testing

# The module's attributes in their published order.
REGISTERED = [
    "GameRng",
    "version",
    "fixed_simulation_digest",
    "check_rate",
    "check_seed",
    "fair_value",
    "sectors",
    "step_mispricing_daily",
    "apply_mispricing",
    "characteristic_root_moduli",
    "crowd_adjusted_root_moduli",
    "impulse_response",
    "model_preset",
    "preset_names",
    "calibrated_flow",
    "assess_external_flow",
    "MispricingState",
    "FairValue",
    "OrderBook",
    "Fill",
    "MatchResult",
    "PriceLevel",
    "SweepCost",
    "ModelParams",
    "Engine",
    "Instrument",
    "Macro",
    "TickResult",
    "EngineBatch",
    "News",
    "NewsImpact",
    "ArrowStream",
    "fills_stream",
    "market_status",
    "random_instruments",
    "rate_instruments",
    "rate_specs",
    "sector_volatility",
    "sector_daily_sigma",
    "stationary_sigma",
    "crisis_epicentre_solve",
    "ValidationError",
    "OrderError",
    "__version__",
]
CLASSES = [n for n in REGISTERED if n[0].isupper() and not n.endswith("Error")]
# What the interpreter gives every extension module.
MODULE_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


class TestStartUp:
    def test_version(self):
        assert _core.version() == "0.10.2"
        assert _core.__version__ == "0.10.2"
        assert quorvantis.__version__ == "0.10.2"

    def test_docstring_opens_with_its_first_sentence(self):
        assert _core.__doc__.startswith("The compiled extension.")
        assert _core.version.__doc__ == "The module's version, the same text as `__version__`."

    def test_docstring_names_what_the_package_adds(self):
        assert _core.__doc__.endswith(
            "adds the classes better written in Python, Population and RunLedger."
        )
        added = [n for n in quorvantis.__all__ if not hasattr(_core, n)]
        assert added == ["Population", "RunLedger"]

    def test_attributes_in_registration_order(self):
        names = [n for n in vars(_core) if not n.startswith("__") or n == "__version__"]
        assert names == REGISTERED
        # GameRng, 15 functions, 16 classes, 9 functions, two exceptions, the version.
        assert len(REGISTERED) == 44
        assert len(CLASSES) == 17

    def test_holds_the_published_names_alone(self):
        # The tests' hooks live in _core_testing, a module only the test build makes.
        assert set(dir(_core)) - MODULE_ATTRIBUTES == set(REGISTERED)

    def test_reimport_gives_the_same_module(self):
        first = sys.modules.pop("quorvantis._core")
        try:
            second = importlib.import_module("quorvantis._core")
            assert second is first
            assert second.ValidationError is first.ValidationError
        finally:
            sys.modules["quorvantis._core"] = first

    def test_package_reexports_the_module(self):
        for name in REGISTERED:
            assert getattr(quorvantis, name) is getattr(_core, name)

    def test_second_interpreter_is_refused(self):
        interpreters = pytest.importorskip("_xxsubinterpreters")
        interpreter = interpreters.create()
        try:
            with pytest.raises(interpreters.RunFailedError) as failure:
                interpreters.run_string(interpreter, "import quorvantis._core")
            assert "ImportError" in str(failure.value)
            assert "sub-interpreters" in str(failure.value)
        finally:
            interpreters.destroy(interpreter)
        # The first interpreter's module is untouched.
        assert _core.version() == "0.10.2"


class TestPackageSurface:
    """The package's __all__: the module's public names and the package's own classes, which
    help(quorvantis) documents and `from quorvantis import *` binds."""

    PACKAGE_CLASSES = ["Population", "RunLedger"]

    def test_all_is_the_modules_public_names_and_the_package_classes(self):
        public = [n for n in dir(_core) if not n.startswith("_")]
        assert sorted(quorvantis.__all__) == sorted(public + self.PACKAGE_CLASSES)
        # In registration order, no name twice.
        assert quorvantis.__all__ == [n for n in REGISTERED if n != "__version__"] + \
            self.PACKAGE_CLASSES

    def test_all_names_no_submodule(self):
        values = [getattr(quorvantis, name) for name in quorvantis.__all__]
        assert not [v for v in values if inspect.ismodule(v)]

    @staticmethod
    def section(text, heading):
        """The names pydoc lists under HEADING: its lines "    class Name(" or "    name(".."""
        body = re.search(rf"^{heading}\n(.*?)(?=^[A-Z]+\n|\Z)", text, re.M | re.S).group(1)
        return re.findall(r"^    (?:class )?(\w+)\(", body, re.M)

    def test_help_documents_every_class_and_function(self):
        text = pydoc.render_doc(quorvantis, renderer=pydoc.plaintext)
        public = {n: getattr(_core, n) for n in dir(_core) if not n.startswith("_")}
        classes = [n for n, v in public.items() if isinstance(v, type)] + self.PACKAGE_CLASSES
        functions = [n for n, v in public.items() if not isinstance(v, type)]
        assert self.section(text, "CLASSES") == sorted(classes)
        assert self.section(text, "FUNCTIONS") == sorted(functions)


class TestTestingModule:
    """The tests' hooks take _core's own classes and exceptions, so what they read and make is
    what the published module reads and makes."""

    def test_reads_and_makes_the_published_classes(self):
        result = _core_testing.engine_args(
            universe=_core.random_instruments(1, seed=1),
            model=_core.ModelParams.from_preset("pt-v21"),
            macro_state=_core.Macro(vix=20.0),
        )
        assert type(result["model"]) is _core.ModelParams
        assert result["economy"]["vix"] == 20.0
        built = _core_testing.session_inputs(news=[_core.News(ticker="AAA", price_impact=0.02)])
        assert built["news"] == [("AAA-0", "technology", 0.02)]

    def test_raises_the_published_exceptions(self):
        with pytest.raises(_core.ValidationError):
            _core_testing.engine_args(model="pt-v0")
        with pytest.raises(_core.ValidationError):
            _core_testing.session_inputs(news=[_core.News(ticker="ZZZ")])


class TestExceptions:
    @pytest.mark.parametrize("name", ["ValidationError", "OrderError"])
    def test_value_errors_named_in_core(self, name):
        error = getattr(_core, name)
        assert issubclass(error, ValueError)
        assert error.__name__ == name
        assert error.__module__ == "_core"

    def test_neither_is_the_other(self):
        assert not issubclass(_core.ValidationError, _core.OrderError)
        assert not issubclass(_core.OrderError, _core.ValidationError)

    def test_docstrings(self):
        assert _core.ValidationError.__doc__.startswith(
            "Raised when a call's input is refused: a value outside its rule, a name that does "
            "not exist, a malformed scenario."
        )
        assert _core.OrderError.__doc__.startswith(
            "Raised when Engine.submit or Engine.submit_many refuses an order:"
        )

    # OrderError's docstring lists what it refuses; each case, with its text.
    OWNERS = "cannot place orders: agent labels are non-empty and not one of the book's own owners"

    @pytest.mark.parametrize(
        "agent, ticker, kwargs, text",
        [
            ("mm", "AAA", {}, f'"mm" {OWNERS} (mm, depth, flow, range)'),
            ("", "AAA", {}, f'"" {OWNERS} (mm, depth, flow, range)'),
            ("ann", "AAA", {"limit_price": 0.0},
             "limit_price must be finite and greater than zero, got 0"),
            ("ann", "AAA", {"limit_price": 1e51},
             "limit_price must be from 10**-50 to 10**50 (dollars), got 1e51"),
            ("ann", "UST10Y", {}, "UST10Y is a simulated rate index, and the agent-facing book "
             "holds equities only: pass its flow in run_session's fills"),
            ("ann", "AAA", {"order_id": ""}, "order_id cannot be empty"),
            ("ann", "AAA", {"limit_price": 0.01, "order_id": "waiting"},
             'order id "waiting" is already waiting in the book'),
        ],
    )  # fmt: skip
    def test_order_error_cases(self, agent, ticker, kwargs, text):
        engine = _core.Engine(
            seed=7,
            universe=_core.random_instruments(2, seed=1) + _core.rate_instruments(["UST10Y"]),
        )
        engine.submit("bo", "AAA", 1.0, limit_price=0.01, order_id="waiting")
        with pytest.raises(_core.OrderError) as error:
            engine.submit(agent, ticker, 1.0, **kwargs)
        assert str(error.value) == text

    def test_a_population_label_is_an_order_error_only_beside_a_population(self):
        population = quorvantis.Population("one", [
            {"kind": "trend", "name": "t", "size": 0.5, "rate": 0.05, "interval": 5,
             "band": 0.1, "lookback": 20, "scale": 2.0},
        ])  # fmt: skip
        universe = _core.random_instruments(2, seed=1)
        with_population = _core.Engine(seed=7, universe=universe, population=population)
        with pytest.raises(_core.OrderError) as error:
            with_population.submit("population:t", "AAA", 1.0)
        assert str(error.value) == (
            '"population:t" cannot place orders: labels starting "population:" belong to this '
            "engine's population"
        )
        assert _core.Engine(seed=7, universe=universe).submit("population:t", "AAA", 1.0)

    @pytest.mark.parametrize(
        "ticker, quantity, text",
        [
            ("AAA", 0.0, "quantity must be non-zero and finite, got 0"),
            ("ZZZ", 1.0, 'no instrument with ticker "ZZZ" in this universe'),
        ],
    )
    def test_quantity_and_ticker_are_validation_errors(self, ticker, quantity, text):
        engine = _core.Engine(seed=7, universe=_core.random_instruments(2, seed=1))
        with pytest.raises(_core.ValidationError) as error:
            engine.submit("ann", ticker, quantity)
        assert str(error.value) == text

    def test_neither_the_hour_nor_the_size_is_refused(self):
        engine = _core.Engine(seed=7, universe=_core.random_instruments(2, seed=1))
        engine.tick(17, 0, 3)
        assert engine.submit("ann", "AAA", 10.0)["filled"] == 10.0
        large = engine.submit("ann", "AAA", 1e12)
        assert 0.0 < large["filled"] < 1e12
        assert large["filled"] + large["unfilled"] == 1e12

    def test_raised_type_is_the_module_attribute(self):
        with pytest.raises(_core.ValidationError):
            _core.check_seed(-1)

    @pytest.mark.parametrize("name", CLASSES)
    def test_classes_live_in_the_module_path(self, name):
        cls = getattr(_core, name)
        assert cls.__module__ == "quorvantis._core"
        assert cls.__name__ == name

    @pytest.mark.parametrize(
        "name",
        [
            "FairValue",
            "Fill",
            "MatchResult",
            "PriceLevel",
            "SweepCost",
            "ModelParams",
            "TickResult",
        ],
    )
    def test_classes_without_constructor_refuse_calls(self, name):
        with pytest.raises(TypeError):
            getattr(_core, name)()


# The module functions in their registration order, with the signatures the interpreter's
# inspection shows.
FUNCTION_SIGNATURES = [
    ("version", "()"),
    ("fixed_simulation_digest", "(*, size, universe_seed, seed, days, ticks, preset)"),
    ("check_rate", "(name, fraction)"),
    ("check_seed", "(value, name='seed')"),
    (
        "fair_value",
        "(*, eps=None, sector, revenue_growth=None, federal_funds_rate=0.0, "
        "corporate_bond_yield=None, qe_pe_boost=None, book_value_per_share=None, "
        "neutral_discount_rate=None, qe_assets_ratio=None, qe_pe_gain=None, "
        "qe_pe_stock_gain=None, rate_pe_sensitivity=None, fair_value_book_floor=None, "
        "model=None)",
    ),
    ("sectors", "()"),
    ("step_mispricing_daily", "(state, *, innovation=0.0, shock=0.0)"),
    ("apply_mispricing", "(fair_value, s)"),
    ("characteristic_root_moduli", "(phi=None, theta=None)"),
    ("crowd_adjusted_root_moduli", "()"),
    ("impulse_response", "(horizon_days, phi=None, theta=None)"),
    ("model_preset", "(name=None)"),
    ("preset_names", "()"),
    ("calibrated_flow", "(model=None)"),
    ("assess_external_flow", "(tally, model=None)"),
    (
        "fills_stream",
        "(day, step, tick, instrument_id, quantity, price, worst_price, notional)",
    ),
    ("market_status", "(hour, minute, day_of_week)"),
    ("random_instruments", "(n=108, *, seed=0)"),
    ("rate_instruments", "(tickers=None)"),
    ("rate_specs", "()"),
    ("sector_volatility", "(sector)"),
    ("sector_daily_sigma", "(sector)"),
    ("stationary_sigma", "(innovation_sigma, *, phi=None, theta=None)"),
    ("crisis_epicentre_solve", "(extra)"),
]


class TestFunctionClaims:
    """What the module functions' docstrings say beyond their signatures."""

    def test_rate_specs_come_in_rate_instruments_order(self):
        tickers = [spec["ticker"] for spec in _core.rate_specs()]
        assert tickers == [i.ticker for i in _core.rate_instruments()]
        assert tickers == ["UST2Y", "UST10Y", "IGCORP"]

    def test_an_engine_holds_rate_indices_only_when_its_universe_lists_them(self):
        equities = _core.random_instruments(2, seed=1)
        assert _core.Engine(seed=7, universe=equities).rate_instruments == []
        listed = _core.Engine(seed=7, universe=equities + _core.rate_instruments(["UST10Y"]))
        assert [row["ticker"] for row in listed.rate_instruments] == ["UST10Y"]

    def test_a_sectors_daily_sigma_squared_starts_its_names_garch_variance(self):
        # pt-v20 plays no warm-up sessions, so the built engine holds the starting variance.
        universe = _core.random_instruments(3, seed=1)
        engine = _core.Engine(seed=7, universe=universe, model="pt-v20")
        packed = engine.state_snapshot()["columns"]["garch_variance"]
        started = list(struct.unpack(f"<{len(universe)}d", packed))
        assert started == [_core.sector_daily_sigma(i.sector) ** 2 for i in universe]

    def test_model_preset_holds_the_mispricing_and_crowd_coefficients(self):
        preset = _core.model_preset()
        model = _core.ModelParams.from_preset("pt-v21")
        assert len(preset) == 9 and preset["name"] == "pt-v21"
        for key, value in preset.items():
            if key not in ("name", "daily_shock_cap"):
                assert getattr(model, key) == value


class TestSignatures:
    def test_every_function_is_listed_in_order(self):
        functions = [n for n in REGISTERED if callable(getattr(_core, n)) and n[0].islower()]
        assert functions == [name for name, _ in FUNCTION_SIGNATURES]

    @pytest.mark.parametrize("name, signature", FUNCTION_SIGNATURES)
    def test_function_signatures(self, name, signature):
        assert str(inspect.signature(getattr(_core, name))) == signature

    @pytest.mark.parametrize(
        "function, signature",
        [
            (_core.GameRng, "(seed, sequence)"),
            (_core.GameRng.next_int, "(self, /, min, max)"),
            (_core.GameRng.next_bool, "(self, /, p)"),
            (_core.MispricingState, "(s=0.0, s_prev=None)"),
            (
                _core.Instrument,
                "(ticker, sector, *, initial_price, shares_outstanding, eps=None, "
                "book_value_per_share=None, revenue_growth=None, avg_volume=1000000.0, "
                "beta=1.0, short_interest=0.0)",
            ),
            (
                _core.Macro,
                "(*, vix=15.0, federal_funds_rate=0.025, corporate_bond_yield=None, "
                "inflation_rate=0.02, qe_pe_boost=0.0, qe_assets_ratio=1.0, "
                "fear_greed_index=50.0, cycle='expansion')",
            ),
        ],
    )
    def test_class_signatures(self, function, signature):
        assert str(inspect.signature(function)) == signature


def public_members():
    """Every public function, class, method and getter of the module and the package, by name."""
    importlib.import_module("quorvantis.explain")
    members = []
    for owner in (_core, quorvantis):
        for name in dir(owner):
            value = getattr(owner, name)
            label = f"{owner.__name__}.{name}"
            if name.startswith("_") or not (inspect.ismodule(value) or callable(value)):
                continue
            members.append((label, value))
            if not isinstance(value, type) or issubclass(value, BaseException):
                continue
            for member, entry in vars(value).items():
                if not member.startswith("_") and (callable(entry)
                                                   or inspect.isdatadescriptor(entry)):
                    members.append((f"{label}.{member}", getattr(value, member)))
    return members


PUBLIC_MEMBERS = public_members()


class TestDocstrings:
    @pytest.mark.parametrize("member", [m for _, m in PUBLIC_MEMBERS],
                             ids=[label for label, _ in PUBLIC_MEMBERS])
    def test_every_public_member_has_one(self, member):
        # inspect.getdoc, as help() reads it: a slot's docstring lives in its class's __slots__.
        assert (inspect.getdoc(member) or "").strip()

    def test_the_members_cover_both_surfaces(self):
        labels = {label for label, _ in PUBLIC_MEMBERS}
        assert {"quorvantis._core.version", "quorvantis._core.ArrowStream.num_batches",
                "quorvantis._core.OrderBook.cancel_order", "quorvantis._core.EngineBatch.shape",
                "quorvantis.RunLedger.days", "quorvantis.Population.fingerprint",
                "quorvantis.ledger"} <= labels


class TestArgumentShapes:
    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda: _core.check_rate("x"), "check_rate() missing required argument 'fraction'"),
            (
                lambda: _core.check_rate("x", 0.1, 2),
                "check_rate() takes 2 positional arguments but 3 were given",
            ),
            (
                lambda: _core.check_rate("x", fraction=0.1, rate=2),
                "check_rate() got an unexpected keyword argument 'rate'",
            ),
            (
                lambda: _core.check_rate("x", 0.1, name="y"),
                "check_rate() got multiple values for argument 'name'",
            ),
            (
                lambda: _core.check_rate(1, 0.1),
                "check_rate() argument 'name' must be str, not int",
            ),
            (
                lambda: _core.check_rate("x", "0.1"),
                "check_rate() argument 'fraction' must be a number, not str",
            ),
            (
                lambda: _core.check_seed(1, name=None),
                "check_seed() argument 'name' must be str, not NoneType",
            ),
            (
                lambda: _core.model_preset(21),
                "model_preset() argument 'name' must be str, not int",
            ),
            (
                lambda: _core.sectors(1),
                "quorvantis._core.sectors() takes no arguments (1 given)",
            ),
        ],
    )
    def test_type_errors_name_the_argument(self, call, message):
        with pytest.raises(TypeError) as error:
            call()
        assert str(error.value) == message


def test_module_is_stable_abi():
    path = pathlib.Path(_core.__file__)
    assert path.name.endswith(".abi3.so"), path.name


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")
def test_module_exports_only_its_init_and_uses_no_platform_libm():
    path = _core.__file__
    undefined = subprocess.run(
        ["nm", "-D", "-u", "--format=posix", path], check=True, capture_output=True, text=True
    ).stdout.split("\n")
    names = {line.split()[0].split("@")[0] for line in undefined if line.strip()}
    modelled = {"sin", "cos", "exp", "log", "pow", "tgamma", "erf", "erfc", "floor", "scalbn"}
    assert names.isdisjoint(modelled), sorted(names & modelled)

    exported = subprocess.run(
        ["nm", "-D", "--defined-only", "--format=posix", path],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.split("\n")
    exported_names = {line.split()[0] for line in exported if line.strip()}
    assert exported_names == {"PyInit__core"}
