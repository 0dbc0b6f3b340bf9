/*
 * Turns raw terminal bytes into key names in one pass from left to right. An index steps past the
 * bytes of each key, with escape sequences tried before control bytes and plain characters.
 * Nothing is kept between calls, so a sequence split over two chunks is not joined.
 */
#include "internal/adapter/interactive/keys.h"

#include <algorithm>

#include "internal/core/utf8.h"

namespace vvz::adapter::interactive {

namespace {

std::string ArrowName(char final) {
  switch (final) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    default:
      return "unknown";
  }
}

}  // namespace

std::vector<KeyEvent> ParseKeys(std::string_view in) {
  std::vector<KeyEvent> keys;
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b == 0x1B) {
      if (i + 1 == in.size()) {
        keys.push_back({"esc"});
        ++i;
        continue;
      }
      char kind = in[i + 1];
      if (kind == '[') {
        // CSI: parameter and intermediate bytes, then one final byte.
        std::size_t k = i + 2;
        while (k < in.size() && !(in[k] >= 0x40 && in[k] <= 0x7E)) ++k;
        // No final byte came, so the sequence takes up the rest of the chunk and parsing ends.
        if (k == in.size()) break;
        // ESC [ A has its final byte at i + 2 and is "up"; ESC [ 1 ; 5 A has it at i + 5 and is
        // "unknown".
        bool plain = k == i + 2;
        keys.push_back({plain ? ArrowName(in[k]) : std::string("unknown")});
        i = k + 1;
        continue;
      }
      if (kind == 'O') {  // SS3: application cursor keys
        if (i + 2 == in.size()) break;
        keys.push_back({ArrowName(in[i + 2])});
        i += 3;
        continue;
      }
      // Both bytes are consumed, so alt+q does not also count as "q".
      keys.push_back({"unknown"});  // alt+key
      i += 2;
      continue;
    }
    if (b == '\r' || b == '\n') {
      keys.push_back({"enter"});
    } else if (b == '\t') {
      keys.push_back({"tab"});
    } else if (b == 0x7F || b == 0x08) {
      keys.push_back({"backspace"});
    } else if (b == 0) {
      keys.push_back({"ctrl+@"});
    } else if (b < 0x20) {
      // Byte 0x03 gives 'a' + 2, so "ctrl+c".
      keys.push_back({std::string("ctrl+") + static_cast<char>('a' + b - 1)});
    } else {
      // One character; a byte that does not start one is a key of its own.
      std::size_t n = std::max<std::size_t>(core::DecodeRune(in, i), 1);
      // n is at least 1, so the loop moves on even when no character decodes.
      keys.push_back({std::string(in.substr(i, n))});
      i += n;
      continue;
    }
    ++i;
  }
  return keys;
}

}  // namespace vvz::adapter::interactive
