"""Every entry point's inputs at their domains' edges together, and one edge followed by
ordinary orders. A seeded case builds an engine over an edge universe (1 to 4 equities with
several fields at an edge each, the rate indices at theirs or not at all), then calls two to
six setters, orders and sessions with inputs at their edges, then runs 5 whole days. A call
refused changes nothing; after every accepted call and at every close each price is finite and
the engine's own snapshot restores to the same state hash. A failure is shrunk (calls, fields
and names dropped while the same kind of failure stays) and printed as the seed, the case and
the calls that still fail.

CI runs a few dozen fixed cases of each kind. The long run, 1,000 combinations and 1,000 runs of
one edge and ordinary orders (about 15 minutes of CPU), prints its counts:

    QV_ENTRY_COMBINATIONS=1000 .venv/bin/python -m pytest -q -s \
        tests/python/test_entry_combinations.py -k many

QV_ENTRY_COMBINATIONS_SEED sets its seed and QV_ENTRY_COMBINATIONS_FIRST its first case, so
QV_ENTRY_COMBINATIONS=1 with QV_ENTRY_COMBINATIONS_FIRST=<case> replays one case alone.
"""

import collections
import math
import os
import random
import re
import struct

import pytest

from quorvantis import _core

LARGEST = 1.7976931348623157e308
MODELS = ["pt-v21", "pt-v1", "pt-v18"]
SECTORS = ["technology", "energy", "healthcare", "financial_services"]

# An equity's fields at their domains' edges; a rate index's.
EQUITY_EDGES = {
    "initial_price": [1e50, 1e-50],
    "shares_outstanding": [1e50],
    "avg_volume": [0.0, 1e-50, 1e50],
    "short_interest": [1e50],
    "beta": [0.0, 100.0],
    "eps": [1e50, -1e50],
}
RATE_EDGES = {
    "initial_price": [1e50, 1e-50],
    "shares_outstanding": [1e50],
    "avg_volume": [1e-50, 1e50],
}
RATE_TICKERS = ["UST2Y", "UST10Y", "IGCORP"]
# Rates as fractions, at the ends of their plausible ranges.
PIN_EDGES = {
    "federal_funds_rate": [-0.05, 0.5],
    "inflation_rate": [-0.05, 0.5],
    "unemployment_rate": [-0.05, 0.5],
    "treasury_yield_10y": [-0.05, 0.5],
    "gdp_growth": [-0.1, 0.5],
}


def doubles(data):
    return struct.unpack(f"<{len(data) // 8}d", data)


# ---- Cases ----
# A case is data: the engine's seed and model, its universe, and its calls as (name, args)
# pairs, so that it replays exactly and shrinks by dropping parts.

def equity_fields(rng, count):
    fields = {}
    for name in rng.sample(sorted(EQUITY_EDGES), count):
        fields[name] = rng.choice(EQUITY_EDGES[name])
    return fields


def edge_universe(rng):
    equities = [(f"E{i}", rng.choice(SECTORS), equity_fields(rng, rng.randint(1, 3)))
                for i in range(rng.randint(1, 4))]
    rates = None
    if rng.random() < 0.75:
        rates = {}
        for ticker in rng.sample(RATE_TICKERS, rng.randint(0, 2)):
            name = rng.choice(sorted(RATE_EDGES))
            rates[ticker] = {name: rng.choice(RATE_EDGES[name])}
    return equities, rates


def tickers_of(equities, rates):
    return [e[0] for e in equities] + (RATE_TICKERS if rates is not None else [])


def some(rng, tickers):
    """One or two of `tickers`."""
    return rng.sample(tickers, min(len(tickers), rng.randint(1, 2)))


