/*
 * Exercises the functions that put saved state back into an engine, checking what an accepted
 * value leaves behind and the exact text of a refusal. The usual shape is a table of cases: a new
 * engine is built for a case, the setter under test is wrapped in a closure, and the outcome takes
 * one of two paths. A refusal goes through expect_refused, which compares a state hash and a
 * chosen field before and after the call, while an accepted value is read back from the engine and
 * compared with what was given. Small readers such as eps_of or gdp_of turn the touched fields
 * into a list of doubles so that both paths can share them. Doubles are compared by bit pattern
 * where NaN or the sign of zero matters. No engine is shared between tests, so their order is
 * free.
 */
#include "engine/setters.h"

#include "economy/state.h"
#include "engine/engine.h"
#include "params.h"
#include "snapshot/snapshot.h"
#include "snapshot/state_hash.h"
#include "support.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using qv::Engine;
using qv::ModelParams;
using qv::SetResult;
using qv::economy::CyclePhase;
namespace snap = qv::snapshot;

// NaN compares unequal to itself, so a plain EXPECT_EQ on a field holding it fails even when the
// field is right. The tests use bits_of or std::isnan for that reason.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Returns a copy, so a test may change dials on it without touching the preset or another test.
// The result of the lookup is dereferenced unchecked, so DEFAULT_PRESET has to name a preset that
// exists.
ModelParams defaults() { return *ModelParams::preset(qv::DEFAULT_PRESET); }

// The default argument is evaluated at each call, so engines built without explicit parameters
// still get a parameter set of their own.
Engine engine_of(std::size_t company_count, const ModelParams& params = defaults()) {
    return qv::test::assembled_engine(company_count, params);
}

// Turns doubles into their raw 64 bits so that equality means identical storage. A NaN then equals
// the same NaN, and 0.0 differs from -0.0, which == would call equal.
std::vector<std::uint64_t> bits_of(const std::vector<double>& values) {
    std::vector<std::uint64_t> out;
    for (const double value : values) out.push_back(std::bit_cast<std::uint64_t>(value));
    return out;
}

// A quoted refusal text with each "{}" replaced, in turn, by the next count.
std::string filled(std::string text, std::initializer_list<std::size_t> args) {
    // The search restarts from the front for each count, and digits never form a new "{}", so
    // counts land left to right: "jump_move has {} values, expected {}" with 2 and 3 gives
    // "jump_move has 2 values, expected 3". The text needs at least as many placeholders as
    // counts; otherwise find returns npos and replace throws std::out_of_range. A placeholder left
    // over stays in the text and makes the comparison fail.
    for (const std::size_t arg : args) text.replace(text.find("{}"), 2, std::to_string(arg));
    return text;
}

// 0.5, 0.75, 1.0, ...: distinct, finite, above 0, none equal to what a new engine holds.
std::vector<double> ramp(std::size_t length) {
    std::vector<double> values;
    // Steps of 0.25 are exact in binary, so a value that is stored and read back can be compared
    // without a tolerance.
    for (std::size_t k = 0; k < length; ++k) values.push_back(0.5 + 0.25 * static_cast<double>(k));
    return values;
}

// The fields a setter touches, as doubles, so a refusal can be shown to leave them alone.
using Field = std::function<std::vector<double>(const Engine&)>;
using Setter = std::function<SetResult(Engine&)>;

// `set` refuses with `text`, and neither the state hash nor `field` moves.
void expect_refused(Engine& engine, const Setter& set, const std::string& text,
                    const Field& field) {
    // The same default day loop goes into both hashes, so a difference between them can come only
    // from the engine.
    const snap::DayLoop loop;
    const qv::Sha256Digest hash = snap::state_hash_with_pending(engine, loop);
    // Kept as bits because readers such as eps_of use NaN for an absent value, and a list holding
    // NaN would not equal itself.
    const std::vector<std::uint64_t> before = bits_of(field(engine));
    const SetResult result = set(engine);
    // Guards the dereferences below. ASSERT returns from this helper alone, so a caller looping
    // over cases goes on to its next case after a failure.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->kind, qv::RefusalKind::validation);
    EXPECT_EQ(result->text, text);
    // The hash catches a setter that wrote part of its input before finding the bad value, for
    // whatever state the hash covers. The field comparison on the next line also names the place
    // that moved when it fails.
    EXPECT_EQ(snap::state_hash_with_pending(engine, loop), hash);
    EXPECT_EQ(bits_of(field(engine)), before);
}

// Lays the rows end to end, one whole row after another, which is the layout the setters take: two
// rows of three become a0 a1 a2 b0 b1 b2. The width is deduced from the array type, so one reader
// serves rows of 3, 5, 9 and 12.
template <std::size_t W>
std::vector<double> flat(const std::vector<std::array<double, W>>& rows) {
    std::vector<double> out;
    for (const std::array<double, W>& row : rows) out.insert(out.end(), row.begin(), row.end());
    return out;
}

// An absent value is written as NaN, the same encoding set_fundamentals accepts for absence, so
// what was given can be compared directly with what is read. The reader cannot tell an absent
// value from a stored NaN.
std::vector<double> eps_of(const Engine& e) {
    std::vector<double> out;
    for (const qv::TickCompany& c : e.roster) out.push_back(c.eps.value_or(NaN));
    return out;
}

// Joins the companies' cascades in roster order, eight components each, matching the flat list
// that set_garch_cascade takes.
std::vector<double> garch_of(const Engine& e) {
    std::vector<double> out;
    for (const qv::TickCompany& c : e.roster) {
        out.insert(out.end(), c.stock.garch_cascade.begin(), c.stock.garch_cascade.end());
    }
    return out;
}

// Absent reads as 0, mirroring the setter, which leaves the field absent when given 0. The ramp
// holds no zero, so a value that was not installed cannot pass for one that was.
std::vector<double> buyback_of(const Engine& e) {
    std::vector<double> out;
    for (const qv::TickCompany& c : e.roster) out.push_back(c.stock.buyback_log_shares.value_or(0));
    return out;
}

// Same convention as buyback_of: 0 stands for an absent level.
std::vector<double> offsets_of(const Engine& e) {
    std::vector<double> out;
    for (const qv::TickCompany& c : e.roster) out.push_back(c.stock.fair_value_offset.value_or(0));
    return out;
}

std::vector<double> shares_of(const Engine& e) {
    std::vector<double> out;
    for (const qv::TickCompany& c : e.roster) out.push_back(c.stock.shares_outstanding);
    return out;
}

// Read before and after share counts change, to show that the market cap is left as it was.
std::vector<double> market_caps_of(const Engine& e) {
    std::vector<double> out;
    for (const qv::TickCompany& c : e.roster) out.push_back(c.stock.market_cap);
    return out;
}

// ---- Length-checked lists ---------------------------------------------------------------------

// Which counts fill a refusal's placeholders after the given length.
enum class Args {
    units,            // the roster's or sector table's length
    units_and_next,   // that length and one more
    units_and_width,  // that length and the values per company
    total_and_width,  // the expected length and the values per company
    total,            // the expected length
    // Here the first number is a count of rows, so two rows of five values are reported as 2 and
    // not as 10.
    rows,             // rows given (of `width` values each) and the roster's length
};

// One row per list under test. With `units` companies or sectors, a list is accepted when it
// covers units + extra entries, or when it is empty and accepts_empty is set; other lengths must
// be refused with `text`.
struct LengthCase {
    const char* name;
    std::size_t width;  // values per company (or per sector)
    bool is_per_sector;
    bool accepts_empty;
    std::size_t extra;  // entries accepted beyond one per company
    // The placeholders are filled at run time from `args`. A null pointer means that text_of
    // builds the text instead.
    const char* text;
    Args args;
    // Receives just the list under test. A setter that needs further lists gets them from the
    // closure at their right lengths, so a refusal can only be about this list.
    std::function<SetResult(Engine&, std::span<const double>)> set;
    Field field;  // reads back what `set` installed, in the layout it was given
    // The default applies to table rows that leave the last member out. Dividends override it
    // because one of their seven values does not read back as an arbitrary number.
    std::vector<double> (*values)(std::size_t) = ramp;
};

// A ramp whose fifth value in each seven is 1.0: a declared dividend reads back as 1.0.
std::vector<double> dividend_ramp(std::size_t length) {
    std::vector<double> values = ramp(length);
    // The declared mark is read back as 1.0 whatever non-zero number went in, and the plain ramp
    // holds 1.5 at index 4, so a bitwise comparison would fail. For three companies the positions
    // changed are 4, 11 and 18.
    for (std::size_t k = 4; k < length; k += 7) values[k] = 1.0;
    return values;
}

// Copies both views into vectors the memory owns, last jumps first and their variances second, so
// the result does not depend on the caller's lists staying alive.
qv::IdioJumpMemory memory_of(std::span<const double> last_jump, std::span<const double> variance) {
    return {{last_jump.begin(), last_jump.end()}, {variance.begin(), variance.end()}};
}

