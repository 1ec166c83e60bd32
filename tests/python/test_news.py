"""News and NewsImpact, and the session inputs built from them and from order-flow dicts.

The builders are reached through session_inputs of the test-only module _core_testing, which
checks its inputs against a ticker list as a tick would: by default the equities AAA (AAA-0,
technology) and BBB (BBB-1, energy), then the rate index UST10Y.
"""

import math
import struct

import pytest

from quorvantis import _core, _core_testing
from leaks import assert_flat

ValidationError = _core.ValidationError
News = _core.News
NewsImpact = _core.NewsImpact
inputs = _core_testing.session_inputs

SECTOR_KEYS = (
    "technology, financial_services, healthcare, energy, consumer_discretionary, "
    "consumer_staples, industrials, materials, real_estate, utilities, telecommunications, "
    "transportation"
)
RATE_INDEX_NEWS = (
    "UST10Y is a rate index. News moves equities through the factor model, which never runs on "
    "an index; move a rate index by writing the yield it reads with pin_macro."
)

IMPACT_DOMAIN = "price_impact must be from -100 to 100 (a log), got "


def refusal(call, kind=ValidationError):
    with pytest.raises(kind) as error:
        call()
    return str(error.value)


class TestNews:
    @pytest.mark.parametrize(
        "news, text",
        [
            (News(), "News(ticker=None, sector=None, price_impact=0)"),
            (News(ticker="AAA", price_impact=2.5), 'News(ticker=Some("AAA"), sector=None, price_impact=2.5)'),
            (News(sector="energy", price_impact=-0.01), 'News(ticker=None, sector=Some("energy"), price_impact=-0.01)'),
            # Plain notation where the number form would take an exponent.
            (News(ticker='a"b\\c\n', price_impact=1e-8), 'News(ticker=Some("a\\"b\\\\c\\n"), sector=None, price_impact=0.00000001)'),
            (News(price_impact=3), "News(ticker=None, sector=None, price_impact=3)"),
        ],
    )
    def test_repr(self, news, text):
        assert repr(news) == text

    def test_fields_read_back(self):
        news = News(ticker="ZZZ", sector="energy", price_impact=0.25)
        assert (news.ticker, news.sector, news.price_impact) == ("ZZZ", "energy", 0.25)
        assert (News().ticker, News().sector, News().price_impact) == (None, None, 0.0)

    @pytest.mark.parametrize(
        "kwargs, text",
        [
            ({"price_impact": math.nan}, "price_impact must be finite, got NaN"),
            ({"price_impact": math.inf}, "price_impact must be finite, got inf"),
            ({"price_impact": -math.inf}, "price_impact must be finite, got -inf"),
            (
                {"sector": "Energy"},
                'unknown sector "Energy". Did you mean "energy"? Sector names are lower case. '
                "Valid sectors: " + SECTOR_KEYS,
            ),
            ({"sector": "tech"}, 'unknown sector "tech". Valid sectors: ' + SECTOR_KEYS),
            # The impact is checked before the sector.
            ({"sector": "tech", "price_impact": math.nan}, "price_impact must be finite, got NaN"),
            # A log move, held to the domain of the day's own news events.
            ({"price_impact": 1.007e52}, IMPACT_DOMAIN + "1.007e52"),
            ({"price_impact": 100.00000000000001}, IMPACT_DOMAIN + "100.00000000000001"),
            ({"price_impact": -100.00000000000001}, IMPACT_DOMAIN + "-100.00000000000001"),
            ({"sector": "tech", "price_impact": -1e3}, IMPACT_DOMAIN + "-1000"),
        ],
    )
    def test_refusals(self, kwargs, text):
        assert refusal(lambda: News(**kwargs)) == text

    @pytest.mark.parametrize("impact", [100.0, -100.0])
    def test_an_impact_at_its_domains_edge_is_accepted(self, impact):
        assert News(price_impact=impact).price_impact == impact

    @pytest.mark.parametrize(
        "args, kwargs, name",
        [
            ((), {"price_impact": None}, "price_impact"),
            ((), {"price_impact": "1"}, "price_impact"),
            ((), {"ticker": 5}, "ticker"),
            ((), {"sector": b"energy"}, "sector"),
            (("AAA",), {}, None),
            ((), {"headline": "x"}, "headline"),
        ],
    )
    def test_argument_shapes_are_type_errors(self, args, kwargs, name):
        text = refusal(lambda: News(*args, **kwargs), TypeError)
        assert text.startswith("News()")
        if name is not None:
            assert name in text

    def test_a_ticker_is_not_looked_up_when_made(self):
        assert News(ticker="NOT-LISTED").ticker == "NOT-LISTED"

    @pytest.mark.parametrize("name", ["ticker", "sector", "price_impact"])
    def test_attributes_are_read_only(self, name):
        with pytest.raises(AttributeError):
            setattr(News(), name, None)

    def test_final_class_with_signature_and_doc(self):
        with pytest.raises(TypeError):
            type("Sub", (News,), {})
        assert News.__module__ == "quorvantis._core"
        assert News.__text_signature__ == "(*, ticker=None, sector=None, price_impact=0.0)"
        assert "market" in News.__doc__ and "never reach the price loop" in News.__doc__


