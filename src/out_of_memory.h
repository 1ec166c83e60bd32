#pragma once
// Running out of memory where a caller's argument sized the allocation: a std::bad_alloc that
// says what could not be allocated, for which call and argument, so that the binding's
// MemoryError can say it too. Everything that handles std::bad_alloc handles it unchanged.

#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

class OutOfMemory : public std::bad_alloc {
public:
    /// `text`: "{call}({argument}={value}) could not allocate {what}: memory ran out".
    explicit OutOfMemory(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

/// The text of an OutOfMemory: "{call}({argument}={value}) could not allocate {what}: memory
/// ran out".
[[nodiscard]] inline std::string out_of_memory_text(std::string_view call,
                                                    std::string_view arguments,
                                                    std::string_view what) {
    std::string text(call);
    text += '(';
    text += arguments;
    text += ") could not allocate ";
    text += what;
    text += ": memory ran out";
    return text;
}

}  // namespace qv
