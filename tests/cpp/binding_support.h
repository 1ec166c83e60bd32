#pragma once
// Fixtures of the binding-state tests: a small state around a cached opening, and refusals read
// as text.

#include "binding/state.h"
#include "opening_support.h"

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::binding::test_support {

/// A closed state at day 0 around `companies` companies of the reduced model, seed 11, with
/// the companies' tickers.
inline BindingState small_state(std::size_t companies = 3) {
    const test::Opening opening = test::small_opening(companies, test::reduced_model());
    Engine engine = test::build(11, opening);
    std::vector<std::string> tickers;
    for (const TickCompany& company : engine.roster) tickers.push_back(company.ticker);
    return new_state(std::move(engine), std::move(tickers));
}

/// Bit-for-bit equality, NaN included.
inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

/// The refusal's text, or "(accepted)".
inline std::string refusal_text(const std::optional<Refusal>& refusal) {
    return refusal.has_value() ? refusal->text : "(accepted)";
}

}  // namespace qv::binding::test_support