// Tries each list of the table at four lengths on an engine of three companies: empty, one short,
// the unit count and one over. Accepted lists must read back bit for bit, and refused ones must
// leave the engine unchanged.
TEST(EngineSetters, ListsTakeExactlyTheirLengths) {
    // Some refusal texts contain runs of 18 blanks inside a sentence. The comparison is exact, so
    // the runs are rebuilt here rather than typed out where a miscount would be hard to see.
    const std::string gap(18, ' ');
    // A filler of one value per company, used for the arguments that are not under test.
    const auto ramp_n = [](const Engine& e) { return ramp(e.roster.size()); };
    // Makes a reader from a pointer to a column member, so that each one-value-per-company column
    // needs no lambda of its own. The reader returns a copy of the column, which stays valid after
    // the engine changes.
    const auto column = [](std::vector<double> qv::TickColumns::*c) {
        return [c](const Engine& e) { return e.names.tick.*c; };
    };
    const auto day_column = [](std::vector<double> qv::DayColumns::*c) {
        return [c](const Engine& e) { return e.names.day.*c; };
    };
    // Puts the list under test in argument `slot` and right-length ramps in the other two. The
    // ramp is a named local because the setter receives views of it, which must stay valid for the
    // whole call.
    const auto idio = [ramp_n](int slot) {
        return [ramp_n, slot](Engine& e, std::span<const double> v) {
            const std::vector<double> r = ramp_n(e);
            return qv::set_idio_vol_state(e, slot == 0 ? v : r, slot == 1 ? v : r,
                                          slot == 2 ? v : r, std::nullopt);
        };
    };
    // Slot 0 is tick_fundamental and slot 1 is tick_anchor. The two wide tables come first in the
    // argument list and are given at full width, so they cannot be the reason for a refusal.
    const auto day_state = [ramp_n](int slot) {
        return [ramp_n, slot](Engine& e, std::span<const double> v) {
            const std::size_t n = e.roster.size();
            const std::vector<double> r = ramp_n(e);
            // Twelve attribution values and nine components per company are the current row
            // widths; for three companies that is 36 and 27 zeros.
            return qv::restore_day_state(e, std::vector<double>(12 * n, 0.0),
                                         std::vector<double>(9 * n, 0.0), slot == 0 ? v : r,
                                         slot == 1 ? v : r);
        };
    };
    // Slots 0, 1 and 2 are eps, book_value_per_share and revenue_growth, in the setter's argument
    // order.
    const auto fundamentals = [ramp_n](int slot) {
        return [ramp_n, slot](Engine& e, std::span<const double> v) {
            const std::vector<double> r = ramp_n(e);
            return qv::set_fundamentals(e, slot == 0 ? v : r, slot == 1 ? v : r, slot == 2 ? v : r);
        };
    };
    // Groups a flat list into rows of five: value 7 goes to row 1, column 2. The length has to be
    // a multiple of five, which holds here because values come as a row count times a width of 5.
    const auto book_rows = [](std::span<const double> v) {
        std::vector<qv::BookRow> rows(v.size() / 5);
        for (std::size_t k = 0; k < v.size(); ++k) rows[k / 5][k % 5] = v[k];
        return rows;
    };
    // The four fields after each name are the width, whether the unit is a sector, whether empty
    // is accepted, and the extra entries. The opening draws are the one list with an extra entry:
    // for three companies it takes four values or none.
    const std::vector<LengthCase> cases = {
        {"jump_move", 1, false, false, 0, "jump_move has {} values, expected {}", Args::units,
         qv::set_jump_move, column(&qv::TickColumns::jump_move)},
        {"opening_z", 1, false, true, 1,
         "this snapshot carries {} opening draws and the roster holds {} companies, which draws "
         "{}. The draws are positional against the roster, so this restore is refused rather "
         "than padded or truncated.",
         Args::units_and_next, qv::set_opening_z, day_column(&qv::DayColumns::opening_z)},
        {"opening_carry", 1, false, true, 0,
         "this snapshot carries {} opening mispricings and the roster holds {} companies. They "
         "are positional against the roster, so this restore is refused rather than padded or "
         "truncated.",
         Args::units, qv::set_opening_carry, day_column(&qv::DayColumns::opening_carry)},
        {"innovation_day", 1, false, true, 0, "innovation_day has {} values, expected {}",
         Args::units, qv::restore_innovation_day, column(&qv::TickColumns::innovation_day)},
        {"earnings_withheld", 1, false, false, 0,
         "this snapshot carries {} held-back earnings-cycle amounts and the roster holds {} "
         "companies. They are positional against the roster, so this restore is refused rather "
         "than padded or truncated.",
         Args::units, qv::set_earnings_withheld, day_column(&qv::DayColumns::earnings_withheld)},
        {"volume_idio", 1, false, false, 0,
         "this snapshot carries {} per-name volume states and the roster holds {} companies. A "
         "snapshot written before issue #148 was fixed records the array at the width the "
         "engine was constructed with, so a run that listed or delisted an instrument saved a "
         "width its own roster disagrees with. The states are positional against the roster, "
         "so this restore is refused rather than padded or truncated. Reproduce the run from "
         "its seed and its order log to get a snapshot at the roster's width.",
         Args::units, qv::set_volume_idio, column(&qv::TickColumns::volume_idio)},
        {"jump_excitation", 1, false, false, 0, nullptr, Args::units, qv::set_jump_excitation,
         day_column(&qv::DayColumns::jump_excitation)},
        {"sector_variance", 1, true, false, 0, nullptr, Args::units, qv::set_sector_variance,
         [](const Engine& e) { return e.volatility.sector_variance; }},
        {"sector_day", 1, true, false, 0, nullptr, Args::units,
         [](Engine& e, std::span<const double> v) { return qv::set_sector_day(e, v, 0.25); },
         [](const Engine& e) { return e.volatility.sector_day_factor; }},
        {"tick_fundamental", 1, false, false, 0, "tick_fundamental has {} values, expected {}",
         Args::units, day_state(0), column(&qv::TickColumns::tick_fundamental)},
        {"tick_anchor", 1, false, false, 0, "tick_anchor has {} values, expected {}", Args::units,
         day_state(1), column(&qv::TickColumns::tick_anchor)},
        {"noise_parts", 3, false, false, 0, "noise_parts has {} values, expected {}", Args::total,
         [ramp_n](Engine& e, std::span<const double> v) {
             // Three parts per company are under test here, and the scales are filled in at the
             // right length.
             return qv::restore_noise_split(e, v, ramp_n(e));
         },
         [](const Engine& e) { return flat(e.names.tick.noise_parts); }},
        {"noise_own_scale2", 1, false, false, 0, "noise_own_scale2 has {} values, expected {}",
         Args::units,
         [](Engine& e, std::span<const double> v) {
             // The mirror of the previous entry: the parts are given at 3 values per company, so
             // just the scales can have a wrong length.
             return qv::restore_noise_split(e, ramp(3 * e.roster.size()), v);
         },
         column(&qv::TickColumns::noise_own_scale2)},
        {"idio ratios", 1, false, false, 0, nullptr, Args::units, idio(0),
         column(&qv::TickColumns::idio_variance)},
        {"idio pending own jumps", 1, false, false, 0, nullptr, Args::units, idio(1),
         day_column(&qv::DayColumns::idio_jump_pending)},
        {"idio pending jump variances", 1, false, false, 0, nullptr, Args::units, idio(2),
         day_column(&qv::DayColumns::idio_jump_var_pending)},
        {"idio last jumps", 1, false, false, 0, nullptr, Args::units,
         [ramp_n](Engine& e, std::span<const double> v) {
             // One ramp serves all the lists that are not under test, including the other half of
             // the jump memory.
             const std::vector<double> r = ramp_n(e);
             return qv::set_idio_vol_state(e, r, r, r, memory_of(v, r));
         },
         day_column(&qv::DayColumns::idio_last_jump)},
        {"idio last jump variances", 1, false, false, 0, nullptr, Args::units,
         [ramp_n](Engine& e, std::span<const double> v) {
             const std::vector<double> r = ramp_n(e);
             return qv::set_idio_vol_state(e, r, r, r, memory_of(r, v));
         },
         day_column(&qv::DayColumns::idio_last_jump_variance)},
        {"eps", 1, false, false, 0, "eps has {} values for {} companies", Args::units,
         fundamentals(0), eps_of},
        {"book_value_per_share", 1, false, false, 0,
         "book_value_per_share has {} values for {} companies", Args::units, fundamentals(1),
         [](const Engine& e) {
             // Absence becomes NaN, as in eps_of, so the list compares directly with the input
             // encoding.
             std::vector<double> out;
             for (const qv::TickCompany& c : e.roster)
                 out.push_back(c.book_value_per_share.value_or(NaN));
             return out;
         }},
        {"revenue_growth", 1, false, false, 0, "revenue_growth has {} values for {} companies",
         Args::units, fundamentals(2),
         [](const Engine& e) {
             std::vector<double> out;
             for (const qv::TickCompany& c : e.roster)
                 out.push_back(c.revenue_growth.value_or(NaN));
             return out;
         }},
        {"garch_cascade", 8, false, false, 0,
         "this snapshot carries {} variance cascade components and the roster holds {} "
         "companies of {} each. The components are positional against the roster, so this "
         "restore is refused rather than padded or truncated.",
         Args::units_and_width, qv::set_garch_cascade, garch_of},
        {"dividend", 7, false, false, 0, "dividend has {} values, expected {} ({} per company)",
         Args::total_and_width, qv::set_dividend_states, snap::dividend_states, dividend_ramp},
        {"buyback_log_shares", 1, false, false, 0,
         "this snapshot carries {} buyback share-count reductions and the roster holds {} "
         "companies. They are positional against the roster, so this restore is refused rather "
         "than padded or truncated.",
         Args::units, qv::set_buyback_log_shares, buyback_of},
        {"fair_value_offset", 1, false, false, 0,
         "this snapshot carries {} fair-value levels and the roster holds {} companies. The "
         "levels are positional against the roster, so this restore is refused rather than "
         "padded or truncated.",
         Args::units, qv::set_fair_value_offsets, offsets_of},
        {"shares_outstanding", 1, false, false, 0,
         "this snapshot carries {} share counts and the roster holds {} companies. They are "
         "positional against the roster, so this restore is refused rather than padded or "
         "truncated.",
         Args::units, qv::restore_shares_outstanding, shares_of},
        {"book taken", 5, false, true, 0,
         "the book's consumed-depth table has {} rows and the roster {} names", Args::rows,
         [book_rows](Engine& e, std::span<const double> v) {
             // Only `taken` is filled. The memory table stays empty, which the setter accepts, so
             // a refusal must concern `taken`.
             qv::BookState book;
             book.taken = book_rows(v);
             return qv::set_book_state(e, std::move(book));
         },
         [](const Engine& e) { return flat(e.book.taken); }},
        {"book memory", 5, false, true, 0,
         "the book's metaorder memory has {} rows and the roster {} names", Args::rows,
         [book_rows](Engine& e, std::span<const double> v) {
             // The reverse of the entry above: `taken` stays empty and `memory` is the table under
             // test.
             qv::BookState book;
             book.memory = book_rows(v);
             return qv::set_book_state(e, std::move(book));
         },
         [](const Engine& e) { return flat(e.book.memory); }},
    };
    // The texts the table cannot hold as one literal: the blank runs, and the idiosyncratic
    // lists' shared text with its label.
    const auto text_of = [&](const LengthCase& c) -> std::string {
        // A literal in the table wins. The rest of the lambda handles the entries with a null text
        // and tells them apart by name.
        if (c.text != nullptr) return c.text;
        const std::string name = c.name;
        if (name == "jump_excitation") {
            return "this snapshot carries {} per-name jump excitation states" + gap +
                   "and the roster holds {} companies. The states are" + gap +
                   "positional against the roster, so this restore is refused" + gap +
                   "rather than padded or truncated.";
        }
        if (name == "sector_variance") {
            return "this snapshot carries {} per-sector variance states and" + gap +
                   "this engine's sector table holds {}. The states are" + gap +
                   "positional against that table, so the restore is refused" + gap +
                   "rather than padded or truncated.";
        }
        if (name == "sector_day") {
            return "this snapshot carries {} per-sector day factors and this" + gap +
                   "engine's sector table holds {}. The accumulators are" + gap +
                   "positional against that table, so the restore is refused" + gap +
                   "rather than padded or truncated.";
        }
        // The entries that get this far are named "idio " plus the label the refusal prints, so
        // dropping five characters turns "idio last jumps" into "last jumps". Renaming such an
        // entry changes the text it expects.
        const std::string label = name.substr(5);
        return "this snapshot carries {} idiosyncratic variance " + label +
               " and the roster holds {} companies. The states are positional against the "
               "roster, so this restore is refused rather than padded or truncated.";
    };

    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One engine serves all four lengths of an entry. That works because refusals must leave
        // it unchanged and accepted lists are installed into a copy.
        Engine engine = engine_of(3);
        // Per-sector lists are measured against the engine's own sector table, so the test does
        // not fix how many sectors there are.
        const std::size_t units = c.is_per_sector ? engine.sectors.size() : 3;
        for (const std::size_t count : {std::size_t{0}, units - 1, units, units + 1}) {
            SCOPED_TRACE(count);
            const std::vector<double> values = c.values(count * c.width);
            // With three companies, volume_idio is accepted at 3 alone, innovation_day at 0 and 3,
            // and opening_z at 0 and 4. For opening_z the roster's own length, 3, is therefore a
            // refusal.
            const bool accepted = count == units + c.extra || (count == 0 && c.accepts_empty);
            const auto set = [&](Engine& e) { return c.set(e, values); };
            if (accepted) {
                // Installing into a copy keeps the original as built, so the next length is tried
                // against the same state.
                Engine copy = engine;
                EXPECT_FALSE(set(copy).has_value());
                // An accepted empty list must also read back as empty, not as a padded column.
                EXPECT_EQ(bits_of(c.field(copy)), bits_of(values));
                continue;
            }
            // Counts single values, not companies: a cascade list for two companies has 16 values
            // where 24 are wanted.
            const std::size_t given = values.size();
            const std::size_t total = units * c.width;
            std::string text;
            // Chooses the numbers the refusal prints. They differ between setters, so a setter
            // that reports companies where another reports values is caught.
            switch (c.args) {
                case Args::units:
                    text = filled(text_of(c), {given, units});
                    break;
                case Args::units_and_next:
                    text = filled(text_of(c), {given, units, units + 1});
                    break;
                case Args::units_and_width:
                    // For two companies of cascade components the text reads 16 components, 3
                    // companies, of 8 each.
                    text = filled(text_of(c), {given, units, c.width});
                    break;
                case Args::total_and_width:
                    // For two companies of dividends this gives "dividend has 14 values, expected
                    // 21 (7 per company)".
                    text = filled(text_of(c), {given, total, c.width});
                    break;
                case Args::total:
                    // For two companies of noise parts this gives "noise_parts has 6 values,
                    // expected 9".
                    text = filled(text_of(c), {given, total});
                    break;
                case Args::rows:
                    // Uses `count` instead of `given` because the book tables are measured in rows
                    // of five.
                    text = filled(text_of(c), {count, units});
                    break;
            }
            // The engine itself is passed rather than a copy, since the check inside is that
            // nothing in it moves.
            expect_refused(engine, set, text, c.field);
        }
    }
}

