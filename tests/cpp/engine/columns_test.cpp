/*
 * Checks the calls that read and write one price field across the roster as a list of doubles, and
 * the calls that patch, overlay, log or reposition an engine's random streams. Column tests write
 * through set_column, then compare what column returns with the values held in the roster.
 * set_column answers with an optional refusal, so a false result means the write was accepted.
 * Draw tests go through engine.generators and look at the overlay, log and position that a stream
 * is left with. Each test assembles its own engine, so the tests can run in any order.
 */
#include "engine/columns.h"

#include "engine/engine.h"
#include "params.h"
#include "rng.h"
#include "snapshot/state_hash.h"
#include "support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using qv::DrawKind;
using qv::DrawStream;
using qv::Engine;
using qv::ModelParams;
using qv::snapshot::PriceField;
namespace snap = qv::snapshot;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Tests that write a column rely on the roster size of three: an accepted list has one value per
// company, in roster order.
Engine three() {
    return qv::test::assembled_engine(3, *ModelParams::preset(qv::DEFAULT_PRESET));
}

// Comparing bit patterns lets a NaN equal itself and tells -0.0 from 0.0; == on doubles does
// neither.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The optional field's slot in a company's price state, or null for a plain field.
const std::optional<double>* optional_slot(const qv::TickStock& s, PriceField field) {
    // These seven fields can be absent. The plain ones are handled in held, so a field belongs in
    // exactly one of the two switches.
    switch (field) {
    case PriceField::mispricing_s: return &s.mispricing_s;
    case PriceField::maker_inventory: return &s.maker_inventory;
    case PriceField::previous_tick_price: return &s.previous_tick_price;
    case PriceField::mispricing_s_prev_close: return &s.mispricing_s_prev_close;
    case PriceField::mispricing_momentum: return &s.mispricing_momentum;
    case PriceField::last_daily_return: return &s.last_daily_return;
    case PriceField::beta: return &s.beta;
    default: return nullptr;
    }
}

// The field as the company holds it: NaN for an absent optional value.
double held(const qv::TickStock& s, PriceField field) {
    // Optional fields are settled first, which leaves only the eleven plain fields for the switch
    // below.
    if (const std::optional<double>* slot = optional_slot(s, field)) return slot->value_or(NaN);
    switch (field) {
    case PriceField::price: return s.price;
    case PriceField::previous_close: return s.previous_close;
    case PriceField::open: return s.open;
    case PriceField::high: return s.high;
    case PriceField::low: return s.low;
    case PriceField::volume: return s.volume;
    case PriceField::market_cap: return s.market_cap;
    case PriceField::garch_variance: return s.garch_variance;
    case PriceField::avg_volume: return s.avg_volume;
    case PriceField::short_interest: return s.short_interest;
    case PriceField::float_shares: return s.float_shares;
    // A field missing from both switches reads as 0.0. That can't match the 1.25 written to the
    // first company, so the round trip fails and exposes the omission.
    default: return 0.0;
    }
}