class TestNewsImpact:
    def test_defaults(self):
        impact = NewsImpact()
        assert repr(impact) == "NewsImpact(ticker=None, remaining_impact=0, reversal_phase=false)"
        assert (impact.ticker, impact.sector, impact.sectors) == (None, None, [])
        assert (impact.remaining_impact, impact.reversal_phase) == (0.0, False)

    def test_fields_read_back(self):
        impact = NewsImpact(
            ticker='x"y',
            sector="energy",
            sectors=("utilities", "energy"),
            remaining_impact=-2.5,
            reversal_phase=True,
        )
        assert repr(impact) == 'NewsImpact(ticker=Some("x\\"y"), remaining_impact=-2.5, reversal_phase=true)'
        assert (impact.ticker, impact.sector) == ('x"y', "energy")
        assert impact.sectors == ["utilities", "energy"]
        assert (impact.remaining_impact, impact.reversal_phase) == (-2.5, True)

    def test_sectors_reads_a_new_list(self):
        impact = NewsImpact(sectors=["energy"])
        impact.sectors.append("utilities")
        assert impact.sectors == ["energy"]

    @pytest.mark.parametrize(
        "kwargs, text",
        [
            ({"remaining_impact": math.nan}, "remaining_impact must be finite, got NaN"),
            ({"remaining_impact": -math.inf}, "remaining_impact must be finite, got -inf"),
            ({"sector": "tech"}, 'unknown sector "tech". Valid sectors: ' + SECTOR_KEYS),
            (
                {"sectors": ["energy", "Utilities", "tech"]},
                'unknown sector "Utilities". Did you mean "utilities"? Sector names are lower '
                "case. Valid sectors: " + SECTOR_KEYS,
            ),
            # Finite first, then the sector, then the list in order.
            ({"sector": "tech", "remaining_impact": math.inf}, "remaining_impact must be finite, got inf"),
            ({"sector": "a", "sectors": ["b"]}, 'unknown sector "a". Valid sectors: ' + SECTOR_KEYS),
        ],
    )
    def test_refusals(self, kwargs, text):
        assert refusal(lambda: NewsImpact(**kwargs)) == text

    @pytest.mark.parametrize(
        "kwargs, name",
        [
            ({"sectors": "energy"}, "sectors"),
            ({"sectors": ["energy", 3]}, "sectors"),
            ({"reversal_phase": 1}, "reversal_phase"),
            ({"remaining_impact": None}, "remaining_impact"),
            ({"ticker": 1.0}, "ticker"),
        ],
    )
    def test_argument_shapes_are_type_errors(self, kwargs, name):
        text = refusal(lambda: NewsImpact(**kwargs), TypeError)
        assert text.startswith("NewsImpact()") and name in text

    def test_ticker_and_sectors_are_free_together(self):
        impact = NewsImpact(ticker="anything at all", sector="energy", sectors=["energy"])
        assert impact.ticker == "anything at all"

    @pytest.mark.parametrize(
        "name", ["ticker", "sector", "sectors", "remaining_impact", "reversal_phase"]
    )
    def test_attributes_are_read_only(self, name):
        with pytest.raises(AttributeError):
            setattr(NewsImpact(), name, None)

    def test_final_class_with_signature_and_doc(self):
        with pytest.raises(TypeError):
            type("Sub", (NewsImpact,), {})
        assert NewsImpact.__doc__.splitlines()[0] == "A decaying news impact, carried across ticks."
        assert NewsImpact.__text_signature__ == (
            "(*, ticker=None, sector=None, sectors=None, remaining_impact=0.0, reversal_phase=False)"
        )


