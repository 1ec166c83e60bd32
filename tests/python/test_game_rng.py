"""GameRng: the engine's generator in a caller's hands."""

import copy
import math

import pytest

from quorvantis import _core
from quorvantis._core import GameRng

# The PCG32 reference generator seeded with (42, 54).
REFERENCE = [0xA15C02B7, 0x7B47F409, 0xBA1D3330, 0x83D2F293, 0xBFA4784B, 0xCBED606E]
I64_MIN = -(2**63)
I64_MAX = 2**63 - 1


class TestDraws:
    def test_reference_outputs(self):
        raw = GameRng(42, 54)
        assert [raw.next_int(0, 2**32 - 1) for _ in REFERENCE] == REFERENCE
        uniform = GameRng(42, 54)
        assert [uniform.next_float() for _ in REFERENCE] == [x * 2.0**-32 for x in REFERENCE]

    def test_first_normal_is_box_muller_of_the_first_two_outputs(self):
        u1, u2 = REFERENCE[0] * 2.0**-32, REFERENCE[1] * 2.0**-32
        r = math.sqrt(-2.0 * math.log(u1))
        rng = GameRng(42, 54)
        assert rng.next_normal() == pytest.approx(r * math.cos(6.283185307179586 * u2), rel=1e-14)
        assert rng.next_normal() == pytest.approx(r * math.sin(6.283185307179586 * u2), rel=1e-14)
        # Two normals took two steps: the next uniform is the third output.
        assert rng.next_float() == REFERENCE[2] * 2.0**-32

    def test_same_seed_same_draws_other_sequence_other_draws(self):
        a, b, c = GameRng(7, 1), GameRng(7, 1), GameRng(7, 2)
        first = [a.next_float() for _ in range(20)]
        assert first == [b.next_float() for _ in range(20)]
        assert first != [c.next_float() for _ in range(20)]

    def test_repr(self):
        assert repr(GameRng(1, 2)) == "GameRng(...)"


class TestNextInt:
    def test_single_value_range_steps_the_generator(self):
        rng, stepped = GameRng(3, 4), GameRng(3, 4)
        assert rng.next_int(5, 5) == 5
        stepped.next_int(0, 10)
        assert rng.next_float() == stepped.next_float()

    @pytest.mark.parametrize(
        "low, high",
        [
            (6, 5),
            (I64_MAX, I64_MIN),  # max < min though the unsigned span is 1
            (0, -1),
            (I64_MIN, I64_MAX),  # wider than any draw covers
            (0, I64_MAX),  # 2**63 values, the narrowest range refused
            (I64_MIN, 2**62),
            (-(2**62), 2**62),
        ],
    )
    def test_empty_or_too_wide_range_returns_min_without_a_step(self, low, high):
        rng, untouched = GameRng(3, 4), GameRng(3, 4)
        assert rng.next_int(low, high) == low
        assert rng.next_float() == untouched.next_float()

    @pytest.mark.parametrize(
        "low, high",
        [(-5, 5), (I64_MAX - 10, I64_MAX), (I64_MIN, I64_MIN + 3), (I64_MIN, -1), (-3, I64_MAX - 4)],
    )
    def test_results_stay_in_range_near_the_limits(self, low, high):
        rng = GameRng(11, 12)
        values = [rng.next_int(low, high) for _ in range(200)]
        assert all(low <= v <= high for v in values)

    def test_a_range_past_2_to_the_32_reaches_only_its_lowest_values(self):
        rng = GameRng(42, 54)
        assert max(rng.next_int(0, 2**40) for _ in range(2000)) < 2**32

    def test_wide_range_yields_its_lowest_values(self):
        # The widest span one draw takes is 2**63 - 2; a 32-bit output covers its lowest values.
        rng = GameRng(42, 54)
        assert rng.next_int(-10, I64_MAX - 11) == -10 + REFERENCE[0]
        assert rng.next_int(0, I64_MAX - 1) == REFERENCE[1]

    def test_leaves_the_normal_spare_in_place(self):
        rng = GameRng(5, 6)
        rng.next_normal()
        twin = copy.copy(rng)
        rng.next_int(0, 100)
        assert rng.next_normal() == twin.next_normal()

    @pytest.mark.parametrize(
        "args, error, message",
        [
            ((2**63, 5), OverflowError, "GameRng.next_int() argument 'min' must be an integer "
             "from -9223372036854775808 to 9223372036854775807"),
            ((0, -(2**63) - 1), OverflowError, "GameRng.next_int() argument 'max' must be an "
             "integer from -9223372036854775808 to 9223372036854775807"),
            ((0.5, 5), TypeError, "GameRng.next_int() argument 'min' must be int, not float"),
        ],
    )  # fmt: skip
    def test_argument_errors(self, args, error, message):
        with pytest.raises(error) as raised:
            GameRng(1, 1).next_int(*args)
        assert str(raised.value) == message


