#pragma once
// What the book layer (the maker, the settlement) reads of one company: its own view, so the books
// depend on this alone and not on the price model that calls them (which builds the view:
// market/price_model.h).

#include <optional>
#include <string_view>

namespace qv::market {

/// The state the book layer reads of one company, at a given price.
struct MicroView {
    std::string_view id;  // the roster entry's id; lives as long as the company
    double price;         // the reference price the view was taken at
    std::optional<double> sector_volatility;
    std::optional<double> shares_outstanding;
    double market_cap;
    std::optional<double> beta;
    std::optional<double> short_interest;
    std::optional<double> float_shares;
    std::optional<double> volume;
    std::optional<double> avg_volume;
    std::optional<double> maker_inventory;
};

/// A company's daily volume V, which sizes quotes, flow units and participants: the first
/// positive of avg_volume and volume, else 0.005 × shares_outstanding when that is positive,
/// else 100.
double daily_volume(std::optional<double> avg_volume, std::optional<double> volume,
                    std::optional<double> shares_outstanding);

/// daily_volume of the view's fields.
double daily_volume(const MicroView& view);

}  // namespace qv::market
