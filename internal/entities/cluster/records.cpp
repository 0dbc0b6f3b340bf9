/*
 * Gives revisions a one-line text form and an order, and hands out copies of the catalogue's table
 * lists that tolerate a null catalogue.
 */
#include "internal/entities/cluster/records.h"

#include <fmt/format.h>

#include <tuple>

namespace vvz::entities::cluster {

std::string ConfigRevision::String() const {
  return fmt::format("ID: {} | HOST: {} | USER: {} | COMMAND: {}", ID, Host, User, Command);
}

bool RevisionIDLess(std::string_view a, std::string_view b) {
  auto split = [](std::string_view id) {
    auto dot = id.find('.');
    // With ".2" and ".10" the lengths 1 and 2 decide before the digits do. An id without a point
    // gets an empty number of length 0.
    std::string_view base = id.substr(0, dot), number = dot == std::string_view::npos ? "" : id.substr(dot + 1);
    // Numbers compare by length first, then digit by digit; leading zeros
    // are not written.
    return std::make_tuple(base, number.size(), number);
  };
  return split(a) < split(b);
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