class TestBuildNews:
    @pytest.mark.parametrize(
        "news, events, log",
        [
            ([News()], [(None, None, 0.0)], [(None, None, 0.0)]),
            ([News(sector="utilities", price_impact=1)], [(None, "utilities", 1.0)], [(None, "utilities", 1.0)]),
            # A ticker alone takes its company's sector; with a sector it keeps its own.
            ([News(ticker="BBB", price_impact=-2)], [("BBB-1", "energy", -2.0)], [("BBB", "energy", -2.0)]),
            ([News(ticker="AAA", sector="energy")], [("AAA-0", "energy", 0.0)], [("AAA", "energy", 0.0)]),
            ((News(ticker="AAA"), News()), [("AAA-0", "technology", 0.0), (None, None, 0.0)], [("AAA", "technology", 0.0), (None, None, 0.0)]),
            ([], [], []),
            (None, [], []),
        ],
    )
    def test_events_and_their_log_form(self, news, events, log):
        built = inputs(news=news)
        assert built["news"] == events
        assert built["news_log"] == log

    @pytest.mark.parametrize(
        "news, text",
        [
            ([News(ticker="UST10Y")], RATE_INDEX_NEWS),
            ([News(ticker="ZZZ")], 'no instrument with ticker "ZZZ" in this universe'),
            # A rate index this universe does not list is just an unknown ticker.
            ([News(ticker="UST2Y")], 'no instrument with ticker "UST2Y" in this universe'),
            ([News(ticker="aaa")], 'no instrument with ticker "aaa" in this universe'),
            # The first bad element in list order.
            ([News(), News(ticker="Q"), News(ticker="UST10Y")], 'no instrument with ticker "Q" in this universe'),
        ],
    )
    def test_refusals(self, news, text):
        assert refusal(lambda: inputs(news=news)) == text

    @pytest.mark.parametrize(
        "news, text",
        [
            ("AAA", "session_inputs() argument 'news' must be a list of News, not str"),
            (News(), "session_inputs() argument 'news' must be a list of News, not News"),
            ([News(), NewsImpact()], "session_inputs() argument 'news' item 1 must be News, not NewsImpact"),
        ],
    )
    def test_shapes(self, news, text):
        assert refusal(lambda: inputs(news=news), TypeError) == text

    def test_shapes_of_every_item_before_any_ticker(self):
        text = refusal(lambda: inputs(news=[News(ticker="ZZZ"), 7]), TypeError)
        assert "item 1" in text


class TestBuildImpacts:
    def test_records(self):
        built = inputs(
            news_impacts=[
                NewsImpact(ticker="AAA", remaining_impact=0.5, reversal_phase=True),
                NewsImpact(sector="energy", sectors=["utilities"]),
            ]
        )
        # No sector is derived from the ticker.
        assert built["news_impacts"] == [
            ([], "AAA-0", None, 0.5, True),
            (["utilities"], None, "energy", 0.0, False),
        ]

    @pytest.mark.parametrize(
        "impacts, text",
        [
            ([NewsImpact(ticker="UST10Y")], RATE_INDEX_NEWS),
            ([NewsImpact(), NewsImpact(ticker="X")], 'no instrument with ticker "X" in this universe'),
        ],
    )
    def test_refusals(self, impacts, text):
        assert refusal(lambda: inputs(news_impacts=impacts)) == text

    def test_news_is_built_first(self):
        text = refusal(lambda: inputs(news=[News(ticker="N")], news_impacts=[NewsImpact(ticker="I")]))
        assert text == 'no instrument with ticker "N" in this universe'

    def test_shapes(self):
        text = refusal(lambda: inputs(news_impacts=[News()]), TypeError)
        assert text == "session_inputs() argument 'news_impacts' item 0 must be NewsImpact, not News"


FLOW_SHAPE = "session_inputs() argument 'flow' must be a dict of str to (bought, sold) tuples, not "
ABOVE = math.nextafter(1e50, math.inf)  # written 1.0000000000000003e50


