/*
 * Abstract interfaces that keep replica addition apart from the concrete store, daemon client and
 * address check, so that another implementation can be put behind the same shared pointer. Calls
 * that report failure do so in their return value, as a core::Result when there is data to give
 * back and as a plain core::Error when there is not. The aliases below pull in the entity types
 * the signatures use; LayoutEntry renames the cluster KeeperInfo so that it can't be mixed up with
 * the keeper KeeperInfo that GetKeepersInfo returns.
 */
#pragma once
// What shard replica addition needs of its collaborators: the cluster
// store, the node daemons and the address check.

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
#include "internal/entities/keeper/keeper_info.h"
#include "internal/entities/shard/shard_data.h"

namespace vvz::cases::shard::replica::add {

using entities::cluster::ClusterData;
using entities::cluster::DaemonInfo;
using LayoutEntry = entities::cluster::KeeperInfo;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;
using entities::keeper::Endpoint;
using entities::shard::ShardData;

// The cluster store as the replica cases use it.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual std::string GetClusterName() const = 0;
  virtual core::Result<std::vector<entities::keeper::KeeperInfo>> GetKeepersInfo(const core::Context& ctx,
                                                                                 const RepGroup& group) = 0;
  virtual core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  virtual core::Result<ShardData> GetShardData(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Result<std::vector<Endpoint>> GetSlaves(const core::Context& ctx, const RepGroup& group) = 0;
  // The pair that GetTureenAndClusterData reads together is written back by two separate calls, so
  // a failure between them leaves one document saved and the other not.
  virtual core::Error PutClusterData(const core::Context& ctx, const ClusterData& data) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) = 0;
  virtual core::Error WaitFollowersState(const core::Context& ctx, const ClusterData& data,
                                         const std::vector<RepGroup>& groups) = 0;
  virtual core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                        const std::vector<RepGroup>& groups) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// The node daemons: their status, and the wait until one serves the
// cluster's configuration.
class Rezaradi {
 public:
  virtual ~Rezaradi() = default;
  // Has no error in its signature, unlike the wait below, so a caller has only the DaemonInfo
  // itself to judge the node by.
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

}  // namespace vvz::cases::shard::replica::add