TEST(EngineSetters, PerNameStatesTakeTheWidthTheEngineHolds) {
    // A roster change the column did not follow: the width held decides, not the roster.
    Engine engine = engine_of(3);
    // The two columns are resized by hand to widths that differ from the roster of three, one
    // wider and one narrower, so the setters cannot satisfy both checks by counting companies.
    engine.names.tick.volume_idio.assign(5, 0.0);
    engine.names.day.jump_excitation.assign(1, 0.0);
    // Five values are accepted although the roster has three companies, because the column already
    // holds five.
    EXPECT_FALSE(qv::set_volume_idio(engine, ramp(5)).has_value());
    EXPECT_EQ(engine.names.tick.volume_idio, ramp(5));
    // Three values match the roster but not the column, which holds one, and are refused.
    const SetResult refused = qv::set_jump_excitation(engine, ramp(3));
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->text.find("carries 3 per-name jump excitation states"), std::string::npos);
    // The number printed after "holds" is the column's width, 1, not the roster's 3.
    EXPECT_NE(refused->text.find("holds 1 companies"), std::string::npos);
}

TEST(EngineSetters, SectorDayTakesTheTargetDay) {
    Engine engine = engine_of(2);
    ASSERT_FALSE(qv::set_sector_day(engine, ramp(engine.sectors.size()), 0.0004).has_value());
    // The third argument of set_sector_day is stored unchanged, so exact equality is the right
    // test. The table above reads back the factors but not this value.
    EXPECT_EQ(engine.volatility.sector_target_day, 0.0004);
}

// ---- Day rows ---------------------------------------------------------------------------------

