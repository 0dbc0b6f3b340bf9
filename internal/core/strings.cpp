/*
 * Trims by locating the outermost characters outside the cutset and returning a view of that
 * range, without copying.
 */
#include "internal/core/strings.h"

namespace vvz::core {

std::string_view Trim(std::string_view s, std::string_view cutset) {
  auto b = s.find_first_not_of(cutset);
  // Empty text, or text wholly of cutset characters, ends here.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(cutset) - b + 1);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  auto e = s.find_last_not_of(cutset);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

}  // namespace vvz::core
