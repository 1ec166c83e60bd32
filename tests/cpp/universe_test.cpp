/*
 * Pins down how qv::random_universe builds its rows and how qv::to_tick_company turns one
 * instrument into simulation state. Rows depend on the seed and on the order in which uniforms are
 * drawn, so the tests compare prefixes, replay the draws with a second GameRng, check value ranges
 * and match recorded bit patterns. Doubles are mostly compared through their bits, because the
 * results must be reproducible exactly and not just closely. Changing a constant, a draw or the
 * order of a floating-point expression in the generator can therefore break several tests at once.
 */
#include "universe.h"

#include "portable_math.h"
#include "rng.h"
#include "sectors.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Comparing bits is stricter than ==: it tells 0.0 from -0.0, and it lets identical NaN patterns
// match.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Field-by-field bit equality: two generated rows are the same row.
void expect_same_row(const qv::GeneratedInstrument& a, const qv::GeneratedInstrument& b) {
    EXPECT_EQ(a.ticker, b.ticker);
    EXPECT_EQ(a.sector, b.sector);
    EXPECT_EQ(bits(a.initial_price), bits(b.initial_price));
    EXPECT_EQ(bits(a.shares_outstanding), bits(b.shares_outstanding));
    EXPECT_EQ(bits(a.eps), bits(b.eps));
    EXPECT_EQ(bits(a.book_value_per_share), bits(b.book_value_per_share));
    EXPECT_EQ(bits(a.revenue_growth), bits(b.revenue_growth));
    EXPECT_EQ(bits(a.avg_volume), bits(b.avg_volume));
    EXPECT_EQ(bits(a.beta), bits(b.beta));
    EXPECT_EQ(bits(a.short_interest), bits(b.short_interest));
}

TEST(Universe, TickersCountInBaseTwentySix) {
    struct Case {
        std::uint64_t index;
        const char* ticker;
    };
    // The last letter changes fastest. 675 is 25 * 26 + 25, giving AZZ, and 8,543 is 12 * 676 + 16
    // * 26 + 15, giving MQP.
    const Case cases[] = {
        {0, "AAA"},     {1, "AAB"},     {25, "AAZ"},   {26, "ABA"},
        {675, "AZZ"},   {676, "BAA"},   {12, "AAM"},   {17575, "ZZZ"},
        {17576, "AAA"},  // wraps
        {17577, "AAB"},
        {UINT64_MAX, "MQP"},  // (2^64 - 1) mod 17,576 = 8,543
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(qv::ticker_for(c.index), c.ticker);
    }
}

TEST(Universe, EmptyAndSingle) {
    EXPECT_TRUE(qv::random_universe(0, 5).empty());
    const auto one = qv::random_universe(1, 5);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].ticker, "AAA");
    EXPECT_EQ(one[0].sector, "technology");
}

TEST(Universe, SectorsCycleInTableOrder) {
    // Thirty rows pass through the twelve sectors twice and stop midway through a third round, so
    // the wrap at row 12 is covered.
    const auto rows = qv::random_universe(30, 3);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].sector, qv::SECTORS[i % 12].key) << "row " << i;
        EXPECT_EQ(rows[i].ticker, qv::ticker_for(i));
    }
    EXPECT_EQ(rows[12].ticker, "AAM");
    EXPECT_EQ(rows[12].sector, "technology");
}

TEST(Universe, PrefixOfALargerUniverseIsTheSmallerUniverse) {
    // 4294967296 is 2^32, whose low 32 bits are all zero, so this seed differs from 0 only in its
    // upper half.
    const std::uint64_t seeds[] = {0, 42, 4294967296ull, UINT64_MAX};
    for (const std::uint64_t seed : seeds) {
        SCOPED_TRACE(seed);
        const auto large = qv::random_universe(200, seed);
        // None of these lengths is a multiple of 12, so each smaller universe ends partway through
        // a sector cycle.
        for (const std::uint64_t k : {1ull, 13ull, 57ull, 199ull}) {
            const auto small = qv::random_universe(k, seed);
            // The size must hold before the loop below indexes small up to k.
            ASSERT_EQ(small.size(), k);
            for (std::uint64_t i = 0; i < k; ++i) expect_same_row(small[i], large[i]);
        }
    }
}

