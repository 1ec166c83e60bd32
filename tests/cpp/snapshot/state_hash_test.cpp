/*
 * Checks the byte stream behind the state hash by building it twice: once with the engine's own
 * writer and once from the snapshot dictionary, through a separate serializer that reads nothing
 * but the map. The first tests compare the two streams over supplied models and states and over
 * hand-crafted edge values. The next ones pin exact bytes at known places, so a mistake shared by
 * both serializers would still show. The last one alters a single field on a copy of a populated
 * state and checks whether the digest moves. Order is the contract throughout: many items carry no
 * name, so moving one write shifts all bytes after it.
 */
#include "snapshot/state_hash.h"

#include "engine/columns.h"
#include "engine/engine.h"
#include "nan_patterns.h"
#include "params.h"
#include "sha256.h"
#include "snapshot/snapshot.h"
#include "snapshot/value.h"
#include "snapshot_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::Engine;
using qv::ModelParams;
using qv::snapshot::DayLoop;
using qv::snapshot::SnapshotKind;
using qv::snapshot::SnapshotMap;
using qv::snapshot::SnapshotValue;
using Bytes = std::vector<std::uint8_t>;
namespace snap = qv::snapshot;

// A quiet NaN; cases negate it to get the same value with the sign bit set.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The lookup result is dereferenced straight away, so the name has to be a known preset.
ModelParams preset(std::string_view name) { return *ModelParams::preset(name); }
ModelParams defaults() { return preset(qv::DEFAULT_PRESET); }

// Gives the engine's side of a comparison as raw bytes before hashing. That lets a failure point
// to the first differing byte, where a digest could only say that something differs.
Bytes engine_bytes(const Engine& engine, const DayLoop& loop) {
    Bytes bytes;
    snap::write_state_bytes(engine, loop, bytes);
    return bytes;
}

// ---- The oracle: the state hash's bytes from the snapshot dictionary alone ------------------
//
// Written from the byte layout's tables as the package computes it: every condition is decided
// from the map (a dial-gated item by its key's presence, the attribution's value 11 and 12 and
// the tick components' value 9 from their bytes, the carried sequences by their length).

class Oracle {
public:
    // Keeps a reference, not a copy, so the map has to outlive the oracle. The temporary map in
    // expect_oracle_agrees meets this because it lives until the end of the full expression that
    // runs the oracle.
    explicit Oracle(const SnapshotMap& root) : root_(root) {}

