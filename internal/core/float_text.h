#pragma once
// Floats as text: the shortest decimal digits that read back as the same
// double, laid out in one of the reference's forms (its
// strconv.FormatFloat(v, form, -1, 64)):
//   'e'  1.5e+06, 1e-07, 0e+00
//   'f'  1500000, 0.0000001 (never an exponent: 2^64 as 18446744073709552000)
//   'g'  'e' for exponents below -4 or from 6 on, 'f' otherwise (the %v form)
// NaN and the infinities are "NaN", "+Inf" and "-Inf".

#include <string>

namespace vvz::core {

void AppendFloat(std::string& out, double v, char form);
inline std::string FormatFloat(double v, char form) {
  std::string out;
  AppendFloat(out, v, form);
  return out;
}

}  // namespace vvz::core