TEST(Universe, SeedsGiveDifferentUniverses) {
    const auto a = qv::random_universe(5, 1);
    const auto b = qv::random_universe(5, 2);
    EXPECT_NE(bits(a[0].initial_price), bits(b[0].initial_price));
}

// Replays the generator beside the rows: each company takes u1 to u10 in order, u5 only for a
// loss maker, so a loss maker shifts every later company's draws by one uniform.
TEST(Universe, DrawOrderNineUniformsAndOneMoreForALossMaker) {
    const std::uint64_t seed = 2024;
    const auto rows = qv::random_universe(400, seed);
    // Both the seed and the second argument, 21, have to match what the generator uses, or the
    // replay diverges from the first row.
    auto rng = qv::GameRng::seeded(seed, 21);
    std::uint64_t loss_makers = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& row = rows[i];
        const qv::SectorSpec& sector = qv::SECTORS[i % 12];
        const double u1 = rng.next_f64();
        const double u2 = rng.next_f64();
        const double u3 = rng.next_f64();
        const double u4 = rng.next_f64();
        const bool loss_maker = u4 < 0.11;
        // The draw sits inside the conditional so that a profitable company consumes nothing here.
        // Drawing unconditionally would misalign every later row.
        const double u5 = loss_maker ? rng.next_f64() : 0.0;
        // u6 to u9 feed fields that this test does not check, but they must still be consumed so
        // that the next draw is u10.
        for (int skip = 6; skip <= 9; ++skip) rng.next_f64();
        const double u10 = rng.next_f64();

        // Log-uniform from 2e8 to 2e12: the offset is ln(2e8) and the factor ln(10,000), so u1 =
        // 0.5 gives about 2e10.
        const double cap = qv::math::exp(u1 * 9.210340371976184 + 19.11382792451231);
        // Log-uniform from 3 to 600: the offset is ln(3) and the factor ln(200), so u2 = 0.5 gives
        // about 42.4.
        const double price = qv::math::exp(u2 * 5.298317366548037 + 1.0986122886681096);
        // A wrong price usually means the draws have slipped, so the test stops here instead of
        // reporting every later row.
        ASSERT_EQ(bits(row.initial_price), bits(price));
        EXPECT_EQ(bits(row.shares_outstanding), bits(cap / price));
        EXPECT_EQ(row.eps < 0.0, loss_maker);
        if (loss_maker) {
            ++loss_makers;
            // The loss is 1 % to 9 % of the price: at a price of 100 and u5 = 0.5, eps is about
            // -5.
            EXPECT_EQ(bits(row.eps), bits(-(price * (u5 * 0.08 + 0.01))));
        } else {
            // The multiplier runs from 1/1.7 to 1.7 and is about 1 at u3 = 0.5, which leaves the
            // sector's average P/E.
            const double pe_mult = qv::math::exp(u3 * 1.0612565021243408 - 0.5306282510621704);
            EXPECT_EQ(bits(row.eps), bits(price / (sector.avg_pe * pe_mult)));
        }
        const double shares = cap / price;
        // Log-uniform share of the stock sold short, from 0.004 to 0.3. The multiplication order
        // matters for bit equality.
        EXPECT_EQ(bits(row.short_interest),
                  bits(shares * qv::math::exp(u10 * 4.31748811353631 - 5.521460917862246)));
    }
    EXPECT_EQ(rng.uniforms(), 9 * rows.size() + loss_makers);
    // About 11 % of companies lose money; the replay must have met some of each kind.
    EXPECT_GT(loss_makers, 20u);
    // With 400 rows about 44 loss makers are expected, so both limits leave wide room.
    EXPECT_LT(loss_makers, 80u);
}