    // Appends item after item to out_ in stream order, so an object is good for one run: a second
    // call would append a second stream behind the first. Keys read without a presence test must
    // be in the map; the optional ones are tested with get first.
    Bytes run() {
        const SnapshotMap& m = root_;
        const std::vector<double> no_values;
        const std::size_t n = list(m, "tickers").size();

        // Columns, company by company.
        const SnapshotMap& columns = dict(m, "columns");
        // The order of this array is the byte order within a company. Index 0 puts price at offset
        // 0 and index 2 puts previous_tick_price at offset 16, and the byte tests further down
        // rely on both places.
        static const char* const column_names[] = {
            "price", "previous_close", "previous_tick_price", "open", "high", "low", "volume",
            "avg_volume", "market_cap", "mispricing_s", "mispricing_s_prev_close",
            "mispricing_momentum", "last_daily_return", "maker_inventory", "garch_variance",
            "beta", "short_interest", "float_shares"};
        std::vector<std::vector<double>> by_column;
        for (const char* name : column_names) by_column.push_back(bytes_of(columns, name));
        // The map holds one array per column while the stream holds one run per company, so this
        // transposes. With 18 columns a company takes 18 * 8 = 144 bytes, which puts the price of
        // company 1 at offset 144.
        for (std::size_t i = 0; i < n; ++i) {
            for (const std::vector<double>& values : by_column) f(values[i]);
        }
        // Generators: state and increment by their bits, the spare by its bits.
        const std::vector<SnapshotValue>& rng = list(m, "rng");
        // The list is flat with three entries per generator, so generator 2 sits at indexes 6, 7
        // and 8. The entries go through bits and i8 instead of f because a generator word read as
        // a double can form a NaN, and f would fold different words into one pattern.
        for (std::size_t s = 0; s < 10; ++s) {
            i8(bits(rng[3 * s]));
            i8(bits(rng[3 * s + 1]));
            i8(bits(rng[3 * s + 2]));
        }
        n32(n);
        for (const SnapshotValue& id : list(m, "tickers")) str(text(id));
        str(text(*m.get("model_fingerprint")));

        const std::vector<double> attribution = bytes_of(m, "attribution");
        const std::vector<double> components = bytes_of(m, "tick_components");
        // Values per company, derived from the array length: 33 values for 3 companies give 11. An
        // empty roster would divide by zero, so it takes 12 instead, which no loop then reads.
        const std::size_t width = n == 0 ? 12 : attribution.size() / n;
        // An index beyond the stored width reads as 0.0. With a width of 10, attr(i, 10) and
        // attr(i, 11) are therefore zero and cannot switch on the optional blocks below.
        const auto attr = [&](std::size_t i, std::size_t k) {
            return k < width ? attribution[i * width + k] : 0.0;
        };
        // The first ten values go out unconditionally. Indexes 10 and 11 are held back until after
        // the tick components, where their own conditions decide.
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < 10; ++k) f(attr(i, k));
        }
        // Components have a fixed stride of 9 per company, but eight are written here; the ninth,
        // at index 8, shares the condition of attribution value 11.
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < 8; ++k) f(components[i * 9 + k]);
        }
        // The opening draws travel exactly under the five dials of item 7.
        bool value_11 = m.get("opening_z") != nullptr;
        bool value_12 = m.get("dividend") != nullptr;
        for (std::size_t i = 0; i < n; ++i) {
            // One non-zero value at one company is enough to write the block for the whole roster.
            // A NaN counts as non-zero here because it compares unequal to 0.0, while -0.0
            // compares equal and does not count.
            value_11 = value_11 || attr(i, 10) != 0.0 || components[i * 9 + 8] != 0.0;
            value_12 = value_12 || attr(i, 11) != 0.0;
        }
        // One flag governs both arrays, so a non-zero component also brings in the attribution
        // values, even if those are all zero. For three companies the block is six doubles, 48
        // bytes.
        if (value_11) {
            for (std::size_t i = 0; i < n; ++i) f(attr(i, 10));
            for (std::size_t i = 0; i < n; ++i) f(components[i * 9 + 8]);
        }
        if (value_12) {
            for (std::size_t i = 0; i < n; ++i) f(attr(i, 11));
        }
        // fs writes bare values and counted puts a four-byte length in front. The choice made for
        // each array is part of the layout: swapping one for the other moves all later bytes by
        // four.
        fs(bytes_of(m, "tick_fundamental"));
        fs(bytes_of(m, "tick_anchor"));
        fs(bytes_of(m, "noise_parts"));
        fs(bytes_of(m, "noise_own_scale2"));
        counted_if_held(m, "innovation_day");
        fs(bytes_of(m, "jump_move"));
        boolean(flag(m, "market_open"));
        for (const SnapshotValue& v : list(m, "market_variance")) f(real(v));
        f(real(m, "volume_state"));
        fs(bytes_of(m, "volume_idio"));
        counted(bytes_of(m, "sector_variance"));
        counted(bytes_of(m, "jump_excitation"));
        counted(bytes_of(m, "sector_day_factor"));
        // These five are read without a presence test, so a map lacking one of them breaks the run
        // instead of quietly shortening the stream. The keys in the next loop may be absent.
        for (const char* key : {"sector_target_day", "universe_stress", "forced_flow_spent",
                                "market_vol_log_level", "vix_log_level"})
            f(real(m, key));
        // An absent key leaves no placeholder and no marker; the following item simply moves up by
        // eight bytes.
        for (const char* key : {"vix_anchor_slow", "market_vol_leverage_memory",
                                "market_vol_cycle_log", "vix_stress_memory"}) {
            if (m.get(key)) f(real(m, key));
        }
        // Several economy entries are written here, well ahead of the main economy block. The
        // economy method does not write them again, so an entry moved there must also be taken out
        // here.
        const SnapshotMap& e = dict(m, "economy");
        for (const char* key : {"earnings_cycle", "vix_feedback"}) {
            if (e.get(key)) f(real(e, key));
        }
        if (m.get("buyback_log_shares")) fs(bytes_of(m, "buyback_log_shares"));
        // Written as a full 64-bit integer. A detour through double would round keys above 2^53
        // and let different keys give the same bytes.
        if (m.get("earnings_key")) i8(integer_bits(*m.get("earnings_key")));
        if (m.get("earnings_withheld")) counted(bytes_of(m, "earnings_withheld"));
        if (m.get("night_market_factor")) f(real(m, "night_market_factor"));
        // The presence of intermeeting_return stands for all four keys; the other three are read
        // without a test of their own.
        if (e.get("intermeeting_return")) {
            for (const char* key : {"intermeeting_return", "fed_put", "fed_put_owed",
                                    "fed_put_mcap_prev"})
                f(real(e, key));
        }
        if (e.get("spread_equity_gap")) f(real(e, "spread_equity_gap"));
        if (m.get("fair_value_offset")) fs(bytes_of(m, "fair_value_offset"));
        // opening_carry is looked at only under opening_z, and even then an empty array writes
        // nothing, not even a zero count.
        if (m.get("opening_z")) {
            counted(bytes_of(m, "opening_z"));
            counted_if_held(m, "opening_carry");
        }
        if (m.get("dividend")) fs(bytes_of(m, "dividend"));
        // idio_variance vouches for the two pending arrays, which have to be in the map whenever
        // it is.
        if (m.get("idio_variance")) {
            counted(bytes_of(m, "idio_variance"));
            counted(bytes_of(m, "idio_jump_pending"));
            counted(bytes_of(m, "idio_jump_var_pending"));
        }
        if (m.get("idio_jump_memory")) {
            counted(bytes_of(dict(m, "idio_jump_memory"), "last_jump"));
            counted(bytes_of(dict(m, "idio_jump_memory"), "last_expected_variance"));
        }
        boolean(flag(m, "crisis_in_episode"));
        // These integers travel as doubles. The cast to a signed type has to come before the one
        // to double: -2 then becomes -2.0, bytes C0 00 and so on, whereas its unsigned form would
        // turn into a number near 1.8e19.
        for (const char* key : {"crisis_sessions_under", "crisis_epicentre",
                                "crisis_epicentre_pin"})
            f(static_cast<double>(static_cast<std::int64_t>(integer_bits(*m.get(key)))));
        // A lone byte with no marker. The clear state is shown by the key's absence and writes
        // nothing, not a zero byte.
        if (m.get("vix_sets_variance_pending")) out_.push_back(1);
        // The mask is written as a double behind the marker 7.0, and its bit 0x4000 decides
        // whether the spread follows. A mask of 1 gives 16 bytes, 7.0 and 1.0; a mask of 0x4000
        // gives 24 bytes, 7.0, 16384.0 and the spread.
        if (m.get("macro_pins_today")) {
            const std::uint64_t pins = integer_bits(*m.get("macro_pins_today"));
            f(7.0);
            f(static_cast<double>(pins));
            if ((pins & 0x4000) != 0) f(real(m, "pinned_corporate_spread"));
        }
        // A held item in this form costs 16 bytes, the marker and the value, both as doubles. A
        // missing one costs nothing.
        marked_if_held(m, "fed_stress_vix_max", 8.0);
        marked_if_held(m, "fed_stress_hold_age", 10.0);
        marked_if_held(m, "treasury_policy_path", 11.0);
        // The length goes out as a double here, not through n32. A window of three returns
        // therefore takes six doubles, 48 bytes: 32.0, 3.0, the three returns and the previous
        // market cap value.
        if (m.get("fed_drawdown_returns")) {
            const std::vector<double> returns = bytes_of(m, "fed_drawdown_returns");
            f(32.0);
            f(static_cast<double>(returns.size()));
            fs(returns);
            f(real(m, "fed_drawdown_mcap_prev"));
        }
        marked_if_held(m, "policy_anticipation_priced", 31.0);
        if (m.get("rate_live_marks")) {
            f(9.0);
            for (const SnapshotValue& v : list(m, "rate_live_marks")) f(real(v));
        }
        marked_if_held(m, "pinned_vix_jump", 10.0);
        marked_if_held(m, "market_day_scale", 12.0);
        // The first two arrays write a count even when empty, while the next two write nothing
        // when empty or absent. An empty pending_jump is thus four zero bytes, and pushing a
        // single 0.0 onto it still changes the stream through the count.
        counted(bytes_of(m, "pending_jump"));
        counted(bytes_of(m, "pending_overnight"));
        counted_if_held(m, "pending_fair_value");
        counted_if_held(m, "pending_dividend");
        f(real(m, "nominal_output_base"));
        // Items have no fixed size, so each optional part carries its own flag byte. An item with
        // no ticker, the sector "energy" and an impact takes 1 + (1 + 4 + 6) + (1 + 8) = 21 bytes.
        const std::vector<SnapshotValue>& news = list(m, "session_news");
        n32(news.size());
        for (const SnapshotValue& event : news) {
            const SnapshotMap& item = std::get<SnapshotValue::Dict>(event.data).map;
            opt_str(*item.get("ticker"));
            opt_str(*item.get("sector"));
            // The flag keeps a missing impact apart from an impact of 0.0.
            if (item.get("price_impact")->kind() == SnapshotKind::none) {
                out_.push_back(0);
            } else {
                out_.push_back(1);
                f(real(item, "price_impact"));
            }
        }
        economy(e);
        central_bank(dict(m, "central_bank"));
        // A four-byte field, so just the low 32 bits of the day count reach the stream.
        n32(static_cast<std::size_t>(integer_bits(*m.get("day_count"))));
        for (const SnapshotValue& count : list(m, "draw_counts")) f(real(count));
        const std::vector<SnapshotValue>& overlay = list(m, "draw_overlay");
        n32(overlay.size());
        // An entry is a tuple of two small integers, an index and a value, 4 + 4 + 8 + 8 = 24
        // bytes. The index keeps all 64 bits since it may lie above the signed range.
        for (const SnapshotValue& entry : overlay) {
            const std::vector<SnapshotValue>& t = *entry.items();
            n32(static_cast<std::size_t>(integer_bits(t[0])));
            n32(static_cast<std::size_t>(integer_bits(t[1])));
            i8(integer_bits(t[2]));
            f(real(t[3]));
        }
        // From here to the end, an optional block opens with its own name as a counted text. That
        // tells the blocks apart although any of them may be missing. current_day, for instance,
        // takes 4 + 11 + 8 = 23 bytes.
        if (m.get("rates")) rates(dict(m, "rates"));
        if (m.get("book")) book(dict(m, "book"));
        for (const char* key : {"current_day", "elapsed_days"}) {
            if (m.get(key)) {
                str(key);
                // A negative day is written in two's complement, so -7 ends in F9 behind seven FF
                // bytes.
                i8(integer_bits(*m.get(key)));
            }
        }
        if (m.get("fundamentals")) {
            const SnapshotMap& fundamentals = dict(m, "fundamentals");
            const std::vector<double> eps = bytes_of(fundamentals, "eps");
            const std::vector<double> book_value = bytes_of(fundamentals, "book_value_per_share");
            const std::vector<double> growth = bytes_of(fundamentals, "revenue_growth");
            str("fundamentals");
            n32(n);
            // Interleaves three separate arrays by company, 24 bytes for each. The arrays must
            // hold at least n values because nothing checks their lengths.
            for (std::size_t i = 0; i < n; ++i) {
                f(eps[i]);
                f(book_value[i]);
                f(growth[i]);
            }
        }
        // Uses the roster size as the count, so the array has to hold exactly one value per
        // company for the count to match what fs writes.
        if (m.get("shares_outstanding")) {
            str("shares_outstanding");
            n32(n);
            fs(bytes_of(m, "shares_outstanding"));
        }
        if (m.get("vix_target_premium")) {
            str("vix_target_premium");
            f(real(dict(m, "vix_target_premium"), "points"));
            f(real(dict(m, "vix_target_premium"), "half_life"));
        }
        if (m.get("vix_target_floor")) {
            str("vix_target_floor");
            f(real(m, "vix_target_floor"));
        }
        if (m.get("garch_cascade")) {
            str("garch_cascade");
            counted(bytes_of(m, "garch_cascade"));
        }
        if (m.get("population")) {
            const SnapshotMap& population = dict(m, "population");
            str("population");
            str(text(*population.get("fingerprint")));
            // The population brings its own ticker list, and the count comes from that list
            // instead of from the roster size n.
            const std::vector<SnapshotValue>& tickers = list(population, "tickers");
            n32(tickers.size());
            for (const SnapshotValue& ticker : tickers) str(text(ticker));
            counted(bytes_of(population, "state"));
        }
        return out_;
    }

