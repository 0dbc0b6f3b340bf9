#pragma once
// Whether a code point is shown as itself in quoted text (%q): letters,
// marks, numbers, punctuation, symbols and the ASCII space.

namespace vvz::core {

bool IsPrint(char32_t r);

}  // namespace vvz::core
