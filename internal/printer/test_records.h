#pragma once
// Record types shared by the printer's tests.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/printer/record.h"

namespace vvz::printer::testing {

// A node row as the status reports show one: two sortable texts, a
// sortable number, an untitled text and an optional.
struct Node {
  std::string Host{};
  std::string Shard{};
  int Port = 0;
  std::string Status{};
  std::optional<int> Priority{};
  static constexpr auto PrinterFields() {
    return std::make_tuple(
        Field("Host", &Node::Host, {.title = "HOST", .sort = "host", .json = "host"}),
        Field("Shard", &Node::Shard, {.title = "REPLICATION GROUP", .sort = "rg", .json = "shard"}),
        Field("Port", &Node::Port, {.title = "PORT", .sort = "port", .json = "port", .omit = json::OmitEmpty}),
        Field("Status", &Node::Status, {.json = "status", .omit = json::OmitEmpty}),
        Field("Priority", &Node::Priority, {.json = "priority", .omit = json::OmitAbsent}));
  }
};

inline std::vector<Node> Nodes() {
  return {
      {"db3.example", "shard-2", 5432, "LEADER_RW", 1},
      {"db1.example", "shard-1", 5433, "", std::nullopt},
      {"db2.example", "shard-1", 0, "FOLLOWER", 0},
  };
}

inline std::vector<std::string> Hosts(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Host);
  return out;
}

}  // namespace vvz::printer::testing
