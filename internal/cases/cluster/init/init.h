#pragma once
// Cluster initialisation: a specification text becomes a new cluster in
// the store. The text is decoded strictly and validated, and every node
// of its topology is asked through its daemon, before anything is written;
// then the data of an earlier cluster of the name is flagged for purging,
// the cluster document and an empty group list are stored, a fresh layout
// with a new cluster UUID replaces the old one, the per-shard data is
// deleted, the topology's groups are built and configuration revision
// "init" is recorded.
//
//   init::Case c(store, validator, versioner, topology, spec, daemons, params);
//   c.WithLogger(log);
//   return c.Exec(ctx);
//
// While the groups are built the template's minSynchronousStandbys is held
// at 0 in the store; every group gets the specification's value afterwards.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/cases/cluster/init/store.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/param_provider.h"
#include "internal/logger/logger.h"

namespace vvz::cases::clusterinit {

using entities::cluster::InterfacesInfo;

class Case {
 public:
  Case(ClusterStorePtr store, ValidatorPtr validator, VersionerPtr versioner, TopologyInitializerPtr topology,
       std::string spec, RezaradiClientPtr daemons, std::shared_ptr<const entities::cluster::ParamProvider> params);

  // A null logger keeps the current one.
  Case& WithLogger(logger::LoggerPtr log);

  core::Error Exec(const core::Context& ctx);

 private:
  core::Error initCluster(const core::Context& ctx, const entities::cluster::ClusterSpec& spec);
  core::Result<std::vector<InterfacesInfo>> getLeaderInterfaces(const core::Context& ctx, const Topology& topology);
  core::Result<std::vector<InterfacesInfo>> getShardInterfaces(const core::Context& ctx, const Topology& topology);
  core::Error patchClusterData(const core::Context& ctx, const ClusterData& data);

  logger::LoggerPtr log_;
  ClusterStorePtr store_;
  ValidatorPtr validator_;
  VersionerPtr versioner_;
  TopologyInitializerPtr topology_;
  std::string spec_;
  RezaradiClientPtr daemons_;
  std::shared_ptr<const entities::cluster::ParamProvider> params_;
};

inline const core::Error ErrInvalidRole = core::Sentinel("invalid node role");

// Every node's role is one of "leader", "follower", "referee" and
// "referee-with-wal", and no shard has more standbys than the template
// lets its primary serve (maxStandbys, additionalWalSenders).
core::Error CheckTopologyNodes(const Topology& topology, const entities::shard::ShardSpec& spec);

// No port is taken twice on one machine: two host texts are one machine
// when the daemon of one reports the other text among its names and
// addresses. Fails with ErrHostPortCrossing.
core::Error CheckHostPortsByAddress(const Topology& topology, const std::vector<InterfacesInfo>& shardInterfaces);

}  // namespace vvz::cases::clusterinit
