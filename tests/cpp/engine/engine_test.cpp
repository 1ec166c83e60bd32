/*
 * Checks what an assembled engine promises: how its generators are seeded, how its per-name
 * columns are sized and kept aligned, what copies share, and what its fingerprint, innovations,
 * rate marks, books and volatility view return. Parameters are chosen before assembly, since they
 * decide which optional columns and opening draws exist; other state is then set directly on the
 * engine's fields. Seeding is compared with a derivation and a PCG32 written out here, so a
 * mistake in the engine's own tables can't confirm itself. Other expected values are worked by
 * hand or taken from a second engine.
 */
#include "engine/engine.h"

#include "agent_book.h"
#include "economy/state.h"
#include "engine/book.h"
#include "hash.h"
#include "market_maker.h"
#include "order_book.h"
#include "params.h"
#include "params_digest.h"
#include "rates.h"
#include "rng.h"
#include "sectors.h"
#include "support.h"
#include "universe.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using qv::ColumnExtent;
using qv::DrawStream;
using qv::Engine;
using qv::Factor;
using qv::GameRng;
using qv::ModelParams;
using qv::OrderBook;
using qv::RateInstrument;
using qv::RateLiveMarks;
using qv::RngParts;
using qv::test::assembled_engine;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr std::uint64_t SEED = 42;  // assembled_engine's default root

// Returns a copy, so a test can edit its parameters without touching the preset or another test.
ModelParams defaults() { return *ModelParams::preset(qv::DEFAULT_PRESET); }

// ---- Independent seeding reference ----------------------------------------------------------

// The stream constants of the long derivation form, written out here so the check does not
// lean on the table it checks.
struct StreamConstant {
    // The generator number handed to the derivation. It is matched by value and is not a position
    // in the table.
    std::uint32_t k;
    // XORed with the root before mixing, in the long form only.
    std::uint64_t c;
};
// The numbers run from 0 to 9 and then skip to 11 and 13, which is why constant_of searches rather
// than indexes.
constexpr std::array<StreamConstant, 12> STREAM_CONSTANTS{{
    {0, 0xbfd072d908468bc5},
    {1, 0x564b4c4e6f7a3796},
    {2, 0xb0dd871a4e016571},
    {3, 0x8a769282ca0b801e},
    {4, 0xeca115411936284c},
    {5, 0x917a36a00677fc74},
    {6, 0xea44aa1c9877ab3e},
    {7, 0xba9219234d3b368f},
    {8, 0x5922412f59ca3363},
    {9, 0xc1a487165c3f3f33},
    {11, 0x90405732b148ec20},
    {13, 0x57d2ff0aef8614b4},
}};

// An unlisted k records a failure and returns 0, so the test carries on. GoogleTest's fatal
// assertions need a void function and couldn't be used here.
std::uint64_t constant_of(std::uint32_t k) {
    for (const StreamConstant& entry : STREAM_CONSTANTS)
        if (entry.k == k) return entry.c;
    ADD_FAILURE() << "no stream constant for k = " << k;
    return 0;
}

// The multiplier of the generator's 64-bit step. The products are meant to wrap modulo 2^64, which
// unsigned arithmetic guarantees.
constexpr std::uint64_t PCG_M = 0x5851f42d4c957f2d;

// The PCG32 reference seeding and XSH-RR output, written out.
struct Pcg {
    std::uint64_t state;
    // Stays fixed and odd for the life of the generator; two generators with different increments
    // follow different sequences.
    std::uint64_t increment;

    // PCG seeding steps once from state 0, adds the seed and steps again. The first step leaves
    // just the increment, so both steps fold into (increment + seed) * PCG_M + increment. Doubling
    // the sequence and adding 1 makes the increment odd, which the full period needs.
    static Pcg seeded(std::uint64_t seed, std::uint64_t sequence) {
        const std::uint64_t increment = 2 * sequence + 1;
        return {(increment + seed) * PCG_M + increment, increment};
    }
    std::uint32_t next() {
        // The output comes from the state before the step, so the first draw already depends on
        // the seeded state.
        const std::uint64_t old = state;
        state = old * PCG_M + increment;
        // The shift by 27 leaves 37 bits and the cast keeps the low 32. The state's top five bits,
        // a number from 0 to 31, then choose how far to rotate them.
        const auto xorshifted = static_cast<std::uint32_t>(((old >> 18) ^ old) >> 27);
        return std::rotr(xorshifted, static_cast<int>(old >> 59));
    }
};

// Seed and sequence of generator k of root r, by the two forms of the derivation.
qv::DerivedSeed reference_derive(std::uint64_t root, std::uint32_t k) {
    // A root below 2^32 fits in the upper half of a word with k in the lower half, and the seed is
    // the top 32 bits of the mix. A larger root would lose bits in that shift, so it is XORed
    // whole with the constant for k. The sequence bases keep the forms apart: k = 11 gives 267 in
    // the short form and 779 in the long.
    if (root >= (std::uint64_t{1} << 32))
        return {qv::mix(root ^ constant_of(k)), 768 + std::uint64_t{k}};
    return {qv::mix((root << 32) + k) >> 32, 256 + std::uint64_t{k}};
}

Pcg reference_generator(std::uint64_t root, std::uint32_t k) {
    const qv::DerivedSeed derived = reference_derive(root, k);
    return Pcg::seeded(derived.seed, derived.sequence);
}

