#pragma once
// Refusal texts for names that match no preset or sector, with a hint when only the letter case
// is wrong.

#include <span>
#include <string>
#include <string_view>

namespace qv {

/// " Did you mean "<candidate>"? <advice>" for the first candidate of the same byte length that
/// equals `name` when ASCII A-Z are folded to lower case but is not byte-for-byte equal to it;
/// the empty text when there is none.
std::string case_hint(std::string_view name, std::span<const std::string_view> candidates,
                      std::string_view advice);

/// The refusal text for a preset name no shipped preset has.
std::string unknown_preset(std::string_view name);

/// The refusal text for a sector key SECTORS does not hold.
std::string unknown_sector(std::string_view name);

}  // namespace qv
