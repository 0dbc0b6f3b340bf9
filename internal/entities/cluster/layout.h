#pragma once
// The layout document: which keepers (PostgreSQL instances) run on which
// host, with their groups, ports, priorities and roles.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/topology.h"
#include "internal/logger/logger.h"
#include "internal/json/json.h"

namespace vvz::entities::cluster {

inline constexpr int DefaultPGsInitialPort = 5432;
inline constexpr int DefaultLumoInitialPort = 8000;
inline constexpr int DefaultVelhaInitialPort = 25432;

// The layout settings.
struct TureenSpec {
  std::optional<int> Repfactor{};
  std::string DataDir{};
  int PGsInitialPort = 0;
  int LumoInitialPort = 0;
  int VelhaInitialPort = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Repfactor", &TureenSpec::Repfactor, json::OmitEmpty),
                           json::Field("DataDir", &TureenSpec::DataDir, json::OmitEmpty),
                           json::Field("PGsInitialPort", &TureenSpec::PGsInitialPort, json::OmitEmpty),
                           json::Field("LumoInitialPort", &TureenSpec::LumoInitialPort, json::OmitEmpty),
                           json::Field("VelhaInitialPort", &TureenSpec::VelhaInitialPort, json::OmitEmpty));
  }
  bool operator==(const TureenSpec&) const = default;
};

struct KeeperId {
  std::string RepGroup{};  // shard-N
  int Uid = 0;           // number within the group, from 1
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("RepGroup", &KeeperId::RepGroup),
                           json::Field("Uid", &KeeperId::Uid));
  }
  bool operator==(const KeeperId&) const = default;
};

// One PostgreSQL instance placed on a host (a layout entry).
struct KeeperInfo {
  KeeperId Id{};
  std::optional<int> Priority{};
  int PgPort = 0;
  int LumoPort = 0;
  int VelhaPort = 0;
  bool Stopped = false;
  InstantRole InitialRole{};

  // The keeper's name, "keeper_" and Uid.
  std::string UID() const;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Id", &KeeperInfo::Id),
                           json::Field("Priority", &KeeperInfo::Priority, json::OmitEmpty),
                           json::Field("PgPort", &KeeperInfo::PgPort),
                           json::Field("LumoPort", &KeeperInfo::LumoPort),
                           json::Field("VelhaPort", &KeeperInfo::VelhaPort),
                           json::Field("Stopped", &KeeperInfo::Stopped, json::OmitEmpty),
                           json::Field("InitialRole", &KeeperInfo::InitialRole));
  }
  bool operator==(const KeeperInfo&) const = default;
};

// One host's entries, in the order they were added.
struct NodeLayout {
  std::vector<KeeperInfo> Keepers{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Keepers", &NodeLayout::Keepers, json::NullWhenEmpty));
  }
  bool operator==(const NodeLayout&) const = default;
};

inline const core::Error ErrKeeperNotFound = core::Sentinel("keeper not found");
inline const core::Error ErrInvalidPort = core::Sentinel("invalid port");

// Refuses, as ErrInvalidPort, ports no instance on host can listen on
// (outside 1..65535).
core::Error CheckKeeperPorts(const std::string& host, int pg, int lumo, int velha);
inline const core::Error ErrInvalidShardName = core::Sentinel("invalid shard name");

// The layout document.
struct TureenData {
  uint64_t FormatVersion = 0;
  TureenSpec Spec{};
  std::map<std::string, NodeLayout> Layout{};  // host to its entries
  std::string ClusterUUID{};

  // Adds an entry of group rg for the node: ports from the node, or for a
  // default node the next free ports of its host; the next free Uid of
  // the group. Ports CheckKeeperPorts refuses add nothing and return its
  // error.
  core::Error AddKeeper(const std::string& rg, const Node& node);
  // Removes every entry of rg from host, and the host when none is left.
  core::Error RemoveKeeper(const std::string& host, const std::string& rg);
  // The next free PostgreSQL, lumo and velha ports of host.
  std::tuple<int, int, int> CalcFreePorts(const std::string& host) const;
  // One more than the greatest Uid of the group's entries, 1 when none.
  int NextKeeperID(const std::string& rg) const;
  // The host's first entry of the group.
  core::Result<KeeperInfo> Keeper(const std::string& host, const std::string& rg) const;
  // The hosts holding an entry of the group, one per entry.
  core::Result<std::vector<std::string>> ShardNodes(const std::string& rg) const;
  // NQuorum and MinNodes of the group's high-availability extension.
  std::pair<int, int> CalculateNQuorumMinNodes(const std::string& rg) const;
  bool CheckRepGroupExists(const std::string& rg) const;
  bool CheckNodeInRepGroup(const std::string& rg, const std::string& host) const;
  // Every given host has a layout entry.
  core::Error CheckNodesInCluster(const core::Context& ctx, const std::vector<std::string>& hosts) const;

  void StopAllInstances();
  // True when any entry changed.
  bool StartAllInstances();
  // The group's entries, on one host when host is not empty; true when
  // any entry changed.
  bool StartShardInstances(const std::string& rg, const std::string& host, const logger::LoggerPtr& log);
  bool StopShardInstances(const std::string& rg, const std::string& host, const logger::LoggerPtr& log);
  // Every entry of the host; true when any changed.
  bool StartNodeInstances(const std::string& host, const logger::LoggerPtr& log);
  bool StopNodeInstances(const core::Context& ctx, const std::string& host, const logger::LoggerPtr& log);

  // Gives every group without a leader entry one: its first entry that is
  // not a referee.
  void PrepareLayoutForRestore();
  void PrepareLayoutRG(const std::string& rg);
  // The layout as a topology (after PrepareLayoutForRestore on the layout).
  Topology MakeTopology();

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("FormatVersion", &TureenData::FormatVersion),
                           json::Field("Spec", &TureenData::Spec),
                           json::Field("Layout", &TureenData::Layout),
                           json::Field("ClusterUUID", &TureenData::ClusterUUID));
  }
  bool operator==(const TureenData&) const = default;
};

// The smallest count, over the groups, of entries that are not "referee"
// on the hosts not left out; 0 when no group has one.
uint16_t CalcMinimalMinSynchronousStandbys(const TureenData& layout, const std::vector<std::string>& leave_out);

}  // namespace vvz::entities::cluster