TEST(EngineColumns, EveryFieldRoundTripsAndTouchesNoOtherColumn) {
    // Seven optional and eleven plain fields make 18. When this count changes, optional_slot and
    // held need the same change.
    ASSERT_EQ(qv::COLUMN_FIELDS.size(), 18U);
    for (const std::string_view name : qv::COLUMN_FIELDS) {
        SCOPED_TRACE(std::string(name));
        const std::optional<PriceField> field = snap::parse_column(name);
        ASSERT_TRUE(field.has_value());
        // A fresh engine for each field keeps the NaN and -0.0 written for one field out of the
        // next field's starting values.
        Engine engine = three();
        std::vector<std::vector<double>> before;
        // Saved in COLUMN_FIELDS order, so before[c][i] is field c of company i in the comparison
        // at the end.
        for (const std::string_view other : qv::COLUMN_FIELDS)
            before.push_back(qv::column(engine, *snap::parse_column(other)));

        // An ordinary number, a NaN that an optional field can only store as absence, and a
        // negative zero whose sign must survive.
        const std::vector<double> written = {1.25, NaN, -0.0};
        ASSERT_FALSE(qv::set_column(engine, *field, written));
        const std::vector<double> read = qv::column(engine, *field);
        ASSERT_EQ(read.size(), 3U);
        EXPECT_EQ(read[0], 1.25);
        EXPECT_TRUE(std::isnan(read[1]));
        EXPECT_EQ(bits(read[2]), bits(-0.0));
        // The first checks could pass on a value kept somewhere else; this one ties the column to
        // the company struct. An absent optional has to read as the same quiet NaN pattern that
        // held returns.
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(bits(read[i]), bits(held(engine.roster[i].stock, *field)));
        // NaN written clears an optional value; a plain one holds the NaN.
        if (const std::optional<double>* slot = optional_slot(engine.roster[1].stock, *field)) {
            EXPECT_FALSE(slot->has_value());
            // Only NaN means absent: -0.0 equals zero but is still a value, so company 2 keeps its
            // slot filled.
            EXPECT_TRUE(optional_slot(engine.roster[2].stock, *field)->has_value());
        }
        for (std::size_t c = 0; c < qv::COLUMN_FIELDS.size(); ++c) {
            if (qv::COLUMN_FIELDS[c] == name) continue;
            const std::vector<double> now =
                qv::column(engine, *snap::parse_column(qv::COLUMN_FIELDS[c]));
            // Compared by bits, so an absent value that read as NaN before and still does counts
            // as unchanged.
            for (std::size_t i = 0; i < 3; ++i)
                EXPECT_EQ(bits(now[i]), bits(before[c][i])) << qv::COLUMN_FIELDS[c];
        }
    }
}

// Follows absence both ways: a reset beta reads as NaN, a written number fills the slot again, and
// a written NaN empties it.
TEST(EngineColumns, OptionalBetaGoesAbsentForNaNAndReadsNaNAgain) {
    Engine engine = three();
    engine.roster[0].stock.beta.reset();
    EXPECT_TRUE(std::isnan(qv::column(engine, PriceField::beta)[0]));
    ASSERT_FALSE(qv::set_column(engine, PriceField::beta, std::vector<double>{0.5, NaN, 2.0}));
    EXPECT_EQ(engine.roster[0].stock.beta, 0.5);
    EXPECT_FALSE(engine.roster[1].stock.beta.has_value());
    EXPECT_TRUE(std::isnan(qv::column(engine, PriceField::beta)[1]));
}