TEST(EngineSetters, DayRowsWidenOlderLayouts) {
    // Older rows are narrower than the current twelve attribution factors and nine components.
    // Widths 9 to 12 and 8 to 9 are accepted, with the missing trailing columns set to zero;
    // widths outside those ranges are refused.
    struct Case {
        const char* name;
        std::size_t n;
        std::size_t attribution_width;  // values per name given
        std::size_t components_width;
        const char* refusal;  // nullptr: accepted
    };
    // A refusal states the current width even where a narrower one would pass: three names need 36
    // attribution values or 27 components. When both tables are wrong, as with 13 and 7, the
    // attribution is the one reported. With no names the tables are empty whatever the width, so
    // nothing is refused.
    const Case cases[] = {
        {"nine factors", 3, 9, 9, nullptr},
        {"ten factors", 3, 10, 9, nullptr},
        {"eleven factors", 3, 11, 9, nullptr},
        {"twelve factors, eight components", 3, 12, 8, nullptr},
        {"eleven and eight", 3, 11, 8, nullptr},
        {"eight factors are too old", 3, 8, 9, "attribution has 24 values, expected 36"},
        {"thirteen factors", 3, 13, 9, "attribution has 39 values, expected 36"},
        {"seven components", 3, 12, 7, "tick_components has 21 values, expected 27"},
        {"ten components", 3, 12, 10, "tick_components has 30 values, expected 27"},
        {"attribution checked first", 3, 13, 7, "attribution has 39 values, expected 36"},
        {"no names, eight components", 0, 12, 8, nullptr},
        {"no names, nine factors", 0, 9, 9, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = engine_of(c.n);
        const std::vector<double> attribution = ramp(c.n * c.attribution_width);
        const std::vector<double> components = ramp(c.n * c.components_width);
        const std::vector<double> fundamental = ramp(c.n);
        // A constant that does not occur in the three-name ramp, so exchanging the fundamental and
        // the anchor would show.
        const std::vector<double> anchor(c.n, 2.5);
        const Setter set = [&](Engine& e) {
            return qv::restore_day_state(e, attribution, components, fundamental, anchor);
        };
        // The reader joins both tables, so a setter that wrote the attribution before refusing the
        // components would be caught.
        if (c.refusal != nullptr) {
            expect_refused(engine, set, c.refusal, [](const Engine& e) {
                std::vector<double> out = flat(e.names.tick.attribution);
                const std::vector<double> rows = flat(e.names.tick.tick_components);
                out.insert(out.end(), rows.begin(), rows.end());
                return out;
            });
            continue;
        }
        ASSERT_FALSE(set(engine).has_value());
        const qv::TickColumns& tick = engine.names.tick;
        // Checked before the loops index into the rows. There is one row per name whatever width
        // was given.
        ASSERT_EQ(tick.attribution.size(), c.n);
        ASSERT_EQ(tick.tick_components.size(), c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            for (std::size_t k = 0; k < 12; ++k) {
                const std::size_t w = c.attribution_width;
                // The source index uses the width given, not twelve. With nine factors, name 1
                // takes its column 8 from index 1 * 9 + 8 = 17, and its columns 9 to 11 must be
                // 0.0. Using twelve as the stride would mix the names' values.
                EXPECT_EQ(tick.attribution[i][k], k < w ? attribution[i * w + k] : 0.0);
            }
            for (std::size_t k = 0; k < 9; ++k) {
                const std::size_t w = c.components_width;
                // Same rule for the components: with eight given per name, column 8 is the one
                // filled with 0.0.
                EXPECT_EQ(tick.tick_components[i][k], k < w ? components[i * w + k] : 0.0);
            }
        }
        EXPECT_EQ(tick.tick_fundamental, fundamental);
        EXPECT_EQ(tick.tick_anchor, anchor);
    }
}

// 37 values over three names divide to 12 in integer arithmetic, so a check on the quotient alone
// would take them for full rows with one value over. The setter has to notice the remainder.
TEST(EngineSetters, AttributionOneValuePastFullRowsIsRefused) {
    Engine engine = engine_of(3);
    expect_refused(
        engine,
        [](Engine& e) { return qv::restore_day_state(e, ramp(37), ramp(27), ramp(3), ramp(3)); },
        "attribution has 37 values, expected 36",
        [](const Engine& e) { return flat(e.names.tick.attribution); });
}

TEST(EngineSetters, NoiseSplitInstallsRowsOfThree) {
    Engine engine = engine_of(2);
    ASSERT_FALSE(qv::restore_noise_split(engine, ramp(6), {{4.0, 9.0}}).has_value());
    // ramp(6) is 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, so the second company's row is its last three
    // values. This pins the layout to company by company rather than part by part.
    const std::array<double, 3> second = {1.25, 1.5, 1.75};
    EXPECT_EQ(engine.names.tick.noise_parts[1], second);
    EXPECT_EQ(engine.names.tick.noise_own_scale2, (std::vector<double>{4.0, 9.0}));
}

// ---- Idiosyncratic volatility -----------------------------------------------------------------

TEST(EngineSetters, IdioJumpMemoryIsZerosUnlessGiven) {
    Engine engine = engine_of(3);
    // Non-zero values are put in place first, so that the zeros expected below prove a write and
    // not just a new engine's state.
    engine.names.day.idio_last_jump = {0.1, 0.2, 0.3};
    engine.names.day.idio_last_jump_variance = {0.4, 0.5, 0.6};
    const std::vector<double> r = ramp(3);
    // Leaving the memory out resets it to one zero per company; it does not keep what the engine
    // held.
    ASSERT_FALSE(qv::set_idio_vol_state(engine, r, r, r, std::nullopt).has_value());
    EXPECT_EQ(engine.names.day.idio_last_jump, std::vector<double>(3, 0.0));
    EXPECT_EQ(engine.names.day.idio_last_jump_variance, std::vector<double>(3, 0.0));

    // A memory that is given is stored as it stands, including a negative and a zero jump.
    const qv::IdioJumpMemory memory{{-0.25, 0.0, 0.5}, {1.0, 2.0, 3.0}};
    ASSERT_FALSE(qv::set_idio_vol_state(engine, r, r, r, memory).has_value());
    EXPECT_EQ(engine.names.day.idio_last_jump, memory.last_jump);
    EXPECT_EQ(engine.names.day.idio_last_jump_variance, memory.last_expected_variance);
}

TEST(EngineSetters, IdioJumpMemoryRefusesNonFiniteValues) {
    // Each case holds a memory and the single refusal expected for it. The lists of ratios and
    // pending values are valid throughout, so the refusal is about the memory.
    struct Case {
        const char* name;
        std::vector<double> last_jump;
        std::vector<double> variance;
        const char* text;
    };
    // These rows fix the order of the checks: lengths first, then the jumps, then the variances,
    // with the first bad entry in a list reported by its index. In "NaN jump" entry 1 is NaN and
    // entry 2 is infinite, and just entry 1 is named.
    const std::vector<Case> cases = {
        {"NaN jump",
         {0.0, NaN, inf},
         {1.0, 1.0, 1.0},
         "snapshot field idio_jump_memory.last_jump[1] is NaN, and it must be finite"},
        {"infinite variance",
         {0.0, 0.0, 0.0},
         {1.0, 1.0, -inf},
         "snapshot field idio_jump_memory.last_expected_variance[2] is -inf, and it must be "
         "finite"},
        {"jumps before variances",
         {inf, 0.0, 0.0},
         {NaN, 1.0, 1.0},
         "snapshot field idio_jump_memory.last_jump[0] is inf, and it must be finite"},
        {"lengths before values",
         {NaN, 0.0, 0.0},
         {1.0, 1.0},
         "this snapshot carries 2 idiosyncratic variance last jump variances and the roster "
         "holds 3 companies. The states are positional against the roster, so this restore is "
         "refused rather than padded or truncated."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = engine_of(3);
        const std::vector<double> r = ramp(3);
        const qv::IdioJumpMemory memory{c.last_jump, c.variance};
        // The reader adds idio_variance to the jump memory. The ratios given are valid, so a
        // setter that stored them before checking the memory would be caught here.
        expect_refused(
            engine, [&](Engine& e) { return qv::set_idio_vol_state(e, r, r, r, memory); }, c.text,
            [](const Engine& e) {
                std::vector<double> out = e.names.day.idio_last_jump;
                out.insert(out.end(), e.names.tick.idio_variance.begin(),
                           e.names.tick.idio_variance.end());
                return out;
            });
    }
}

// ---- Per-company fields -----------------------------------------------------------------------

TEST(EngineSetters, FundamentalsTakeNaNAsAbsent) {
    Engine engine = engine_of(3);
    // The NaN sits in a different company for each list, so a missing value in one field cannot be
    // mistaken for one in another. Infinities are stored as given, unlike in the jump memory,
    // where they are refused.
    ASSERT_FALSE(
        qv::set_fundamentals(engine, {{NaN, inf, -2.0}}, {{1.0, NaN, -inf}}, {{0.0, 0.5, NaN}})
            .has_value());
    const std::vector<qv::TickCompany>& r = engine.roster;
    EXPECT_FALSE(r[0].eps.has_value());
    // Comparing an optional with a plain value is false when the optional is empty, so this checks
    // both presence and value.
    EXPECT_EQ(r[1].eps, inf);
    EXPECT_EQ(r[2].eps, -2.0);
    EXPECT_EQ(r[0].book_value_per_share, 1.0);
    EXPECT_FALSE(r[1].book_value_per_share.has_value());
    EXPECT_EQ(r[2].book_value_per_share, -inf);
    EXPECT_EQ(r[0].revenue_growth, 0.0);
    EXPECT_EQ(r[1].revenue_growth, 0.5);
    EXPECT_FALSE(r[2].revenue_growth.has_value());
}

TEST(EngineSetters, GarchCascadeRefusesTheFirstNonFiniteComponent) {
    // Each case places two bad values in the list, and the text must show the earlier one.
    struct Case {
        const char* name;
        std::size_t first;
        double first_value;
        double later_value;
        const char* shown;
    };
    const Case cases[] = {
        {"infinity before NaN", 5, inf, NaN, "inf"},
        {"NaN before infinity", 2, NaN, inf, "NaN"},
        {"negative infinity", 20, -inf, -inf, "-inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = engine_of(3);
        // 24 is three companies of eight components, so the length passes and the values
        // themselves are tested.
        std::vector<double> values(24, 1e-4);
        values[c.first] = c.first_value;
        // Index 23 is the last, so it comes after `first` in each case. With infinity at 5 and NaN
        // at 23 the text says "inf"; with NaN at 2 and infinity at 23 it says "NaN".
        values[23] = c.later_value;
        expect_refused(
            engine, [&](Engine& e) { return qv::set_garch_cascade(e, values); },
            std::string("this snapshot's variance cascade holds ") + c.shown +
                ". A component is a variance, and a non-finite one would carry into every price "
                "its name prints.",
            garch_of);
    }
}

TEST(EngineSetters, DividendWithANaNLeavesTheCompanyWithout) {
    // Puts NaN in each of the seven positions in turn, including the declared mark. One NaN is
    // enough to leave that company with no dividend at all.
    for (std::size_t slot = 0; slot < 7; ++slot) {
        SCOPED_TRACE(slot);
        Engine engine = engine_of(3);
        std::vector<double> values = dividend_ramp(21);
        // The second company's values are 7 to 13, so slot 4 is index 11. The companies on either
        // side must keep their dividends, which shows that the NaN is read per company and not for
        // the whole list.
        values[7 + slot] = NaN;
        ASSERT_FALSE(qv::set_dividend_states(engine, values).has_value());
        EXPECT_TRUE(engine.roster[0].stock.dividend.has_value());
        EXPECT_FALSE(engine.roster[1].stock.dividend.has_value());
        EXPECT_TRUE(engine.roster[2].stock.dividend.has_value());
    }
}

TEST(EngineSetters, DividendDeclaredUnlessItsFifthValueIsZero) {
    Engine engine = engine_of(3);
    std::vector<double> values = ramp(21);
    // The fifth values of the three companies are at 4, 11 and 18. Zero of either sign means not
    // declared, and -1.0 means declared, so the test is "not equal to zero" rather than "above
    // zero".
    values[4] = 0.0;
    values[11] = -0.0;
    values[18] = -1.0;
    ASSERT_FALSE(qv::set_dividend_states(engine, values).has_value());
    // The dividend is dereferenced unchecked here; it is present because the list holds no NaN.
    EXPECT_FALSE(engine.roster[0].stock.dividend->declared);
    EXPECT_FALSE(engine.roster[1].stock.dividend->declared);
    EXPECT_TRUE(engine.roster[2].stock.dividend->declared);
    // The third company's seven values start at 14 and run payout, target_yield, price_ema,
    // amount, declared, accrual, paid_today. The ramp's values are distinct, so two fields
    // exchanged in the setter would show; index 18 is the declared mark checked above.
    const qv::market::DividendState& d = *engine.roster[2].stock.dividend;
    EXPECT_EQ(d.payout, values[14]);
    EXPECT_EQ(d.target_yield, values[15]);
    EXPECT_EQ(d.price_ema, values[16]);
    EXPECT_EQ(d.amount, values[17]);
    EXPECT_EQ(d.accrual, values[19]);
    EXPECT_EQ(d.paid_today, values[20]);
}

TEST(EngineSetters, ZeroLeavesBuybackAndFairValueLevelAbsent) {
    Engine engine = engine_of(3);
    // Zero is the encoding for absence here, not NaN as in the fundamentals: a NaN is stored like
    // a number.
    ASSERT_FALSE(qv::set_buyback_log_shares(engine, {{0.0, NaN, -0.125}}).has_value());
    // -0.0 counts as zero and leaves the level absent, while infinity is stored as given.
    ASSERT_FALSE(qv::set_fair_value_offsets(engine, {{-0.0, inf, 0.5}}).has_value());
    const std::vector<qv::TickCompany>& r = engine.roster;
    EXPECT_FALSE(r[0].stock.buyback_log_shares.has_value());
    // Asserted first because the next line dereferences the value, and NaN has to be recognised
    // with isnan.
    ASSERT_TRUE(r[1].stock.buyback_log_shares.has_value());
    EXPECT_TRUE(std::isnan(*r[1].stock.buyback_log_shares));
    EXPECT_EQ(r[2].stock.buyback_log_shares, -0.125);
    EXPECT_FALSE(r[0].stock.fair_value_offset.has_value());
    EXPECT_EQ(r[1].stock.fair_value_offset, inf);
    EXPECT_EQ(r[2].stock.fair_value_offset, 0.5);
}

TEST(EngineSetters, ShareCountsMustBeFiniteAndAboveZero) {
    struct Case {
        const char* name;
        std::vector<double> values;
        const char* text;  // nullptr: accepted
    };
    // The first offender is reported with its index and its sign, so -0.0 prints as "-0". The
    // bound is strictly above zero with no smaller limit: 5e-324, the least positive double,
    // passes, and so does 1e300.
    const std::vector<Case> cases = {
        {"zero, first offender reported",
         {2.0, 0.0, -1.0},
         "this snapshot's shares_outstanding[1] is 0; a share count is finite and above 0"},
        {"negative zero",
         {2.0, 3.0, -0.0},
         "this snapshot's shares_outstanding[2] is -0; a share count is finite and above 0"},
        {"NaN",
         {NaN, 1.0, 1.0},
         "this snapshot's shares_outstanding[0] is NaN; a share count is finite and above 0"},
        {"infinite",
         {1.0, inf, 1.0},
         "this snapshot's shares_outstanding[1] is inf; a share count is finite and above 0"},
        {"fraction",
         {1.0, 1.0, -0.5},
         "this snapshot's shares_outstanding[2] is -0.5; a share count is finite and above 0"},
        {"subnormal passes", {5e-324, 1.0, 1e300}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = engine_of(3);
        // Taken before the setter runs, to compare with afterwards.
        const std::vector<double> caps = market_caps_of(engine);
        const Setter set = [&](Engine& e) { return qv::restore_shares_outstanding(e, c.values); };
        if (c.text != nullptr) {
            expect_refused(engine, set, c.text, shares_of);
            continue;
        }
        ASSERT_FALSE(set(engine).has_value());
        EXPECT_EQ(shares_of(engine), c.values);
        // Restoring share counts does not recompute the market cap, even though the counts have
        // changed.
        EXPECT_EQ(bits_of(market_caps_of(engine)), bits_of(caps));
    }
}

TEST(EngineSetters, ResetsTakeBackTheOpeningUpToTheBaselineLength) {
    Engine engine = engine_of(3);
    // A full copy made before the edits, holding the values the resets must bring back.
    const Engine opening = engine;
    const std::vector<double> caps = market_caps_of(engine);
    // Each edit gives the fields values that the reset has to undo, and the third company shows
    // what stays when there is no baseline for it.
    for (qv::TickCompany& c : engine.roster) {
        c.eps = std::nullopt;
        c.book_value_per_share = 9.0;
        c.revenue_growth = -1.0;
        c.stock.shares_outstanding = 1.0;
    }
    // The baseline does not follow a roster that grew: the third company keeps its values.
    engine.opening.eps.resize(2);
    // The four baseline columns are shortened together, so both resets meet a roster of three with
    // a baseline of two.
    engine.opening.book_value_per_share.resize(2);
    engine.opening.revenue_growth.resize(2);
    engine.opening.shares_outstanding.resize(2);
    qv::reset_fundamentals(engine);
    qv::reset_shares_outstanding(engine);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Compares optionals, so whether a value is present must come back as well as its amount.
        EXPECT_EQ(engine.roster[i].eps, opening.roster[i].eps);
        EXPECT_EQ(engine.roster[i].book_value_per_share, opening.roster[i].book_value_per_share);
        EXPECT_EQ(engine.roster[i].revenue_growth, opening.roster[i].revenue_growth);
        EXPECT_EQ(engine.roster[i].stock.shares_outstanding,
                  opening.roster[i].stock.shares_outstanding);
    }
    // The third company has no baseline entry, so the edited values stay, including the absence of
    // eps. The resets stop at the shorter length rather than read past it.
    EXPECT_FALSE(engine.roster[2].eps.has_value());
    EXPECT_EQ(engine.roster[2].book_value_per_share, 9.0);
    EXPECT_EQ(engine.roster[2].stock.shares_outstanding, 1.0);
    // The market cap stayed the same while the share count was edited to 1.0 and reset, so the
    // reset does not derive it either.
    EXPECT_EQ(bits_of(market_caps_of(engine)), bits_of(caps));
}

// ---- Gated scalars ----------------------------------------------------------------------------

TEST(EngineSetters, GatedScalarsNeedTheirDial) {
    // Covers setters that take an optional value and accept one only if a dial is on. The three
    // behaviours checked for each are a refusal with the dial off, a default when no value is
    // given, and storage without checks when the dial is on.
    struct Case {
        const char* name;
        // A pointer to the dial's member, so the loop can switch the right parameter for each row.
        double ModelParams::*dial;
        std::function<SetResult(Engine&, std::optional<double>)> set;
        std::function<std::optional<double>(const Engine&)> field;
        // What the field reads after the setter is given no value.
        std::optional<double> absent;
        const char* text;
    };
    // Builds the shared refusal sentence from a description, the snapshot key and the dial's name.
    // The key comes from the row's name, so the name is part of the expected text.
    const auto gate_text = [](const char* what, const char* key, const char* dial) {
        return std::string("this snapshot carries ") + what + " (" + key +
               "), which only an engine with " + dial +
               " on writes, and this engine's model has it off. Restore it into the model it "
               "was taken from.";
    };
    // The defaults differ: 0.0 for three of the scalars, 1e9 for the stress-hold clock, and no
    // value at all for the live marks.
    const std::vector<Case> cases = {
        {"fed_stress_vix_max", &ModelParams::fed_stress_cut, qv::set_stress_vix_max,
         [](const Engine& e) { return std::optional(e.policy.fed_stress_vix_max); }, 0.0,
         "the central bank's stress level"},
        {"fed_stress_hold_age", &ModelParams::fed_stress_hold, qv::set_stress_hold_age,
         [](const Engine& e) { return std::optional(e.policy.fed_stress_hold_age); }, 1e9,
         "the central bank's stress-hold clock"},
        {"treasury_policy_path", &ModelParams::treasury_path_pricing, qv::set_policy_path,
         [](const Engine& e) { return std::optional(e.policy.treasury_policy_path); }, 0.0,
         "the market's forecast of the policy path"},
        {"policy_anticipation_priced", &ModelParams::policy_anticipation,
         qv::set_policy_anticipation_priced,
         [](const Engine& e) { return std::optional(e.policy.policy_anticipation_priced); }, 0.0,
         "what the curve prices of the next meeting"},
        {"rate_live_marks", &ModelParams::rate_intraday_live,
         [](Engine& e, std::optional<double> v) {
             std::optional<std::array<double, 6>> marks;
             // The same number fills all six marks, so this setter fits a table made for single
             // scalars. Which mark goes where is checked by the next test.
             if (v.has_value()) marks = {*v, *v, *v, *v, *v, *v};
             return qv::set_rate_live_marks(e, marks);
         },
         [](const Engine& e) -> std::optional<double> {
             if (!e.rate_live_marks.has_value()) return std::nullopt;
             // Reads the last of the six marks. Any of them would do, as they are equal here.
             return e.rate_live_marks->projected[2];
         },
         std::nullopt, "the rate indices' live mark"},
    };
    // Paired with `cases` by position, so a row added, removed or moved there needs the same
    // change here.
    const char* const dial_names[] = {"fed_stress_cut", "fed_stress_hold", "treasury_path_pricing",
                                      "policy_anticipation", "rate_intraday_live"};
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        ModelParams off = defaults();
        // The dial is set explicitly in both parameter sets, so the test does not depend on what
        // the default preset holds.
        off.*c.dial = 0.0;
        ModelParams on = defaults();
        on.*c.dial = 1.0;

        // Reports presence and value as two numbers, so an absent value reads {0, 0} and a stored
        // zero reads {1, 0}.
        const auto field = [&c](const Engine& e) {
            const std::optional<double> v = c.field(e);
            return std::vector<double>{v.has_value() ? 1.0 : 0.0, v.value_or(0.0)};
        };
        Engine refused = engine_of(2, off);
        expect_refused(
            refused, [&](Engine& e) { return c.set(e, -3.25); },
            gate_text(c.text, c.name, dial_names[k]), field);

        // Absent stores the default whatever the dial.
        Engine cleared = engine_of(2, on);
        // A value is stored first, so that the default found afterwards shows it was really
        // cleared.
        ASSERT_FALSE(c.set(cleared, 42.0).has_value());
        EXPECT_EQ(c.field(cleared), 42.0);
        Engine off_engine = engine_of(2, off);
        for (Engine* e : {&cleared, &off_engine}) {
            ASSERT_FALSE(c.set(*e, std::nullopt).has_value());
            EXPECT_EQ(c.field(*e), c.absent);
        }

        // Present with the dial on is stored as given, unchecked.
        Engine stored = engine_of(2, on);
        // NaN is the extreme case of an unchecked value: it is accepted and must be found again in
        // the field.
        ASSERT_FALSE(c.set(stored, NaN).has_value());
        const std::optional<double> held = c.field(stored);
        ASSERT_TRUE(held.has_value());
        EXPECT_TRUE(std::isnan(*held));
    }
}

TEST(EngineSetters, RateLiveMarksAreFlatThenProjected) {
    ModelParams params = defaults();
    // With this dial at 0 the setter refuses the marks, as the test above shows.
    params.rate_intraday_live = 1.0;
    Engine engine = engine_of(1, params);
    ASSERT_FALSE(
        qv::set_rate_live_marks(engine, std::array<double, 6>{1, 2, 3, 4, 5, 6}).has_value());
    ASSERT_TRUE(engine.rate_live_marks.has_value());
    // The six values go in order: the first three are `flat` and the last three `projected`.
    EXPECT_EQ(engine.rate_live_marks->flat, (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(engine.rate_live_marks->projected, (std::array<double, 3>{4, 5, 6}));
}

// ---- Macro memory -----------------------------------------------------------------------------

ModelParams with_drawdown_dials(double hold, double release) {
    ModelParams params = defaults();
    params.fed_drawdown_hold = hold;
    params.market_vol_cycle_recovery_release = release;
    return params;
}

std::vector<double> drawdown_of(const Engine& e) {
    // No window at all gives an empty list, while an empty window gives a list of one, its
    // mcap_prev. A refusal that created a window would therefore still be noticed.
    if (!e.policy.fed_drawdown.has_value()) return {};
    std::vector<double> out = e.policy.fed_drawdown->returns;
    out.push_back(e.policy.fed_drawdown->mcap_prev);
    return out;
}

TEST(EngineSetters, DrawdownWindowHoldsAtMost252Sessions) {
    // Either dial alone is enough for the window to be accepted. With both off, a state that is
    // present is refused even when it holds no sessions.
    struct Case {
        const char* name;
        double hold;
        double release;
        std::size_t sessions;
        const char* text;  // nullptr: accepted
    };
    const Case cases[] = {
        {"full window", 0.1, 0.0, 252, nullptr},
        {"release dial alone", 0.0, 0.5, 3, nullptr},
        {"one session too many", 0.1, 0.0, 253,
         "this snapshot's fed_drawdown_returns carries 253 sessions; the window is 252."},
        {"both dials off", 0.0, 0.0, 0,
         "this snapshot carries the drawdown hold's window (fed_drawdown_returns), which only an "
         "engine with fed_drawdown_hold or market_vol_cycle_recovery_release on writes, and this "
         "engine's model has both off. Restore it into the model it was taken from."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = engine_of(2, with_drawdown_dials(c.hold, c.release));
        // 252 sessions are accepted and 253 refused, so these two rows mark both sides of the
        // limit.
        const qv::DrawdownState state{ramp(c.sessions), 1.5e12};
        const Setter set = [&](Engine& e) { return qv::set_drawdown_state(e, state); };
        if (c.text != nullptr) {
            expect_refused(engine, set, c.text, drawdown_of);
            continue;
        }
        ASSERT_FALSE(set(engine).has_value());
        // Read back through the snapshot's own reader rather than the field, so the setter and the
        // reader are checked as a pair.
        const std::optional<qv::DrawdownState> held = snap::drawdown_state(engine);
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(held->returns, state.returns);
        EXPECT_EQ(held->mcap_prev, 1.5e12);
    }
}

TEST(EngineSetters, AbsentDrawdownEmptiesTheWindowWhateverTheDials) {
    // At 0.0 both dials are off, and at 0.1 the hold is on. Clearing has to work in both, unlike
    // installing a window.
    for (const double hold : {0.0, 0.1}) {
        SCOPED_TRACE(hold);
        Engine engine = engine_of(2, with_drawdown_dials(hold, 0.0));
        // Written straight into the field, because with both dials off the setter would refuse it.
        engine.policy.fed_drawdown = qv::DrawdownState{{0.01, -0.02}, 9.0};
        ASSERT_FALSE(qv::set_drawdown_state(engine, std::nullopt).has_value());
        // Read as the dials on would read it: an empty window at 0.0.
        Engine reading = engine;
        // The dial is changed on a copy, after the setter has run, so the setter still saw the
        // dials under test.
        reading.params.fed_drawdown_hold = 0.1;
        const std::optional<qv::DrawdownState> held = snap::drawdown_state(reading);
        ASSERT_TRUE(held.has_value());
        EXPECT_TRUE(held->returns.empty());
        EXPECT_EQ(held->mcap_prev, 0.0);
    }
}

TEST(EngineSetters, CycleHistoryHoldsOneMorePhaseThanTheLag) {
    // A lag of at least 1 keeps its whole part plus one phases: lag 3 and lag 3.9 both keep 4. A
    // list must have exactly that length or be empty.
    struct Case {
        const char* name;
        double lag;
        double lag_draw;
        std::size_t phases;
        const char* text;  // nullptr: accepted
    };
    // A lag that is zero, negative or NaN keeps no history, and neither does one replaced by a
    // drawn lag. The refusal then says the lag is 0 whatever its real value, as with -2.0 or 3.0
    // with the draw on.
    const Case cases[] = {
        {"lag 3 keeps 4", 3.0, 0.0, 4, nullptr},
        {"lag 3.9 truncates to 3", 3.9, 0.0, 4, nullptr},
        {"lag 3, three phases", 3.0, 0.0, 3,
         "this snapshot carries a published-phase history of 3 phases, and "
         "cycle_publication_lag 3 keeps 4"},
        {"lag 3, five phases", 3.0, 0.0, 5,
         "this snapshot carries a published-phase history of 5 phases, and "
         "cycle_publication_lag 3 keeps 4"},
        // A new engine has published nothing yet: its empty history restores.
        {"lag 3, none yet", 3.0, 0.0, 0, nullptr},
        {"lag 0, none", 0.0, 0.0, 0, nullptr},
        {"lag 0, one", 0.0, 0.0, 1,
         "this snapshot carries a published-phase history of 1 phases, and this engine's "
         "cycle_publication_lag is 0, so it keeps none"},
        {"negative lag keeps none", -2.0, 0.0, 1,
         "this snapshot carries a published-phase history of 1 phases, and this engine's "
         "cycle_publication_lag is 0, so it keeps none"},
        {"NaN lag keeps none", NaN, 0.0, 2,
         "this snapshot carries a published-phase history of 2 phases, and this engine's "
         "cycle_publication_lag is 0, so it keeps none"},
        {"a drawn lag keeps none", 3.0, 1.0, 4,
         "this snapshot carries a published-phase history of 4 phases, and this engine's "
         "cycle_publication_lag is 0, so it keeps none"},
    };
    // Phases are cast to numbers so that expect_refused, which works on doubles, can compare the
    // history.
    const auto history_of = [](const Engine& e) {
        std::vector<double> out;
        for (const CyclePhase phase : e.cycle.cycle_history)
            out.push_back(static_cast<double>(phase));
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = defaults();
        params.cycle_publication_lag = c.lag;
        params.cycle_publication_lag_draw = c.lag_draw;
        Engine engine = engine_of(1, params);
        // A one-phase history is put in first, so that "replaced by an empty list" and "left
        // alone" give different results.
        engine.cycle.cycle_history = {CyclePhase::trough};
        const CyclePhase order[] = {CyclePhase::peak, CyclePhase::contraction, CyclePhase::trough,
                                    CyclePhase::recovery, CyclePhase::expansion};
        // The longest case uses five phases, which is all the array holds. A longer case would
        // need more entries in `order`.
        const std::span<const CyclePhase> phases(order, c.phases);
        const Setter set = [&](Engine& e) { return qv::set_cycle_history(e, phases); };
        if (c.text != nullptr) {
            expect_refused(engine, set, c.text, history_of);
            continue;
        }
        const std::vector<CyclePhase> before = engine.cycle.cycle_history;
        ASSERT_FALSE(set(engine).has_value());
        // An empty list on a model that keeps no history changes nothing.
        const bool keeps_none = c.phases == 0 && !(c.lag >= 1.0);
        const std::vector<CyclePhase> expected =
            keeps_none ? before : std::vector<CyclePhase>(phases.begin(), phases.end());
        EXPECT_EQ(engine.cycle.cycle_history, expected);
    }
}

TEST(EngineSetters, CycleNowcastWeightsAreADistribution) {
    // The weights must be finite, not below zero, and sum to one within a tolerance of 1e-9.
    struct Case {
        const char* name;
        qv::economy::PhaseTable weights;
        const char* text;  // nullptr: accepted
    };
    // An excess of 5e-10 passes and one of 2e-9 does not. -0.0 passes because it is not less than
    // zero. The negative row sums to exactly 1.25 - 0.25 = 1, so the sum check cannot be what
    // refuses it.
    const Case cases[] = {
        {"even", {0.2, 0.2, 0.2, 0.2, 0.2}, nullptr},
        {"negative zero passes", {-0.0, 0.25, 0.25, 0.25, 0.25}, nullptr},
        {"within 1e-9", {0.5, 0.5, 0.0, 0.0, 5e-10}, nullptr},
        {"sum 1 + 2e-9",
         {0.5, 0.5, 0.0, 0.0, 2e-9},
         "a cycle nowcast is five finite non-negative weights summing to one, got [0.5, 0.5, 0, "
         "0, 2e-9]"},
        {"negative weight",
         {1.25, -0.25, 0.0, 0.0, 0.0},
         "a cycle nowcast is five finite non-negative weights summing to one, got [1.25, -0.25, "
         "0, 0, 0]"},
        {"NaN weight",
         {NaN, 1.0, 0.0, 0.0, 0.0},
         "a cycle nowcast is five finite non-negative weights summing to one, got [NaN, 1, 0, 0, "
         "0]"},
        {"infinite weight",
         {inf, 0.0, 0.0, 0.0, 0.0},
         "a cycle nowcast is five finite non-negative weights summing to one, got [inf, 0, 0, 0, "
         "0]"},
    };
    ModelParams params = defaults();
    // The accuracy has to be on, or the weights would be refused before they are looked at, as the
    // end of this test shows.
    params.cycle_nowcast_accuracy = 0.8;
    const auto weights_of = [](const Engine& e) {
        return std::vector<double>(e.cycle.nowcast_weights.begin(), e.cycle.nowcast_weights.end());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = engine_of(1, params);
        const Setter set = [&](Engine& e) {
            return qv::set_cycle_nowcast(e, c.weights, std::nullopt);
        };
        if (c.text != nullptr) {
            expect_refused(engine, set, c.text, weights_of);
            continue;
        }
        ASSERT_FALSE(set(engine).has_value());
        // Compared as bits so that the -0.0 in an accepted row must be kept as -0.0.
        EXPECT_EQ(bits_of(weights_of(engine)),
                  bits_of(std::vector<double>(c.weights.begin(), c.weights.end())));
    }

    // The weights used below are the even ones accepted above, so the refusal can only come from
    // the accuracy being 0.
    ModelParams off = params;
    off.cycle_nowcast_accuracy = 0.0;
    Engine engine = engine_of(1, off);
    expect_refused(
        engine,
        [](Engine& e) {
            return qv::set_cycle_nowcast(e, {0.2, 0.2, 0.2, 0.2, 0.2}, std::nullopt);
        },
        "this snapshot carries a cycle nowcast, and this engine's cycle_nowcast_accuracy is 0, "
        "so it keeps none",
        weights_of);
}

TEST(EngineSetters, CycleNowcastGeneratorTakesThePositionAlone) {
    ModelParams params = defaults();
    params.cycle_nowcast_accuracy = 0.8;
    Engine engine = engine_of(1, params);
    qv::GameRng& rng = engine.generators.cycle_nowcast_rng;
    // The generator is given an overlay, a log, a day and a label, so that each has something to
    // lose when a position is installed.
    rng.ensure_overlay().insert_or_assign(qv::DrawKind::normal, 0, 1.0);
    rng.set_log(qv::DrawLog{.records = {}, .from_day = 0, .to_day = 5});
    rng.set_day(4);
    rng.label(qv::DrawSite::sector_z, 7);
    const qv::economy::PhaseTable weights = {0.2, 0.2, 0.2, 0.2, 0.2};

    // Without a position the generator stays as it is, overlay and log included.
    const qv::RngParts held = rng.parts();
    // Installing weights alone must not disturb the generator, or later draws would differ.
    ASSERT_FALSE(qv::set_cycle_nowcast(engine, weights, std::nullopt).has_value());
    EXPECT_EQ(rng.parts(), held);
    EXPECT_NE(rng.overlay(), nullptr);
    EXPECT_NE(rng.log(), nullptr);

    // The fields hold different numbers, so two of them exchanged would show in the comparison.
    const qv::RngParts position{
        .spare = 0.5, .state = 12345, .increment = 77, .uniforms = 9, .normals = 4};
    // Given a position, the generator takes it and drops the rest: overlay and log go, the day
    // returns from 4 to 0, the tag from 7 to 0, and the site becomes unset.
    ASSERT_FALSE(qv::set_cycle_nowcast(engine, weights, position).has_value());
    const qv::GameRng& now = engine.generators.cycle_nowcast_rng;
    EXPECT_EQ(now.parts(), position);
    EXPECT_EQ(now.overlay(), nullptr);
    EXPECT_EQ(now.log(), nullptr);
    EXPECT_EQ(now.day(), 0);
    EXPECT_EQ(now.tag(), 0u);
    EXPECT_EQ(now.site(), qv::DrawSite::unset);
}

// Lists four fixed numbers, then a day and a figure for each pending release, so adding or losing
// a release changes the length.
std::vector<double> gdp_of(const Engine& e) {
    const qv::GdpPublication& g = e.cycle.gdp_publication;
    std::vector<double> out = {g.published, static_cast<double>(g.quarter),
                               static_cast<double>(g.count), g.sum};
    for (const qv::PendingGdp& p : g.pending) {
        out.push_back(static_cast<double>(p.release_day));
        out.push_back(p.figure);
    }
    return out;
}

TEST(EngineSetters, GdpPublicationChecks) {
    // The rules checked are that the lag is on, at least one close is averaged, the figures are
    // finite, and pending release days strictly rise.
    struct Case {
        const char* name;
        double lag;
        qv::GdpPublication state;
        const char* text;  // nullptr: accepted
    };
    // The quarter is fixed at 7, since no case depends on it; the other members vary.
    const auto state = [](std::vector<qv::PendingGdp> pending, double published,
                          std::uint32_t count, double sum) {
        return qv::GdpPublication{std::move(pending), published, 7, count, sum};
    };
    // Rows with several problems show which check comes first. "no close averaged" also has a NaN
    // and two equal days, and the missing close is reported. "infinite release, days out of order"
    // reports the figure, so finiteness comes before order. Two releases on day 10 are refused,
    // not just a step back to 9.
    const std::vector<Case> cases = {
        {"in order", 63.0, state({{10, 2.5}, {11, -1.0}}, 1.75, 3, 5.25), nullptr},
        {"no pending", 63.0, state({}, 1.75, 1, 2.0), nullptr},
        {"lag off", 0.0, state({}, 1.75, 1, 2.0),
         "this snapshot carries a published GDP growth state, and this engine's "
         "gdp_publication_lag is 0, so it keeps none"},
        {"no close averaged", 63.0, state({{10, NaN}, {10, 1.0}}, 1.75, 0, 0.0),
         "this snapshot's published GDP growth state averages no close in its quarter; "
         "gdp_publication_lag's state always holds one"},
        {"NaN published", 63.0, state({}, NaN, 1, 2.0),
         "this snapshot's published GDP growth state (gdp_publication_lag) carries a non-finite "
         "figure"},
        {"infinite sum", 63.0, state({}, 1.0, 1, -inf),
         "this snapshot's published GDP growth state (gdp_publication_lag) carries a non-finite "
         "figure"},
        {"infinite release, days out of order", 63.0, state({{10, 1.0}, {9, inf}}, 1.0, 1, 2.0),
         "this snapshot's published GDP growth state (gdp_publication_lag) carries a non-finite "
         "figure"},
        {"days 10, 10", 63.0, state({{10, 1.0}, {10, 2.0}}, 1.0, 1, 2.0),
         "this snapshot's pending GDP releases (gdp_publication_lag) are not in release order"},
        {"days 10, 9", 63.0, state({{10, 1.0}, {9, 2.0}}, 1.0, 1, 2.0),
         "this snapshot's pending GDP releases (gdp_publication_lag) are not in release order"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = defaults();
        params.gdp_publication_lag = c.lag;
        Engine engine = engine_of(1, params);
        const Setter set = [&](Engine& e) { return qv::set_gdp_publication(e, c.state); };
        if (c.text != nullptr) {
            expect_refused(engine, set, c.text, gdp_of);
            continue;
        }
        ASSERT_FALSE(set(engine).has_value());
        // The expected state is assigned directly on a copy, and both engines are read through the
        // same reader, so nothing has to be listed twice.
        Engine expected = engine;
        expected.cycle.gdp_publication = c.state;
        EXPECT_EQ(bits_of(gdp_of(engine)), bits_of(gdp_of(expected)));
    }
}

TEST(EngineSetters, CyclePublicationChecks) {
    using enum CyclePhase;
    // Pending closes may repeat but not go back, unlike the GDP release days, which must strictly
    // rise. The count of closes may be 0 but not negative.
    struct Case {
        const char* name;
        double lag_draw;
        std::vector<qv::PendingPhase> pending;
        std::int64_t closes;
        const char* text;  // nullptr: accepted
    };
    // In "closes 10, 9" the close count is -4 as well, and the text is about the order, so order
    // is checked before the count. That text lists the whole schedule, phases by name.
    const std::vector<Case> cases = {
        {"closes 10, 10", 1.0, {{10, peak}, {10, contraction}}, 12, nullptr},
        {"closes 0 and empty", 1.0, {}, 0, nullptr},
        {"draw off",
         0.0,
         {},
         0,
         "this snapshot carries a cycle publication schedule, and this engine's "
         "cycle_publication_lag_draw is 0, so it keeps none"},
        {"closes 10, 9",
         1.0,
         {{10, peak}, {9, trough}, {11, recovery}},
         -4,
         "a cycle publication schedule's pending closes are in order, got [(10, peak), (9, "
         "trough), (11, recovery)]"},
        {"negative closes",
         1.0,
         {{-3, expansion}},
         -1,
         "a cycle publication schedule's closes are -1"},
    };
    // Five fixed numbers followed by a close and a phase for each pending entry, so a schedule of
    // a different length gives a list of a different length.
    const auto schedule_of = [](const Engine& e) {
        const qv::CyclePublication& s = e.cycle.cycle_publication;
        std::vector<double> out = {static_cast<double>(s.key), static_cast<double>(s.published),
                                   static_cast<double>(s.last_true), static_cast<double>(s.closes),
                                   static_cast<double>(s.turns)};
        for (const qv::PendingPhase& p : s.pending) {
            out.push_back(static_cast<double>(p.close));
            out.push_back(static_cast<double>(p.phase));
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = defaults();
        params.cycle_publication_lag_draw = c.lag_draw;
        Engine engine = engine_of(1, params);
        const qv::CyclePublication schedule{c.pending, 99, trough, recovery, c.closes, 5};
        const Setter set = [&](Engine& e) { return qv::set_cycle_publication(e, schedule); };
        if (c.text != nullptr) {
            expect_refused(engine, set, c.text, schedule_of);
            continue;
        }
        ASSERT_FALSE(set(engine).has_value());
        Engine expected = engine;
        expected.cycle.cycle_publication = schedule;
        EXPECT_EQ(schedule_of(engine), schedule_of(expected));
        // Compared with a literal as well, since the line above only shows that the setter's
        // result and a direct assignment agree.
        EXPECT_EQ(engine.cycle.cycle_publication.key, 99u);
    }
}

TEST(EngineSetters, AnticipationDriftSetsTheEconomysAnticipation) {
    // The setter stores both numbers and also sets the economy's anticipation to raw minus drift.
    struct Case {
        const char* name;
        double share;
        double drift;
        double raw;
        const char* text;  // nullptr: accepted
    };
    // The row with the share at 0 has finite numbers, so its refusal comes from the share. The two
    // non-finite rows each spoil one number, and the text prints both.
    const Case cases[] = {
        {"finite", 0.5, 0.25, 1.5, nullptr},
        {"share off", 0.0, 0.25, 1.5,
         "this snapshot carries an anticipation drift, and this engine's "
         "earnings_anticipation_drift_share is 0, so it keeps none"},
        {"NaN drift", 0.5, NaN, 0.5,
         "an anticipation drift and its last A - e are finite, got NaN and 0.5"},
        {"infinite raw", 0.5, -0.125, -inf,
         "an anticipation drift and its last A - e are finite, got -0.125 and -inf"},
    };
    // Includes the economy's derived value, so a refusal that had already updated it would be
    // caught.
    const auto drift_of = [](const Engine& e) {
        return std::vector<double>{e.cycle.anticipation_drift, e.cycle.anticipation_raw,
                                   e.economy.earnings_anticipation};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = defaults();
        params.earnings_anticipation_drift_share = c.share;
        Engine engine = engine_of(1, params);
        const Setter set = [&](Engine& e) { return qv::set_anticipation_drift(e, c.drift, c.raw); };
        if (c.text != nullptr) {
            expect_refused(engine, set, c.text, drift_of);
            continue;
        }
        ASSERT_FALSE(set(engine).has_value());
        // The numbers belong to the one accepted row: drift 0.25, raw 1.5, and 1.5 - 0.25 = 1.25
        // for the economy. A second accepted row would need its expected values in the table.
        EXPECT_EQ(drift_of(engine), (std::vector<double>{0.25, 1.5, 1.25}));
    }
}

// ---- Macro pins -------------------------------------------------------------------------------

TEST(EngineSetters, MacroPinsKeepOnlyWhatTheModelReadsNextDay) {
    // Each case offers a mask with all 16 bits set and lists the bits that survive under its
    // dials.
    struct Case {
        const char* name;
        std::vector<std::pair<double ModelParams::*, double>> dials;
        std::uint16_t kept;  // of a full mask
    };
    using P = ModelParams;
    // Bit 14, 0x4000, survives in each row, and dials add bits to it: the daily yield adds 0x0003
    // and the nowcast 0x0004, so together they leave 0x4007. Holding the pins keeps bits 0 to 14
    // and drops bit 15. Some dials count only in company: the pinned feedback adds nothing without
    // its half-life, and the cycle pin dials add nothing without the ratio.
    const std::vector<Case> cases = {
        {"no dial: the spread alone", {}, 0x4000},
        {"daily corporate yield", {{&P::corporate_yield_daily, 1.0}}, 0x4003},
        {"NaN dial counts as on", {{&P::corporate_yield_daily, NaN}}, 0x4003},
        {"pinned VIX feedback",
         {{&P::pinned_vix_feedback, 1.0},
          {&P::fair_value_vix_discount, 0.1},
          {&P::fair_value_vix_half_life, 5.0}},
         0x4001},
        {"feedback without a half-life",
         {{&P::pinned_vix_feedback, 1.0}, {&P::fair_value_vix_discount, 0.1}},
         0x4000},
        {"VIX discount without feedback",
         {{&P::fair_value_vix_discount, 0.1}, {&P::fair_value_vix_half_life, 5.0}},
         0x4000},
        {"pins held", {{&P::macro_pins_hold, 1.0}}, 0x7FFF},
        {"nowcast", {{&P::cycle_nowcast_accuracy, 0.8}}, 0x4004},
        {"stress premium", {{&P::vix_stress_premium, 2.0}}, 0x4001},
        {"cycle ratio, neutral pin",
         {{&P::market_vol_cycle_ratio, 1.0}, {&P::market_vol_cycle_pin_neutral, 1.0}},
         0x4001},
        {"cycle ratio, phase pin",
         {{&P::market_vol_cycle_ratio, 1.0}, {&P::market_vol_cycle_pin_phase, 1.0}},
         0x4004},
        {"pin dials without the ratio",
         {{&P::market_vol_cycle_pin_neutral, 1.0}, {&P::market_vol_cycle_pin_phase, 1.0}},
         0x4000},
        {"cycle ratio alone", {{&P::market_vol_cycle_ratio, 1.0}}, 0x4000},
        {"yield and nowcast",
         {{&P::corporate_yield_daily, 1.0}, {&P::cycle_nowcast_accuracy, 1.0}},
         0x4007},
    };
    ModelParams base = defaults();
    // The listed dials are zeroed first, so that a value in the default preset cannot add bits to
    // a row. A dial newly used in the table belongs in this list too.
    for (double P::*dial :
         {&P::corporate_yield_daily, &P::pinned_vix_feedback, &P::fair_value_vix_discount,
          &P::fair_value_vix_half_life, &P::macro_pins_hold, &P::cycle_nowcast_accuracy,
          &P::vix_stress_premium, &P::market_vol_cycle_ratio, &P::market_vol_cycle_pin_neutral,
          &P::market_vol_cycle_pin_phase}) {
        base.*dial = 0.0;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = base;
        for (const auto& [dial, value] : c.dials) params.*dial = value;
        Engine engine = engine_of(1, params);
        qv::set_macro_pins_today(engine, 0xFFFF, 2.5);
        EXPECT_EQ(engine.pending.macro_pins_today, c.kept);
        // The dials only narrow the mask given. With 0x0001 the result is 0x0001 or 0, so bit 14
        // is not forced on, and the bits from the earlier call do not linger.
        qv::set_macro_pins_today(engine, 0x0001, 2.5);
        EXPECT_EQ(engine.pending.macro_pins_today, c.kept & 0x0001);
    }
}

TEST(EngineSetters, PinnedSpreadKeptOnlyWithItsBit) {
    // The spread is held only if bit 14 is in the mask and a spread is given; otherwise 0.0 is
    // stored.
    struct Case {
        const char* name;
        std::uint16_t mask;
        std::optional<double> spread;
        double held;
    };
    const Case cases[] = {
        {"bit 14", 0x4000, 1.75, 1.75},
        {"bit 14 with others", 0x4005, -0.5, -0.5},
        {"without bit 14", 0x0005, 1.75, 0.0},
        {"bit 14, no spread given", 0x4000, std::nullopt, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = engine_of(1);
        // A value is put in first, so the 0.0 expected in two rows shows that the old spread was
        // overwritten and not left over.
        engine.pending.pinned_corporate_spread = 9.0;
        qv::set_macro_pins_today(engine, c.mask, c.spread);
        EXPECT_EQ(engine.pending.pinned_corporate_spread, c.held);
        // Compares bit 14 alone, because which other bits survive depends on the dials in the
        // default preset.
        EXPECT_TRUE((engine.pending.macro_pins_today & 0x4000) == (c.mask & 0x4000));
    }
}

// ---- Book, news, day records ------------------------------------------------------------------

TEST(EngineSetters, BookStateIsInstalledWhole) {
    Engine engine = engine_of(2);
    // Gives the engine's book an order to lose. The new book has none, so the empty list below
    // shows replacement rather than merging.
    qv::test::place_test_order(engine, "old", 0, qv::Side::buy, 10.0, 1.0);
    qv::BookState book;
    book.sequence = 41;
    book.fill_sequence = 7;
    // One row for each of the two companies, as the setter demands. The memory table stays empty,
    // which is accepted and stays empty.
    book.taken = {qv::BookRow{1, 2, 3, 4, 5}, qv::BookRow{}};
    book.add_flow("alice", engine.roster[1].ticker, qv::Side::sell, 12.0);
    ASSERT_FALSE(qv::set_book_state(engine, book).has_value());
    EXPECT_EQ(engine.book.sequence, 41u);
    EXPECT_EQ(engine.book.fill_sequence, 7u);
    EXPECT_TRUE(engine.book.orders.empty());
    EXPECT_EQ(engine.book.taken, book.taken);
    EXPECT_TRUE(engine.book.memory.empty());
    // The flow recorded in the new book has to arrive along with its counters and tables.
    ASSERT_EQ(engine.book.flows.size(), 1u);
}

TEST(EngineSetters, SessionNewsReplacesTheList) {
    Engine engine = engine_of(1);
    // One earlier event is in place, so a setter that appended would leave three events and not
    // two.
    engine.pending.session_news = {qv::market::NewsEvent{std::nullopt, "tech", 0.1}};
    // The second event has no content at all and still counts; the setter does not filter the
    // list.
    qv::set_session_news(engine, {qv::market::NewsEvent{"AAA-0", std::nullopt, std::nullopt},
                                  qv::market::NewsEvent{}});
    ASSERT_EQ(engine.pending.session_news.size(), 2u);
    EXPECT_EQ(engine.pending.session_news[0].ticker, "AAA-0");
}

TEST(EngineSetters, ClearDayMarksEmptiesMarksAndDistributions) {
    Engine engine = engine_of(1);
    // One entry goes into each list, so that a single call has something to empty in both.
    engine.days.day_marks.push_back(qv::DayMark{{0}, 3, {}, 12, 30});
    engine.days.distributions.push_back(qv::Distribution{"AAA", 0, 1, 2, 0.5});
    qv::clear_day_marks(engine);
    EXPECT_TRUE(engine.days.day_marks.empty());
    EXPECT_TRUE(engine.days.distributions.empty());
}

TEST(EngineSetters, ForgetRepricedMarksTheUnknownByDials) {
    // "Unknown" is written as NaN and "nothing repriced" as 0.0. Either of the first two dials
    // makes the names unknown, and the third does the same for the rates, independently of the
    // others.
    struct Case {
        const char* name;
        double overnight_variance_ratio;
        double macro_publication_repricing;
        double rate_close_remark;
        bool names_unknown;
        bool rates_unknown;
    };
    const Case cases[] = {
        {"all off", 0.0, 0.0, 0.0, false, false},
        {"overnight variance", 0.5, 0.0, 0.0, true, false},
        {"macro repricing", 0.0, 1.0, 0.0, true, false},
        {"both name dials", 0.5, 1.0, 0.0, true, false},
        {"rate re-mark", 0.0, 0.0, 1.0, false, true},
        {"all on", 0.5, 1.0, 1.0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = defaults();
        params.overnight_variance_ratio = c.overnight_variance_ratio;
        params.macro_publication_repricing = c.macro_publication_repricing;
        params.rate_close_remark = c.rate_close_remark;
        Engine engine = engine_of(3, params);
        qv::test::install_test_rates(engine);
        // Without instruments the loop over the rates further down would pass without checking
        // anything.
        ASSERT_FALSE(engine.rates.instruments.empty());
        engine.names.tick.pending_repriced = {0.3};  // a stale, short log is rebuilt
        // A non-zero leftover, so both the 0.0 and the NaN outcome need a write.
        for (qv::RateInstrument& r : engine.rates.instruments) r.remark_return = 0.3;
        qv::forget_repriced(engine);
        // The log must come back with one entry per company, three here, although it held a single
        // entry before.
        ASSERT_EQ(engine.names.tick.pending_repriced.size(), 3u);
        for (const double value : engine.names.tick.pending_repriced) {
            // Both directions are checked: NaN where the dials ask for it, and a number where they
            // do not. The inner check then requires that number to be exactly 0.0, so the old 0.3
            // cannot survive.
            EXPECT_EQ(std::isnan(value), c.names_unknown);
            if (!c.names_unknown) {
                EXPECT_EQ(value, 0.0);
            }
        }
        for (const qv::RateInstrument& r : engine.rates.instruments) {
            EXPECT_EQ(std::isnan(r.remark_return), c.rates_unknown);
            if (!c.rates_unknown) {
                EXPECT_EQ(r.remark_return, 0.0);
            }
        }
    }
}

}  // namespace
