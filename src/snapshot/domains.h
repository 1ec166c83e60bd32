#pragma once
// The domain of every number a snapshot carries: each Float field, each item of a list of
// numbers and each slot of a packed value, beside the key tables. Restore refuses a number
// outside its domain as its last check before the restored copy replaces the engine, and the
// writer asserts (in a build with asserts on) that every number it writes lies in its domain,
// so an engine never holds a state its own snapshot refuses.
//
// A domain is finite; positive where the model divides by the value or takes its log or root;
// and bounded where the model multiplies it up, wide enough that any value a long run reaches
// passes and narrow enough that a day started from the bound stays finite. A NaN passes only
// where it stands for "none". A number read as "finite" alone is bounded too where reading it
// at the largest double overflows on its own: one that is exponentiated, divided by, multiplied
// by another bound or added to each step (the mispricing and its momentum, the attribution, the
// VIX feedback, the buyback log, the fair value's offset, the output base). Those bounds narrow
// the snapshot's "finite" readers further, in the line of the earlier bounds on carried
// numbers, each at least 100 times beyond what a thousand days of every shipped preset reach.

#include "engine/engine.h"
#include "params.h"
#include "snapshot/value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::snapshot {

/// How a carried number is read.
enum class Reading : std::uint8_t {
    number,        // a number of the model, within the domain's bounds
    word,          // a generator word: the double's bits, any pattern
    count,         // a count of draws taken: a whole number within the bounds
    patched_draw,  // a patched draw: a uniform from 0 to 1, or a finite normal, by its entry's kind
    integer,       // an integer its own reader checks
};

/// The model dial that widens a domain on some engines.
enum class Widening : std::uint8_t {
    none,
    vix_ceiling,      // high: the larger of the bound and the model's vix_ceiling
    inflation_clamp,  // low and high: widened to the model's inflation_floor and ceiling
    flat_market,      // 0 also, under a market_factor_sigma of 0
};

/// What a number may hold: from `low` to `high` (above `low` when `above_low`), or 0 when
/// `zero_too`, NaN when `nan_is_none`, +inf when `infinity_too`.
struct Domain {
    Reading reading = Reading::number;
    double low = 0.0;
    double high = 0.0;
    bool above_low = false;
    bool zero_too = false;
    bool nan_is_none = false;
    bool infinity_too = false;
    Widening widening = Widening::none;
    // The words after "must be" in the refusal; "{low}" and "{high}" stand for the bounds.
    std::string_view rule;
};

/// The domain of one position of a field.
struct FieldDomain {
    // The field's path as refusals name it: "economy.vix", "columns.price", "book.orders[].
    // quantity" ("[]" for each record of a list of records), "book.flow[]" (a tuple of them).
    std::string_view path;
    std::uint8_t row;  // positions per row: item or slot k holds position k % row
    std::uint8_t at;   // the position this entry gives the domain of
    Domain domain;
};

/// Every field's domains, in the snapshot's write order.
std::span<const FieldDomain> field_domains();

/// The domain of item or slot `slot` of the field at `path`, or null when the table holds none.
const FieldDomain* field_domain(std::string_view path, std::size_t slot);

/// field_domain on `engine`: a slot of population.state inside the detectors' spread cache has
/// the spread's domain.
const FieldDomain* field_domain(const Engine& engine, std::string_view path, std::size_t slot);

/// `domain` as it holds on an engine of `params`: widened where the model asks.
Domain domain_on(const Domain& domain, const ModelParams& params);

/// Whether `value` lies in `domain` (a domain as domain_on gives it).
bool is_within(const Domain& domain, double value);

/// A count of draws taken as a stored double: a whole number from 0 to 2^53 (-0.0 passes).
bool is_draw_count(double value);

/// The first number in a walk of a snapshot that lies outside its domain, or that the table
/// has no domain for (`field` null).
struct DomainFault {
    std::string path;  // "columns.price[2]", "economy.vix", "book.fills[].price"
    double value;
    const FieldDomain* field;
};

/// The first number of `snapshot`, in its own order, outside its domain on `engine` (its model,
/// and its population's layout, whose flat state holds the detectors' spread cache at a place
/// of its own), or for which the table holds no domain. A Bool is a number only where the
/// table gives it a domain; None and texts are not numbers.
std::optional<DomainFault> first_domain_fault(const SnapshotMap& snapshot, const Engine& engine);

/// The refusal of `fault` (whose field is not null): "snapshot field {} is {}, and it must be
/// finite" for a non-finite value the domain has no meaning for, else "snapshot field {} must
/// be {rule}, got {}".
SnapshotError domain_refusal(const DomainFault& fault, const ModelParams& params);

}  // namespace qv::snapshot