def edge_call(rng, equities, rates, listed):
    """One setter, order or session with its inputs at their edges."""
    names = [e[0] for e in equities]
    every = tickers_of(equities, rates)
    kind = rng.choice(["avg_volume", "shares", "fundamentals", "vix_floor", "vix_premium", "list",
                       "limit", "market", "session", "session", "pin"])
    if kind == "avg_volume":
        return kind, {t: rng.choice([1e-50, 1e50]) for t in some(rng, every)}
    if kind == "shares":
        return kind, {t: rng.choice([1e50, 5e-324]) for t in rng.sample(names, 1)}
    if kind == "fundamentals":
        return kind, {t: (rng.choice([1e50, -1e50]), rng.choice([1e50, -1e50]))
                      for t in rng.sample(names, 1)}
    if kind == "vix_floor":
        return kind, rng.choice([1e6, 5e-324])
    if kind == "vix_premium":
        return kind, (rng.choice([1e6, -1e6]), rng.choice([0.0, 5e-324, 1e300]))
    if kind == "list":
        return kind, (f"N{listed}", rng.choice(SECTORS), equity_fields(rng, rng.randint(1, 3)))
    # The agents' book holds equities only.
    if kind == "limit":
        return kind, (rng.choice(names), rng.choice([1e50, -1e50, 5e-324, -5e-324]),
                      rng.choice([1e50, 1e-50]))
    if kind == "market":
        return kind, (rng.choice(names), rng.choice([1e50, -1e50]))
    if kind == "pin":
        name = rng.choice(sorted(PIN_EDGES) + ["vix"])
        return kind, (name, rng.choice(PIN_EDGES.get(name, ["ceiling"])))
    inputs = {}
    for name in rng.sample(["fills", "flow_per_tick", "news", "news_impacts", "volatility"],
                           rng.randint(1, 3)):
        if name in ("fills", "flow_per_tick"):
            inputs[name] = {t: (rng.choice([1e50, 0.0]), rng.choice([1e50, 0.0]))
                            for t in some(rng, every)}
        elif name == "news":
            scope = rng.choice(["market", "ticker", "sector"])
            inputs[name] = [(scope, rng.choice(names if scope == "ticker" else SECTORS),
                             rng.choice([100.0, -100.0]))]
        elif name == "news_impacts":
            inputs[name] = [(rng.choice(names), rng.choice([1e308, -1e308]))]
        else:
            inputs[name] = rng.choice([0.0, 1e300, LARGEST])
    return "session", (rng.choice([1, 30, 390]), inputs)


def combination(seed, number):
    """Case `number` of `seed`: an edge universe, two to six calls at their edges, 5 days."""
    rng = random.Random(f"{seed}/combination/{number}")
    equities, rates = edge_universe(rng)
    calls = []
    for _ in range(rng.randint(2, 6)):
        call = edge_call(rng, equities, rates, len(calls))
        calls.append(call)
        if call[0] == "list":
            equities = equities + [call[1]]
    return {"seed": rng.randint(1, 10**6), "model": rng.choice(MODELS),
            "universe": [e for e in equities if not e[0].startswith("N")], "rates": rates,
            "calls": calls}


def edge_then_orders(seed, number):
    """Case `number` of `seed`: ordinary names but for one edge (a field, or one call), then
    one to six ordinary orders of 1 to 10,000 shares, 5 days."""
    rng = random.Random(f"{seed}/orders/{number}")
    equities = [(f"E{i}", rng.choice(SECTORS), {}) for i in range(rng.randint(1, 3))]
    rates = {} if rng.random() < 0.5 else None
    calls = []
    if rng.random() < 0.5:
        name = rng.choice(sorted(EQUITY_EDGES))
        equities[0][2][name] = rng.choice(EQUITY_EDGES[name])
    else:
        calls.append(edge_call(rng, equities, rates, 0))
    names = [e[0] for e in equities]
    for _ in range(rng.randint(1, 6)):
        shares = math.exp(rng.uniform(0.0, math.log(10000.0))) * rng.choice([1.0, -1.0])
        if rng.random() < 0.3:
            calls.append(("near_limit", (rng.choice(names), shares, rng.uniform(0.9, 1.1))))
        else:
            calls.append(("market", (rng.choice(names), shares)))
    return {"seed": rng.randint(1, 10**6), "model": rng.choice(MODELS), "universe": equities,
            "rates": rates, "calls": calls}