private:
    // The key must exist, because the pointer from get is followed at once. std::get throws when
    // the entry holds another kind, so a wrongly typed entry fails the test instead of writing
    // plausible bytes.
    static const SnapshotMap& dict(const SnapshotMap& map, std::string_view key) {
        return std::get<SnapshotValue::Dict>(map.get(key)->data).map;
    }
    // Returns a reference into the map, so looping over it copies nothing. The entry has to be a
    // sequence, as items is dereferenced without a check.
    static const std::vector<SnapshotValue>& list(const SnapshotMap& map, std::string_view key) {
        return *map.get(key)->items();
    }
    // Unpacks the stored byte string into a new vector on each call, which is why run keeps the
    // arrays it indexes repeatedly in local variables.
    static std::vector<double> bytes_of(const SnapshotMap& map, std::string_view key) {
        return snap::f64s_of(std::get<SnapshotValue::Bytes>(map.get(key)->data).value);
    }
    // Accepts float entries and nothing else: an integer in the dictionary throws here and is not
    // converted. A change of an item's kind in the map therefore surfaces.
    static double real(const SnapshotValue& value) {
        return std::get<SnapshotValue::Float>(value.data).value;
    }
    static double real(const SnapshotMap& map, std::string_view key) {
        return real(*map.get(key));
    }
    // For words that travel through the map as doubles. It recovers the pattern unchanged, with no
    // NaN folding.
    static std::uint64_t bits(const SnapshotValue& value) {
        return std::bit_cast<std::uint64_t>(real(value));
    }
    static bool flag(const SnapshotMap& map, std::string_view key) {
        return std::get<SnapshotValue::Bool>(map.get(key)->data).value;
    }
    static const std::string& text(const SnapshotValue& value) {
        return std::get<SnapshotValue::Str>(value.data).value;
    }
    // A Python int's low 64 bits.
    static std::uint64_t integer_bits(const SnapshotValue& value) {
        // The map has two integer kinds, and the unsigned one is needed for values from 2^63 up. A
        // signed value is cast modulo 2^64, so -7 gives 0xFFFFFFFFFFFFFFF9 and both kinds share
        // one eight-byte form.
        if (value.kind() == SnapshotKind::unsigned_integer)
            return std::get<SnapshotValue::UInt>(value.data).value;
        return static_cast<std::uint64_t>(std::get<SnapshotValue::Int>(value.data).value);
    }

    // Writes the most significant byte first by shifting, so the result does not depend on the
    // host's byte order. The counter has to be signed because the loop ends when it drops to -1.
    void i8(std::uint64_t value) {
        for (int byte = 7; byte >= 0; --byte)
            out_.push_back(static_cast<std::uint8_t>(value >> (8 * byte)));
    }
    // Only a NaN is unequal to itself, so the comparison sends all NaNs, whatever their sign or
    // payload, to a single pattern. Other values keep their exact bits, which leaves -0.0 distinct
    // from 0.0.
    void f(double value) {
        i8(value != value ? 0x7FF8000000000000 : std::bit_cast<std::uint64_t>(value));
    }
    void fs(const std::vector<double>& values) {
        for (const double value : values) f(value);
    }
    // Four bytes, most significant first: a count of 6 becomes 00 00 00 06. Higher bits are
    // dropped.
    void n32(std::size_t count) {
        for (int byte = 3; byte >= 0; --byte)
            out_.push_back(static_cast<std::uint8_t>(count >> (8 * byte)));
    }
    // An empty array still writes four zero bytes, so it is visible in the stream, unlike one
    // written with fs alone.
    void counted(const std::vector<double>& values) {
        n32(values.size());
        fs(values);
    }
    // Treats an absent key and an empty array alike: neither leaves a trace. The item must not be
    // changed to counted without doing the same in the engine's writer, as an empty array would
    // then add four bytes.
    void counted_if_held(const SnapshotMap& map, std::string_view key) {
        if (map.get(key) != nullptr && !bytes_of(map, key).empty()) counted(bytes_of(map, key));
    }
    // The marker goes through f like the value, so it is an eight-byte double and not a tag byte.
    void marked_if_held(const SnapshotMap& map, std::string_view key, double marker) {
        if (map.get(key) == nullptr) return;
        f(marker);
        f(real(map, key));
    }
    void boolean(bool value) { out_.push_back(value ? 1 : 0); }
    // The count is in bytes, not characters, and no terminator follows.
    void str(std::string_view value) {
        n32(value.size());
        out_.insert(out_.end(), value.begin(), value.end());
    }
    // A missing text is the single byte 0, while an empty one is the byte 1 and a zero count.
    // Without the flag the two would look the same.
    void opt_str(const SnapshotValue& value) {
        if (value.kind() == SnapshotKind::none) {
            out_.push_back(0);
            return;
        }
        out_.push_back(1);
        str(text(value));
    }

    // The plain numbers are split into several runs because items of other kinds sit between them:
    // the 64-bit OPEC day, the flagged market_pe and later the phase text. Merging the key lists
    // would change the order.
    void economy(const SnapshotMap& e) {
        static const char* const first[] = {
            "federal_funds_rate", "prime_rate", "corporate_bond_yield", "treasury_yield_10y",
            "treasury_yield_2y", "mortgage_rate_30y", "cpi", "inflation_rate", "core_inflation",
            "gdp_growth", "gdp", "unemployment_rate", "jobs_created",
            "labor_force_participation", "usd_index", "oil_price", "gold_price", "copper_price",
            "housing_index", "home_starts_monthly", "housing_transaction_volume",
            "long_term_unemployment_rate", "structural_unemployment", "consumer_confidence",
            "business_confidence", "fear_greed_index", "vix", "tariff_rate", "trade_balance",
            "oil_inventory_level"};
        for (const char* key : first) f(real(e, key));
        i8(integer_bits(*e.get("oil_last_opec_day")));
        for (const char* key : {"wage_growth", "previous_day_market_return",
                                "rolling_market_return_30d"})
            f(real(e, key));
        // The key itself has to be present; it is the none value that means no figure. That state
        // writes a zero byte, unlike the optional keys, whose absence writes nothing.
        if (e.get("market_pe")->kind() == SnapshotKind::none) {
            out_.push_back(0);
        } else {
            out_.push_back(1);
            f(real(e, "market_pe"));
        }
        for (const char* key : {"qe_pe_boost", "fiscal_stimulus", "government_debt_to_gdp",
                                "months_in_current_phase", "phase_gdp_target",
                                "recession_probability"})
            f(real(e, key));
        for (const SnapshotValue& v : list(e, "gdp_trend")) f(real(v));
        str(text(*e.get("cycle_phase")));
        if (e.get("cycle_nowcast")) {
            for (const SnapshotValue& v : list(e, "cycle_nowcast")) f(real(v));
            // The weights sit in the economy dictionary, but their generator is at the top level
            // of the map, hence root_ here. The first three entries keep their exact bits like the
            // other generators, and the last two are ordinary numbers.
            const std::vector<SnapshotValue>& rng = list(root_, "cycle_nowcast_rng");
            i8(bits(rng[0]));
            i8(bits(rng[1]));
            i8(bits(rng[2]));
            f(real(rng[3]));
            f(real(rng[4]));
        }
        if (e.get("cycle_history")) {
            n32(list(e, "cycle_history").size());
            for (const SnapshotValue& phase : list(e, "cycle_history")) str(text(phase));
        }
        if (e.get("unemployment_impulse")) f(real(e, "unemployment_impulse"));
        // Presence of this one key brings in the whole record. The quarter keeps 64 bits, while
        // the count is cut to four bytes.
        if (e.get("gdp_publication")) {
            const SnapshotMap& g = dict(e, "gdp_publication");
            f(real(g, "published"));
            i8(integer_bits(*g.get("quarter")));
            n32(static_cast<std::size_t>(integer_bits(*g.get("count"))));
            f(real(g, "sum"));
            const std::vector<SnapshotValue>& days = list(g, "pending_days");
            n32(days.size());
            // Two parallel lists are woven into day and value pairs, so pending_values must be at
            // least as long as pending_days. Two pending entries write the count 2 and then 32
            // bytes.
            for (std::size_t k = 0; k < days.size(); ++k) {
                i8(integer_bits(days[k]));
                f(real(list(g, "pending_values")[k]));
            }
        }
        // The key, closes and turns are written as whole 64-bit integers, so counters at or above
        // 2^63 survive unchanged.
        if (e.get("cycle_publication")) {
            const SnapshotMap& c = dict(e, "cycle_publication");
            i8(integer_bits(*c.get("key")));
            str(text(*c.get("published")));
            str(text(*c.get("last_true")));
            i8(integer_bits(*c.get("closes")));
            i8(integer_bits(*c.get("turns")));
            const std::vector<SnapshotValue>& closes = list(c, "pending_closes");
            n32(closes.size());
            // As with the GDP queue the pairs are interleaved, but here the second half is a
            // counted text, so the pairs differ in length.
            for (std::size_t k = 0; k < closes.size(); ++k) {
                i8(integer_bits(closes[k]));
                str(text(list(c, "pending_phases")[k]));
            }
        }
        // The drift's presence also stands for anticipation_raw, which is read without a test.
        if (e.get("anticipation_drift")) {
            f(real(e, "anticipation_drift"));
            f(real(e, "anticipation_raw"));
        }
    }

    // This block has no name in front and no optional parts. Its place directly after the economy
    // is all that identifies it.
    void central_bank(const SnapshotMap& c) {
        i8(integer_bits(*c.get("last_meeting_date")));
        i8(integer_bits(*c.get("next_meeting_date")));
        f(real(c, "target_inflation"));
        f(real(c, "target_unemployment"));
        boolean(flag(c, "qe_active"));
        f(real(c, "qe_monthly_purchases"));
        f(real(c, "hawkish_dovish_score"));
        str(text(*c.get("forward_guidance")));
    }

    // Writes its name first, then the instruments in list order: a ticker text and fourteen
    // doubles, 112 bytes, for each. The two spreads and the closing flag come once, after the
    // whole list.
    void rates(const SnapshotMap& r) {
        str("rates");
        const std::vector<SnapshotValue>& instruments = list(r, "instruments");
        n32(instruments.size());
        for (const SnapshotValue& item : instruments) {
            const SnapshotMap& i = std::get<SnapshotValue::Dict>(item.data).map;
            str(text(*i.get("ticker")));
            for (const char* key : {"level", "marked_yield", "price", "previous_close", "open",
                                    "high", "low", "volume", "avg_volume", "units_outstanding",
                                    "maker_inventory", "day_carry", "day_duration",
                                    "day_convexity"})
                f(real(i, key));
        }
        f(real(r, "ig_spread"));
        f(real(r, "last_corporate"));
        boolean(flag(r, "closed_since_open"));
    }

    // Covers the order book's whole state in a fixed sequence: the two counters, then taken,
    // orders, flow, fills, impacts and, if there is any, memory. List order is part of the hash,
    // so the same orders held in another order give another digest.
    void book(const SnapshotMap& b) {
        str("book");
        i8(integer_bits(*b.get("sequence")));
        i8(integer_bits(*b.get("fill_sequence")));
        const std::vector<double> taken = bytes_of(b, "taken");
        counted_rows(taken);
        const std::vector<SnapshotValue>& orders = list(b, "orders");
        n32(orders.size());
        for (const SnapshotValue& item : orders) {
            const SnapshotMap& o = std::get<SnapshotValue::Dict>(item.data).map;
            for (const char* key : {"order_id", "agent", "ticker", "side"}) str(text(*o.get(key)));
            for (const char* key : {"limit_price", "quantity", "remaining"}) f(real(o, key));
            i8(integer_bits(*o.get("sequence")));
            str(text(*o.get("mode")));
        }
        const std::vector<SnapshotValue>& flows = list(b, "flow");
        n32(flows.size());
        for (const SnapshotValue& item : flows) {
            const std::vector<SnapshotValue>& t = *item.items();
            str(text(t[0]));
            str(text(t[1]));
            f(real(t[2]));
            f(real(t[3]));
        }
        // A fill's tick is not among the items written, in agreement with the mutation table
        // below, where changing it must leave the digest alone. The key order also differs from
        // that of orders: agent comes before order_id here.
        const std::vector<SnapshotValue>& fills = list(b, "fills");
        n32(fills.size());
        for (const SnapshotValue& item : fills) {
            const SnapshotMap& x = std::get<SnapshotValue::Dict>(item.data).map;
            for (const char* key : {"agent", "order_id", "ticker", "side"}) str(text(*x.get(key)));
            f(real(x, "quantity"));
            f(real(x, "price"));
            str(text(*x.get("liquidity")));
            str(text(*x.get("counterparty")));
            f(real(x, "reference"));
            i8(integer_bits(*x.get("day")));
            i8(integer_bits(*x.get("sequence")));
        }
        const std::vector<SnapshotValue>& impacts = list(b, "impacts");
        n32(impacts.size());
        for (const SnapshotValue& item : impacts) {
            const SnapshotMap& x = std::get<SnapshotValue::Dict>(item.data).map;
            str(text(*x.get("agent")));
            str(text(*x.get("ticker")));
            for (const char* key : {"bought", "sold", "permanent"}) f(real(x, key));
            // Optional within each row, so a row is either short or carries this named extra
            // before its day. The name takes 4 + 9 bytes and the value eight.
            if (x.get("transient")) {
                str("transient");
                f(real(x, "transient"));
            }
            i8(integer_bits(*x.get("day")));
        }
        // Unlike taken, which writes a zero count when empty, an empty memory writes neither its
        // name nor a count.
        const std::vector<double> memory = bytes_of(b, "memory");
        if (!memory.empty()) {
            str("memory");
            counted_rows(memory);
        }
    }

    // The leading number counts rows of five, not values: ten values write 2 and then ten doubles.
    // The array's length has to be a multiple of five for the count to describe what follows.
    void counted_rows(const std::vector<double>& flat) {
        n32(flat.size() / 5);
        fs(flat);
    }

    // Kept for the whole run so that a method handed a nested dictionary can still reach top-level
    // entries.
    const SnapshotMap& root_;
    Bytes out_;
};

