#pragma once
// What cluster initialisation needs of its collaborators.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/records.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/entities/cluster/topology.h"
#include "internal/entities/shard/shard_data.h"

namespace vvz::cases::clusterinit {

using entities::cluster::ClusterData;
using entities::cluster::DaemonInfo;
using entities::cluster::FullSpec;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::Topology;
using entities::cluster::TureenData;
using entities::shard::ShardData;

// The cluster store as initialisation uses it. A read of an absent
// document fails with the store's "no data".
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  // Deletes everything under the cluster's velha prefix.
  virtual core::Error CleanupMarloData(const core::Context& ctx) = 0;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual std::string GetClusterName() const = 0;
  virtual core::Result<TureenData> GetTureenData(const core::Context& ctx) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  virtual core::Result<ShardData> GetShardData(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Error PutClusterData(const core::Context& ctx, const ClusterData& data) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) = 0;
  virtual core::Error PutRepGroups(const core::Context& ctx, const RepGroups& groups) = 0;
  virtual core::Error PutShardData(const core::Context& ctx, const RepGroup& group, const ShardData& data) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// The check of the server parameters of the per-shard template.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual core::Error ValidatePgParameters(const core::Context& ctx,
                                           const std::map<std::string, std::string>& params) = 0;
};
using ValidatorPtr = std::shared_ptr<Validator>;

// Records a configuration revision.
class Versioner {
 public:
  virtual ~Versioner() = default;
  virtual core::Error PutSpecRevision(const core::Context& ctx, std::string_view operation, const FullSpec& spec) = 0;
};
using VersionerPtr = std::shared_ptr<Versioner>;

// Builds the replication groups of a topology.
class TopologyInitializer {
 public:
  virtual ~TopologyInitializer() = default;
  virtual core::Error InitTopology(const core::Context& ctx, const Topology& topology) = 0;
};
using TopologyInitializerPtr = std::shared_ptr<TopologyInitializer>;

// The node daemons' status. The nodes are asked before the new cluster
// document is stored, so the client is told the daemons' settings (port,
// TLS) of the new specification first.
class RezaradiClient {
 public:
  virtual ~RezaradiClient() = default;
  virtual void UseClusterData(const ClusterData& data) = 0;
  virtual DaemonInfo GetStatus(const core::Context& ctx, std::string_view host, std::string_view clusterName) = 0;
};
using RezaradiClientPtr = std::shared_ptr<RezaradiClient>;

}  // namespace vvz::cases::clusterinit
