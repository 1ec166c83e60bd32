"""The package's Population, the reading of population=, and the population given back.

The reading is reached through session_inputs of the test-only module _core_testing, which
installs the population it reads on an engine of the equities AAA and BBB assembled without a
build, and returns population_spec and population_report of that engine.
"""

import doctest
import inspect
import math
import re

import pytest

import quorvantis
from quorvantis import Population, _core, _core_testing
from leaks import assert_flat

ValidationError = _core.ValidationError
POPULATION_REFUSAL = (
    "population= takes a quorvantis.Population, or None for an isolated engine."
)

PARTICIPANTS = {
    "trend": {"kind": "trend", "name": "t", "size": 1.0, "rate": 0.5, "interval": 5,
              "band": 0.1, "lookback": 20, "scale": 1.5},
    "reversion": {"kind": "reversion", "name": "r", "size": 2.0, "rate": 1.0, "interval": 1,
                  "band": 0.0, "lookback": 10, "scale": 2.0},
    "liquidity": {"kind": "liquidity", "name": "l", "size": 1.0, "rate": 1.0, "interval": 3,
                  "band": 0.2, "half_life": 30.0, "scale": 1.0, "vix_calm": 15.0,
                  "vix_stress": 35.0},
    "detector": {"kind": "detector", "name": "d", "size": 1.0, "rate": 1.0, "interval": 2,
                 "band": 0.0, "memory": 5.0, "bucket": 30, "lead": 10, "hold": 20,
                 "max_spread": 0.5},
    "crowd": {"kind": "crowd", "name": "c", "size": 1.0, "rate": 1.0, "interval": 10,
              "band": 0.0, "signal": "reversal", "lookback": 30, "offset": 2, "top_k": 1,
              "buffer": 0, "stop": 0.1, "recover": 0.5},
}
COMMON_KEYS = ["kind", "name", "size", "rate", "interval", "band"]
KIND_KEYS = {
    "trend": ["lookback", "scale"],
    "reversion": ["lookback", "scale"],
    "liquidity": ["half_life", "scale", "vix_calm", "vix_stress"],
    "detector": ["memory", "bucket", "lead", "hold", "max_spread"],
    "crowd": ["signal", "lookback", "offset", "top_k", "buffer", "stop", "recover"],
}
WHOLE_KEYS = {"interval", "lookback", "bucket", "lead", "hold", "offset", "top_k", "buffer"}


class Spec:
    """An object whose _engine_spec() returns (or raises) what it was given."""

    def __init__(self, result=None, raises=None):
        self.result, self.raises = result, raises

    def _engine_spec(self):
        if self.raises is not None:
            raise self.raises
        return self.result


DROP = object()


def participant(template, /, **changes):
    p = dict(PARTICIPANTS[template])
    for key, value in changes.items():
        if value is DROP:
            del p[key]
        else:
            p[key] = value
    return p


def read(population):
    return _core_testing.session_inputs(population=population)


def spec_of(*participants, fingerprint="f"):
    return read(Spec({"fingerprint": fingerprint, "participants": list(participants)}))


def refusal(population, kind=ValidationError):
    with pytest.raises(kind) as error:
        read(population)
    return str(error.value)


def refusal_for(*participants):
    return refusal(Spec({"fingerprint": "f", "participants": list(participants)}))


class TestPopulationClass:
    def test_exported_by_the_package(self):
        assert quorvantis.Population is Population
        assert not hasattr(_core, "Population")

    def test_engine_spec_is_a_new_dict_each_time(self):
        given = [participant("trend")]
        population = Population("mine", given)
        first = population._engine_spec()
        assert first == {"fingerprint": "mine", "participants": given}
        first["participants"][0]["size"] = 99.0
        given[0]["size"] = 98.0
        assert population._engine_spec()["participants"][0]["size"] == 1.0
        assert population._engine_spec() is not population._engine_spec()

    def test_any_iterable_of_participants(self):
        population = Population("g", (participant(k) for k in ("trend", "crowd")))
        assert [p["kind"] for p in population.participants] == ["trend", "crowd"]
        assert repr(population) == "Population('g', 2 participants)"

    def test_fingerprint_must_be_text(self):
        with pytest.raises(TypeError):
            Population(7, [])

    def test_the_engine_reads_it(self):
        population = Population("mine", [participant("trend"), participant("crowd")])
        assert read(population)["population_spec"] == population._engine_spec()


