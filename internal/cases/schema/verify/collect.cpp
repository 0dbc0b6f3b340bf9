#include "internal/cases/schema/verify/collect.h"

#include <algorithm>

namespace vvz::cases::schema::verify {

std::vector<std::string> ShardNames(const RepGroups& groups) {
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const auto& [id, g] : groups) out.push_back(g.MarloName);
  return out;
}

std::vector<std::string> Missing(const std::vector<std::string>& all, const std::vector<std::string>& have) {
  std::vector<std::string> out;
  for (const auto& name : all) {
    if (std::find(have.begin(), have.end(), name) == have.end()) out.push_back(name);
  }
  return out;
}

}  // namespace vvz::cases::schema::verify
