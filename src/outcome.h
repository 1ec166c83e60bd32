#pragma once
// Refusals: what the core returns when a caller asks for something it cannot do. A refusal is a
// value, not an exception; the binding raises it as the Python exception its kind names.

#include "invariant.h"

#include <string>
#include <utility>
#include <variant>

namespace qv {

/// Which Python exception a refusal becomes.
enum class RefusalKind : unsigned char {
    validation,  // ValidationError
    order,       // OrderError
    type,        // TypeError
    overflow,    // OverflowError
};

struct Refusal {
    RefusalKind kind;
    std::string text;
};

/// A refusal of kind validation with `text`.
inline Refusal validation_refusal(std::string text) {
    return Refusal{RefusalKind::validation, std::move(text)};
}

/// Either a result or the refusal that stands in its place.
template <class T>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : state_(std::move(value)) {}
    Outcome(Refusal refusal) : state_(std::move(refusal)) {}

    bool ok() const noexcept { return std::holds_alternative<T>(state_); }
    explicit operator bool() const noexcept { return ok(); }

    /// Precondition: ok().
    const T& value() const& {
        QV_ASSERT(ok());
        return std::get<T>(state_);
    }
    T&& value() && {
        QV_ASSERT(ok());
        return std::get<T>(std::move(state_));
    }
    /// Precondition: !ok().
    const Refusal& refusal() const {
        QV_ASSERT(!ok());
        return std::get<Refusal>(state_);
    }

private:
    std::variant<T, Refusal> state_;
};

}  // namespace qv
