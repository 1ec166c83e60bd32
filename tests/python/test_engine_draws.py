"""Engine's draw forensics: stream counters and positions, patched draws, traced draw logs, the
day marks, the market-day layout, the caller's own draws and the surgery generator."""

import math

import pytest

from quorvantis import _core
from test_engine import UNIVERSE, assert_refused, make
from leaks import assert_flat

STREAMS = ["market", "economy", "external", "jumps", "volume", "news", "volume_idio",
           "overnight", "market_vol_level", "crisis_epicentre"]
UNKNOWN_STREAM = "unknown stream {}; one of " + ", ".join(STREAMS)
PATCH_TAIL = ". A normal must be finite and a uniform must lie in [0, 1]; nothing was installed."


# ---- The surgery generator, written again from its definition ----

MASK = 2**64 - 1


def mix(z):
    z = (z + 0x9E3779B97F4A7C15) & MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def surgery_seed_and_sequence(seed, k, surgery_seed):
    if seed >= 2**32:
        base = mix(seed ^ mix(k | (0x53443634 << 32)))
    else:
        base = mix(k | (seed << 32))
    if seed >= 2**32 or surgery_seed >= 2**32:
        return mix(mix(surgery_seed ^ 0x5355524753443634) ^ base), 1024 + k
    return mix(base ^ ((surgery_seed << 32) | 0x53555247)) >> 32, 512 + k


def pcg32_uniforms(seed, sequence, count):
    increment = ((sequence << 1) | 1) & MASK
    state = (increment + (increment + seed) * 0x5851F42D4C957F2D) & MASK
    values = []
    for _ in range(count):
        old = state
        state = (old * 0x5851F42D4C957F2D + increment) & MASK
        shifted = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
        rotation = old >> 59
        output = ((shifted >> rotation) | (shifted << ((-rotation) & 31))) & 0xFFFFFFFF
        values.append(output * 2.0**-32)
    return values


class TestSurgery:
    @pytest.mark.parametrize(
        "seed, stream, surgery_seed, sequence",
        [
            (7, "market", 99, 512),
            (2**32 - 1, "crisis_epicentre", 2**32 - 1, 521),
            (2**32, "economy", 99, 1025),
            (7, "jumps", 2**32, 1027),
            (2**64 - 1, "external", 2**64 - 1, 1026),
        ],
    )
    def test_uniforms_follow_the_derivation(self, seed, stream, surgery_seed, sequence):
        k = STREAMS.index(stream)
        derived, expected_sequence = surgery_seed_and_sequence(seed, k, surgery_seed)
        assert expected_sequence == sequence
        draws = _core.Engine.surgery_draws(seed, stream, surgery_seed, ["uniform"] * 3)
        assert draws == pcg32_uniforms(derived, sequence, 3)

    def test_repeatable_and_keyed_by_the_surgery_seed(self):
        kinds = ["normal", "uniform", "normal", "normal"]
        first = _core.Engine.surgery_draws(7, "market", 99, kinds)
        assert _core.Engine.surgery_draws(7, "market", 99, kinds) == first
        assert _core.Engine.surgery_draws(7, "market", 100, kinds) != first
        assert all(isinstance(value, float) for value in first)
        assert _core.Engine.surgery_draws(7, "market", 99, []) == []

    def test_moves_no_engine(self):
        engine = make()
        before = engine.stream_positions()
        _core.Engine.surgery_draws(7, "market", 99, ["normal"])
        assert engine.stream_positions() == before

    @pytest.mark.parametrize(
        "args, error, text",
        [
            ((7, "Market", 1, ["poisson"]), _core.ValidationError,
             UNKNOWN_STREAM.format('"Market"')),
            ((7, "market", 1, ["uniform", "poisson"]), _core.ValidationError,
             'unknown draw kind "poisson"; uniform or normal'),
            ((-1, "market", 1, []), _core.ValidationError,
             "seed must be an integer from 0 to 2**64 - 1 (18446744073709551615), got -1"),
            ((7, "market", True, []), _core.ValidationError, None),
            ((7, "market", 1, "uniform"), TypeError, None),
            ((7, "market", 1, [1]), TypeError, None),
            ((-1, 3, 1, []), TypeError, None),
        ],
    )
    def test_refusals(self, args, error, text):
        with pytest.raises(error) as raised:
            _core.Engine.surgery_draws(*args)
        if text is not None:
            assert str(raised.value) == text