// Every generator's position: the ten streams, then the cycle nowcast.
std::vector<RngParts> generator_parts(const Engine& engine) {
    // The parts are copied out, so a list taken earlier still shows the old positions after the
    // engine has drawn.
    std::vector<RngParts> parts;
    for (const GameRng& rng : engine.generators.streams) parts.push_back(rng.parts());
    parts.push_back(engine.generators.cycle_nowcast_rng.parts());
    return parts;
}

// Any k of 10 or more yields the nowcast generator, so callers pass 0 to 9 for the streams and 11
// for the nowcast.
const GameRng& generator_k(const Engine& engine, std::uint32_t k) {
    return k < qv::DRAW_STREAM_COUNT ? engine.generators.streams[k]
                                     : engine.generators.cycle_nowcast_rng;
}

TEST(EngineSeeding, RootsEitherSideOfTwoPow32TakeTheirDerivationForms) {
    struct Case {
        const char* name;
        std::uint64_t root;
        std::uint64_t sequence_base;  // 256 for the short form, 768 for the long
    };
    // The last root of the short form and the first of the long one, so a limit that is off by one
    // fails one of the cases.
    const Case cases[] = {
        {"2^32 - 1: upper 32 bits of mix, sequences 256 + k", 4294967295ULL, 256},
        {"2^32: mix of root XOR C_k, sequences 768 + k", 4294967296ULL, 768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Engine engine = assembled_engine(2, defaults(), c.root);
        // The ten streams and the nowcast generator, 11. Number 10 is left out because generator_k
        // would answer it with the nowcast generator too.
        for (const std::uint32_t k : {0U, 1U, 2U, 3U, 4U, 5U, 6U, 7U, 8U, 9U, 11U}) {
            SCOPED_TRACE(k);
            Pcg expected = reference_generator(c.root, k);
            const GameRng& rng = generator_k(engine, k);
            // For k = 11 this is 2 * 267 + 1 = 535 in the short form and 2 * 779 + 1 = 1559 in the
            // long.
            EXPECT_EQ(rng.increment(), 2 * (c.sequence_base + k) + 1);
            EXPECT_EQ(rng.state(), expected.state);
            EXPECT_EQ(qv::derive(c.root, k), reference_derive(c.root, k));
            // The engine is const, so the draws are made on a copy. Three outputs check the step
            // and the output function, which the seeded state alone would not.
            GameRng copy = rng;
            for (int draw = 0; draw < 3; ++draw) EXPECT_EQ(copy.next_u32_raw(), expected.next());
        }
        // The earnings key joins two outputs of its own generator, the first as the upper 32 bits.
        // They are drawn in separate statements because C++ doesn't fix the order in which the
        // operands of + are evaluated.
        Pcg earnings = reference_generator(c.root, qv::EARNINGS_KEY_GENERATOR);
        const std::uint64_t high = earnings.next();
        const std::uint64_t low = earnings.next();
        EXPECT_EQ(engine.generators.earnings_key, high * 4294967296ULL + low);
        // The publication key is a mix of the root with a constant, by the same formula for short
        // and long roots, and uses up no draw.
        EXPECT_EQ(engine.generators.publication_key, qv::mix(c.root ^ 0x5055424cffffffffULL));
    }
}

TEST(EngineSeeding, OpeningGeneratorExistsOnlyForAnOpeningSigma) {
    struct Case {
        const char* name;
        double mispricing_sigma;
        double market_sigma;
        bool draws;
    };
    const Case cases[] = {
        {"both sigmas 0: no opening generator", 0.0, 0.0, false},
        {"mispricing sigma alone", 0.3, 0.0, true},
        {"market sigma alone", 0.0, 0.2, true},
    };
    // The reference has no opening draws at all. Each case must match its generator positions and
    // both keys, so turning on an opening sigma can't shift any other stream of the same root.
    ModelParams off = defaults();
    off.opening_mispricing_sigma = 0.0;
    off.opening_market_sigma = 0.0;
    const Engine reference = assembled_engine(3, off);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = defaults();
        params.opening_mispricing_sigma = c.mispricing_sigma;
        params.opening_market_sigma = c.market_sigma;
        const Engine engine = assembled_engine(3, params);
        const std::vector<double>& z = engine.names.day.opening_z;
        if (!c.draws) {
            EXPECT_TRUE(z.empty());
        } else {
            ASSERT_EQ(z.size(), 4U);  // three companies, then the market draw
            GameRng opening = GameRng::seeded(qv::derive(SEED, qv::OPENING_GENERATOR));
            // One sigma above 0 is enough for all four draws. The values are raw normals, not
            // scaled by a sigma, so both drawing cases expect the same numbers.
            for (const double value : z) EXPECT_EQ(value, opening.next_normal());
        }
        EXPECT_EQ(generator_parts(engine), generator_parts(reference));
        EXPECT_EQ(engine.generators.earnings_key, reference.generators.earnings_key);
        EXPECT_EQ(engine.generators.publication_key, reference.generators.publication_key);
    }
}

