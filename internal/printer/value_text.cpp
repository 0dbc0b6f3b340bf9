#include "internal/printer/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vvz::printer {

std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  auto e = text.find('e');
  int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  // Plain notation for exponents from -4 up to 5, as the shortest form
  // with six significant places decides.
  if (exp < -4 || exp >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(fixed.ptr - buf));
}

}  // namespace vvz::printer
