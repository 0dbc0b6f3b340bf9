/*
 * Checks ParseKeys against a table of byte strings and the key names expected from them, in order.
 * Names strips the events down to their texts so that whole lists can be compared.
 */
#include "internal/adapter/interactive/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vvz::adapter::interactive {
namespace {

std::vector<std::string> Names(std::string_view input) {
  std::vector<std::string> out;
  for (const auto& k : ParseKeys(input)) out.push_back(k.key);
  return out;
}

TEST(ParseKeys, TerminalInput) {
  struct Case {
    std::string name, input;
    std::vector<std::string> keys;
  };
  // The zero byte is appended as a char because a literal converted to std::string would stop at
  // it. In "\x1b[3~x" the sequence ends at '~', so the x after it must survive as a key.
  for (const auto& c : std::vector<Case>{
           {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
           {"application cursor arrows", "\x1bOA\x1bOB", {"up", "down"}},
           {"enter both ways", "\r\n", {"enter", "enter"}},
           {"ctrl+c and q", "\x03q", {"ctrl+c", "q"}},
           {"other control keys", std::string("\x01\x1a\t\x7f") + '\0', {"ctrl+a", "ctrl+z", "tab", "backspace", "ctrl+@"}},
           {"sequences with parameters", "\x1b[1;5A\x1b[3~x", {"unknown", "unknown", "x"}},
           {"alt and a lone escape", "\x1bx\x1b", {"unknown", "esc"}},
           {"cut-off sequence dropped", "q\x1b[", {"q"}},
           {"cut-off cursor key dropped", "\x1bO", {}},
           {"multi-byte character", "ż\x1b[B", {"ż", "down"}},
       }) {
    EXPECT_EQ(Names(c.input), c.keys) << c.name;
  }
}

}  // namespace
}  // namespace vvz::adapter::interactive
