#include "internal/core/errno_text.h"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace vvz::core {
namespace {

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU form returns the text, in buf or in static storage.
  return LowerFirst(::strerror_r(err, buf, sizeof buf));
}

std::string SignalText(int sig) {
  // sigdescr_np reads a constant table; NULL for an unknown number.
  const char* text = ::sigdescr_np(sig);
  if (text == nullptr) return fmt::format("signal {}", sig);
  return LowerFirst(text);
}

}  // namespace vvz::core