TEST(EngineAssembly, MovesNoStream) {
    ModelParams params = defaults();
    params.opening_mispricing_sigma = 0.3;  // the opening draws happen, on their own generator
    const Engine engine = assembled_engine(5, params);
    for (std::uint32_t k : {0U, 1U, 2U, 3U, 4U, 5U, 6U, 7U, 8U, 9U, 11U}) {
        SCOPED_TRACE(k);
        const GameRng& rng = generator_k(engine, k);
        EXPECT_EQ(rng.uniforms(), 0U);
        EXPECT_EQ(rng.normals(), 0U);
        EXPECT_FALSE(rng.spare().has_value());
        EXPECT_EQ(rng.overlay(), nullptr);
        EXPECT_EQ(rng.log(), nullptr);
        // Checked besides the counters, so a step that left them at 0 would still show.
        EXPECT_EQ(rng.state(), reference_generator(SEED, k).state);
    }
    EXPECT_EQ(engine.generators.draws_consumed(), 0U);
}

TEST(EngineAssembly, SizesEveryPerNameColumnToTheRoster) {
    // Starting at 0 covers the empty roster, where a roster_and_market column still holds one
    // entry, the market draw.
    for (std::size_t n = 0; n <= 5; ++n) {
        for (const bool overnight : {false, true}) {
            SCOPED_TRACE(testing::Message() << n << " companies, overnight " << overnight);
            ModelParams params = defaults();
            // The other overnight share stays at 0, so this one alone decides whether
            // innovation_day has entries.
            params.overnight_market_share = overnight ? 0.3 : 0.0;
            params.overnight_idio_share = 0.0;
            params.opening_mispricing_sigma = 0.3;
            const Engine engine = assembled_engine(n, params);
            ASSERT_EQ(engine.roster.size(), n);
            std::size_t columns = 0;
            engine.names.for_each_column([&](const auto& column, const auto&, ColumnExtent extent) {
                ++columns;
                switch (extent) {
                case ColumnExtent::roster:
                    EXPECT_EQ(column.size(), n);
                    break;
                // A column of this kind is either full or empty. A partial one would leave some
                // names without an entry.
                case ColumnExtent::roster_or_empty:
                    EXPECT_TRUE(column.empty() || column.size() == n);
                    break;
                case ColumnExtent::roster_and_market:
                    EXPECT_EQ(column.size(), n + 1);
                    break;
                }
            });
            // The size checks reach only the columns that the visitor passes, so one dropped from
            // for_each_column would go unnoticed without this count.
            EXPECT_EQ(columns, 32U);
            EXPECT_EQ(engine.names.tick.innovation_day.size(), overnight ? n : 0U);
            // The counterfactual is off when built, so its columns hold nothing.
            EXPECT_TRUE(engine.names.tick.unbounded_print.empty());
            EXPECT_TRUE(engine.names.tick.liquidity_share.empty());
            EXPECT_EQ(engine.opening.eps.size(), n);
            EXPECT_EQ(engine.opening.shares_outstanding.size(), n);
            EXPECT_EQ(engine.tickers().size(), n);
        }
    }
}

TEST(EngineAssembly, KeepsTheOpeningCopiesAndTheSectorList) {
    const Engine engine = assembled_engine(4, defaults());
    // A second economy built from the same empty input serves as the expected value, which works
    // only while the initial state is deterministic.
    const qv::economy::EconomyState economy = qv::economy::create_initial_economy_state({});
    EXPECT_EQ(engine.policy.nominal_output_base, economy.gdp * economy.cpi);
    EXPECT_EQ(engine.economy.vix, economy.vix);
    for (std::size_t i = 0; i < engine.roster.size(); ++i) {
        SCOPED_TRACE(i);
        const qv::TickCompany& company = engine.roster[i];
        EXPECT_EQ(engine.opening.eps[i], company.eps);
        EXPECT_EQ(engine.opening.book_value_per_share[i], company.book_value_per_share);
        EXPECT_EQ(engine.opening.revenue_growth[i], company.revenue_growth);
        EXPECT_EQ(engine.opening.shares_outstanding[i], company.stock.shares_outstanding);
        EXPECT_EQ(engine.tickers()[i], company.ticker);
        EXPECT_EQ(engine.names.day.closing_prices[i], company.stock.price);
    }
    ASSERT_EQ(engine.sectors.size(), qv::SECTOR_COUNT);
    for (std::size_t s = 0; s < qv::SECTOR_COUNT; ++s) {
        EXPECT_EQ(engine.sectors[s], qv::SECTORS[s].key);
        // All sectors are present in table order, so position and table row coincide here.
        EXPECT_EQ(engine.sector_rows[s], s);
    }
    EXPECT_EQ(engine.volatility.sector_variance.size(), qv::SECTOR_COUNT);
    EXPECT_EQ(engine.volatility.sector_day_factor.size(), qv::SECTOR_COUNT);
    // The nowcast starts out certain: weight 1 on the economy's current phase and 0 on the others.
    const std::size_t phase = qv::economy::phase_index(economy.cycle_phase);
    for (std::size_t p = 0; p < qv::economy::PHASE_COUNT; ++p)
        EXPECT_EQ(engine.cycle.nowcast_weights[p], p == phase ? 1.0 : 0.0);
    EXPECT_EQ(engine.volatility.vix_anchor, engine.params.market_vol_vix_anchor);
}

// factor_slot gives the index used both for FACTORS and for a name's attribution row, so a name in
// the wrong slot would label another factor's contribution.
TEST(EngineAssembly, FactorsListTheTwelveAttributionNamesInSlotOrder) {
    EXPECT_EQ(qv::FACTORS[qv::factor_slot(Factor::reversion)], "reversion");
    EXPECT_EQ(qv::FACTORS[qv::factor_slot(Factor::random_noise)], "random_noise");
    EXPECT_EQ(qv::FACTORS[qv::factor_slot(Factor::overnight)], "overnight");
    EXPECT_EQ(qv::FACTORS[qv::factor_slot(Factor::dividend)], "dividend");
}