class TestDocstring:
    """Population's docstring gives every kind's parameters as the engine reads them, and an
    example that builds an engine."""

    @staticmethod
    def documented_keys():
        """Per kind, the keys listed ('    "key"  meaning' lines) under the headings that name
        it, or under the heading for every participant."""
        keys = {kind: [] for kind in PARTICIPANTS}
        kinds = []
        for line in inspect.getdoc(Population).splitlines():
            heading = re.match(r'(Every participant|"\w+"(?: and "\w+")*) reads?\b', line)
            if heading:
                named = heading.group(1)
                kinds = list(PARTICIPANTS) if named == "Every participant" else \
                    re.findall(r'"(\w+)"', named)
                continue
            key = re.match(r'    "(\w+)"  ', line)
            if key:
                for kind in kinds:
                    keys[kind].append(key.group(1))
        return keys

    @pytest.mark.parametrize("kind", list(PARTICIPANTS))
    def test_lists_each_parameter_the_engine_reads_in_its_order(self, kind):
        described = spec_of(PARTICIPANTS[kind])["population_spec"]["participants"][0]
        assert self.documented_keys()[kind] == list(described)

    def test_the_example_builds_an_engine(self):
        runner = doctest.DocTestRunner()
        for test in doctest.DocTestFinder().find(Population, "Population", globs={}):
            runner.run(test)
        results = runner.summarize(verbose=False)
        assert results.attempted > 0
        assert results.failed == 0


class TestDescription:
    @pytest.mark.parametrize("kind", list(PARTICIPANTS))
    def test_each_kind_rebuilds_the_same_description(self, kind):
        spec = spec_of(participant(kind), fingerprint="fp-" + kind)["population_spec"]
        (written,) = spec["participants"]
        assert list(spec) == ["fingerprint", "participants"]
        assert spec["fingerprint"] == "fp-" + kind
        assert list(written) == COMMON_KEYS + KIND_KEYS[kind]
        assert written == PARTICIPANTS[kind]
        for key, value in written.items():
            expected = int if key in WHOLE_KEYS else str if key in {"kind", "name", "signal"} else float
            assert type(value) is expected, key
        assert read(Population(**spec))["population_spec"] == spec

    def test_order_is_kept(self):
        given = [participant(k) for k in ("crowd", "trend", "detector")]
        described = spec_of(*given)["population_spec"]
        assert [p["name"] for p in described["participants"]] == ["c", "t", "d"]

    @pytest.mark.parametrize(
        "participants",
        [
            (participant("trend"),),
            iter([participant("trend")]),
            (p for p in [participant("trend")]),
        ],
        ids=["tuple", "iterator", "generator"],
    )
    def test_participants_any_iterable(self, participants):
        spec = read(Spec({"fingerprint": "f", "participants": participants}))["population_spec"]
        assert spec["participants"] == [PARTICIPANTS["trend"]]

    def test_keys_the_kind_does_not_read_are_dropped(self):
        given = participant("trend", half_life="not even a number", signal=None)
        assert spec_of(given)["population_spec"]["participants"] == [PARTICIPANTS["trend"]]

    def test_numbers_take_the_interpreter_conversion(self):
        class Size:
            def __float__(self):
                return 3.0

        given = participant("trend", size=Size(), rate=True, scale=2, interval=5.0)
        written = spec_of(given)["population_spec"]["participants"][0]
        assert (written["size"], written["rate"], written["scale"]) == (3.0, 1.0, 2.0)
        assert written["interval"] == 5 and type(written["interval"]) is int

    def test_subclasses_of_dict_and_str(self):
        class D(dict):
            pass

        class S(str):
            pass

        spec = D(fingerprint=S("fp"), participants=[D(participant("trend", name=S("t")))])
        assert read(Spec(spec))["population_spec"]["fingerprint"] == "fp"

    def test_no_population(self):
        built = read(None)
        assert built["population_spec"] is None
        assert built["population_report"] == []


