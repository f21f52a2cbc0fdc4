// Simple Unicode lower-case mapping of single code points.
//   lowerRune(U'\u212A') == U'k';   lowerRune(U'Ä') == U'ä';   lowerRune(U'1') == U'1'
#pragma once

namespace vexa::git::internal {

// The simple lower-case mapping (one code point to one code point) of the Unicode
// character database; code points without one map to themselves.
[[nodiscard]] char32_t lowerRune(char32_t c);

}  // namespace vexa::git::internal