# ---- Running a case ----

class Failed(Exception):
    """The property broke: its kind and what happened."""

    def __init__(self, kind, text):
        super().__init__(text)
        self.kind = kind


def kind_of_refusal(text):
    """The field a refused snapshot names (whichever item of it), else the refusal's words."""
    found = re.search(r"snapshot field (\S+)", text)
    if found:
        return "own snapshot refused at " + re.sub(r"\[\d+\]", "[]", found.group(1))
    return "own snapshot refused: " + text.split(", got")[0][:100]


def instrument(ticker, sector, fields):
    fields = dict(fields)
    fields.setdefault("initial_price", 50.0)
    fields.setdefault("shares_outstanding", 1e8)
    return _core.Instrument(ticker, sector, **fields)


class Run:
    """One case played on one engine; counts the calls refused."""

    def __init__(self, case):
        self.case = case
        self.refused = collections.Counter()  # the refusals' words, without their values
        self.accepted = 0
        self.minute = None  # minutes run of the open day, None while closed
        universe = [instrument(*e) for e in case["universe"]]
        if case["rates"] is not None:
            universe += [instrument(t, "rates", {"initial_price": 100.0,
                                                 "shares_outstanding": 3e8,
                                                 **case["rates"].get(t, {})})
                         for t in RATE_TICKERS]
        model = _core.ModelParams.from_preset(case["model"])
        self.engine = _core.Engine(seed=case["seed"], universe=universe, model=model)
        self.vix_ceiling = max(model.vix_ceiling,
                               _core.ModelParams.from_preset("pt-v21").vix_ceiling)

    def check(self, when):
        engine = self.engine
        for ticker, price in zip(engine.tickers, doubles(engine.prices())):
            if not math.isfinite(price):
                raise Failed("a price not finite", f"{when}: the price of {ticker} is {price}")
        expected = engine.state_hash()
        try:
            engine.restore_state(engine.state_snapshot())
        except Exception as error:  # noqa: BLE001 - any refusal is the failure
            raise Failed(kind_of_refusal(str(error)),
                         f"{when}: the engine's own snapshot is refused: {error}") from None
        if engine.state_hash() != expected:
            raise Failed("another hash", f"{when}: the own snapshot restores to another hash")

    def session(self, minutes, close, **inputs):
        start = self.minute or 0
        minutes = min(minutes, 390 - start)
        close = close or start + minutes == 390
        self.engine.run_session(9 + (30 + start) // 60, (30 + start) % 60, 3, minutes,
                                close_at_end=close, **inputs)
        self.minute = None if close else start + minutes

    def apply(self, name, args):
        engine = self.engine
        tickers = engine.tickers
        equities = tickers[:len(engine.shares_outstanding())]
        if name == "avg_volume":
            values = list(doubles(engine.column("avg_volume")))
            values = [args.get(t, v) if v > 0.0 else args.get(t, 1e6)
                      for t, v in zip(tickers, values)]
            engine.set_avg_volume(values)
        elif name == "shares":
            engine.set_shares_outstanding([args.get(t, v) for t, v in
                                           zip(equities, engine.shares_outstanding())])
        elif name == "fundamentals":
            eps, book, growth = engine.fundamentals()
            pairs = [args.get(t, (e, b)) for t, e, b in zip(equities, eps, book)]
            engine.set_fundamentals([p[0] for p in pairs], [p[1] for p in pairs], list(growth))
        elif name == "vix_floor":
            engine.set_vix_target_floor(args)
        elif name == "vix_premium":
            engine.set_vix_target_premium(*args)
        elif name == "list":
            engine.list_instrument(instrument(*args))
        elif name == "limit":
            engine.submit("ann", args[0], args[1], limit_price=args[2])
        elif name == "near_limit":
            price = doubles(engine.prices())[tickers.index(args[0])]
            engine.submit("bo", args[0], args[1], limit_price=price * args[2])
        elif name == "market":
            engine.submit("cy", args[0], args[1])
        elif name == "pin":
            value = self.vix_ceiling if args[1] == "ceiling" else args[1]
            engine.pin_macro(**{args[0]: value})
        elif name == "session":
            minutes, raw = args
            inputs = dict(raw)
            if "news" in inputs:
                scope, target, impact = inputs["news"][0]
                where = {} if scope == "market" else {scope: target}
                inputs["news"] = [_core.News(price_impact=impact, **where)]
            if "news_impacts" in inputs:
                target, size = inputs["news_impacts"][0]
                inputs["news_impacts"] = [_core.NewsImpact(ticker=target, remaining_impact=size)]
            self.session(minutes, False, **inputs)

    def play(self, days=5):
        tickers = set(self.engine.tickers)
        for index, (name, args) in enumerate(self.case["calls"]):
            if not mentions_only(name, args, tickers):
                continue
            before = self.engine.state_hash()
            try:
                self.apply(name, args)
            except (_core.ValidationError, _core.OrderError) as error:
                self.refused[f"{name}: " + re.sub(r"-?\d[\d.e+-]*", "N", str(error))[:90]] += 1
                if self.engine.state_hash() != before:
                    raise Failed("a refused call changed the state",
                                 f"call {index} ({name}) was refused ({error}) and changed the "
                                 "state") from None
                continue
            except Exception as error:  # noqa: BLE001 - any other error is the failure
                raise Failed(f"call raised {type(error).__name__}",
                             f"call {index} ({name}) raised {type(error).__name__}: "
                             f"{error}") from None
            self.accepted += 1
            tickers = set(self.engine.tickers)
            self.check(f"after call {index} ({name})")
        if self.minute is not None:
            self.session(390, True)
            self.check("at the close of the day the calls left open")
        for day in range(1, days + 1):
            self.session(390, True)
            self.check(f"at the close of whole day {day}")