TEST(Universe, GeneratedValuesStayInTheirRanges) {
    const auto rows = qv::random_universe(5000, 99);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = rows[i];
        const qv::SectorSpec& sector = qv::SECTORS[i % 12];
        // The cap is not stored in the row, so it is rebuilt from price and shares. That adds
        // rounding, hence the looser 1e-9 tolerance.
        const double cap = r.initial_price * r.shares_outstanding;
        EXPECT_GE(r.initial_price, 3.0 * (1 - 1e-12));
        EXPECT_LT(r.initial_price, 600.0 * (1 + 1e-12));
        EXPECT_GE(cap, 2e8 * (1 - 1e-9));
        EXPECT_LT(cap, 2e12 * (1 + 1e-9));
        // The floor matters for small share counts: 2e8 / 600 is about 333,333 shares, and 0.001
        // of that is only 333.
        EXPECT_GE(r.avg_volume, 1000.0);
        EXPECT_GE(r.avg_volume, r.shares_outstanding * 0.001 * (1 - 1e-12));
        EXPECT_LT(r.avg_volume, std::max(r.shares_outstanding * 0.02, 1000.0) * (1 + 1e-12));
        EXPECT_GE(r.beta, 0.15);
        EXPECT_GE(r.beta, sector.volatility * 0.6 * (1 - 1e-12));
        EXPECT_LT(r.beta, sector.volatility * 1.35 * (1 + 1e-12));
        const double short_fraction = r.short_interest / r.shares_outstanding;
        EXPECT_GE(short_fraction, 0.004 * (1 - 1e-9));
        EXPECT_LT(short_fraction, 0.3 * (1 + 1e-9));
        // Book value lies within a factor of 2.4 of price / 1.2. A price of 120 gives b = 100 and
        // a range of about 41.7 to 240.
        const double b = r.initial_price / 1.2;
        EXPECT_GE(r.book_value_per_share, b / 2.4 * (1 - 1e-12));
        EXPECT_LE(r.book_value_per_share, b * 2.4 * (1 + 1e-12));
        // An average P/E of 10 gives a base of 0 and growth from -0.06 to 0.14. The tolerance is
        // additive because a relative one would tighten a negative lower bound.
        const double growth_base = (sector.avg_pe - 10.0) / 100.0;
        EXPECT_GE(r.revenue_growth, growth_base - 0.06 - 1e-12);
        EXPECT_LT(r.revenue_growth, growth_base + 0.14 + 1e-12);
        if (r.eps < 0.0) {
            EXPECT_GE(-r.eps, r.initial_price * 0.01 * (1 - 1e-12));
            EXPECT_LT(-r.eps, r.initial_price * 0.09 * (1 + 1e-12));
        } else {
            // An eps of exactly zero also lands here and fails the upper bound, since the ratio
            // becomes infinite.
            const double pe = r.initial_price / r.eps;
            EXPECT_GE(pe, sector.avg_pe / 1.7 * (1 - 1e-12));
            EXPECT_LT(pe, sector.avg_pe * 1.7 * (1 + 1e-12));
        }
    }
}

// Bit patterns recorded once from the generator. They pin the whole chain (seeding, draw order,
// the portable exp and log, evaluation order) across platforms and compilers.
TEST(Universe, KnownRowsAreBitExact) {
    // Seed 7: rows 0 and 11 earn, row 10 is a loss maker.
    const auto rows = qv::random_universe(12, 7);
    // Row 11 directly follows a loss maker, so its patterns also depend on the extra uniform drawn
    // for row 10.
    struct Case {
        std::size_t row;
        std::uint64_t price, shares, eps, book, growth, volume, beta, short_interest;
    };
    const Case cases[] = {
        {0, 0x407e8eecccd378f6, 0x4128bacb92c342fa, 0x40364ba93acd6266, 0x407eb8616623a06c,
         0x3fd6b902263d70a4, 0x40c2f85110177c60, 0x3ff2201f4b0b851f, 0x40b1bc2b67069132},
        {10, 0x4036f84b39e6be6f, 0x4215d5487aa88c51, 0xbff0798f7a52e2a5, 0x40438138498e41e2,
         0x3fb3e5d9a947ae16, 0x419629e811329633, 0x3fedc1c217a28f5d, 0x41f3497196ef631b},
        {11, 0x403a64b610ef01af, 0x4170076dac011337, 0x3ff307bc535e964d, 0x404093879f5acaf2,
         0x3fbb9cef20d70a3e, 0x410708c992e69455, 0x3ff56b7bac2fc290, 0x410dd8fb0d28e7da},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const auto& r = rows[c.row];
        EXPECT_EQ(bits(r.initial_price), c.price);
        EXPECT_EQ(bits(r.shares_outstanding), c.shares);
        EXPECT_EQ(bits(r.eps), c.eps);
        EXPECT_EQ(bits(r.book_value_per_share), c.book);
        EXPECT_EQ(bits(r.revenue_growth), c.growth);
        EXPECT_EQ(bits(r.avg_volume), c.volume);
        EXPECT_EQ(bits(r.beta), c.beta);
        EXPECT_EQ(bits(r.short_interest), c.short_interest);
    }
}