# ---- Patches ----

class TestPatches:
    GOOD = ("market", "normal", 4, 0.25)

    @pytest.mark.parametrize(
        "patch, text",
        [
            (("market", "uniform", 3, 1.5), "the patch at market uniform 3 is 1.5" + PATCH_TAIL),
            (("jumps", "uniform", 7, math.nan), "the patch at jumps uniform 7 is NaN" + PATCH_TAIL),
            (("news", "uniform", 0, -1e-9), "the patch at news uniform 0 is -1e-9"
             + PATCH_TAIL),
            (("economy", "normal", 2**64 - 1, math.inf),
             "the patch at economy normal 18446744073709551615 is inf" + PATCH_TAIL),
            (("Market", "normal", 1, 0.0), UNKNOWN_STREAM.format('"Market"')),
            (("market", "gauss", 1, 0.0), 'unknown draw kind "gauss"; uniform or normal'),
        ],
    )
    def test_a_bad_patch_installs_nothing(self, patch, text):
        engine = make()
        engine.patch_draws([self.GOOD])
        before = engine.draw_patches()
        assert_refused(engine, lambda e: e.patch_draws([self.GOOD, ("external", "uniform", 0,
                                                                    0.5), patch]),
                       _core.ValidationError, text)
        assert engine.draw_patches() == before

    @pytest.mark.parametrize(
        "patches, error, text",
        [
            ("market", TypeError,
             "argument 'patches' must be a sequence of (stream, kind, index, value) tuples, "
             "not str"),
            ([("market", "normal", 1)], TypeError,
             "argument 'patches' item 0 must be a (stream, kind, index, value) tuple, not a "
             "tuple of 3"),
            ([["market", "normal", 1, 0.5]], TypeError,
             "argument 'patches' item 0 must be a (stream, kind, index, value) tuple, not list"),
            ([(0, 0, 5, 0.5)], TypeError, "argument 'patches' item 0 stream must be str, not int"),
            ([GOOD, ("market", 0, 5, 0.5)], TypeError,
             "argument 'patches' item 1 kind must be str, not int"),
            ([("market", "normal", 1.0, 0.5)], TypeError,
             "argument 'patches' item 0 index must be int, not float"),
            ([("market", "normal", 1, "0.5")], TypeError,
             "argument 'patches' item 0 value must be a number, not str"),
            ([("market", "normal", -1, 0.5)], OverflowError,
             "argument 'patches' item 0 index must be an integer from 0 to 18446744073709551615"),
            ([GOOD, GOOD, ("market", "normal", 2**64, 0.5)], OverflowError,
             "argument 'patches' item 2 index must be an integer from 0 to 18446744073709551615"),
            ([("market", "normal", 1, 10**400)], OverflowError,
             "argument 'patches' item 0 value must be a number within the range of a float"),
            ([GOOD, ("market", "normal\ud800", 1, 0.5)], _core.ValidationError,
             "argument 'patches' item 1 kind holds a string UTF-8 cannot encode (the lone "
             "surrogate \\u{d800} at index 6)"),
            # Every shape is converted before any value is checked.
            ([("market", "uniform", 1, 2.0), ("market", "normal", 1)], TypeError,
             "argument 'patches' item 1 must be a (stream, kind, index, value) tuple, not a "
             "tuple of 3"),
        ],
    )
    def test_shape_errors_come_first_name_the_field_and_install_nothing(self, patches, error,
                                                                        text):
        engine = make()
        assert_refused(engine, lambda e: e.patch_draws(patches), error,
                       "Engine.patch_draws() " + text)
        assert engine.draw_patches() == []

    def test_both_ends_of_the_uniform_range_are_accepted(self):
        engine = make()
        engine.patch_draws([("external", "uniform", 0, 0.0), ("external", "uniform", 1, 1.0)])
        assert [engine.draw_uniform(), engine.draw_uniform()] == [0.0, 1.0]
        assert 0.0 <= engine.draw_uniform() < 1.0

    def test_listing_order_and_the_later_patch_wins(self):
        engine = make()
        assert engine.patch_draws([
            ("crisis_epicentre", "uniform", 1, 0.5), ("market", "normal", 9, -1.0),
            ("market", "uniform", 30, 0.1), ("market", "normal", 2, 2.0),
            ("economy", "normal", 0, 0.0), ("market", "normal", 9, 3.0),
            ("market", "uniform", 4, 0.9),
        ]) is None
        engine.patch_draws([("news", "normal", 1, 0.5)])
        assert engine.draw_patches() == [
            ("market", "uniform", 4, 0.9), ("market", "uniform", 30, 0.1),
            ("market", "normal", 2, 2.0), ("market", "normal", 9, 3.0),
            ("economy", "normal", 0, 0.0), ("news", "normal", 1, 0.5),
            ("crisis_epicentre", "uniform", 1, 0.5),
        ]

    def test_a_patch_replaces_one_at_its_address_and_restore_replaces_them_all(self):
        engine = make()
        bare = engine.state_snapshot()
        engine.patch_draws([self.GOOD])
        patched = engine.state_snapshot()
        engine.patch_draws([("market", "normal", 4, -0.5)])
        assert engine.draw_patches() == [("market", "normal", 4, -0.5)]
        engine.restore_state(bare)
        assert engine.draw_patches() == []
        engine.restore_state(patched)
        assert engine.draw_patches() == [self.GOOD]

    @staticmethod
    def market_jump_fires(model):
        """Whether a market jump fires at the close with its uniform patched to 1.0: it fires
        exactly when the jump's size draw moves the close's prices."""
        engine = _core.Engine(seed=7, universe=_core.random_instruments(3, seed=5), model=model)
        engine.pin_macro(vix=60.0)
        engine.open_market()
        engine.run_session(9, 30, 3, 2)
        uniforms, normals = engine.stream_positions()["jumps"]
        closed = []
        for size in (0.0, 3.0):
            (fork,) = engine.fork(1)
            fork.patch_draws([("jumps", "uniform", uniforms, 1.0),
                              ("jumps", "normal", normals, size)])
            fork.close_market()
            closed.append(fork.prices())
        return engine.market_jump_intensity(), closed[0] != closed[1]

    def test_a_uniform_of_one_fires_a_market_jump_only_above_intensity_one(self):
        intensity, fires = self.market_jump_fires("pt-v21")
        assert intensity < 1.0 and not fires
        above = _core.ModelParams.from_preset("pt-v21", jump_intensity_market=1.0)
        intensity, fires = self.market_jump_fires(above)
        assert intensity > 1.0 and fires

    def test_patches_and_traces_are_not_logged(self):
        engine = make()
        engine.patch_draws([self.GOOD])
        engine.trace_draws("market", 0, 3)
        assert engine.order_log == []


