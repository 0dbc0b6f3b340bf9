/*
 * Reads and writes UTF-8 one code point at a time. DecodeRune does the checking, NextRune builds
 * on it to step through text that may be broken, and AppendRune writes a form that DecodeRune
 * accepts.
 */
#include "internal/core/utf8.h"

namespace vvz::core {

std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* rune) {
  if (i >= s.size()) return 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // A continuation byte within [lo, hi]: the bounds of the second byte
  // rule out overlong forms, surrogates and values beyond U+10FFFF.
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i + k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  unsigned char b = at(0);
  char32_t r = 0;
  std::size_t n = 0;
  if (b < 0x80) {
    r = b;
    n = 1;
  } else if (b >= 0xc2 && b <= 0xdf) {
    if (!cont(1)) return 0;
    r = static_cast<char32_t>(b & 0x1f);
    n = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    // After e0 a second byte below a0 would be overlong; after ed one above 9f would be a
    // surrogate.
    if (!cont(1, b == 0xe0 ? 0xa0 : 0x80, b == 0xed ? 0x9f : 0xbf) || !cont(2)) return 0;
    r = static_cast<char32_t>(b & 0x0f);
    n = 3;
  } else if (b >= 0xf0 && b <= 0xf4) {
    if (!cont(1, b == 0xf0 ? 0x90 : 0x80, b == 0xf4 ? 0x8f : 0xbf) || !cont(2) || !cont(3)) return 0;
    r = static_cast<char32_t>(b & 0x07);
    n = 4;
  } else {
    return 0;
  }
  // Each further byte adds six bits: e2 82 ac gives 2, then 0x82, then 0x20ac.
  for (std::size_t k = 1; k < n; ++k) r = (r << 6) | (at(k) & 0x3f);
  if (rune) *rune = r;
  return n;
}

char32_t NextRune(std::string_view s, std::size_t& i) {
  char32_t r = kRuneError;
  std::size_t n = DecodeRune(s, i, &r);
  // Moving by one byte even on a bad sequence lets a loop over the text end.
  i += n ? n : 1;
  return n ? r : kRuneError;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

}  // namespace vvz::core
