#pragma once
// The initial topology builder: turns a specification's topology into
// running replication groups. Every shard's leader goes through one run of
// node addition (one new group per leader, no copy of global tables, no
// final rebalance); then every other node goes through one run of shard
// replica addition as a standby of its shard, its role kept.
//
//   topology::Builder b(cluster, builders, daemons, resolver, log, commands, params);
//   return b.InitTopology(ctx, spec.Topology);

#include <memory>

#include "internal/cases/node/add/store.h"
#include "internal/cases/shard/replica/add/add.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/param_provider.h"
#include "internal/entities/cluster/topology.h"
#include "internal/exec/command.h"
#include "internal/logger/logger.h"
#include "internal/pg/broadcast/builder.h"

namespace vvz::cases::inittopology {

// The store both operations are handed: what node addition and what
// replica addition declare (the operations both name are one).
class ClusterStore : public node::add::Cluster, public shard::replica::add::ClusterStore {};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// The node daemons as both operations declare them.
class Rezaradi : public node::add::Rezaradi, public shard::replica::add::Rezaradi {};
using RezaradiPtr = std::shared_ptr<Rezaradi>;

class Resolver : public node::add::Resolver, public shard::replica::add::Resolver {};
using ResolverPtr = std::shared_ptr<Resolver>;

class Builder {
 public:
  Builder(ClusterStorePtr cluster, pg::broadcast::BuilderFactoryPtr builderFactory, RezaradiPtr rezaradiClient,
          ResolverPtr resolver, logger::LoggerPtr log, exec::CommandFactoryPtr commandFactory,
          std::shared_ptr<const entities::cluster::ParamProvider> paramProvider);

  core::Error InitTopology(const core::Context& ctx, const entities::cluster::Topology& topology);

 private:
  core::Error addLeaders(const core::Context& ctx, const std::map<std::string, entities::cluster::Node>& leaders);
  core::Error addReplicas(const core::Context& ctx, std::vector<shard::replica::add::ShardNodesPair> pairs);

  ClusterStorePtr cluster_;
  pg::broadcast::BuilderFactoryPtr builderFactory_;
  RezaradiPtr rezaradiClient_;
  ResolverPtr resolver_;
  logger::LoggerPtr log_;
  exec::CommandFactoryPtr commandFactory_;
  std::shared_ptr<const entities::cluster::ParamProvider> paramProvider_;
};

}  // namespace vvz::cases::inittopology
