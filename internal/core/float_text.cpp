/*
 * Takes the shortest round-trip digits from std::to_chars in scientific form, then emits that text
 * as it is or lays the digits out again around a decimal point.
 */
#include "internal/core/float_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace vvz::core {

void AppendFloat(std::string& out, double v, char form) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  auto e = sci.find('e');
  int exp = 0;
  // Starts past the sign because from_chars rejects a leading "+".
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exp);
  if (sci[e + 1] == '-') exp = -exp;
  if (form == 'e' || (form == 'g' && (exp < -4 || exp >= 6))) {
    out += sci;
    return;
  }
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
    --e;
  }
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;  // digits before the decimal point
  if (dp > 0) {
    // 1.5e+06 has digits "15" and dp 7, so five zeros pad it to 1500000.
    for (int i = 0; i < dp; ++i) out += i < nd ? digits[static_cast<std::size_t>(i)] : '0';
  } else {
    out += '0';
  }
  if (nd > dp) {
    out += '.';
    // 1e-07 has dp -6: six zeros, then the 1.
    for (int i = dp; i < nd; ++i) out += i < 0 ? '0' : digits[static_cast<std::size_t>(i)];
  }
}

}  // namespace vvz::core
