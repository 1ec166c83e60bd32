"""Seeds, rates, sector keys and preset names: the checks every boundary shares."""

import pytest

from quorvantis import _core

RANGE = "an integer from 0 to 2**64 - 1 (18446744073709551615)"

PRESETS = [
    "pt-v1", "pt-v2", "pt-v3", "pt-v4", "pt-v5", "pt-v6", "pt-v7", "pt-v8", "pt-v9", "pt-v10",
    "pt-v11", "pt-v12", "pt-v13", "pt-v14", "pt-v15", "pt-v16", "pt-v18", "pt-v19", "pt-v20",
    "pt-v21",
]  # fmt: skip
SECTORS = [
    "technology", "financial_services", "healthcare", "energy", "consumer_discretionary",
    "consumer_staples", "industrials", "materials", "real_estate", "utilities",
    "telecommunications", "transportation",
]  # fmt: skip


class IndexOnly:
    """An object that declares itself an integer, as array scalars do."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return "<IndexOnly>"


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


class TestCheckSeed:
    @pytest.mark.parametrize(
        "value, seed",
        [(0, 0), (7, 7), (2**64 - 1, 2**64 - 1), (IndexOnly(42), 42), (True + 1, 2)],
    )
    def test_accepts_every_unsigned_64_bit_integer(self, value, seed):
        result = _core.check_seed(value)
        assert result == seed and type(result) is int

    @pytest.mark.parametrize(
        "value, name, message",
        [
            (-1, "seed", f"seed must be {RANGE}, got -1"),
            (2**64, "seed", f"seed must be {RANGE}, got 18446744073709551616"),
            (IndexOnly(-5), "seed", f"seed must be {RANGE}, got <IndexOnly>"),
            (False, "seed", f"seed must be {RANGE}, got False, a bool"),
            (True, "universe_seed", f"universe_seed must be {RANGE}, got True, a bool"),
            ("7", "seed", f"seed must be {RANGE}, got '7', a str"),
            (1.5, "universe_seed", f"universe_seed must be {RANGE}, got 1.5, a float"),
            (None, "seed", f"seed must be {RANGE}, got None, a NoneType"),
            (BadRepr(), "seed", f"seed must be {RANGE}, got ?, a BadRepr"),
        ],
    )
    def test_refusals(self, value, name, message):
        with pytest.raises(_core.ValidationError) as error:
            _core.check_seed(value, name)
        assert str(error.value) == message


class TestCheckRate:
    @pytest.mark.parametrize(
        "name, fraction",
        [("federal_funds_rate", 0.5), ("x", -0.05), ("gdp_growth", -0.08), ("x", 0), ("x", False)],
    )
    def test_plausible_rates_pass(self, name, fraction):
        result = _core.check_rate(name, fraction)
        assert result == fraction and type(result) is float

    @pytest.mark.parametrize(
        "name, fraction, message",
        [
            ("inflation_rate", -0.08,
             "inflation_rate = -0.08 is outside the plausible range [-0.05, 0.5]"),
            ("federal_funds_rate", 5.0,
             "federal_funds_rate = 5 is outside the plausible range [-0.05, 0.5] - this looks "
             "like a percent value. Rates are FRACTIONAL here: pass 0.05 for 5%."),
            ("x", 100, "x = 100 is outside the plausible range [-0.05, 0.5] - this looks like a "
                       "percent value. Rates are FRACTIONAL here: pass 1 for 100%."),
            ("x", 150.0, "x = 150 is outside the plausible range [-0.05, 0.5]"),
            ("gdp_growth", -0.2, "gdp_growth = -0.2 is outside the plausible range [-0.1, 0.5]"),
            ("x", float("nan"), "x is NaN"),
            ("x", float("-inf"), "x = -inf is outside the plausible range [-0.05, 0.5]"),
        ],
    )  # fmt: skip
    def test_refusals(self, name, fraction, message):
        with pytest.raises(_core.ValidationError) as error:
            _core.check_rate(name, fraction)
        assert str(error.value) == message


class TestTables:
    def test_sectors(self):
        assert _core.sectors() == SECTORS

    def test_preset_names(self):
        names = _core.preset_names()
        assert names == PRESETS
        assert len(names) == 20 and "pt-v17" not in names
        assert names[15] == "pt-v16" and names[16] == "pt-v18"


# A caller's text as messages quote it: Cc, Cf, Co, Cn, Zl and Zp written as \u{hex}, NUL
# included; a no-break space (Zs) stands as it is.
QUOTED_BY_CATEGORY = [
    ("a\x00b", "a\\u{0}b"),
    ("zero\u200bwidth", "zero\\u{200b}width"),
    ("\ue000", "\\u{e000}"),
    ("\u0378", "\\u{378}"),
    ("\U0010ffff", "\\u{10ffff}"),
    ("\u2028\u2029", "\\u{2028}\\u{2029}"),
    ("a\xa0b", "a\xa0b"),
]


class TestModelPreset:
    def test_default_is_pt_v21(self):
        assert _core.model_preset() == {
            "name": "pt-v21",
            "mispricing_half_life_days": 60.0,
            "mispricing_phi": 0.9885140203528962,
            "momentum_theta": 0.018551562499999993,
            "mispricing_cap": 0.9,
            "daily_shock_cap": 0.15,
            "crowd_valuation_gain": 0.006,
            "crowd_momentum_gain": 0.02,
            "crowd_lean_cap": 0.02,
        }
        assert list(_core.model_preset(None)) == list(_core.model_preset())

    def test_named_preset_keeps_its_name(self):
        preset = _core.model_preset("pt-v1")
        assert preset["name"] == "pt-v1"
        assert preset["momentum_theta"] == 0.01

    @pytest.mark.parametrize(
        "name, message",
        [
            ("Pt-V1", 'unknown model preset "Pt-V1". Did you mean "pt-v1"? Preset names are '
                      "lower case. Shipped presets: " + ", ".join(PRESETS)),
            ("pt-v17", 'unknown model preset "pt-v17". Shipped presets: ' + ", ".join(PRESETS)),
            ("a\tb\x7f", 'unknown model preset "a\\tb\\u{7f}". Shipped presets: '
                         + ", ".join(PRESETS)),
            *[(name, f'unknown model preset "{shown}". Shipped presets: ' + ", ".join(PRESETS))
              for name, shown in QUOTED_BY_CATEGORY],
        ],
    )  # fmt: skip
    def test_unknown_names(self, name, message):
        with pytest.raises(_core.ValidationError) as error:
            _core.model_preset(name)
        assert str(error.value) == message