class TestWholeNumbers:
    @pytest.mark.parametrize(
        "value, expected",
        [(0, 0), (0.0, 0), (-0.0, 0), (20.0, 20), (4294967295, 4294967295),
         (4294967295.0, 4294967295)],
    )
    def test_accepted(self, value, expected):
        written = spec_of(participant("crowd", buffer=value))["population_spec"]["participants"]
        assert written[0]["buffer"] == expected and type(written[0]["buffer"]) is int

    @pytest.mark.parametrize(
        "value, shown",
        [(2.5, "2.5"), (-1, "-1"), (-1.0, "-1"), (4294967296, "4294967296"),
         (4294967296.0, "4294967296"), (4294967295.5, "4294967295.5"), (1e20, "1" + "0" * 20),
         (math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf"), (1e-7, "0.0000001")],
    )
    def test_refused(self, value, shown):
        assert refusal_for(participant("crowd", buffer=value)) == (
            "population participant field buffer must be a whole number, got " + shown
        )


class TestRefusals:
    @pytest.mark.parametrize(
        "population, text",
        [
            (object(), POPULATION_REFUSAL),
            ("a str", POPULATION_REFUSAL),
            (Spec(raises=ValueError("inner")), POPULATION_REFUSAL),
            (Spec(raises=ValidationError("inner")), POPULATION_REFUSAL),
            (Spec(raises=MemoryError()), POPULATION_REFUSAL),
            (Spec([("fingerprint", "f")]), "Population._engine_spec() must return a dict"),
            (Spec(None), "Population._engine_spec() must return a dict"),
            (Spec({"participants": []}), "population spec has no fingerprint"),
            (Spec({"fingerprint": "f"}), "population spec has no participants"),
            # The fingerprint is read before the participants.
            (Spec({"participants": 5}), "population spec has no fingerprint"),
            (Spec({"fingerprint": "f", "participants": [[("kind", "trend")]]}), "each population participant must be a dict"),
            (Spec({"fingerprint": "f", "participants": "trend"}), "each population participant must be a dict"),
            (Spec({"fingerprint": "f", "participants": []}), "a population needs at least one participant"),
        ],
    )
    def test_description(self, population, text):
        assert refusal(population) == text

    @pytest.mark.parametrize(
        "given, text",
        [
            (participant("trend", kind=DROP), "population spec has no kind"),
            (participant("trend", kind="Trend"), 'unknown population participant kind "Trend": trend, reversion, liquidity, detector or crowd'),
            (participant("trend", kind='a"b\\c\n'), 'unknown population participant kind "a\\"b\\\\c\\n": trend, reversion, liquidity, detector or crowd'),
            (participant("crowd", signal="Momentum"), 'a crowd\'s signal is "momentum" or "reversal", got "Momentum"'),
            (participant("crowd", signal=""), 'a crowd\'s signal is "momentum" or "reversal", got ""'),
            # The kind's own parameters, then the common ones: the first missing is named.
            (participant("trend", lookback=DROP, name=DROP), "population spec has no lookback"),
            (participant("crowd", signal=DROP, lookback=DROP), "population spec has no signal"),
            (participant("crowd", recover=DROP, size=DROP), "population spec has no recover"),
            (participant("detector", name=DROP, size=DROP), "population spec has no name"),
            (participant("liquidity", band=DROP), "population spec has no band"),
            (participant("detector", hold=-1, lead=2.5), "population participant field lead must be a whole number, got 2.5"),
            (participant("trend", interval=0.5, band=DROP), "population participant field interval must be a whole number, got 0.5"),
            # The reader sets no range; the engine's own checks do.
            (participant("trend", size=-1.0), "t: size and rate must be finite and above zero"),
        ],
    )
    def test_participant(self, given, text):
        assert refusal_for(given) == text

    def test_first_participant_decides(self):
        text = refusal_for(participant("trend", kind="x"), "not a dict")
        assert text.startswith('unknown population participant kind "x"')

    def test_each_participant_is_read_before_the_next_is_asked_for(self):
        def participants():
            yield participant("trend", scale=DROP)
            raise RuntimeError("never reached")

        assert refusal(Spec({"fingerprint": "f", "participants": participants()})) == (
            "population spec has no scale"
        )

    @pytest.mark.parametrize(
        "spec, kind",
        [
            ({"fingerprint": 7, "participants": []}, TypeError),
            ({"fingerprint": "f", "participants": 5}, TypeError),
            ({"fingerprint": "f", "participants": [participant("trend", name=5)]}, TypeError),
            ({"fingerprint": "f", "participants": [participant("trend", kind=None)]}, TypeError),
            ({"fingerprint": "f", "participants": [participant("trend", size="1")]}, TypeError),
            ({"fingerprint": "f", "participants": [participant("trend", lookback=[1])]}, TypeError),
        ],
    )
    def test_host_errors_pass(self, spec, kind):
        with pytest.raises(kind):
            read(Spec(spec))

    def test_the_host_error_of_a_generator_passes(self):
        def participants():
            raise KeyError("from the caller")
            yield

        with pytest.raises(KeyError):
            read(Spec({"fingerprint": "f", "participants": participants()}))

    @pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit, GeneratorExit])
    def test_what_is_no_exception_propagates(self, raised):
        with pytest.raises(raised):
            read(Spec(raises=raised()))

    def test_a_dict_emptied_while_read_is_refused_not_crashed(self):
        given = participant("trend")

        class Emptying:
            def __float__(self):
                given.clear()
                return 1.0

        given["lookback"] = Emptying()
        assert refusal_for(given) == "population spec has no scale"