# ---- Caller draws ----

def test_caller_draws_move_the_external_stream_and_are_logged():
    engine = make()
    engine.trace_draws("external", 0, 0)
    positions = engine.stream_positions()
    consumed = engine.draws_consumed
    by_stream = engine.draws_by_stream()

    value = engine.draw_uniform()
    assert isinstance(value, float) and 0.0 <= value < 1.0
    after = engine.stream_positions()
    assert after["external"] == (positions["external"][0] + 1, positions["external"][1])
    assert {k: v for k, v in after.items() if k != "external"} == \
        {k: v for k, v in positions.items() if k != "external"}
    assert engine.draws_consumed == consumed + 1
    assert engine.draws_by_stream() == {**by_stream, "external": by_stream["external"] + 1}

    engine.draw_normal()
    engine.draw_normal()
    assert engine.stream_positions()["external"] == (after["external"][0],
                                                     after["external"][1] + 2)
    assert [entry["op"] for entry in engine.order_log] == \
        ["draw_uniform", "draw_normal", "draw_normal"]
    log = engine.draw_log("external", 0, 0)
    assert [(record[0][1], record[3], record[4]) for record in log] == \
        [("uniform", "external", 0), ("normal", "external", 0), ("normal", "external", 0)]
    assert log[0][1] == value