class TestBuildFlow:
    def test_byte_order_whatever_the_dict_order(self):
        tickers = ["b", "AAA", "É", "B", "AA", "Z"]
        flow = {"b": (1, 0), "AAA": (2, 0), "É": (3, 0), "B": (4, 0), "AA": (5, 0), "Z": (6, 0)}
        built = inputs(flow=flow, tickers=tickers, ids=[], sectors=[])["flow"]
        # A shorter key before its extensions; UTF-8 bytes above every ASCII letter.
        assert [t for t, _, _ in built] == ["AA", "AAA", "B", "Z", "b", "É"]
        assert built[0] == ("AA", 5.0, 0.0)
        reversed_flow = dict(reversed(list(flow.items())))
        assert inputs(flow=reversed_flow, tickers=tickers, ids=[], sectors=[])["flow"] == built

    def test_rate_index_and_negative_zero_accepted(self):
        built = inputs(flow={"UST10Y": (-0.0, 2), "AAA": (0, 0)})["flow"]
        assert built == [("AAA", 0.0, 0.0), ("UST10Y", -0.0, 2.0)]
        assert math.copysign(1.0, built[1][1]) == -1.0

    @pytest.mark.parametrize("flow", [None, {}])
    def test_absent_or_empty(self, flow):
        assert inputs(flow=flow)["flow"] == []

    @pytest.mark.parametrize(
        "flow, text",
        [
            # The first key in byte order decides, whatever the dict order.
            ({"BBB": (1.0, -1.0), "AAA": (math.inf, 0.0)}, 'order flow for "AAA" must be finite and not negative, got (inf, 0)'),
            ({"AAA": (0, math.nan)}, 'order flow for "AAA" must be finite and not negative, got (0, NaN)'),
            ({"AAA": (-0.5, 0)}, 'order flow for "AAA" must be finite and not negative, got (-0.5, 0)'),
            # Amounts are checked before the ticker.
            ({"ZZZ": (-1, 2.5)}, 'order flow for "ZZZ" must be finite and not negative, got (-1, 2.5)'),
            ({"ZZZ": (1, 2)}, 'no instrument with ticker "ZZZ" in this universe'),
            ({"BBB": (1, 1), "AAB": (1, 1)}, 'no instrument with ticker "AAB" in this universe'),
            # Each side holds to the domain of the book's flows, checked before the ticker.
            ({"AAA": (1e51, 0)}, 'order flow for "AAA" must be from 0 to 10**50, got (1e51, 0)'),
            ({"AAA": (0, ABOVE)},
             'order flow for "AAA" must be from 0 to 10**50, got (0, 1.0000000000000003e50)'),
            ({"ZZZ": (ABOVE, 1)},
             'order flow for "ZZZ" must be from 0 to 10**50, got (1.0000000000000003e50, 1)'),
            ({"BBB": (1e300, 0), "AAA": (0, 1e300)},
             'order flow for "AAA" must be from 0 to 10**50, got (0, 1e300)'),
        ],
    )
    def test_refusals(self, flow, text):
        assert refusal(lambda: inputs(flow=flow)) == text

    def test_amounts_at_the_domains_edge_are_accepted(self):
        assert inputs(flow={"AAA": (1e50, 1e50)})["flow"] == [("AAA", 1e50, 1e50)]

    @pytest.mark.parametrize(
        "flow, type_name",
        [
            ([("AAA", (1, 1))], "list"),
            ({"AAA": [1, 2]}, "list"),
            ({"AAA": (1, 2, 3)}, "a tuple of 3"),
            ({"AAA": ()}, "a tuple of 0"),
            ({"AAA": 1.0}, "float"),
            ({5: (1, 2)}, "int"),
            # Every shape is checked before any value, whatever the byte order says.
            ({"AAA": (math.nan, 0), "BBB": [1, 2]}, "list"),
        ],
    )
    def test_shapes(self, flow, type_name):
        assert refusal(lambda: inputs(flow=flow), TypeError) == FLOW_SHAPE + type_name

    def test_a_non_number_amount_names_the_argument(self):
        text = refusal(lambda: inputs(flow={"AAA": ("1", 2)}), TypeError)
        assert "argument 'flow'" in text

    def test_a_dict_changed_while_read_is_refused_not_crashed(self):
        flow = {}

        class Shrinking:
            def __float__(self):
                flow.clear()
                return 1.0

        flow.update({"AAA": (Shrinking(), 0.0), "BBB": (1.0, 0.0)})
        text = refusal(lambda: inputs(flow=flow), RuntimeError)
        assert text == "dictionary changed size during iteration"

    def test_news_impacts_then_flow(self):
        text = refusal(lambda: inputs(news_impacts=[NewsImpact(ticker="I")], flow={"F": (1, 1)}))
        assert text == 'no instrument with ticker "I" in this universe'


