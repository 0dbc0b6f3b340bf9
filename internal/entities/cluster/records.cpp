#include "internal/entities/cluster/records.h"

#include <fmt/format.h>

namespace vvz::entities::cluster {

std::string ConfigRevision::String() const {
  return fmt::format("ID: {} | HOST: {} | USER: {} | COMMAND: {}", ID, Host, User, Command);
}

std::vector<ShardedTable> GetShardedTables(const ExtensionDictionary* dict) {
  if (!dict) return {};
  return dict->ShardedTables;
}

std::vector<GlobalTable> GetGlobalTables(const ExtensionDictionary* dict) {
  if (!dict) return {};
  return dict->GlobalTables;
}

}  // namespace vvz::entities::cluster
