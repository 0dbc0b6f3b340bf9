/*
 * Compares two optional parameter sets, where Equals tells absent from empty and Diff treats both
 * as empty.
 */
#include "internal/entities/keeper/parameters.h"

namespace vvz::entities::keeper {

bool Equals(const Parameters& r, const Parameters& o) {
  if (r.has_value() != o.has_value()) return false;
  // Past the check above, an absent r means an absent o, so neither dereference touches an empty
  // optional.
  return !r || *r == *o;
}

std::vector<std::string> Diff(const Parameters& r, const Parameters& o) {
  static const ParameterMap empty;
  const ParameterMap& rm = r ? *r : empty;
  const ParameterMap& om = o ? *o : empty;
  std::vector<std::string> names;
  for (const auto& [name, value] : om) {
    auto it = rm.find(name);
    if (it == rm.end() || it->second != value) names.push_back(name);
  }
  for (const auto& [name, value] : rm) {
    // Changed values were reported by the first loop, so no name appears twice.
    if (!om.contains(name)) names.push_back(name);
  }
  return names;
}

}  // namespace vvz::entities::keeper