def test_the_counters_count_three_streams_and_are_not_state():
    engine = make()
    built = engine.stream_positions()
    engine.run_session(9, 30, 3, 5, close_at_end=True)
    engine.draw_uniform()
    positions = engine.stream_positions()
    moved = {name: sum(positions[name]) - sum(built[name]) for name in STREAMS}
    counts = engine.draws_by_stream()
    assert counts == {name: moved[name] for name in ("market", "economy", "external")}
    assert moved["jumps"] > 0 and moved["news"] > 0
    assert built["economy"] != (0, 0)  # the build's own draws are not counted

    other = _core.Engine(seed=8, universe=_core.random_instruments(3, seed=5))
    other.run_session(9, 30, 3, 5, close_at_end=True)
    other.draw_uniform()
    assert other.draws_by_stream() == counts and other.prices() != engine.prices()

    snapshot = engine.state_snapshot()
    engine.run_session(9, 30, 3, 5, close_at_end=True)
    ran_on = engine.draws_by_stream()
    engine.restore_state(snapshot)
    assert engine.draws_by_stream() == ran_on != counts


@pytest.mark.parametrize("seed, economy", [(0, 24), (1, 26), (2, 25)])
def test_one_schedule_gives_every_seed_one_market_count_but_not_one_economy_count(seed, economy):
    engine = _core.Engine(seed=seed, universe=UNIVERSE)
    engine.run_days(2, ticks_per_day=5, record=False)
    assert engine.draws_by_stream() == {"market": 310, "economy": economy, "external": 0}


# ---- Logs and marks ----

def test_draw_log_and_day_marks_shapes():
    engine = make()
    assert engine.day_marks() == []
    assert engine.draw_log("market", 0, 10) == []
    engine.trace_draws("market", 0, 0)
    engine.run_session(9, 30, 3, 2)
    log = engine.draw_log("market", 0, 0)
    assert log
    (stream, kind, index), value, day, site, tag = log[0]
    assert (stream, kind, index, day, site, tag) == ("market", "normal", 0, 0,
                                                     "market_factor_z", 0)
    assert isinstance(value, float)
    assert [record[0][2] for record in log if record[0][1] == "normal"] == \
        list(range(sum(1 for record in log if record[0][1] == "normal")))
    assert engine.draw_log("market", 1, 0) == []
    assert engine.draw_log("jumps", 0, 0) == []

    marks = engine.day_marks()
    assert len(marks) == 1
    mark = marks[0]
    assert list(mark) == ["day", "positions", "active", "sectors", "ticks"]
    assert list(mark["positions"]) == STREAMS
    assert mark["positions"]["market"] == (0, 0)
    assert mark["day"] == 0 and mark["active"] == [0, 1, 2]
    assert mark["sectors"] == 12 and mark["ticks"] == 2
    engine.run_session(9, 32, 3, 3)
    assert engine.day_marks()[0]["ticks"] == 5
    assert list(engine.stream_positions()) == STREAMS


def test_trace_windows_widen():
    engine = make()
    engine.trace_draws("market", 5, 7)
    engine.trace_draws("market", 2, 3)
    engine.open_market(day=4)  # inside neither window, inside their union
    engine.run_session(9, 30, 3, 1)
    assert engine.draw_log("market", 4, 4)
    assert engine.draw_log("market", 0, 3) == [] and engine.draw_log("market", 5, 9) == []


@pytest.mark.parametrize("widen, days", [
    (lambda engine, day: engine.trace_draws("market", day, day), [1, 4, 5]),
    # explanations log the day before each kept day too
    (lambda engine, day: engine.keep_explanations(day, day), [0, 1, 4, 5]),
], ids=["trace_draws", "keep_explanations"])
def test_a_widened_window_leaves_the_days_already_run_unrecorded(widen, days):
    engine = make()
    widen(engine, 1)
    engine.run_days(4, ticks_per_day=2, record=False)
    widen(engine, 5)  # the window now spans days 2 and 3, which have run
    engine.run_days(3, ticks_per_day=2, record=False)
    assert sorted({draw[2] for draw in engine.draw_log("market", 0, 9)}) == days


def test_marks_are_taken_before_the_opens_own_draws():
    engine = make()
    engine.run_days(2)
    before = engine.stream_positions()
    engine.open_market()
    assert engine.day_marks()[-1]["positions"] == before != engine.stream_positions()


def test_restore_state_empties_the_draw_logs_and_the_day_marks():
    engine = make()
    engine.trace_draws("news", 0, 9)
    engine.run_days(2)
    snapshot = engine.state_snapshot()
    assert engine.draw_log("news", 0, 9) and len(engine.day_marks()) == 2
    engine.restore_state(snapshot)
    assert engine.draw_log("news", 0, 9) == []
    assert engine.day_marks() == [] and engine.market_day_layout(1) is None
    engine.run_days(1)  # the window stays
    assert {record[2] for record in engine.draw_log("news", 0, 9)} == {2}


