#pragma once
// Topology: the user's shard-by-shard description of the nodes, with the
// checks a topology must pass before a cluster is built from it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/entities/keeper/states.h"
#include "internal/logger/logger.h"
#include "internal/json/json.h"

namespace vvz::entities::cluster {

using keeper::InstantRole;

// One node of a shard.
struct Node {
  std::string Host{};
  InstantRole Role{};
  int PGPort = 0;
  int LumoPort = 0;
  int VelhaPort = 0;
  std::optional<int> Priority{};
  // Made by NewDefaultNode: the ports are chosen when the node is added to
  // the layout. Not part of the document.
  bool defaultNode = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("host", &Node::Host),
                           json::Field("role", &Node::Role),
                           json::Field("pgPort", &Node::PGPort),
                           json::Field("lumoPort", &Node::LumoPort),
                           json::Field("velhaPort", &Node::VelhaPort),
                           json::Field("priority", &Node::Priority, json::OmitEmpty));
  }
  bool operator==(const Node&) const = default;
};

// A node with no ports and no priority whose ports the layout chooses.
Node NewDefaultNode(std::string host, InstantRole role);

// Shard name to the shard's nodes.
using Topology = std::map<std::string, std::vector<Node>>;

// The addresses of one node as seen for one shard.
struct InterfacesInfo {
  std::string Host{};
  std::string Shard{};
  std::vector<std::string> IP{};
};

struct HostPort {
  std::string Host{};
  int Port = 0;
  // host:port
  std::string String() const;
  auto operator<=>(const HostPort&) const = default;
};

inline const core::Error ErrInvalidTopologyShardName = core::Sentinel("invalid topology shard name");
inline const core::Error ErrIncorrectLeaderCount = core::Sentinel("incorrect leader count in one or more shards");
inline const core::Error ErrRefereeWithPriority = core::Sentinel("referee cannot have priority");
inline const core::Error ErrNegativePriority = core::Sentinel("priority should be >= 0");
inline const core::Error ErrDuplicatedLeaderHosts = core::Sentinel("duplicated leader hosts");
inline const core::Error ErrDuplicatedLeaderIP = core::Sentinel("duplicated leader IP");
inline const core::Error ErrHostPortCrossing = core::Sentinel("host and port is crossing");
inline const core::Error ErrNotEnoughStandbys =
    core::Sentinel("number of nodes in shard less then minSynchonousStandbys");
inline const core::Error ErrDuplicatedNodeIP = core::Sentinel("duplicated node IP");

// Runs the topology checks in their fixed order and returns the first
// failure: shard names, one leader per shard, priorities, leader hosts,
// leader addresses, host and port pairs, follower counts (only when
// min_sync_standbys is given) and node addresses within a shard.
core::Error ValidateTopology(const Topology& topology, const std::vector<InterfacesInfo>& leader_interfaces,
                             const std::vector<InterfacesInfo>& shard_interfaces,
                             std::optional<uint16_t> min_sync_standbys, const logger::LoggerPtr& log);

// Every shard name is "shard-" and a group number of at least 1, written
// the way the system writes it (no sign, no leading zeros).
core::Error ShardNameValidation(const Topology& topology);
// Whether every shard has exactly one leader, and the shards that do not.
std::pair<bool, std::vector<std::string>> AreShardsHaveExactlyOneLeader(const Topology& topology);
core::Error LeaderHostsIsCrossing(const Topology& topology, const logger::LoggerPtr& log);
core::Error HostPortsIsCrossing(const Topology& topology);
bool HasEnoughNodesForStandbys(const Topology& topology, std::optional<uint16_t> min_sync_standbys,
                               const logger::LoggerPtr& log);

// No address belongs to the leaders of two different shards.
core::Error LeaderIpsIsCrossing(const std::vector<InterfacesInfo>& leader_interfaces);
// No address occurs twice within one shard.
core::Error CheckNodesHaveUniqueAddresses(const std::vector<InterfacesInfo>& shard_interfaces);

}  // namespace vvz::entities::cluster