def mentions_only(name, args, tickers):
    """Whether a call names only instruments the engine lists (a shrunk case drops names)."""
    if name in ("avg_volume", "shares", "fundamentals"):
        return set(args) <= tickers
    if name in ("limit", "market", "near_limit"):
        return args[0] in tickers
    if name == "list":
        return args[0] not in tickers
    if name == "session":
        inputs = args[1]
        named = set(inputs.get("fills", {})) | set(inputs.get("flow_per_tick", {}))
        named |= {i[0] for i in inputs.get("news_impacts", [])}
        named |= {n[1] for n in inputs.get("news", []) if n[0] == "ticker"}
        return named <= tickers
    return True


def outcome(case):
    """("refused", run), ("passed", run) or (kind, text) for a failure."""
    try:
        run = Run(case)
    except _core.ValidationError:
        return "refused", None
    try:
        run.play()
    except Failed as failure:
        return failure.kind, str(failure)
    return "passed", run


# ---- Shrinking ----

def smaller(case):
    """Every case one part smaller: a call dropped, a field of a name at its default, a name
    dropped, the rate indices' edges or the rate indices dropped."""
    for i in range(len(case["calls"])):
        yield {**case, "calls": case["calls"][:i] + case["calls"][i + 1:]}
    for i, (ticker, sector, fields) in enumerate(case["universe"]):
        if len(case["universe"]) > 1:
            yield {**case, "universe": case["universe"][:i] + case["universe"][i + 1:]}
        for name in fields:
            fewer = {k: v for k, v in fields.items() if k != name}
            yield {**case, "universe": case["universe"][:i] + [(ticker, sector, fewer)]
                   + case["universe"][i + 1:]}
    if case["rates"] is not None:
        if any(case["rates"].values()):
            yield {**case, "rates": {}}
        yield {**case, "rates": None}