// ---- Per-name columns -----------------------------------------------------------------------

void set_tag(double& value, double tag) { value = tag; }
// The overloads for rows let one generic lambda tag and read back columns of doubles and columns
// of fixed-size arrays alike.
template <std::size_t N>
void set_tag(std::array<double, N>& row, double tag) {
    row.fill(tag);
}
double tag_of(double value) { return value; }
template <std::size_t N>
double tag_of(const std::array<double, N>& row) {
    // One element can stand for the row because set_tag gives all of them the same value.
    return row[0];
}

TEST(EngineNameColumns, EraseAndResizeKeepEveryColumnAligned) {
    ModelParams params = defaults();
    params.opening_mispricing_sigma = 0.3;
    params.overnight_market_share = 0.3;
    Engine engine = assembled_engine(4, params);
    // Gives optional columns four entries by hand, so that erase_at and resize are tried on every
    // column and the expected tags hold for each.
    engine.names.tick.unbounded_print.assign(4, 0.0);
    engine.names.tick.liquidity_share.assign(4, 0.0);
    engine.names.day.opening_carry.assign(4, 0.0);
    // Entry j of every column holds j; the market draw holds 99.
    engine.names.for_each_column([](auto& column, const auto&, ColumnExtent) {
        for (std::size_t j = 0; j < column.size(); ++j) set_tag(column[j], static_cast<double>(j));
    });
    // opening_z has five entries, and the loop tagged the last one 4. The value 99 marks it as the
    // market's, not a name's.
    engine.names.day.opening_z.back() = 99.0;

    // Taking out name 1 must leave 0, 2 and 3 in each column. An erase that missed a column would
    // pair later names with a neighbour's values.
    engine.names.erase_at(1);
    engine.names.for_each_column([](const auto& column, const auto&, ColumnExtent extent) {
        std::vector<double> tags;
        for (const auto& entry : column) tags.push_back(tag_of(entry));
        if (extent == ColumnExtent::roster_and_market) {
            EXPECT_EQ(tags, (std::vector<double>{0.0, 2.0, 3.0, 99.0}));
        } else {
            EXPECT_EQ(tags, (std::vector<double>{0.0, 2.0, 3.0}));
        }
    });

    // Three names grow to five, so entries 3 and 4 are new. In opening_z the market draw sits at
    // index 3 and has to move to 5, with the new names placed before it.
    engine.names.resize(5);
    engine.names.for_each_column([](const auto& column, const auto& fill, ColumnExtent extent) {
        // A failed ASSERT returns from the lambda only, so the remaining columns are still
        // visited.
        ASSERT_EQ(column.size(), extent == ColumnExtent::roster_and_market ? 6U : 5U);
        // The new names take the column's fill; the market draw stays last.
        const double fill_tag = tag_of(fill);
        for (std::size_t j = 3; j < 5; ++j) {
            const double tag = tag_of(column[j]);
            // NaN never equals itself, so a column whose fill is NaN needs the second test.
            EXPECT_TRUE(tag == fill_tag || (std::isnan(tag) && std::isnan(fill_tag)));
        }
        if (extent == ColumnExtent::roster_and_market) {
            EXPECT_EQ(tag_of(column[5]), 99.0);
        }
    });
    // Spells out two fills: a new name's fundamental is NaN, not a number that could pass for a
    // price, while its attribution starts as a row of zeros.
    EXPECT_TRUE(std::isnan(engine.names.tick.tick_fundamental[4]));
    EXPECT_EQ(engine.names.tick.attribution[4], qv::FactorRow{});
}

TEST(EngineNameColumns, EmptyOptionalColumnsStayEmpty) {
    ModelParams params = defaults();
    params.opening_mispricing_sigma = 0.0;
    params.opening_market_sigma = 0.0;
    params.overnight_market_share = 0.0;
    params.overnight_idio_share = 0.0;
    Engine engine = assembled_engine(3, params);
    // An empty optional column means the feature is off. Were resize to fill it, the column would
    // look switched on, so it has to stay empty while attribution goes from 3 to 5 and then to 4.
    engine.names.resize(5);
    engine.names.erase_at(0);
    EXPECT_TRUE(engine.names.tick.innovation_day.empty());
    EXPECT_TRUE(engine.names.day.opening_z.empty());
    EXPECT_EQ(engine.names.tick.attribution.size(), 4U);
}

// ---- Copies ---------------------------------------------------------------------------------