class TestNextBool:
    @pytest.mark.parametrize(
        "p, expected",
        [(0.0, False), (1.0, True), (-1.0, False), (2, True), (float("nan"), False)],
    )
    def test_extremes_and_each_call_takes_one_uniform(self, p, expected):
        rng, twin = GameRng(9, 9), GameRng(9, 9)
        assert rng.next_bool(p) is expected
        twin.next_float()
        assert rng.next_float() == twin.next_float()

    def test_is_a_uniform_compared_with_p(self):
        rng, twin = GameRng(9, 10), GameRng(9, 10)
        for _ in range(50):
            assert rng.next_bool(0.3) is (twin.next_float() < 0.3)

    def test_p_must_be_a_number(self):
        with pytest.raises(TypeError) as error:
            GameRng(1, 1).next_bool("0.5")
        assert str(error.value) == "GameRng.next_bool() argument 'p' must be a number, not str"


class TestCopies:
    @pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
    def test_copies_continue_identically_and_independently(self, copier):
        rng = GameRng(21, 22)
        rng.next_normal()  # leaves a spare held: the copy must carry it
        twin = copier(rng)
        assert [rng.next_normal() for _ in range(5)] == [twin.next_normal() for _ in range(5)]
        rng.next_float()
        assert twin.next_float() != rng.next_float()

    def test_copy_of_an_agent_holding_a_generator(self):
        agent = {"rng": GameRng(1, 2), "cash": 10}
        clone = copy.deepcopy(agent)
        assert clone["rng"] is not agent["rng"]
        assert clone["rng"].next_float() == agent["rng"].next_float()


class TestConstruction:
    @pytest.mark.parametrize(
        "args, error, message",
        [
            ((True, 1), _core.ValidationError, "seed must be an integer from 0 to 2**64 - 1 "
             "(18446744073709551615), got True, a bool"),
            ((-1, 1), _core.ValidationError, "seed must be an integer from 0 to 2**64 - 1 "
             "(18446744073709551615), got -1"),
            ((1, 2**32), OverflowError, "GameRng() argument 'sequence' must be an integer from 0 "
             "to 4294967295"),
            ((1, -1), OverflowError, "GameRng() argument 'sequence' must be an integer from 0 to "
             "4294967295"),
            ((1, "2"), TypeError, "GameRng() argument 'sequence' must be int, not str"),
        ],
    )  # fmt: skip
    def test_refusals(self, args, error, message):
        with pytest.raises(error) as raised:
            GameRng(*args)
        assert str(raised.value) == message

    def test_extreme_seeds_and_sequences_are_accepted(self):
        GameRng(2**64 - 1, 2**32 - 1).next_float()
        GameRng(seed=0, sequence=0).next_normal()

    def test_docstring(self):
        assert GameRng.__doc__.endswith(
            "Deterministic seeded random number generator (PCG32 + Box-Muller).\n\n"
            "Seeded and drawing as an engine's own streams do, so it matches a stream given that "
            "stream's (seed, sequence). An engine derives those pairs from its root seed and "
            "exposes none of them, so GameRng(7, k) is no stream of Engine(seed=7), and no call "
            "of this package gives the pair of one."
        )


def mix(z):
    """SplitMix64's finaliser, which the engine derives its streams' seeds with."""
    z = (z + 0x9E3779B97F4A7C15) % 2**64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) % 2**64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) % 2**64
    return z ^ (z >> 31)


class TestEngineStreams:
    # The docstring's two promises on the external stream (number 2): given the stream's own
    # pair, a GameRng draws what the stream draws; given the engine's seed, it draws another.
    def engine(self):
        return _core.Engine(seed=7, universe=_core.random_instruments(1, seed=1))

    def test_the_streams_own_pair_draws_its_values(self):
        engine = self.engine()
        rng = GameRng(mix(7 * 2**32 + 2) >> 32, 256 + 2)
        assert [engine.draw_uniform(), engine.draw_normal(), engine.draw_normal()] == [
            rng.next_float(), rng.next_normal(), rng.next_normal()]

    def test_the_engines_seed_draws_no_stream(self):
        first = self.engine().draw_uniform()
        assert all(GameRng(7, k).next_float() != first for k in range(2**10))