def shrunk(case, kind):
    """`case` with every part dropped that a failure of `kind` does not need."""
    while True:
        for fewer in smaller(case):
            if outcome(fewer)[0] == kind:
                case = fewer
                break
        else:
            return case


def describe(case):
    parts = [f"seed {case['seed']}, {case['model']}",
             "universe " + ", ".join(f"{t} ({s}) {f}" for t, s, f in case["universe"])]
    if case["rates"] is not None:
        parts.append(f"rate indices {case['rates']}")
    parts += [f"{name} {args}" for name, args in case["calls"]]
    return "; ".join(parts)


# ---- The runs ----

class Tally:
    def __init__(self):
        self.cases = self.accepted_calls = self.refused_calls = self.refused_universes = 0
        self.passed = 0
        self.kinds = collections.Counter()
        self.refusals = collections.Counter()
        self.failures = []

    def add(self, label, case, result, run_or_text, shrink):
        self.cases += 1
        if result == "refused":
            self.refused_universes += 1
            return
        if result == "passed":
            self.passed += 1
            self.accepted_calls += run_or_text.accepted
            self.refused_calls += sum(run_or_text.refused.values())
            self.refusals += run_or_text.refused
            return
        self.kinds[result] += 1
        text = f"{label}: {run_or_text}\n  case: {describe(case)}"
        if shrink:
            fewest = shrunk(case, result)
            text += f"\n  fails with: {describe(fewest)}\n  -> {outcome(fewest)[1]}"
        self.failures.append(text)

    def summary(self, title):
        lines = [f"{title}: {self.cases} cases, {self.refused_universes} universes refused, "
                 f"{self.passed} passed, {sum(self.kinds.values())} failed; calls "
                 f"{self.accepted_calls} accepted, {self.refused_calls} refused (passed cases)"]
        lines += [f"  failed, {count}: {kind}" for kind, count in self.kinds.most_common()]
        lines += [f"  refused, {count}: {words}" for words, count in self.refusals.most_common()]
        return "\n".join(lines)


def run_cases(make, seed, first, count, shrink_each=3):
    """Cases `first` to `first + count - 1` of `seed`, the first `shrink_each` failures of each
    kind shrunk."""
    tally = Tally()
    for number in range(first, first + count):
        case = make(seed, number)
        result, detail = outcome(case)
        shrink = result not in ("refused", "passed") and tally.kinds[result] < shrink_each
        tally.add(f"seed {seed}, {make.__name__} {number}", case, result, detail, shrink)
    return tally


@pytest.mark.parametrize("make, count", [(combination, 30), (edge_then_orders, 30)],
                         ids=["combinations", "edge then orders"])
def test_entry_points_at_their_edges_together_run_five_days_and_restore(make, count):
    tally = run_cases(make, 20261213, 0, count)
    if tally.failures:
        pytest.fail(tally.summary(make.__name__) + "\n" + "\n".join(tally.failures),
                    pytrace=False)


@pytest.mark.skipif("QV_ENTRY_COMBINATIONS" not in os.environ,
                    reason="the long run: set QV_ENTRY_COMBINATIONS to a count")
def test_many_combinations():
    count = int(os.environ["QV_ENTRY_COMBINATIONS"])
    seed = int(os.environ.get("QV_ENTRY_COMBINATIONS_SEED", "20261213"))
    first = int(os.environ.get("QV_ENTRY_COMBINATIONS_FIRST", "0"))
    failures = []
    for make in (combination, edge_then_orders):
        tally = run_cases(make, seed, first, count)
        print("\n" + tally.summary(f"{make.__name__}, seed {seed}"))
        failures += tally.failures
    if failures:
        pytest.fail("\n".join(failures), pytrace=False)
