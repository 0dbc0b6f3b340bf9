/*
 * Decides whether a user's map of shards to nodes can become a cluster. ValidateTopology calls the
 * single checks one after another and stops at the first error, so a topology with several defects
 * reports one of them. Most checks read the map itself, while the two address checks read separate
 * lists that the caller supplies. The checks keep no state between calls, and none of them changes
 * its input.
 */
#include "internal/entities/cluster/topology.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "internal/entities/cluster/shard_name.h"
#include "internal/logger/silent/silent.h"

namespace vvz::entities::cluster {

namespace {
// Replaces a null logger with a silent one, so the checks can log without testing the pointer
// first.
logger::LoggerPtr OrSilent(const logger::LoggerPtr& log) {
  if (log) return log;
  return logger::silent::New();
}
}  // namespace

// The three ports stay 0 here. HostPortsIsCrossing refuses such a node, because its second port
// repeats the pair host:0, so the ports have to be set before that check.
Node NewDefaultNode(std::string host, InstantRole role) {
  Node node;
  node.Host = std::move(host);
  node.Role = std::move(role);
  node.defaultNode = true;
  return node;
}

std::string HostPort::String() const { return fmt::format("{}:{}", Host, Port); }

core::Error ShardNameValidation(const Topology& topology) {
  for (const auto& [name, nodes] : topology) {
    // The sentinel is passed twice: as the wrapped cause that core::Is finds, and as the first
    // part of the text.
    if (!IsCanonicalShardName(name)) return core::Errorw(ErrInvalidTopologyShardName, "{}: {}", ErrInvalidTopologyShardName, name);
  }
  return {};
}

std::pair<bool, std::vector<std::string>> AreShardsHaveExactlyOneLeader(const Topology& topology) {
  std::vector<std::string> wrong;
  for (const auto& [name, nodes] : topology) {
    int leaders = 0;
    for (const auto& n : nodes) {
      if (n.Role == keeper::RoleLeader) leaders++;
    }
    // A shard with no nodes counts 0 leaders and is listed too. The names come out in the map's
    // sorted order.
    if (leaders != 1) wrong.push_back(name);
  }
  return {wrong.empty(), wrong};
}

namespace {
core::Error CheckPriorities(const Topology& topology) {
  for (const auto& [name, nodes] : topology) {
    for (const auto& n : nodes) {
      if (keeper::IsRefereeRole(n.Role)) {
        // This tests for presence, not for value: a referee with priority 0 is refused as well.
        if (n.Priority) return ErrRefereeWithPriority;
      } else if (n.Role == keeper::RoleLeader || n.Role == keeper::RoleFollower) {
        // An absent priority passes, and so does 0. Roles other than leader, follower and referee
        // are not checked at all.
        if (n.Priority && *n.Priority < 0) return ErrNegativePriority;
      }
    }
  }
  return {};
}
}  // namespace

core::Error LeaderHostsIsCrossing(const Topology& topology, const logger::LoggerPtr& log) {
  std::set<std::string> seen;
  std::vector<std::string> duplicates;
  std::set<std::string> shards;
  for (const auto& [name, nodes] : topology) {
    for (const auto& n : nodes) {
      if (n.Role != keeper::RoleLeader) continue;
      // The first shard a host leads is accepted and only later ones are recorded. If a leads
      // shard-1 and shard-3, the log shows host a and shard-3.
      if (!seen.insert(n.Host).second) {
        duplicates.push_back(n.Host);
        shards.insert(name);
      }
    }
  }
  if (duplicates.empty()) return {};
  OrSilent(log)->Errorw("duplicate leader hosts", "hosts", duplicates, "shards", shards);
  return ErrDuplicatedLeaderHosts;
}

core::Error LeaderIpsIsCrossing(const std::vector<InterfacesInfo>& leader_interfaces) {
  std::map<std::string, std::string> shard_of;  // address to shard
  for (const auto& info : leader_interfaces) {
    for (const auto& ip : info.IP) {
      // emplace keeps an existing entry, so the address stays with the first shard that listed it.
      // Meeting it again for that same shard is no conflict.
      auto [it, inserted] = shard_of.emplace(ip, info.Shard);
      if (!inserted && it->second != info.Shard) {
        return core::Errorw(ErrDuplicatedLeaderIP, "{}: {} in shard {} and host {}", ErrDuplicatedLeaderIP, ip,
                            info.Shard, info.Host);
      }
    }
  }
  return {};
}

core::Error HostPortsIsCrossing(const Topology& topology) {
  // One set serves all shards, because a host may carry nodes of several shards and their ports
  // must still differ.
  std::set<HostPort> seen;
  for (const auto& [name, nodes] : topology) {
    for (const auto& n : nodes) {
      // A node's own ports go through the same set, so a node whose PGPort and LumoPort are both
      // 5432 already fails.
      for (int port : {n.PGPort, n.LumoPort, n.VelhaPort}) {
        HostPort hp{n.Host, port};
        if (!seen.insert(hp).second) {
          return core::Errorw(ErrHostPortCrossing, "{}: {} in shard {}", ErrHostPortCrossing, hp.String(), name);
        }
      }
    }
  }
  return {};
}

bool HasEnoughNodesForStandbys(const Topology& topology, std::optional<uint16_t> min_sync_standbys,
                               const logger::LoggerPtr& log) {
  if (!min_sync_standbys) return true;
  for (const auto& [name, nodes] : topology) {
    int followers = 0;
    for (const auto& n : nodes) {
      if (n.Role == keeper::RoleFollower) followers++;
    }
    // Only followers count towards the minimum, not the leader or referees: one leader, one
    // follower and one referee satisfy 1 but not 2. The first shard that falls short ends the
    // check.
    if (followers < *min_sync_standbys) {
      OrSilent(log)->Errorw("count standbys", "shard", name, "count", followers, "MinSynchronousStandbys",
                            *min_sync_standbys);
      return false;
    }
  }
  return true;
}

core::Error CheckNodesHaveUniqueAddresses(const std::vector<InterfacesInfo>& shard_interfaces) {
  std::map<std::string, std::set<std::string>> seen;  // shard to its addresses
  for (const auto& info : shard_interfaces) {
    // Each shard has its own set, so a host serving two shards may show the same address in both.
    // The host is not compared, so listing one node twice for a shard also fails.
    auto& addresses = seen[info.Shard];
    for (const auto& ip : info.IP) {
      if (!addresses.insert(ip).second) {
        return core::Errorw(ErrDuplicatedNodeIP, "{}: {} in shard {} and host {}", ErrDuplicatedNodeIP, ip,
                            info.Shard, info.Host);
      }
    }
  }
  return {};
}

core::Error ValidateTopology(const Topology& topology, const std::vector<InterfacesInfo>& leader_interfaces,
                             const std::vector<InterfacesInfo>& shard_interfaces,
                             std::optional<uint16_t> min_sync_standbys, const logger::LoggerPtr& log) {
  // Resolved once and handed on, so this function and the checks it calls write to the same
  // logger.
  auto l = OrSilent(log);
  if (auto err = ShardNameValidation(topology)) return err;
  if (auto [ok, shards] = AreShardsHaveExactlyOneLeader(topology); !ok) {
    l->Errorw("shards with incorrect leader count", "shards", shards);
    return ErrIncorrectLeaderCount;
  }
  if (auto err = CheckPriorities(topology)) return err;
  if (auto err = LeaderHostsIsCrossing(topology, l)) return err;
  if (auto err = LeaderIpsIsCrossing(leader_interfaces)) return err;
  if (auto err = HostPortsIsCrossing(topology)) return err;
  if (!HasEnoughNodesForStandbys(topology, min_sync_standbys, l)) return ErrNotEnoughStandbys;
  if (auto err = CheckNodesHaveUniqueAddresses(shard_interfaces)) return err;
  return {};
}

}  // namespace vvz::entities::cluster
