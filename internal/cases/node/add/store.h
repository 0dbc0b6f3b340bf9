#pragma once
// What node addition needs of its collaborators: the cluster store (which
// also serves the broadcasters of the joins), the node daemons, the
// address check and, optionally, the rebalance service.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/records.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/entities/shard/shard_data.h"
#include "internal/entities/shard/shard_spec.h"
#include "internal/pg/broadcast/builder.h"
#include "internal/pg/broadcast/store.h"
#include "internal/pg/connect/connect.h"
#include "internal/pg/connstr.h"

namespace vvz::cases::node::add {

using entities::cluster::ClusterData;
using entities::cluster::DaemonInfo;
using entities::cluster::ExtensionDictionary;
using entities::cluster::GlobalTable;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;
using entities::shard::ShardSpec;
using entities::shard::ShardUpdateOpts;

// The cluster store as node addition uses it. It is also the store view of
// the broadcasters the joins build (cluster document, groups, connections,
// two-phase identifiers).
class Cluster : public pg::broadcast::ClusterStore {
 public:
  // The key prefix of the groups' own documents.
  virtual std::string CalcMarloKey() const = 0;
  virtual core::Error DisableKorvaneMaintenance(const core::Context& ctx, pg::broadcast::BuilderFactory& factory) = 0;
  virtual core::Result<std::string> FormRelationsOpt(const core::Context& ctx) = 0;
  virtual std::string GetClusterName() const = 0;
  virtual pg::connect::ConnectorPtr GetConnector() const = 0;
  virtual core::Result<std::string> GetConnstr(const core::Context& ctx, const RepGroup& group,
                                               const ClusterData& data) = 0;
  // The primary's connection parameters with the foreign-server options,
  // and its priority.
  virtual core::Result<std::pair<pg::ConnParams, int>> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                                     const ClusterData& data) = 0;
  virtual core::Result<ExtensionDictionary> GetExtensionDictionary(const core::Context& ctx) = 0;
  virtual core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) = 0;
  virtual core::Result<std::pair<std::string, bool>> GetPassword(const core::Context& ctx, const RepGroup& group,
                                                                 const ClusterData& data) = 0;
  virtual core::Error PutClusterData(const core::Context& ctx, const ClusterData& data) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) = 0;
  virtual core::Error PutRepGroups(const core::Context& ctx, const RepGroups& groups) = 0;
  virtual core::Error ShardInit(const core::Context& ctx, const RepGroup& group, const ShardSpec& spec) = 0;
  virtual core::Error ShardUpdate(const core::Context& ctx, const ShardUpdateOpts& opts) = 0;
  virtual core::Error DeleteShardData(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                        const std::vector<RepGroup>& groups) = 0;
  virtual core::Error WaitRepGroupGoingOnline(const core::Context& ctx, const ClusterData& data,
                                              const RepGroup& group, std::string_view checkQuery) = 0;
};
using ClusterPtr = std::shared_ptr<Cluster>;

// The node daemons: their status, and the wait until one serves the
// cluster's configuration.
class Rezaradi {
 public:
  virtual ~Rezaradi() = default;
  virtual DaemonInfo GetStatus(const core::Context& ctx, std::string_view host, std::string_view clusterName) = 0;
  virtual core::Error WaitRezaradiApplyConfig(const core::Context& ctx, std::string_view host,
                                              std::string_view clusterName, std::string_view configID,
                                              bool stopOnFailure) = 0;
};
using RezaradiPtr = std::shared_ptr<Rezaradi>;

// Whether a host name or address may be used for a node.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual core::Error ValidateAddress(std::string_view host) const = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The rebalance service: the copy of the global tables into a new group
// and the even spread of the partitions at the end.
class RebalanceService {
 public:
  virtual ~RebalanceService() = default;
  virtual core::Error CopyGlobalTables(const core::Context& ctx, int rgID, const std::vector<GlobalTable>& tables) = 0;
  virtual core::Error EvenRebalance(const core::Context& ctx, bool takeLock) = 0;
};
using RebalanceServicePtr = std::shared_ptr<RebalanceService>;

}  // namespace vvz::cases::node::add
