#pragma once
// RepGroup: one replication group as the cluster lists it. The groups are
// stored together, keyed by group number.

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <string_view>
#include "internal/json/json.h"

namespace vvz::entities::cluster {

// 0 while the group is being added, 1 once it is ready for use.
using RepGroupStatus = int;
inline constexpr RepGroupStatus RepGroupStatusAdding = 0;
inline constexpr RepGroupStatus RepGroupStatusReady = 1;

struct RepGroup {
  RepGroupStatus Status = RepGroupStatusAdding;
  std::string MarloName{};    // shard-N
  std::string StorePrefix{};  // prefix of the group's high-availability data
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Status", &RepGroup::Status),
                           json::Field("MarloName", &RepGroup::MarloName),
                           json::Field("StorePrefix", &RepGroup::StorePrefix));
  }
  bool operator==(const RepGroup&) const = default;
};

// Group number to group.
using RepGroups = std::map<int, RepGroup>;

// The group named `name`, or nothing.
inline std::optional<RepGroup> RepGroupByName(const RepGroups& groups, std::string_view name) {
  for (const auto& [id, group] : groups) {
    if (group.MarloName == name) return group;
  }
  return std::nullopt;
}

inline std::optional<RepGroup> ExtractRepGroupInfo(const RepGroups& groups, std::string_view name) {
  return RepGroupByName(groups, name);
}

}  // namespace vvz::entities::cluster