def unpack(packed):
    return struct.unpack(f"<{len(packed) // 8}d", packed)


def session(universe, **inputs_of_the_session):
    engine = _core.Engine(seed=7, universe=universe)
    engine.open_market()
    engine.run_session(9, 30, 3, 390, **inputs_of_the_session)
    return engine


class TestInTheMarket:
    """What the docstrings say News and NewsImpact do to a session."""

    def test_a_news_impact_moves_prints_but_no_mispricing(self):
        universe = _core.random_instruments(1, seed=1)
        plain = session(universe)
        lifted = session(universe, news_impacts=[NewsImpact(ticker="AAA", remaining_impact=0.02)])
        moves = [b - a for a, b in zip(unpack(plain.session_prices()),
                                       unpack(lifted.session_prices()))]  # fmt: skip
        assert len(moves) == 390
        assert sum(1 for m in moves if m != 0.0) == 95
        assert {round(abs(m), 9) for m in moves} == {0.0, 0.01}
        assert plain.session_mispricing_s() == lifted.session_mispricing_s()
        assert unpack(lifted.session_volumes())[-1] > unpack(plain.session_volumes())[-1]

    def test_an_impact_in_its_reversal_phase_changes_nothing(self):
        universe = _core.random_instruments(1, seed=1)
        reversing = NewsImpact(ticker="AAA", remaining_impact=0.02, reversal_phase=True)
        assert session(universe).state_hash() == session(
            universe, news_impacts=[reversing]
        ).state_hash()

    @pytest.mark.parametrize(
        "news, reached",
        [
            (News(ticker="AAA", price_impact=0.02), {"AAA", "technology"}),
            (News(ticker="AAA", sector="energy", price_impact=0.02), {"AAA", "energy"}),
            (News(sector="energy", price_impact=0.02), {"energy"}),
            (News(price_impact=0.02), None),
        ],
        ids=["ticker", "ticker and sector", "sector", "neither"],
    )
    def test_the_scope_table(self, news, reached):
        universe = _core.random_instruments(40, seed=1)
        before = unpack(session(universe).prices())
        after = unpack(session(universe, news=[news]).prices())
        moved = [i for i, (a, b) in enumerate(zip(before, after)) if a != b]
        if reached is None:
            assert len(moved) == len(universe)
        else:
            expected = [i for i, x in enumerate(universe)
                        if x.ticker in reached or x.sector in reached]  # fmt: skip
            assert moved == expected


class TestModule:
    def test_registered_after_tick_result_and_before_arrow_stream(self):
        names = list(vars(_core))
        order = [names.index(n) for n in ("TickResult", "News", "NewsImpact", "ArrowStream")]
        assert order == sorted(order)
        assert names.index("NewsImpact") == names.index("News") + 1


class TestReferences:
    def test_builds_and_refusals_hold_nothing(self):
        news = [News(ticker="AAA"), News(sector="energy")]
        impacts = [NewsImpact(ticker="BBB", sectors=["energy"])]
        flow = {"AAA": (1.0, 2.0), "UST10Y": (0.0, 1.0)}
        bad_inputs = [
            {"news": [News(ticker="ZZZ")]},
            {"news_impacts": [News()]},
            {"flow": {"AAA": [1, 2]}},
            {"flow": {"AAA": (math.nan, 0)}},
        ]

        def once():
            inputs(news=news, news_impacts=impacts, flow=flow)
            for kwargs in bad_inputs:
                try:
                    inputs(**kwargs)
                except (ValidationError, TypeError):
                    pass
            repr(news[0]), impacts[0].sectors

        assert_flat(once, [news, news[0], impacts[0], flow], warm=1000, rounds=20000,
                    blocks=100, collect=False)
