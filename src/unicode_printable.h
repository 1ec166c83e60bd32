#pragma once
// Which code points a message may show as they are. Quoted names write every other one as an
// escape, so a name that holds an invisible or unassigned character still reads unambiguously.

namespace qv {

/// False for the code points of the general categories Cc (controls), Cf (format characters
/// such as U+200B), Co (private use), Cn (unassigned and noncharacters), Zl and Zp (line and
/// paragraph separators), and for the surrogates; true for every other code point up to
/// U+10FFFF. Spaces (Zs) are printable.
[[nodiscard]] bool is_printable(char32_t code_point);

}  // namespace qv
