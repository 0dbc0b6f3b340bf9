#pragma once
// The cluster store as the restore engine and its strategy see it.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/entities/keeper/keeper_info.h"
#include "internal/entities/shard/shard_spec.h"
#include "internal/pg/connect/connect.h"
#include "internal/pg/connstr.h"

namespace vvz::cluster {
class ClusterStore;
}

namespace vvz::cases::backup::restore {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;

class Cluster {
 public:
  virtual ~Cluster() = default;
  // The global tables as the foreign servers' "relations" option.
  virtual core::Result<std::string> FormRelationsOpt(const core::Context& ctx) = 0;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual std::string GetClusterName() const = 0;
  // A connection to the group's primary as the admin user.
  virtual core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData& data) = 0;
  virtual pg::connect::ConnectorPtr GetConnector() const = 0;
  // The admin user's parameters for the group's primary with the cluster's
  // foreign-server options, and the primary's priority.
  virtual core::Result<std::pair<pg::ConnParams, int>> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                                     const ClusterData& data) = 0;
  // The admin user's connection string of the group's primary, and the
  // primary's priority; ErrMasterNotFound while the group has none.
  virtual core::Result<std::pair<std::string, int>> GetConnstrWithPriority(const core::Context& ctx,
                                                                           const RepGroup& group,
                                                                           const ClusterData& data) = 0;
  // The group's current primary as its keepers report it.
  virtual core::Result<entities::keeper::Endpoint> GetMaster(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Result<TureenData> GetTureenData(const core::Context& ctx) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  virtual core::Error PutClusterData(const core::Context& ctx, const ClusterData& data) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& data) = 0;
  virtual core::Error PutRepGroups(const core::Context& ctx, const RepGroups& groups) = 0;
  // Writes a fresh shard document with the specification.
  virtual core::Error ShardInit(const core::Context& ctx, const RepGroup& group,
                                const entities::shard::ShardSpec& spec) = 0;
  // Until every group's high-availability leader is online and writable.
  virtual core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                        const std::vector<RepGroup>& groups) = 0;
};
using ClusterPtr = std::shared_ptr<Cluster>;

// The cluster store behind the view; null for a null store.
ClusterPtr ClusterOf(std::shared_ptr<::vvz::cluster::ClusterStore> store);

}  // namespace vvz::cases::backup::restore
