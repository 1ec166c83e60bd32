"""MispricingState and FairValue, the valuation functions' values."""

import pytest

from quorvantis import _core
from quorvantis._core import FairValue, MispricingState


class TestMispricingState:
    @pytest.mark.parametrize(
        "args, s, s_prev",
        [
            ((), 0.0, 0.0),
            ((0.25,), 0.25, 0.25),
            ((2.0,), 0.9, 0.9),  # a state at rest sits inside the cap
            ((-3,), -0.9, -0.9),
            ((2.0, 0.1), 2.0, 0.1),  # a given history is kept as it is
            ((0.1, None), 0.1, 0.1),
            ((-5.0, 7.0), -5.0, 7.0),
        ],
    )
    def test_construction(self, args, s, s_prev):
        state = MispricingState(*args)
        assert (state.s, state.s_prev) == (s, s_prev)

    @pytest.mark.parametrize(
        "kwargs, text",
        [
            ({}, "MispricingState(s=0, s_prev=0)"),
            ({"s": -0.25}, "MispricingState(s=-0.25, s_prev=-0.25)"),
            ({"s": 1.5, "s_prev": 0.0000001}, "MispricingState(s=1.5, s_prev=0.0000001)"),
        ],
    )
    def test_repr(self, kwargs, text):
        assert repr(MispricingState(**kwargs)) == text

    @pytest.mark.parametrize(
        "args, message",
        [
            ((float("nan"),), "s must be finite, got NaN"),
            ((float("inf"), 0.0), "s must be finite, got inf"),
            ((0.0, float("-inf")), "s_prev must be finite, got -inf"),
        ],
    )
    def test_non_finite_values_are_refused(self, args, message):
        with pytest.raises(_core.ValidationError) as error:
            MispricingState(*args)
        assert str(error.value) == message

    def test_is_immutable(self):
        state = MispricingState(0.1)
        with pytest.raises(AttributeError):
            state.s = 0.2

    def test_docstrings(self):
        assert MispricingState.__doc__.startswith("The daily log-mispricing state.")
        assert MispricingState.s.__doc__ == "Current log-mispricing."


class TestFairValue:
    def test_has_no_constructor(self):
        with pytest.raises(TypeError):
            FairValue()

    @pytest.mark.parametrize(
        "getter, doc",
        [
            ("fair_value", "Fair value per share."),
            (
                "target_pe",
                "The multiple EPS is valued at: sector_anchor_pe x rate_adjustment x "
                "qe_adjustment. Zero on the book-value path; a book floor (fair_value_book_floor) "
                "can lift fair_value above eps x target_pe.",
            ),
            ("sector_anchor_pe", "The sector's anchor multiple, before adjustment."),
            ("rate_adjustment", "Rate adjustment applied to the anchor."),
            ("qe_adjustment", "QE adjustment applied to the anchor."),
            ("book_value_path", "True when valued off book because EPS was not positive."),
        ],
    )
    def test_getters(self, getter, doc):
        assert getattr(FairValue, getter).__doc__ == doc

    def test_docstring(self):
        assert FairValue.__doc__.startswith("A fair-value result and its decomposition.")

    def test_target_pe_is_the_product_and_a_book_floor_can_lift_the_value_past_it(self):
        floored = _core.fair_value(
            eps=0.1, sector="technology", book_value_per_share=100.0, fair_value_book_floor=1.0
        )
        parts = floored.sector_anchor_pe * floored.rate_adjustment * floored.qe_adjustment
        assert floored.target_pe == parts == 33.92
        assert not floored.book_value_path
        assert floored.fair_value == 120.0 > 0.1 * floored.target_pe