// A column write stores just its own field. Market cap isn't worked out again from the new price
// and the high isn't raised to cover it, so a caller who wants them to agree must write them as
// well.
TEST(EngineColumns, WritingPriceLeavesMarketCapAndTheRangeAlone) {
    Engine engine = three();
    const std::vector<double> caps = qv::column(engine, PriceField::market_cap);
    const std::vector<double> highs = qv::column(engine, PriceField::high);
    ASSERT_FALSE(qv::set_column(engine, PriceField::price, std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(qv::column(engine, PriceField::price), (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(qv::column(engine, PriceField::market_cap), caps);
    EXPECT_EQ(qv::column(engine, PriceField::high), highs);
}

TEST(EngineColumns, WrongCountIsRefusedAndChangesNothing) {
    Engine engine = three();
    // A hash of the state before and after would catch a partial write, such as three of the four
    // prices stored before the count is checked.
    const qv::Sha256Digest before = qv::snapshot::state_hash_with_pending(engine, {});
    const std::optional<qv::Refusal> refused =
        qv::set_column(engine, PriceField::price, std::vector<double>{1.0, 2.0, 3.0, 4.0});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->text, "expected 3 values for 3 companies, got 4");
    EXPECT_EQ(refused->kind, qv::RefusalKind::validation);
    EXPECT_EQ(qv::snapshot::state_hash_with_pending(engine, {}), before);
}

// The required count is the roster size even at 0, so an empty list is a valid write and a single
// value is one too many.
TEST(EngineColumns, EmptyRosterHasEmptyColumnsAndAcceptsOnlyAnEmptyList) {
    Engine engine = qv::test::assembled_engine(0, *ModelParams::preset(qv::DEFAULT_PRESET));
    EXPECT_TRUE(qv::column(engine, PriceField::beta).empty());
    EXPECT_TRUE(qv::ids(engine).empty());
    EXPECT_FALSE(qv::set_column(engine, PriceField::price, std::vector<double>{}));
    EXPECT_EQ(qv::set_column(engine, PriceField::price, std::vector<double>{1.0})->text,
              "expected 0 values for 0 companies, got 1");
}

// An id is the ticker, a dash and the roster position, so the first company's id ends in "-0".
// Rate tickers are a separate list, empty until instruments are installed.
TEST(EngineColumns, IdsAreTickerAndPositionNotTickers) {
    Engine engine = three();
    const std::vector<std::string> ids = qv::ids(engine);
    ASSERT_EQ(ids.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(ids[i], engine.roster[i].ticker + "-" + std::to_string(i));
    EXPECT_TRUE(qv::rate_tickers(engine).empty());
    qv::test::install_test_rates(engine);
    EXPECT_EQ(qv::rate_tickers(engine), (std::vector<std::string>{"UST2Y", "UST10Y", "IGCORP"}));
}

// ---- Draw control ---------------------------------------------------------------------------

std::vector<qv::DrawOverlay::Entry> entries(const Engine& engine, DrawStream stream) {
    // A stream without patches has a null overlay, which is turned into an empty list here. Tests
    // that must show the overlay is gone ask overlay() itself.
    const qv::DrawOverlay* overlay = engine.generators.stream(stream).overlay();
    if (overlay == nullptr) return {};
    return {overlay->begin(), overlay->end()};
}

TEST(DrawControl, PatchesReachOnlyTheirStreamAndReplaceEarlierOnes) {
    Engine engine = three();
    // An entry is identified by kind and index together, so the second write to normal 4 replaces
    // 1.0 with 2.0 and leaves uniform 9 alone.
    qv::patch_draw(engine, DrawStream::volume_idio, DrawKind::normal, 4, 1.0);
    qv::patch_draw(engine, DrawStream::volume_idio, DrawKind::uniform, 9, 0.5);
    qv::patch_draw(engine, DrawStream::volume_idio, DrawKind::normal, 4, 2.0);
    qv::patch_draw(engine, DrawStream::news, DrawKind::uniform, 0, 0.125);
    using E = qv::DrawOverlay::Entry;
    // The comparison depends on order: uniform 9 is expected ahead of normal 4, though normal 4
    // was patched first.
    EXPECT_EQ(entries(engine, DrawStream::volume_idio),
              (std::vector<E>{{DrawKind::uniform, 9, 0.5}, {DrawKind::normal, 4, 2.0}}));
    EXPECT_EQ(entries(engine, DrawStream::news), (std::vector<E>{{DrawKind::uniform, 0, 0.125}}));
    EXPECT_EQ(engine.generators.stream(DrawStream::market).overlay(), nullptr);
    // The news stream's first uniform now delivers the patched value; the generator moves on.
    qv::GameRng& news = engine.generators.stream(DrawStream::news);
    // A patched draw must still step the generator, or the draws after it would fall out of line
    // with an unpatched run.
    const std::uint64_t state = news.state();
    EXPECT_EQ(news.next_f64(), 0.125);
    EXPECT_NE(news.state(), state);
}

// patch_draw adds to a stream's overlay, while set_draw_overlay replaces it whole, so uniform 1 is
// gone once the new overlay is in. An empty overlay and nullopt both end with a null pointer.
TEST(DrawControl, OverlayInstallReplacesAndEmptyRemoves) {
    Engine engine = three();
    qv::patch_draw(engine, DrawStream::jumps, DrawKind::uniform, 1, 0.3);
    qv::DrawOverlay overlay;
    overlay.insert_or_assign(DrawKind::normal, 2, -1.0);
    qv::set_draw_overlay(engine, DrawStream::jumps, overlay);
    EXPECT_EQ(entries(engine, DrawStream::jumps),
              (std::vector<qv::DrawOverlay::Entry>{{DrawKind::normal, 2, -1.0}}));
    qv::set_draw_overlay(engine, DrawStream::jumps, qv::DrawOverlay{});
    EXPECT_EQ(engine.generators.stream(DrawStream::jumps).overlay(), nullptr);
    // Puts an overlay back first, so that the nullopt call has something to remove.
    qv::patch_draw(engine, DrawStream::jumps, DrawKind::uniform, 1, 0.3);
    qv::set_draw_overlay(engine, DrawStream::jumps, std::nullopt);
    EXPECT_EQ(engine.generators.stream(DrawStream::jumps).overlay(), nullptr);
}

TEST(DrawControl, LogWindowsWidenAndKeepTheirRecords) {
    Engine engine = three();
    qv::enable_draw_log(engine, DrawStream::overnight, 3, 5);
    qv::GameRng& rng = engine.generators.stream(DrawStream::overnight);
    // Day 4 lies within the window of 3 to 5, so the next draw is recorded.
    rng.set_day(4);
    (void)rng.next_f64();
    // The window becomes the span of both requests: 3 to 5 and 10 to 12 give 3 to 12, and the
    // record already taken stays.
    qv::enable_draw_log(engine, DrawStream::overnight, 10, 12);
    ASSERT_NE(rng.log(), nullptr);
    EXPECT_EQ(rng.log()->from_day, 3);
    EXPECT_EQ(rng.log()->to_day, 12);
    EXPECT_EQ(rng.log()->records.size(), 1U);
    // 7 to 8 already lies inside 3 to 12, so the window must not shrink to it.
    qv::enable_draw_log(engine, DrawStream::overnight, 7, 8);
    EXPECT_EQ(rng.log()->from_day, 3);
    EXPECT_EQ(rng.log()->to_day, 12);
    // Day 9 is in none of the three requested ranges; it is recorded because the log keeps one
    // joined window, gaps included.
    rng.set_day(9);
    (void)rng.next_normal();
    EXPECT_EQ(rng.log()->records.size(), 2U);
    EXPECT_EQ(engine.generators.stream(DrawStream::market).log(), nullptr);
}

TEST(DrawControl, RngStateInstallsPositionsAndDropsPatchesLogsAndLabels) {
    Engine engine = three();
    qv::test::patch_and_log_test_draws(engine);
    // Sets a label, and a day on the next line, so the zeros checked later show a real reset.
    engine.generators.stream(DrawStream::news).label(qv::DrawSite::news_u, 7);
    engine.generators.stream(DrawStream::news).set_day(5);
    const qv::RngParts nowcast = engine.generators.cycle_nowcast_rng.parts();
    std::array<qv::RngParts, qv::DRAW_STREAM_COUNT> positions{};
    for (std::size_t id = 0; id < qv::DRAW_STREAM_COUNT; ++id) {
        // Each stream gets different parts, so a swap would show. Stream 3 gets state 1003,
        // increment 7, 3 uniforms, 9 normals and no spare; stream 4 gets a spare of 2.0.
        // Increments are odd, as PCG requires.
        positions[id] = qv::RngParts{.spare = id % 2 == 0 ? std::optional<double>(0.5 * id)
                                                          : std::nullopt,
                                     .state = 1000 + id,
                                     .increment = 2 * id + 1,
                                     .uniforms = id,
                                     .normals = 3 * id};
    }
    qv::set_rng_state(engine, positions);
    for (std::size_t id = 0; id < qv::DRAW_STREAM_COUNT; ++id) {
        SCOPED_TRACE(id);
        const qv::GameRng& rng = engine.generators.streams[id];
        EXPECT_EQ(rng.parts(), positions[id]);
        EXPECT_EQ(rng.overlay(), nullptr);
        EXPECT_EQ(rng.log(), nullptr);
        EXPECT_EQ(rng.day(), 0);
        EXPECT_EQ(rng.tag(), 0U);
        EXPECT_EQ(rng.site(), qv::DrawSite::unset);
    }
    // The nowcast generator is not among the positions passed in, so it must stay where it was.
    EXPECT_EQ(engine.generators.cycle_nowcast_rng.parts(), nowcast);
}

TEST(DrawControl, UnknownStreamIsAnInternalFailure) {
    Engine engine = three();
    // Streams are numbered from 0, so 10 is the first value past the ten that exist. A bad stream
    // number throws, unlike a wrong value count, which comes back as a refusal.
    const auto eleventh = static_cast<DrawStream>(10);
    EXPECT_THROW(qv::patch_draw(engine, eleventh, DrawKind::uniform, 0, 0.0), qv::InternalFailure);
    EXPECT_THROW(qv::enable_draw_log(engine, eleventh, 0, 1), qv::InternalFailure);
}

}  // namespace
