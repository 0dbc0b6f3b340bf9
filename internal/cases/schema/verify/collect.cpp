/*
 * Holds steps the checks share: loading the cluster document with the groups, and comparing lists
 * of shard names. Each of the two reads logs its own failure and the first error ends the load, so
 * a caller gets both parts or neither.
 */
#include "internal/cases/schema/verify/collect.h"

#include <algorithm>

namespace vvz::cases::schema::verify {

core::Result<ClusterAndGroups> ReadClusterAndGroups(const core::Context& ctx, ClusterStore& cs,
                                                    const logger::LoggerPtr& log, ReadFirst first) {
  ClusterAndGroups out;
  auto readData = [&]() -> core::Error {
    auto data = cs.GetClusterData(ctx);
    if (!data) {
      log->Errorw("failed to get cluster data", "error", data.error());
      return data.error();
    }
    out.data = std::move(*data);
    return {};
  };
  auto readGroups = [&]() -> core::Error {
    auto groups = cs.GetRepGroups(ctx);
    if (!groups) {
      log->Errorw("failed to get replication groups", "error", groups.error());
      return groups.error();
    }
    out.groups = std::move(*groups);
    return {};
  };
  if (first == ReadFirst::ClusterData) {
    if (auto err = readData()) return core::Fail(err);
    if (auto err = readGroups()) return core::Fail(err);
  } else {
    if (auto err = readGroups()) return core::Fail(err);
    if (auto err = readData()) return core::Fail(err);
  }
  return out;
}

std::vector<std::string> ShardNames(const RepGroups& groups) {
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const auto& [id, g] : groups) out.push_back(g.MarloName);
  return out;
}

// Searches have from the start for each name, so the cost grows with the product of both lengths.
// With all = {a, b, c} and have = {b} the result is {a, c}; a duplicate in all is kept.
std::vector<std::string> Missing(const std::vector<std::string>& all, const std::vector<std::string>& have) {
  std::vector<std::string> out;
  for (const auto& name : all) {
    if (std::find(have.begin(), have.end(), name) == have.end()) out.push_back(name);
  }
  return out;
}

}  // namespace vvz::cases::schema::verify
