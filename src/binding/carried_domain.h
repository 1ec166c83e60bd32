#pragma once
// The domain the snapshot holds a field to, read by the entry points whose argument becomes that
// field (a waiting order's limit, a flow of shares, a news impact, the VIX target): what they
// accept is what restore takes back, and their refusal states the same rule.

#include "snapshot/domains.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::binding {

/// The domain of position `slot` of the field at `path`; the table must hold the path.
const snapshot::Domain& carried_domain(std::string_view path, std::size_t slot = 0);

/// "{argument} must be {rule}{qualifier}, got {value}", with the rule of `domain`.
std::string outside_domain_text(std::string_view argument, const snapshot::Domain& domain,
                                double value, std::string_view qualifier = {});

}  // namespace qv::binding