TEST(EngineCopy, AdvancedDeepCopyLeavesTheOriginalUntouched) {
    ModelParams params = defaults();
    // Makes opening_z non-empty, so clearing it in the copy would show up in the original if the
    // two shared storage.
    params.opening_mispricing_sigma = 0.3;
    Engine original = assembled_engine(3, params);
    const std::vector<RngParts> parts_before = generator_parts(original);
    const std::vector<double> opening_z = original.names.day.opening_z;
    const double price = original.roster[0].stock.price;

    Engine copy = original;
    // Kept for the last check: the original, not having drawn, must still deliver this value
    // first.
    const double copy_first = copy.generators.stream(DrawStream::market).next_f64();
    for (GameRng& rng : copy.generators.streams) {
        rng.next_normal();  // leaves a spare held
        // Gives each of the copy's streams an overlay and a log. The original's pointers must stay
        // null, which they wouldn't if the copies shared them.
        rng.set_overlay(qv::DrawOverlay{});
        rng.set_log(qv::DrawLog{});
    }
    copy.generators.cycle_nowcast_rng.next_f64();
    copy.generators.market_draws = 7;
    copy.names.tick.attribution[0][0] = 1.0;
    copy.names.day.opening_z.clear();
    copy.names.erase_at(0);
    copy.roster.erase(copy.roster.begin());
    // After the erase above, index 0 of the copy is the company that is still index 1 in the
    // original.
    copy.roster[0].stock.price = 1.0;
    copy.book.sequence = 9;
    copy.days.day_marks.push_back(qv::DayMark{});
    copy.cycle.cycle_history.push_back(qv::economy::CyclePhase::trough);
    // Population and live marks go from absent to present in the copy only.
    copy.population.emplace();
    copy.rate_live_marks = RateLiveMarks{};

    EXPECT_EQ(generator_parts(original), parts_before);
    for (const GameRng& rng : original.generators.streams) {
        EXPECT_EQ(rng.overlay(), nullptr);
        EXPECT_EQ(rng.log(), nullptr);
    }
    EXPECT_EQ(original.generators.draws_consumed(), 0U);
    // Asserted before roster[0] is read, so a shared and shortened roster fails here instead of
    // giving a misleading price.
    ASSERT_EQ(original.roster.size(), 3U);
    EXPECT_EQ(original.roster[0].stock.price, price);
    EXPECT_EQ(original.names.tick.attribution.size(), 3U);
    EXPECT_EQ(original.names.tick.attribution[0][0], 0.0);
    EXPECT_EQ(original.names.day.opening_z, opening_z);
    EXPECT_EQ(original.book.sequence, 0U);
    EXPECT_TRUE(original.days.day_marks.empty());
    EXPECT_TRUE(original.cycle.cycle_history.empty());
    EXPECT_FALSE(original.population.has_value());
    EXPECT_FALSE(original.rate_live_marks.has_value());
    // The copy forked the same sequence: the original's next draw is the copy's first.
    EXPECT_EQ(original.generators.stream(DrawStream::market).next_f64(), copy_first);
}

// std::vector moves elements while growing only if the move constructor can't throw; for a
// copyable type it otherwise copies, which here would mean a deep copy of a whole engine.
TEST(EngineCopy, MovesWithoutThrowing) {
    EXPECT_TRUE(std::is_nothrow_move_constructible_v<Engine>);
    EXPECT_TRUE(std::is_nothrow_move_assignable_v<Engine>);
}

// ---- Model fingerprint ----------------------------------------------------------------------

TEST(EngineFingerprint, ReadingChangesNothingAndCopiesCarryTheText) {
    Engine engine = assembled_engine(2, defaults());
    // Copied before the first read, so it holds no kept text and later shows that a copy can work
    // out the fingerprint for itself.
    const Engine unread_copy = engine;
    // Positions and parameter values are saved here to show that the first read, which stores its
    // text in the engine, changes neither.
    const std::vector<RngParts> parts = generator_parts(engine);
    const auto values = engine.params.values();
    EXPECT_FALSE(engine.fingerprint.is_kept());

    const std::string text = engine.model_fingerprint();
    // An unedited preset is identified by its own name and gets no custom fingerprint.
    EXPECT_EQ(text, qv::DEFAULT_PRESET);
    EXPECT_TRUE(engine.fingerprint.is_kept());
    EXPECT_EQ(engine.model_fingerprint(), text);
    EXPECT_EQ(generator_parts(engine), parts);
    EXPECT_EQ(engine.params.values(), values);

    const Engine read_copy = engine;
    EXPECT_TRUE(read_copy.fingerprint.is_kept());
    EXPECT_EQ(read_copy.model_fingerprint(), text);

    // The target differs in roster size and has never been read, so a kept text after the
    // assignment can only have come from the source.
    Engine assigned = assembled_engine(0, defaults());
    assigned = engine;
    EXPECT_TRUE(assigned.fingerprint.is_kept());
    EXPECT_EQ(assigned.model_fingerprint(), text);

    // A copy taken before the first read computes its own, the same text.
    EXPECT_FALSE(unread_copy.fingerprint.is_kept());
    EXPECT_EQ(unread_copy.model_fingerprint(), text);
}

TEST(EngineFingerprint, CustomModelGetsACustomFingerprint) {
    ModelParams params = defaults();
    // Scaling moves the model off the preset only because the default is not 0; a zero would stay
    // zero and keep the preset's name.
    params.market_factor_sigma *= 1.5;
    const Engine engine = assembled_engine(1, params);
    EXPECT_EQ(engine.model_fingerprint(), params_fingerprint(params));
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with the prefix.
    EXPECT_EQ(engine.model_fingerprint().rfind("custom-", 0), 0U);
}

// ---- Day noise and daily innovations --------------------------------------------------------

