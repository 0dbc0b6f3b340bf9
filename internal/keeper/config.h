#pragma once
// The configuration of one keeper: which instance of which shard it looks
// after, where, and with which users. The daemon fills one per layout entry
// of its host.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/duration.h"
#include "internal/entities/cluster/user.h"
#include "internal/entities/keeper/states.h"

namespace vvz::keeper {

// The cluster-store part of the configuration. The keeper itself reads
// only StorePrefix and RepGroup.
struct CommonConfig {
  std::string StoreEndpoints;
  // Key prefix of the shard's own documents ("korvane/<cluster>/velha/cluster").
  std::string StorePrefix;
  std::string StoreCertFile;
  std::string StoreKeyFile;
  std::string StoreCAFile;
  bool StoreSkipTlsVerify = false;
  // The shard's name; must not be empty.
  std::string RepGroup;
  std::string MetricsListenAddress;
  bool LogColor = false;
  std::string LogLevel;
  bool Debug = false;
  core::Duration StoreTimeout{};

  bool operator==(const CommonConfig&) const = default;
};

struct Config : CommonConfig {
  // The layout entry's number: the node id in the high-availability group.
  int64_t ID = 0;
  // The daemon's unit name of this keeper.
  std::string Name;
  // "keeper_<number>": the keeper's name in the store.
  std::string UID;
  int64_t NQuorum = 0;
  int64_t MinNodes = 0;
  // The keeper's own directory; the data directory is its "postgres".
  std::string DataDir;
  std::optional<int64_t> Priority;
  std::string PgListenAddress;
  std::string PgAdvertiseAddress;
  std::string PgPort;
  std::string PgAdvertisePort;
  std::string PgSSLRootCert;
  std::string PgSSLMode;
  std::string LumoPort;
  std::string VelhaPort;
  std::string KorvaneClusterUUID;
  std::string ClusterName;
  std::vector<entities::cluster::User> Users;
  // The host's current address, published as the listen address.
  std::string Address;
  entities::keeper::InstantRole InitialRole;
  bool AutoRewind = false;
  bool MasterDemotionEnabled = false;
  core::Duration MasterDemotionTimeout{};
  bool VelhaReplicaWithTidekeep = false;

  // Deep equality: every field, the users in order, the value (not the
  // identity) of Priority.
  bool CheckEqual(const Config& other) const { return *this == other; }
  bool operator==(const Config&) const = default;
};

}  // namespace vvz::keeper
