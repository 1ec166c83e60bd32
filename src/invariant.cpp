/*
 * Joins a failed check's text, file and line into one message, then throws it.
 */
#include "invariant.h"

#include <string>

namespace qv {

[[gnu::cold]] void fail_invariant(const char* condition, const char* file, int line) {
    throw InternalFailure(std::string("internal invariant broken: ") + condition + " (" + file +
                          ":" + std::to_string(line) + ")");
}

}  // namespace qv