def test_market_day_layout_locates_each_companys_normals():
    engine = make()
    assert engine.market_day_layout(0) is None
    engine.trace_draws("market", 0, 0)
    engine.run_session(9, 30, 3, 3)
    mark = engine.day_marks()[0]
    rows = engine.market_day_layout(0)
    assert [row[0] for row in rows] == mark["active"]
    stride = 1 + mark["sectors"] + len(mark["active"])
    assert all(row[2] == stride and row[3] == 3 for row in rows)
    assert [row[1] - rows[0][1] for row in rows] == list(range(len(rows)))
    normals = {record[0][2]: record for record in engine.draw_log("market", 0, 0)
               if record[0][1] == "normal"}
    for company, first, stride, ticks in rows:
        for t in range(ticks):
            record = normals[first + t * stride]
            assert (record[3], record[4]) == ("factor_idio_z", company)
    assert engine.market_day_layout(1) is None


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.trace_draws("Market", 0, 1),
        lambda e: e.draw_log("Market", 0, 1),
        lambda e: e.patch_draws([("Market", "normal", 0, 0.0)]),
    ],
)
def test_stream_names_match_exactly(call):
    assert_refused(make(), call, _core.ValidationError, UNKNOWN_STREAM.format('"Market"'))


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.trace_draws(0, 0, 1),
        lambda e: e.trace_draws("market", 0.5, 1),
        lambda e: e.draw_log("market", 0, None),
        lambda e: e.market_day_layout("0"),
        lambda e: e.draw_uniform(1),
    ],
)
def test_argument_shapes_are_type_errors(call):
    assert_refused(make(), call, TypeError, None)


def test_class_surface():
    assert _core.Engine.STATE_SCHEMA == 1 and type(_core.Engine.STATE_SCHEMA) is int
    engine = make()
    for name in ["draws_consumed", "draws_by_stream", "surgery_draws", "stream_positions",
                 "patch_draws", "draw_patches", "trace_draws", "draw_log", "day_marks",
                 "market_day_layout", "draw_uniform", "draw_normal", "STATE_SCHEMA"]:
        assert hasattr(_core.Engine, name), name
    with pytest.raises(AttributeError):
        engine.draws_consumed = 3
    assert engine.surgery_draws(7, "market", 1, ["uniform"]) == \
        _core.Engine.surgery_draws(7, "market", 1, ["uniform"])


# ---- Leaks ----

def test_draw_calls_leave_allocations_and_reference_counts_flat():
    stream, kind = "".join(["mar", "ket"]), "".join(["nor", "mal"])
    patch = (stream, kind, 3, 0.5)
    kinds = [kind, "uniform"]
    traced = make()
    traced.trace_draws(stream, 0, 0)
    traced.run_session(9, 30, 3, 2)

    def refusals(engine):
        for call in (
            lambda: engine.patch_draws([patch, (stream, kind, 1, math.inf)]),
            lambda: engine.patch_draws([(stream, kind, 1)]),
            lambda: engine.draw_log("Market", 0, 0),
            lambda: engine.trace_draws(stream, 0, None),
            lambda: _core.Engine.surgery_draws(7, stream, 1, ["poisson"]),
        ):
            try:
                call()
            except (ValueError, TypeError):
                pass

    calls = [
        ("counters", None, lambda e: (e.draws_by_stream(), e.draws_consumed,
                                      e.stream_positions())),
        ("patches", None, lambda e: (e.patch_draws([patch]), e.draw_patches())),
        ("trace", None, lambda e: e.trace_draws(stream, 0, 0)),
        ("draw_log", traced, lambda e: e.draw_log(stream, 0, 0)),
        ("day_marks", traced, lambda e: (e.day_marks(), e.market_day_layout(0))),
        ("caller draws", None, lambda e: (e.draw_uniform(), e.draw_normal())),
        ("surgery", None, lambda e: _core.Engine.surgery_draws(7, stream, 1, kinds)),
        ("refusals", None, refusals),
    ]
    rounds = 5_000
    for name, given, call in calls:
        engine = given if given is not None else make()
        assert_flat(lambda: call(engine), [engine, stream, kind, patch, kinds], warm=500,
                    rounds=rounds, label=name)
