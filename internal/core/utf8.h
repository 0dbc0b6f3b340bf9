#pragma once
// UTF-8 as the system reads and writes it: a sequence is valid when it is
// the shortest form of a code point up to U+10FFFF that is not a surrogate.

#include <cstddef>
#include <string>
#include <string_view>

namespace vvz::core {

// What an invalid sequence reads as.
inline constexpr char32_t kRuneError = 0xFFFD;

// The length of the valid sequence at s[i] (1 for ASCII), its code point
// in *rune; 0 when the bytes there are not one or i is at the end.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* rune = nullptr);

// The code point at s[i] (i < s.size()), i moved past it; an invalid
// sequence reads as kRuneError and takes one byte.
char32_t NextRune(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of rune; a surrogate or a value beyond U+10FFFF
// is written as kRuneError.
void AppendRune(std::string& out, char32_t rune);

}  // namespace vvz::core