class TestReport:
    def test_rows_of_a_new_population(self):
        report = spec_of(participant("trend"), participant("crowd"))["population_report"]
        zero_name = {"position": 0.0, "cash": 0.0, "volume": 0.0, "notional": 0.0, "pnl": 0.0}
        trend, crowd = report
        assert list(trend) == ["name", "kind", "label", "names", "pnl", "volume", "notional", "orders"]
        assert trend == {
            "name": "t", "kind": "trend", "label": "population:t",
            "names": {"AAA": zero_name, "BBB": zero_name},
            "pnl": 0.0, "volume": 0.0, "notional": 0.0, "orders": 0.0,
        }
        assert list(trend["names"]["AAA"]) == ["position", "cash", "volume", "notional", "pnl"]
        assert list(crowd)[8:] == ["signal", "exposure", "stops", "price_pnl"]
        assert (crowd["signal"], crowd["exposure"], crowd["stops"], crowd["price_pnl"]) == (
            "reversal", 1.0, 0.0, 0.0,
        )

    @pytest.mark.parametrize("kind", ["reversion", "liquidity", "detector"])
    def test_other_kinds_end_at_orders(self, kind):
        (row,) = spec_of(participant(kind))["population_report"]
        assert list(row)[-1] == "orders"
        assert row["kind"] == kind

    def test_names_follow_the_engine_roster(self):
        built = _core_testing.session_inputs(
            population=Spec({"fingerprint": "f", "participants": [participant("trend")]}),
            tickers=["ZZ", "AA", "UST2Y"], ids=["ZZ-0", "AA-1"], sectors=["energy", "energy"],
        )
        assert list(built["population_report"][0]["names"]) == ["ZZ", "AA"]


class TestReferences:
    def test_reads_and_refusals_hold_nothing(self):
        good = Population("f", [participant("trend"), participant("crowd")])
        bad = [
            Spec(raises=ValueError("x")),
            Spec({"fingerprint": "f", "participants": [participant("crowd", signal="up")]}),
            Spec({"fingerprint": "f", "participants": [participant("trend", size="1")]}),
            Spec({"fingerprint": "f", "participants": [participant("trend", lookback=0.5)]}),
        ]

        def once():
            read(good)
            for population in bad:
                try:
                    read(population)
                except (ValidationError, TypeError):
                    pass

        assert_flat(once, [good], warm=1000, rounds=10000, blocks=100, collect=False)


class TestOnAnEngine:
    """A population installed by Engine(population=...), driven, and given back."""

    @staticmethod
    def engine(population):
        universe = _core.random_instruments(3, seed=5)
        return quorvantis.Engine(seed=9, universe=universe, population=population)

    @staticmethod
    def run_day(engine):
        engine.open_market()
        engine.run_session(9, 30, 3, 390, close_at_end=True)

    def test_a_driven_population_reports_what_it_traded(self):
        population = Population("mixed", list(PARTICIPANTS.values()))
        engine = self.engine(population)
        assert engine.population_fingerprint == "mixed"
        self.run_day(engine)
        rows = engine.population_report()
        assert [row["name"] for row in rows] == [p["name"] for p in PARTICIPANTS.values()]
        # A day of minutes moves some participant: the ledgers are not all at rest.
        numbers = [v for row in rows for v in row.values()
                   if isinstance(v, float) and not math.isnan(v)]
        assert any(v != 0.0 for v in numbers)

    def test_a_detector_learns_the_agents_flow_only(self):
        """Beside every other kind, a detector trades only on an engine an agent trades on."""
        detector = participant("detector", interval=1, memory=2.0, lead=30, hold=30,
                               max_spread=100.0)
        others = [p for kind, p in PARTICIPANTS.items() if kind != "detector"]
        orders = []
        for agent_trades in (False, True):
            engine = self.engine(Population("d", [detector, *others]))
            ticker = engine.tickers[0]
            for _ in range(4):
                engine.open_market()
                for m in range(0, 390, 30):
                    if agent_trades:
                        engine.submit("alice", ticker, 2000.0 if m < 200 else -2000.0)
                    engine.run_session(9 + (30 + m) // 60, (30 + m) % 60, 3, 30,
                                       close_at_end=m == 360)
                engine.take_impacts()
            orders.append(engine.population_report()[0]["orders"])
        assert orders[0] == 0 and orders[1] > 0

    def test_the_spec_rebuilds_the_same_population(self):
        first = self.engine(Population("mixed", list(PARTICIPANTS.values())))
        second = self.engine(Population(**first.population_spec()))
        assert second.population_spec() == first.population_spec()
        self.run_day(first)
        self.run_day(second)
        assert first.prices() == second.prices()
        assert first.population_report() == second.population_report()