TEST(EngineInnovations, BlendTheDayNoiseTowardTheOwnNoise) {
    // Own noise c / sqrt(e) of the base rows: 0.04 / 2, 0.09 / 3, 0.16 / 4.
    const std::array<double, 3> noise = {0.01, -0.02, 0.03};
    const std::array<double, 3> c = {0.04, 0.09, 0.16};
    // A vector, unlike the noise and c, because the engine's noise_own_scale2 may be shorter than
    // the roster and one case relies on that.
    const std::vector<double> e = {4.0, 9.0, 16.0};
    struct Case {
        const char* name;
        // The weight on the own noise: the innovation is (1 - w) * day noise + w * c / sqrt(e).
        double w;
        std::array<double, 3> noise;  // the attribution's random_noise
        // Left empty, the day noise is read from the attribution. Otherwise this column takes its
        // place, and names past its end read 0.
        std::vector<double> innovation_day;
        std::array<double, 3> c;
        std::vector<double> e;
        std::array<double, 3> expected;
    };
    // In the partial blend, name 0 gives 0.75 * 0.01 + 0.25 * 0.02 = 0.0125. A name whose own
    // noise can't be formed keeps its full day noise, not a share of it: with w = 0.5 and e = 0,
    // name 1 stays at -0.02, not -0.01. With w = 1 the day noise must be left out, not multiplied
    // by 0, since 0 times infinity is NaN.
    const Case cases[] = {
        {"w = 0 returns the day noise", 0.0, noise, {}, c, e, {0.01, -0.02, 0.03}},
        {"w = 1 is the own noise alone", 1.0, noise, {}, c, e, {0.02, 0.03, 0.04}},
        {"partial blend", 0.25, noise, {}, c, e, {0.0125, -0.0075, 0.0325}},
        {"short noise_own_scale2 leaves later names plain", 1.0, noise, {}, c, {4.0},
         {0.02, -0.02, 0.03}},
        {"non-finite c leaves the name plain", 1.0, noise, {}, {0.04, NaN, INF}, e,
         {0.02, -0.02, 0.03}},
        {"e at or below 0 leaves the name plain", 0.5, noise, {}, c, {4.0, 0.0, -1.0},
         {0.015, -0.02, 0.03}},
        {"w = 1 ignores a non-finite day noise", 1.0, {INF, NaN, 0.03}, {}, c, e,
         {0.02, 0.03, 0.04}},
        {"innovation_day replaces the attribution", 0.0, noise, {0.5, 0.6, 0.7}, c, e,
         {0.5, 0.6, 0.7}},
        {"a short innovation_day reads 0 past its end", 0.0, noise, {0.5}, c, e,
         {0.5, 0.0, 0.0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ModelParams params = defaults();
        params.garch_innovation_commensurate = k.w;
        Engine engine = assembled_engine(3, params);
        for (std::size_t i = 0; i < 3; ++i) {
            engine.names.tick.attribution[i][qv::factor_slot(Factor::random_noise)] = k.noise[i];
            // The third noise part is the numerator of the own noise; the first two are 0 and add
            // nothing to the result.
            engine.names.tick.noise_parts[i] = {0.0, 0.0, k.c[i]};
        }
        engine.names.tick.noise_own_scale2 = k.e;
        engine.names.tick.innovation_day = k.innovation_day;

        const std::vector<double> innovations = qv::daily_innovation_column(engine);
        ASSERT_EQ(innovations.size(), 3U);
        // The blend rounds, so a few units in the last place are allowed.
        for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(innovations[i], k.expected[i]) << i;
        // With no weight on the own noise, the innovation is the day noise itself, so the same
        // numbers also serve to check day_noise_column, this time exactly.
        if (k.w == 0.0) {
            const std::vector<double> day_noise = qv::day_noise_column(engine);
            for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(day_noise[i], k.expected[i]) << i;
        }
    }
}

TEST(EngineInnovations, EmptyRosterGivesEmptyColumns) {
    ModelParams params = defaults();
    // A weight above 0 asks for the blend, so an empty roster is tried with blending on.
    params.garch_innovation_commensurate = 0.5;
    const Engine engine = assembled_engine(0, params);
    EXPECT_TRUE(qv::day_noise_column(engine).empty());
    EXPECT_TRUE(qv::daily_innovation_column(engine).empty());
}

// ---- Rate indices ---------------------------------------------------------------------------

// Every book switch off, so a company's book is the plain maker book.
ModelParams plain_books() {
    // Resting orders, shared depth and impact memory would move quotes or change the number of
    // levels, and the book tests expect plain quotes close to the mid.
    ModelParams params = defaults();
    params.book_shared = 0.0;
    params.book_resting = 0.0;
    params.book_depth_coefficient = 0.0;
    params.impact_memory_coefficient = 0.0;
    return params;
}

// Curve: 2-year up 0.5 point, 10-year and corporate unchanged.
constexpr RateLiveMarks LIVE_2Y_UP{{4.0, 4.5, 5.5}, {4.5, 4.5, 5.5}};

TEST(EngineRates, SetRateInstrumentsMarksEachAtItsCurvePoint) {
    Engine engine = assembled_engine(1, defaults());
    // Set to true first, so the false expected below proves that installing instruments clears it.
    engine.rates.closed_since_open = true;
    qv::set_rate_instruments(engine, qv::spec_rate_instruments());
    const qv::economy::EconomyState& e = engine.economy;
    ASSERT_EQ(engine.rates.instruments.size(), 3U);
    // The economy holds yields in percent and the instruments hold them as fractions, so 4.5
    // becomes 0.045.
    EXPECT_EQ(engine.rates.instruments[0].marked_yield, e.treasury_yield_2y / 100.0);
    EXPECT_EQ(engine.rates.instruments[1].marked_yield, e.treasury_yield_10y / 100.0);
    // The corporate mark may differ by rounding in the last places, whereas the two treasury marks
    // must match exactly.
    EXPECT_DOUBLE_EQ(engine.rates.instruments[2].marked_yield, e.corporate_bond_yield / 100.0);
    EXPECT_EQ(engine.rates.ig_spread,
              e.corporate_bond_yield / 100.0 - e.treasury_yield_10y / 100.0);
    // Unlike the marks, this one stays in percent, as the economy holds it.
    EXPECT_EQ(engine.rates.last_corporate, e.corporate_bond_yield);
    EXPECT_FALSE(engine.rates.closed_since_open);

    // A second call replaces the list: one instrument after three leaves one, not four.
    std::vector<RateInstrument> one = qv::spec_rate_instruments();
    one.resize(1);
    qv::set_rate_instruments(engine, std::move(one));
    EXPECT_EQ(engine.rates.instruments.size(), 1U);
}

TEST(EngineRates, RateMarksMoveOnlyWithLiveMarksOnAndHeld) {
    struct Case {
        const char* name;
        double live;
        std::optional<RateLiveMarks> marks;
        double level_2y;
        double yield_shift_2y;
    };
    // dy = 0.005: 100 × (1 − 1.9 × 0.005 + 4.6 / 2 × 0.005²) = 99.05575.
    const Case cases[] = {
        {"live marks off", 0.0, LIVE_2Y_UP, 100.0, 0.0},
        {"live marks on, none held", 1.0, std::nullopt, 100.0, 0.0},
        {"live marks on and held", 1.0, LIVE_2Y_UP, 99.05575, 0.005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = defaults();
        params.rate_intraday_live = c.live;
        Engine engine = assembled_engine(1, params);
        qv::set_rate_instruments(engine, qv::spec_rate_instruments());
        // Set directly on the engine, so the switch and the held marks vary separately. The first
        // two cases lack one of them each and must return the stored level.
        engine.rate_live_marks = c.marks;
        const std::vector<qv::RateMark> marks = engine.rate_marks();
        ASSERT_EQ(marks.size(), 3U);
        const RateInstrument& ust2y = engine.rates.instruments[0];
        EXPECT_NEAR(marks[0].level, c.level_2y, 1e-9);
        // Half a percentage point on the curve is 0.005 as a fraction, the same dy that lowers the
        // level to 99.05575.
        EXPECT_DOUBLE_EQ(marks[0].yield, ust2y.marked_yield + c.yield_shift_2y);
        // The other two curve points are equal in both halves of the live marks. A shift of 0 must
        // return the stored level and yield exactly, even with live marks on.
        for (std::size_t r = 1; r < 3; ++r) {
            EXPECT_EQ(marks[r].level, engine.rates.instruments[r].level);
            EXPECT_EQ(marks[r].yield, engine.rates.instruments[r].marked_yield);
        }
    }
}

// ---- Books ----------------------------------------------------------------------------------

TEST(EngineBooks, BookForAddressesEquitiesThenRateIndicesThenNothing) {
    ModelParams params = plain_books();
    params.rate_intraday_live = 1.0;
    Engine engine = assembled_engine(2, params);
    qv::set_rate_instruments(engine, qv::spec_rate_instruments());
    engine.rate_live_marks = LIVE_2Y_UP;

    // Books share one numbering: slots 0 and 1 are the companies, 2 to 4 the rate instruments, and
    // 5 is the first with nothing behind it.
    for (std::size_t i = 0; i < 2; ++i) {
        const std::optional<OrderBook> book = engine.book_for(i);
        ASSERT_TRUE(book.has_value());
        EXPECT_EQ(book->company_id, engine.roster[i].id);
        EXPECT_EQ(book->bids.size(), qv::BOOK_LEVELS);
        EXPECT_EQ(book->asks.size(), qv::BOOK_LEVELS);
    }
    // UST2Y quotes around its live level 99.05575; UST10Y, whose curve point did not move,
    // around its stored level 100.
    const std::array<double, 3> mids = {99.05575, 100.0, 100.0};
    for (std::size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        const std::optional<OrderBook> book = engine.book_for(2 + r);
        ASSERT_TRUE(book.has_value());
        EXPECT_EQ(book->company_id, qv::RATE_SPECS[r].ticker);
        // Both sides must have a quote before the checks below dereference them.
        ASSERT_TRUE(book->best_bid() && book->best_ask());
        // The maker's half-spread is under a cent here, so the best quotes may sit on the mid.
        EXPECT_LE(*book->best_bid(), mids[r]);
        EXPECT_GE(*book->best_ask(), mids[r]);
        EXPECT_NEAR(*book->mid_price(), mids[r], 0.01);
    }
    // One past the last instrument, then far past it; either way the answer is an empty optional,
    // not an exception.
    EXPECT_FALSE(engine.book_for(5).has_value());
    EXPECT_FALSE(engine.book_for(100).has_value());
}

TEST(EngineBooks, BookContextTakesTheTickOfTheDay) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> mark_ticks;
        std::optional<std::uint32_t> session_tick;
        std::uint32_t expected;
    };
    // The order of preference is the last day mark, then the session tick, then 0. The third case
    // sets both: 5 beats 17.
    const Case cases[] = {
        {"no mark, no session tick", {}, std::nullopt, 0},
        {"no mark, a session tick", {}, 17, 17},
        {"a mark wins over the session tick", {5}, 17, 5},
        {"the last mark counts", {3, 8}, std::nullopt, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = assembled_engine(1, plain_books());
        for (const std::uint32_t ticks : c.mark_ticks) {
            qv::DayMark mark{};
            mark.ticks = ticks;
            engine.days.day_marks.push_back(mark);
        }
        engine.days.session_tick = c.session_tick;
        engine.days.current_day = 6;
        EXPECT_EQ(engine.tick_of_day(), c.expected);
        const qv::BookContext context = engine.book_context();
        EXPECT_EQ(context.tick, c.expected);
        EXPECT_EQ(context.day, 6);
        EXPECT_EQ(context.vix, engine.economy.vix);
        EXPECT_EQ(context.market_variance, engine.volatility.market_variance.variance);
        // Equal addresses show that the context refers to the engine's own book and roster. It
        // must not outlive the engine, and its roster pointer goes stale if the roster
        // reallocates.
        EXPECT_EQ(&context.book, &engine.book);
        EXPECT_EQ(context.roster.data(), engine.roster.data());
    }
}

TEST(EngineBooks, MeetBookAsRecordsIntoTheEngineBook) {
    Engine engine = assembled_engine(1, plain_books());
    // Day and tick are not part of the order. The engine stamps them on each fill, so they are set
    // here to values that can be recognised below.
    engine.days.current_day = 3;
    engine.days.session_tick = 12;
    // With no limit, a buy can't be turned away on price, so the maker's asks must give at least
    // one fill.
    const qv::MeetOrder order{
        .owner = "alice",
        .order_id = "alice-1",
        .side = qv::Side::buy,
        .quantity = 10.0,
        .limit = std::nullopt,
        .price_at_limit = false,
        .refill = false,
        .unrecorded = false,
    };
    const qv::BookMeeting meeting = engine.meet_book_as(0, order);
    ASSERT_FALSE(meeting.fills.empty());
    // As many fills are stored as are returned, because the order doesn't ask to go unrecorded.
    ASSERT_EQ(engine.book.fills.size(), meeting.fills.size());
    EXPECT_EQ(engine.book.fills[0].agent, "alice");
    EXPECT_EQ(engine.book.fills[0].day, 3);
    EXPECT_EQ(engine.book.fills[0].tick, 12U);
    EXPECT_FALSE(engine.book.is_pristine());
    // Past the roster there is no book to meet.
    const qv::BookMeeting nothing = engine.meet_book_as(1, order);
    EXPECT_TRUE(nothing.fills.empty());
    // A NaN reference says that there was no price; a 0 could be mistaken for one.
    EXPECT_TRUE(std::isnan(nothing.reference));
}

TEST(EngineBooks, ReduceOrderActsOnTheEngineBook) {
    Engine engine = assembled_engine(1, plain_books());
    // Placed straight into the list, so the test covers reduce_order alone and not the way an
    // order comes to rest.
    engine.book.orders.push_back(qv::AgentOrder{
        .order_id = "bob-1",
        .agent = "bob",
        .ticker = engine.roster[0].ticker,
        .side = qv::Side::sell,
        .limit_price = 1e6,
        .quantity = 50.0,
        .remaining = 50.0,
        .sequence = 1,
        .mode = qv::RestMode::queue,
    });
    // The amount is taken off what remains: 50 less 20 leaves 30.
    engine.reduce_order("bob-1", 20.0);
    ASSERT_EQ(engine.book.orders.size(), 1U);
    EXPECT_EQ(engine.book.orders[0].remaining, 30.0);
    // Takes the remaining 30 to 0. A used-up order must leave the list, not stay in it with
    // nothing to trade.
    engine.reduce_order("bob-1", 30.0);
    EXPECT_TRUE(engine.book.orders.empty());
}

// ---- Volatility view ------------------------------------------------------------------------

TEST(EngineVolatility, ViewReadsTheEngineFields) {
    Engine engine = assembled_engine(3, defaults());
    // A value set by hand, so a view field wired to another source would show.
    engine.volatility.universe_stress = 2.5;
    const qv::market::VolatilityView view = qv::volatility_view(engine);
    // The address checks here and below show that the view borrows the engine's storage and copies
    // none of these columns. A view has to be taken again once a column or the roster is resized.
    EXPECT_EQ(&view.params, &engine.params);
    EXPECT_EQ(view.roster.data(), engine.roster.data());
    EXPECT_EQ(view.roster.size(), 3U);
    ASSERT_EQ(view.active_sectors.size(), qv::SECTOR_COUNT);
    // Active sectors are given as indices into the sector table, and here all of them are active
    // in table order.
    for (std::size_t s = 0; s < qv::SECTOR_COUNT; ++s) EXPECT_EQ(view.active_sectors[s], s);
    EXPECT_EQ(view.sector_variances.data(), engine.volatility.sector_variance.data());
    EXPECT_EQ(view.vix, engine.economy.vix);
    EXPECT_EQ(view.vix_anchor, engine.volatility.vix_anchor);
    EXPECT_EQ(view.universe_stress, 2.5);
    EXPECT_EQ(view.jump_excitation.data(), engine.names.day.jump_excitation.data());
    // The view's name differs from the engine's: this is the idio_variance column of the tick
    // group, whereas jump_excitation comes from the day group.
    EXPECT_EQ(view.idio_variance_factor.data(), engine.names.tick.idio_variance.data());
}

}  // namespace