Bytes oracle_bytes(const SnapshotMap& map) { return Oracle(map).run(); }

// Where two byte strings first differ (their common length when one is a prefix).
std::size_t first_difference(const Bytes& a, const Bytes& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

void expect_oracle_agrees(const Engine& engine, const DayLoop& loop) {
    const Bytes from_engine = engine_bytes(engine, loop);
    const Bytes from_map = oracle_bytes(snap::snapshot_with(engine, loop));
    // Sizes are compared first, and a mismatch leaves this helper but not the calling test, so the
    // remaining states are still tried. The contents are then compared as one bool, which makes
    // the failure text the first differing offset and not a print of the vectors.
    ASSERT_EQ(from_engine.size(), from_map.size())
        << "first difference at byte " << first_difference(from_engine, from_map);
    EXPECT_TRUE(from_engine == from_map)
        << "first difference at byte " << first_difference(from_engine, from_map);
}

TEST(StateHashOracle, EngineBytesEqualTheMapsBytesOverEveryModelAndState) {
    for (const auto& [model, params] : qv::test::snapshot_models()) {
        // The empty roster is a case of its own: it takes the fallback width, skips the loops over
        // companies and leaves zero counts.
        for (const std::size_t companies : {std::size_t{3}, std::size_t{0}}) {
            for (const qv::test::EngineState& state :
                 qv::test::snapshot_states(params, companies)) {
                SCOPED_TRACE(model + ", " + std::to_string(companies) + " companies, " +
                             state.name);
                expect_oracle_agrees(state.engine, state.loop);
            }
        }
    }
}

TEST(StateHashOracle, CraftedValuesAgreeToo) {
    if (qv::test::writer_asserts_domains())
        GTEST_SKIP() << "it snapshots an engine crafted outside the snapshot domains";
    // A case may touch the engine, the day loop or both, because the stream draws on the two
    // together.
    struct Case {
        const char* name;
        std::function<void(Engine&, DayLoop&)> craft;
    };
    // All exponent bits set, the top fraction bit clear and a payload of 1. The value serves both
    // as a double and as a raw generator word, which is why it is kept as an integer.
    const std::uint64_t signalling = 0x7FF0000000000001;
    const Case cases[] = {
        {"NaN payloads and signs in columns",
         [&](Engine& e, DayLoop&) {
             // Three NaNs with different bits, placed in three columns of three companies. Both
             // serializers must turn each into 7F F8 followed by six zero bytes.
             e.roster[0].stock.price = std::bit_cast<double>(signalling);
             e.roster[1].stock.high = -NaN;
             e.roster[2].stock.low = std::bit_cast<double>(std::uint64_t{0xFFF8000000000042});
             e.roster[0].stock.beta.reset();
         }},
        {"negative zeros", [](Engine& e, DayLoop&) {
             // -0.0 equals 0.0 in a comparison but differs in its top bit, so a serializer that
             // replaced zeros by a constant would be caught.
             e.roster[0].stock.volume = -0.0;
             e.volatility.volume_state = -0.0;
             e.policy.nominal_output_base = -0.0;
         }},
        {"generator words that form NaNs",
         [&](Engine& e, DayLoop&) {
             // The braces give the spare first and then the two words, whereas the stream writes
             // the words first and the spare last. Both words are NaN patterns when read as
             // doubles, so they would lose their identity if either side passed them through NaN
             // folding.
             e.generators.streams[3] = qv::GameRng::from_parts(
                 {std::nullopt, signalling, 0xFFF8000000000001, 1, 2});
             e.generators.cycle_nowcast_rng =
                 qv::GameRng::from_parts({0.5, 0x7FF8000000000000, signalling, 3, 4});
         }},
        {"attribution value 11 and tick component 9 off their dials",
         [](Engine& e, DayLoop&) {
             // With all five dials at zero, what remains to bring in the block is the lone 0.25 at
             // company 2. It exercises the test on the values themselves, which then writes the
             // ninth components and attribution value 11 for all three companies.
             e.params.fair_value_news_share = 0.0;
             e.params.fair_value_market_share = 0.0;
             e.params.opening_mispricing_sigma = 0.0;
             e.params.opening_market_sigma = 0.0;
             e.params.earnings_surprise_sigma = 0.0;
             e.names.tick.tick_components[2][8] = 0.25;
         }},
        {"attribution value 12 with dividends on", [](Engine& e, DayLoop& loop) {
             // A NaN passes the non-zero test, so value 12 is written for the whole roster. The
             // three pending dividends add a count and three doubles, 28 bytes.
             e.names.tick.attribution[1][11] = NaN;
             loop.pending_dividend = {1.0, 2.0, 3.0};
         }},
        {"flag, pins, scales and marks",
         [](Engine& e, DayLoop&) {
             // The mask holds exactly the bit that brings the corporate spread along. The NaNs
             // check that a held value is recognised even though it compares unequal to
             // everything, and that it is then written in the one canonical form.
             e.pending.vix_sets_variance_pending = true;
             e.pending.macro_pins_today = 0x4000;
             e.pending.pinned_corporate_spread = NaN;
             e.pending.pinned_vix_jump = -NaN;
             e.policy.market_day_scale = NaN;
             e.rate_live_marks = qv::RateLiveMarks{{4.0, 4.5, 5.5}, {4.1, 4.4, 5.6}};
             e.volatility.market_vol_cycle_log = 0.3;
             e.crisis.crisis_epicentre_pin = 11;
             e.crisis.crisis_sessions_under = 123456789;
         }},
        {"negative day numbers and an opec day", [](Engine& e, DayLoop&) {
             // Negative numbers check that both sides use two's complement over the full eight
             // bytes.
             qv::set_day(e, -7);
             qv::set_elapsed_days(e, -9);
             e.economy.oil_last_opec_day = -12345;
             e.economy.market_pe = std::nullopt;
         }},
        {"news with and without texts", [](Engine& e, DayLoop&) {
             e.pending.session_news = {{std::nullopt, std::string("energy"), 0.01},
                                       {std::string("AAA-0"), std::nullopt, std::nullopt}};
         }},
        {"overlay index from 2^63", [](Engine& e, DayLoop&) {
             // The index is 2^64 - 1, beyond the signed range, so it must reach the map as an
             // unsigned integer to survive.
             qv::patch_draw(e, qv::DrawStream::crisis_epicentre, qv::DrawKind::normal,
                            ~std::uint64_t{0}, NaN);
         }},
        {"publication queues", [](Engine& e, DayLoop&) {
             // The key of 2^64 - 1 and the 2^63 turns lie above the signed range, and the NaN sits
             // inside a queue entry, so both the integer path and the number path of the pairs are
             // covered.
             e.cycle.gdp_publication.pending = {{5, 1.5}, {9, NaN}};
             e.cycle.cycle_publication.pending = {{3, qv::economy::CyclePhase::trough}};
             e.cycle.cycle_publication.key = ~std::uint64_t{0};
             e.cycle.cycle_publication.turns = std::uint64_t{1} << 63;
         }},
        {"drawdown window", [](Engine& e, DayLoop&) {
             e.policy.fed_drawdown = qv::DrawdownState{{0.01, NaN, -0.0}, 7e9};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each case keeps one case's changes out of the next. Three companies are
        // needed because cases index the roster up to 2.
        Engine engine = qv::test::assembled_engine(3, defaults());
        DayLoop loop;
        c.craft(engine, loop);
        expect_oracle_agrees(engine, loop);
    }
}

// ---- Byte literals --------------------------------------------------------------------------

Bytes be(std::initializer_list<int> values) {
    Bytes out;
    for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The range is not checked, so at + length must not go past the end; tests with a computed offset
// compare sizes first.
Bytes window(const Bytes& bytes, std::size_t at, std::size_t length) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
}

TEST(StateHashBytes, EmptyRosterWritesAZeroCountForItsTickers) {
    const Engine engine = qv::test::assembled_engine(0, defaults());
    const Bytes bytes = engine_bytes(engine, DayLoop{});
    // No column is written; the ten generators take 24 bytes each; then the roster count.
    EXPECT_EQ(window(bytes, 240, 4), be({0, 0, 0, 0}));
    const std::string fingerprint = "pt-v21";
    // With no tickers there are no id texts between the roster count and the fingerprint, so its
    // length stands at 240 + 4 = 244 and its six characters at 248 to 253. A default preset with
    // another fingerprint would need new values here.
    EXPECT_EQ(window(bytes, 244, 4), be({0, 0, 0, 6}));
    EXPECT_EQ(std::string(bytes.begin() + 248, bytes.begin() + 254), fingerprint);
}

TEST(StateHashBytes, EveryNaNIsTheCanonicalOneAndNegativeZeroStaysApart) {
    struct Case {
        const char* name;
        double price;
        Bytes expected;
    };
    // The first three prices have different bits but expect the same bytes. Zero and negative zero
    // are the reverse: equal as doubles, yet expected to differ.
    const Case cases[] = {
        {"quiet NaN", NaN, be({0x7F, 0xF8, 0, 0, 0, 0, 0, 0})},
        {"negative NaN with payload",
         std::bit_cast<double>(std::uint64_t{0xFFF80000000000AB}),
         be({0x7F, 0xF8, 0, 0, 0, 0, 0, 0})},
        {"signalling NaN", std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}),
         be({0x7F, 0xF8, 0, 0, 0, 0, 0, 0})},
        {"negative zero", -0.0, be({0x80, 0, 0, 0, 0, 0, 0, 0})},
        {"zero", 0.0, be({0, 0, 0, 0, 0, 0, 0, 0})},
        {"one", 1.0, be({0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = qv::test::assembled_engine(1, defaults());
        engine.roster[0].stock.price = c.price;
        // The first company's price is the first column value written.
        EXPECT_EQ(window(engine_bytes(engine, DayLoop{}), 0, 8), c.expected);
    }
    // An absent optional column value reads as NaN and is written as the canonical NaN.
    Engine engine = qv::test::assembled_engine(1, defaults());
    // previous_tick_price is the third column, so with one company its value occupies bytes 16 to
    // 23.
    engine.roster[0].stock.previous_tick_price.reset();
    EXPECT_EQ(window(engine_bytes(engine, DayLoop{}), 16, 8), be({0x7F, 0xF8, 0, 0, 0, 0, 0, 0}));
}

TEST(StateHashBytes, NaNsOfEverySignAndPayloadHashAlike) {
    const Engine fresh = qv::test::assembled_engine(2, defaults());
    Engine canonical = fresh;
    DayLoop canonical_loop;
    // The reference is a copy with the canonical NaN planted through the same helper as the
    // patterns, so the pattern is the one thing that can differ between the two engines.
    qv::test::plant_nan(canonical, canonical_loop, NaN);
    const Bytes expected = engine_bytes(canonical, canonical_loop);
    for (const qv::test::NanPattern& p : qv::test::NAN_PATTERNS) {
        SCOPED_TRACE(p.name);
        Engine engine = fresh;
        DayLoop loop;
        qv::test::plant_nan(engine, loop, std::bit_cast<double>(p.bits));
        // Checks the byte writer and the digest function separately, as they are two entry points.
        EXPECT_EQ(engine_bytes(engine, loop), expected);
        EXPECT_EQ(snap::state_hash_with_pending(engine, loop),
                  snap::state_hash_with_pending(canonical, canonical_loop));
    }
}

TEST(StateHashBytes, GeneratorWordsAndHeldSpareGoByTheirBitsAndNoSpareIsTheCanonicalNaN) {
    Engine engine = qv::test::assembled_engine(0, defaults());
    // Generator words go by their bits too, even where they form a signalling NaN.
    engine.generators.streams[0] =
        qv::GameRng::from_parts({std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}),
                                 0x7FF0000000000002, 0xFFF0000000000003, 0, 0});
    const Bytes bytes = engine_bytes(engine, DayLoop{});
    // The two words come first, in bytes 0 to 15, although from_parts takes the spare ahead of
    // them.
    EXPECT_EQ(window(bytes, 0, 16), be({0x7F, 0xF0, 0, 0, 0, 0, 0, 2, 0xFF, 0xF0, 0, 0, 0, 0, 0,
                                        3}));
    // The held spare keeps the signalling pattern 7F F0 with its 1 at the end; folding it would
    // have given 7F F8.
    EXPECT_EQ(window(bytes, 16, 8), be({0x7F, 0xF0, 0, 0, 0, 0, 0, 1}));
    // Generator 1 starts at byte 24, so its spare is at 24 + 16 = 40. It holds none, which is
    // written as the canonical NaN.
    EXPECT_EQ(window(bytes, 40, 8), be({0x7F, 0xF8, 0, 0, 0, 0, 0, 0}));
}

TEST(StateHashBytes, NoPinIsMinusTwo) {
    Engine unpinned = qv::test::assembled_engine(1, defaults());
    Engine pinned = unpinned;
    pinned.crisis.crisis_epicentre_pin = 5;
    const Bytes a = engine_bytes(unpinned, DayLoop{});
    const Bytes b = engine_bytes(pinned, DayLoop{});
    ASSERT_EQ(a.size(), b.size());
    // The encodings of -2.0 and 5.0 start with C0 and 40, so the first difference falls on the
    // first byte of the value. A pin whose double also began with C0 would put the offset inside
    // the value and misalign both windows.
    const std::size_t at = first_difference(a, b);
    // Guards the eight-byte windows and the tail comparison below against running past the end.
    ASSERT_LT(at + 8, a.size());
    EXPECT_EQ(window(a, at, 8), be({0xC0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(window(b, at, 8), be({0x40, 0x14, 0, 0, 0, 0, 0, 0}));
    // Nothing else differs.
    EXPECT_EQ(Bytes(a.begin() + static_cast<std::ptrdiff_t>(at + 8), a.end()),
              Bytes(b.begin() + static_cast<std::ptrdiff_t>(at + 8), b.end()));
}

TEST(StateHashBytes, ConditionalScalarsWriteTheirBytesOrNothing) {
    struct Case {
        const char* name;
        std::function<void(Engine&)> change;
        Bytes inserted;  // the bytes the change adds at its place
    };
    const Bytes canonical_nan = be({0x7F, 0xF8, 0, 0, 0, 0, 0, 0});
    Bytes scale_nan = be({0x40, 0x28, 0, 0, 0, 0, 0, 0});  // marker 12.0
    scale_nan.insert(scale_nan.end(), canonical_nan.begin(), canonical_nan.end());
    Bytes jump_two = be({0x40, 0x24, 0, 0, 0, 0, 0, 0});  // marker 10.0
    const Bytes two = be({0x40, 0, 0, 0, 0, 0, 0, 0});
    jump_two.insert(jump_two.end(), two.begin(), two.end());
    // Neutral values must leave the stream untouched: a scale of 1.0, and a jump of -0.0, which
    // compares equal to zero despite its sign bit. A NaN equals neither neutral value, so it is
    // written behind its marker.
    const Case cases[] = {
        {"pending flag is one byte", [](Engine& e) { e.pending.vix_sets_variance_pending = true; },
         be({1})},
        {"market_day_scale 1.0 writes nothing", [](Engine& e) { e.policy.market_day_scale = 1.0; },
         {}},
        {"market_day_scale NaN behind its marker",
         [](Engine& e) { e.policy.market_day_scale = NaN; }, scale_nan},
        {"pinned_vix_jump -0.0 writes nothing", [](Engine& e) { e.pending.pinned_vix_jump = -0.0; },
         {}},
        {"pinned_vix_jump 2.0 behind its marker",
         [](Engine& e) { e.pending.pinned_vix_jump = 2.0; }, jump_two},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Engine base = qv::test::assembled_engine(1, defaults());
        Engine changed = base;
        c.change(changed);
        const Bytes a = engine_bytes(base, DayLoop{});
        const Bytes b = engine_bytes(changed, DayLoop{});
        ASSERT_EQ(b.size(), a.size() + c.inserted.size());
        // This offset is the start of the insertion only if the first inserted byte differs from
        // the byte the base has in that place. A new case whose first byte matched it would be
        // reported at a later offset.
        const std::size_t at = first_difference(a, b);
        // With equal sizes, a first difference at the very end means that the two streams are
        // identical.
        if (c.inserted.empty()) {
            EXPECT_EQ(at, a.size());
            continue;
        }
        EXPECT_EQ(window(b, at, c.inserted.size()), c.inserted);
        // Cutting out the inserted bytes must give back the base stream, which shows that the
        // change touched nothing further on.
        Bytes rest(b.begin() + static_cast<std::ptrdiff_t>(at + c.inserted.size()), b.end());
        EXPECT_EQ(rest, Bytes(a.begin() + static_cast<std::ptrdiff_t>(at), a.end()));
    }
}

TEST(StateHashBytes, OptionalTextIsAFlagThenACountedText) {
    Bytes bytes;
    snap::hash_opt_str(bytes, std::nullopt);
    snap::hash_opt_str(bytes, std::string_view("ab"));
    snap::hash_opt_str(bytes, std::string_view(""));
    // Read in three pieces: 0 for no text; 1, the count 2 and "ab"; 1 and the count 0 for the
    // empty text.
    EXPECT_EQ(bytes, be({0, 1, 0, 0, 0, 2, 'a', 'b', 1, 0, 0, 0, 0}));
}

TEST(StateHashBytes, DigestIsSha256OfTheBytesInLowerHex) {
    const std::vector<qv::test::EngineState> states = qv::test::snapshot_states(defaults());
    const qv::test::EngineState& state = states[2];
    const qv::Sha256Digest digest = snap::state_hash_with_pending(state.engine, state.loop);
    // Ties the digest to the byte writer, so what the byte comparisons establish also holds for
    // the hash.
    EXPECT_EQ(digest, qv::sha256(engine_bytes(state.engine, state.loop)));
    const std::string hex = qv::lower_hex(digest);
    // A SHA-256 digest has 32 bytes, two digits each. The next check also rejects upper-case
    // digits.
    EXPECT_EQ(hex.size(), 64U);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// ---- Mutations ------------------------------------------------------------------------------

TEST(StateHashMutations, EveryCarriedFieldMovesTheDigestAndTheExcludedOnesDoNot) {
    // changes is true for a field that must reach the digest and false for one that must stay out
    // of it.
    struct Case {
        const char* name;
        std::function<void(Engine&, DayLoop&)> mutate;
        bool changes;
    };
    // The step of 0.125 is exact in binary and cannot be rounded away for magnitudes below 2^50.
    // The field must hold a number, since a NaN would stay a NaN and be hashed as before.
    const auto bump = [](double& x) { x = x + 0.125; };
    const Case cases[] = {
        {"price", [&](Engine& e, DayLoop&) { bump(e.roster[1].stock.price); }, true},
        {"float shares", [&](Engine& e, DayLoop&) { bump(e.roster[2].stock.float_shares); }, true},
        {"beta absent", [](Engine& e, DayLoop&) { e.roster[0].stock.beta.reset(); }, true},
        {"generator state",
         [](Engine& e, DayLoop&) { (void)e.generators.streams[9].next_u32_raw(); }, true},
        {"held spare", [](Engine& e, DayLoop&) { (void)e.generators.streams[0].next_normal(); },
         true},
        {"company id", [](Engine& e, DayLoop&) { e.roster[0].id += "x"; }, true},
        {"attribution", [&](Engine& e, DayLoop&) { bump(e.names.tick.attribution[0][3]); }, true},
        {"attribution value 11",
         [&](Engine& e, DayLoop&) { bump(e.names.tick.attribution[2][10]); }, true},
        {"attribution value 12",
         [&](Engine& e, DayLoop&) { bump(e.names.tick.attribution[2][11]); }, true},
        {"tick component", [&](Engine& e, DayLoop&) { bump(e.names.tick.tick_components[1][8]); },
         true},
        {"tick fundamental", [&](Engine& e, DayLoop&) { bump(e.names.tick.tick_fundamental[0]); },
         true},
        {"noise parts", [&](Engine& e, DayLoop&) { bump(e.names.tick.noise_parts[1][2]); }, true},
        {"innovation day", [&](Engine& e, DayLoop&) { bump(e.names.tick.innovation_day[0]); },
         true},
        {"jump move", [&](Engine& e, DayLoop&) { bump(e.names.tick.jump_move[2]); }, true},
        {"market open", [](Engine&, DayLoop& l) { l.market_open = !l.market_open; }, true},
        {"market variance", [&](Engine& e, DayLoop&) { bump(e.volatility.market_variance.slow); },
         true},
        {"smoothed VIX",
         [](Engine& e, DayLoop&) { e.volatility.market_variance.smoothed_vix = 20.0; }, true},
        {"volume idio", [&](Engine& e, DayLoop&) { bump(e.names.tick.volume_idio[1]); }, true},
        {"sector variance", [&](Engine& e, DayLoop&) { bump(e.volatility.sector_variance[4]); },
         true},
        {"jump excitation", [&](Engine& e, DayLoop&) { bump(e.names.day.jump_excitation[0]); },
         true},
        {"sector target day", [&](Engine& e, DayLoop&) { bump(e.volatility.sector_target_day); },
         true},
        {"forced flow spent", [&](Engine& e, DayLoop&) { bump(e.pending.forced_flow_spent); },
         true},
        {"vix anchor slow", [&](Engine& e, DayLoop&) { bump(e.volatility.vix_anchor_slow); }, true},
        {"leverage memory",
         [&](Engine& e, DayLoop&) { bump(e.volatility.market_variance.leverage_memory); }, true},
        {"earnings cycle", [&](Engine& e, DayLoop&) { bump(e.economy.earnings_cycle); }, true},
        {"buyback log shares",
         [](Engine& e, DayLoop&) { e.roster[1].stock.buyback_log_shares = 0.01; }, true},
        {"earnings key", [](Engine& e, DayLoop&) { e.generators.earnings_key ^= 1; }, true},
        {"fed put owed", [&](Engine& e, DayLoop&) { bump(e.economy.fed_put_owed); }, true},
        {"fair value offset",
         [](Engine& e, DayLoop&) { e.roster[2].stock.fair_value_offset = -0.01; }, true},
        {"opening carry", [](Engine& e, DayLoop&) { e.names.day.opening_carry.assign(3, 0.5); },
         true},
        {"dividend",
         [](Engine& e, DayLoop&) { e.roster[0].stock.dividend = qv::market::DividendState{}; },
         true},
        {"idio variance", [&](Engine& e, DayLoop&) { bump(e.names.tick.idio_variance[0]); }, true},
        {"idio last jump", [&](Engine& e, DayLoop&) { bump(e.names.day.idio_last_jump[1]); }, true},
        {"idio last jump variance",
         [&](Engine& e, DayLoop&) { bump(e.names.day.idio_last_jump_variance[2]); }, true},
        {"crisis sessions", [](Engine& e, DayLoop&) { e.crisis.crisis_sessions_under += 1; }, true},
        {"crisis epicentre", [](Engine& e, DayLoop&) { e.crisis.crisis_epicentre = 3; }, true},
        {"macro pins", [](Engine& e, DayLoop&) { e.pending.macro_pins_today = 1; }, true},
        {"stress hold age", [&](Engine& e, DayLoop&) { bump(e.policy.fed_stress_hold_age); }, true},
        {"drawdown",
         [](Engine& e, DayLoop&) { e.policy.fed_drawdown = qv::DrawdownState{{}, 1.0}; }, true},
        {"pending jump", [](Engine&, DayLoop& l) { l.pending_jump.push_back(0.0); }, true},
        {"pending fair value", [](Engine&, DayLoop& l) { l.pending_fair_value = {0.0}; }, true},
        {"nominal output base", [&](Engine& e, DayLoop&) { bump(e.policy.nominal_output_base); },
         true},
        {"news", [](Engine& e, DayLoop&) { e.pending.session_news.push_back({}); }, true},
        {"economy vix", [&](Engine& e, DayLoop&) { bump(e.economy.vix); }, true},
        {"cycle phase",
         [](Engine& e, DayLoop&) { e.economy.cycle_phase = qv::economy::CyclePhase::peak; }, true},
        {"nowcast weights", [&](Engine& e, DayLoop&) { bump(e.cycle.nowcast_weights[4]); }, true},
        {"nowcast generator",
         [](Engine& e, DayLoop&) { (void)e.generators.cycle_nowcast_rng.next_f64(); }, true},
        {"gdp publication", [](Engine& e, DayLoop&) { e.cycle.gdp_publication.count += 1; }, true},
        {"cycle publication", [](Engine& e, DayLoop&) { e.cycle.cycle_publication.turns += 1; },
         true},
        {"anticipation raw", [&](Engine& e, DayLoop&) { bump(e.cycle.anticipation_raw); }, true},
        {"central bank", [](Engine& e, DayLoop&) { e.central_bank.qe_active = true; }, true},
        {"day count", [](Engine&, DayLoop& l) { l.day_count += 1; }, true},
        {"draw count", [](Engine& e, DayLoop&) { (void)e.generators.streams[4].next_f64(); }, true},
        {"overlay", [](Engine& e, DayLoop&) {
             // The planted entry counts as state by itself: the digest has to move although no
             // draw has used it yet.
             qv::patch_draw(e, qv::DrawStream::market, qv::DrawKind::uniform, 0, 0.5);
         }, true},
        {"rate level", [&](Engine& e, DayLoop&) { bump(e.rates.instruments[1].level); }, true},
        {"book sequence", [](Engine& e, DayLoop&) { e.book.sequence += 1; }, true},
        {"fill price", [&](Engine& e, DayLoop&) { bump(e.book.fills.at(0).price); }, true},
        {"current day", [](Engine& e, DayLoop&) { e.days.current_day += 1; }, true},
        {"fundamentals", [](Engine& e, DayLoop&) { e.roster[1].revenue_growth = 0.5; }, true},
        {"shares outstanding",
         [&](Engine& e, DayLoop&) { bump(e.roster[0].stock.shares_outstanding); }, true},
        {"premium", [](Engine& e, DayLoop&) { e.policy.vix_target_premium = {1.0, 2.0}; }, true},
        {"floor", [](Engine& e, DayLoop&) { e.policy.vix_target_floor = 11.0; }, true},
        {"population state",
         [](Engine& e, DayLoop&) { e.population->last_prices.at(0) = 12345.0; }, true},
        // The six fields the hash leaves out (state_schema is a constant of the writer).
        {"session tick", [](Engine& e, DayLoop&) { e.days.day_marks.back().ticks += 7; }, false},
        {"vix anchor", [&](Engine& e, DayLoop&) { bump(e.volatility.vix_anchor); }, false},
        {"qe assets ratio", [&](Engine& e, DayLoop&) { bump(e.economy.qe_assets_ratio); }, false},
        {"fill tick", [](Engine& e, DayLoop&) { e.book.fills.at(0).tick += 1; }, false},
        {"impact tick", [](Engine& e, DayLoop&) { e.book.impacts.at(0).tick += 1; }, false},
    };
    // The vector must stay in a named variable, because base refers to one of its elements.
    const std::vector<qv::test::EngineState> states = qv::test::snapshot_states(defaults());
    const qv::test::EngineState& base = states[2];  // mid-day: book, population, rates
    // The fill and impact rows use at(0), which would throw on an empty list, so the state is
    // checked before any mutation runs.
    ASSERT_FALSE(base.engine.book.fills.empty());
    ASSERT_FALSE(base.engine.book.impacts.empty());
    const qv::Sha256Digest before = snap::state_hash_with_pending(base.engine, base.loop);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row works on its own copies, so changes never add up and the digest from before the
        // loop stays the right reference for all of them.
        Engine engine = base.engine;
        DayLoop loop = base.loop;
        c.mutate(engine, loop);
        // Comparing the inequality with the flag covers both directions: a carried field that
        // leaves the digest alone fails, and so does an excluded field that moves it.
        EXPECT_EQ(snap::state_hash_with_pending(engine, loop) != before, c.changes);
    }
}

}  // namespace
