#include "internal/core/format.h"

#include "internal/core/printable.h"

namespace vvz::core {
namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) {
    r = b;
    return 1;
  }
  if (b >= 0xC2 && b <= 0xDF && cont(1)) {
    r = (static_cast<char32_t>(b & 0x1F) << 6) | at(1);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
    r = (static_cast<char32_t>(b & 0x0F) << 12) | (at(1) << 6) | at(2);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    r = (static_cast<char32_t>(b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(r)) {
      out.append(s.substr(i - n, n));
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

}  // namespace vvz::core
