/*
 * Splits a topology by role and builds it in two batches, leaders first, because a standby can
 * only join a shard whose group exists. InitTopology collects both batches; addLeaders and
 * addReplicas each set up one case of the matching operation and run it with the shared store,
 * daemon client and resolver. An error in the first batch ends the work before any standby is
 * touched.
 */
#include "internal/cases/cluster/topology/builder.h"

#include "internal/cases/node/add/add.h"
#include "internal/cases/shard/replica/add/add.h"
#include "internal/entities/keeper/states.h"

namespace vvz::cases::inittopology {

using entities::cluster::Node;

Builder::Builder(ClusterStorePtr cluster, pg::broadcast::BuilderFactoryPtr builderFactory,
                 RezaradiPtr rezaradiClient, ResolverPtr resolver, logger::LoggerPtr log,
                 exec::CommandFactoryPtr commandFactory,
                 std::shared_ptr<const entities::cluster::ParamProvider> paramProvider)
    : cluster_(std::move(cluster)),
      builderFactory_(std::move(builderFactory)),
      rezaradiClient_(std::move(rezaradiClient)),
      resolver_(std::move(resolver)),
      log_(std::move(log)),
      commandFactory_(std::move(commandFactory)),
      paramProvider_(std::move(paramProvider)) {}

core::Error Builder::InitTopology(const core::Context& ctx, const entities::cluster::Topology& topology) {
  std::map<std::string, Node> leaders;
  for (const auto& [shard, nodes] : topology) {
    for (const auto& n : nodes) {
      // For shard-1 with leader h1 and follower h2, and shard-2 with leader h2, leaders becomes
      // shard-1: h1, shard-2: h2, and the second loop leaves one pair, shard-1 with h2.
      if (n.Role == entities::keeper::RoleLeader) leaders[shard] = n;
    }
  }
  if (!leaders.empty()) {
    if (auto err = addLeaders(ctx, leaders)) return err;
  }
  std::vector<shard::replica::add::ShardNodesPair> pairs;
  for (const auto& [shard, nodes] : topology) {
    shard::replica::add::ShardNodesPair pair{shard, {}};
    for (const auto& n : nodes) {
      if (n.Role != entities::keeper::RoleLeader) pair.Nodes.push_back(n);
    }
    // A shard with a leader alone yields no pair, and with no pairs at all the replica case is not
    // run.
    if (!pair.Nodes.empty()) pairs.push_back(std::move(pair));
  }
  if (!pairs.empty()) return addReplicas(ctx, std::move(pairs));
  return {};
}

core::Error Builder::addLeaders(const core::Context& ctx, const std::map<std::string, Node>& leaders) {
  auto c = node::add::NewCase(cluster_, rezaradiClient_, resolver_, commandFactory_, builderFactory_, paramProvider_);
  if (!c) return c.error();
  if (log_) (*c)->WithLogger(log_);
  std::vector<node::add::ShardNode> pairs;
  std::vector<std::string> hosts;
  // The map is walked in order of shard name, so the additions and the logged hosts come in the
  // same order.
  for (const auto& [shard, node] : leaders) {
    pairs.push_back({shard, node});
    hosts.push_back(node.Host);
  }
  (*c)->WithShardNodes(pairs);
  if (auto err = (*c)->Exec(ctx)) {
    // The hosts are logged here because the error goes back unchanged, without naming the leaders
    // of the batch.
    if (log_) log_->Errorw("failed to add leaders", "nodes", hosts);
    return err;
  }
  return {};
}

core::Error Builder::addReplicas(const core::Context& ctx, std::vector<shard::replica::add::ShardNodesPair> pairs) {
  auto c = shard::replica::add::NewAddCase(cluster_, rezaradiClient_, resolver_, std::move(pairs));
  if (!c) return c.error();
  if (log_) (*c)->WithLogger(log_);
  return (*c)->Exec(ctx);
}

}  // namespace vvz::cases::inittopology