TEST(Universe, TickCompanyStartsFromTheInstrument) {
    // Book value and revenue growth are left unset on purpose; the result must report them as
    // absent, not as zero.
    qv::InstrumentInit init;
    init.ticker = "XYZ";
    init.sector = "energy";
    init.initial_price = 0.1 + 0.2;  // not exactly representable: market_cap must be the product
    init.shares_outstanding = 3.0e9 + 7.0;
    init.eps = 1.5;
    init.avg_volume = 12345.0;
    init.beta = 0.8;
    init.short_interest = 1e6;

    const qv::TickCompany c = qv::to_tick_company(init, 17);
    EXPECT_EQ(c.id, "XYZ-17");
    EXPECT_EQ(c.ticker, "XYZ");
    EXPECT_EQ(c.sector, "energy");
    EXPECT_FALSE(c.is_bankrupt);
    EXPECT_TRUE(c.is_public);
    // init names only the sector, so the volatility and average P/E must come from the entry for
    // "energy".
    EXPECT_EQ(c.sector_volatility, 1.3);
    EXPECT_EQ(c.sector_avg_pe, 10.0);
    EXPECT_EQ(c.eps, 1.5);
    EXPECT_FALSE(c.book_value_per_share.has_value());
    EXPECT_FALSE(c.revenue_growth.has_value());

    const qv::TickStock& s = c.stock;
    // With no trading history yet, every price field starts at the initial price.
    for (const double p : {s.price, s.previous_close, s.open, s.high, s.low}) {
        EXPECT_EQ(bits(p), bits(init.initial_price));
    }
    EXPECT_FALSE(s.previous_tick_price.has_value());
    EXPECT_EQ(s.volume, 0.0);
    EXPECT_EQ(s.avg_volume, 12345.0);
    EXPECT_EQ(bits(s.market_cap), bits(init.initial_price * init.shares_outstanding));
    EXPECT_EQ(s.float_shares, init.shares_outstanding);
    EXPECT_EQ(s.shares_outstanding, init.shares_outstanding);
    EXPECT_EQ(s.short_interest, 1e6);
    EXPECT_EQ(s.beta, 0.8);
    // Written as a product, not as 0.000225, because the literal could round to different bits.
    const double variance = 0.015 * 0.015;
    EXPECT_EQ(bits(s.garch_variance), bits(variance));
    for (const double v : s.garch_cascade) EXPECT_EQ(bits(v), bits(variance));
    // One assertion covers all eight members: any that converts to true fails it, though the
    // message won't say which.
    EXPECT_FALSE(s.mispricing_s || s.mispricing_s_prev_close || s.mispricing_momentum ||
                 s.fair_value_offset || s.buyback_log_shares || s.dividend ||
                 s.maker_inventory || s.last_daily_return);
}

// Tickers repeat after 17,576 companies, so the index suffix is what keeps ids apart.
TEST(Universe, TickCompanyIdUsesTheRosterIndex) {
    qv::InstrumentInit init;
    init.ticker = "AAA";
    init.sector = "technology";
    init.initial_price = 10.0;
    init.shares_outstanding = 1e6;
    EXPECT_EQ(qv::to_tick_company(init, 0).id, "AAA-0");
    // The largest 64-bit index must print as unsigned; a signed conversion would end the id in -1.
    EXPECT_EQ(qv::to_tick_company(init, 18446744073709551615ull).id, "AAA-18446744073709551615");
}

}  // namespace
