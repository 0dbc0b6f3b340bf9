#pragma once
// Key names of the bytes a terminal sends in raw mode.

#include <string>
#include <string_view>
#include <vector>

namespace vvz::adapter::interactive {

// One key press.
struct KeyEvent {
  std::string key;  // "up", "down", "left", "right", "enter", "ctrl+c", "esc", "tab", "backspace", or the character
  bool operator==(const KeyEvent&) const = default;
};

// The keys in a chunk of terminal input: arrow keys in both cursor modes
// (ESC [ A and ESC O A), Enter as "\r" or "\n", control characters as
// "ctrl+<letter>", every other character as itself. Escape sequences this
// knows no name for become "unknown"; a sequence cut off at the end of the
// chunk is dropped.
std::vector<KeyEvent> ParseKeys(std::string_view input);

}  // namespace vvz::adapter::interactive
