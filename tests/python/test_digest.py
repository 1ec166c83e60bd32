"""The fixed simulation digest: the known answers every build must give, and its refusals."""

import inspect
import re

import pytest

from quorvantis import _core

RANGE = "an integer from 0 to 2**64 - 1 (18446744073709551615)"
TWO_DAYS = dict(size=5, universe_seed=1, seed=7, days=2, ticks=390, preset="pt-v21")

# Recorded once from the implementation and pinned in the C++ tests too; a change is deliberate.
GOLDEN = [
    ({}, "b1da5ad26dcef368092220aa520d935f887f2a06dba4cd3a188c07c5541fc613"),
    ({"days": 0}, "1c53cef72a3ce0132f0283ca1ed00453a946b97ae2ac9e28489ce11497332b6a"),
    ({"size": 0}, "8fc8c13f6ce807848799a1b3ae46aff4fed5842c3a34a061544100460355b6fb"),
]


def digest(**changes):
    return _core.fixed_simulation_digest(**{**TWO_DAYS, **changes})


@pytest.mark.parametrize("changes, expected", GOLDEN, ids=["two days", "no days", "no companies"])
def test_pinned_digests(changes, expected):
    result = digest(**changes)
    assert result == expected
    assert type(result) is str and re.fullmatch("[0-9a-f]{64}", result)


def test_second_call_gives_the_same_text():
    assert digest() == digest() == GOLDEN[0][1]


def test_signature_is_keyword_only():
    assert str(inspect.signature(_core.fixed_simulation_digest)) == (
        "(*, size, universe_seed, seed, days, ticks, preset)"
    )
    assert _core.fixed_simulation_digest.__doc__.startswith(
        "The cross-binding determinism probe: one fixed simulation, hashed."
    )


def test_positional_missing_and_unknown_arguments_are_refused():
    with pytest.raises(TypeError):
        _core.fixed_simulation_digest(5, 1, 7, 2, 390, "pt-v21")
    with pytest.raises(TypeError, match="preset"):
        _core.fixed_simulation_digest(**{k: v for k, v in TWO_DAYS.items() if k != "preset"})
    with pytest.raises(TypeError, match="colour"):
        digest(colour=1)


def test_preset_in_another_case_is_unknown():
    with pytest.raises(_core.ValidationError) as caught:
        digest(preset="PT-V21")
    assert str(caught.value) == 'unknown preset "PT-V21"'
    with pytest.raises(_core.ValidationError) as caught:
        digest(preset='a"b\n')
    assert str(caught.value) == 'unknown preset "a\\"b\\n"'


@pytest.mark.parametrize(
    "changes, error, text",
    [
        # The conversion order: size, seed, days, ticks, preset, universe_seed.
        ({"seed": -1, "universe_seed": -1}, _core.ValidationError, f"seed must be {RANGE}, got -1"),
        ({"universe_seed": True}, _core.ValidationError,
         f"universe_seed must be {RANGE}, got True, a bool"),
        ({"size": "5", "seed": -1}, TypeError, "size"),
        ({"days": 1.0, "ticks": "x"}, TypeError, "days"),
        ({"ticks": None, "preset": 1}, TypeError, "ticks"),
        ({"preset": 1, "universe_seed": -1}, TypeError, "preset"),
        ({"size": -1}, OverflowError, "size"),
        ({"days": 2**64}, OverflowError, "days"),
    ],
)  # fmt: skip
def test_arguments_are_converted_in_order(changes, error, text):
    with pytest.raises(error) as caught:
        digest(**changes)
    if error is _core.ValidationError:
        assert str(caught.value) == text
    else:
        assert text in str(caught.value)


def test_unknown_preset_comes_after_every_conversion():
    with pytest.raises(_core.ValidationError, match="universe_seed"):
        digest(preset="nope", universe_seed=-1)


@pytest.mark.parametrize(
    "changes", [{"size": 2**64 - 1}, {"ticks": 2**64 - 1}, {"size": 2, "ticks": 2**63 - 1}]
)
def test_sizes_no_memory_can_meet_raise_memory_error(changes):
    run = {**TWO_DAYS, **changes}
    with pytest.raises(MemoryError) as error:
        digest(**changes)
    assert str(error.value) == (
        f"fixed_simulation_digest(size={run['size']}, ticks={run['ticks']}) could not allocate "
        f"a market of {run['size']} instruments and a tape of {run['ticks']} ticks: memory ran "
        "out")
