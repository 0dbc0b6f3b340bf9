/*
 * Builds the quoted text one rune at a time, copying printable runes and escaping the rest by the
 * size of their code point. A decoded length of 0 marks a byte that is not valid UTF-8, which is
 * escaped alone so that decoding resumes at the next byte.
 */
#include "internal/core/format.h"

#include "internal/core/printable.h"
#include "internal/core/utf8.h"

namespace vvz::core {

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    // Advances before the switch because its cases continue the loop; the rune's bytes therefore
    // start at i - n below.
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
