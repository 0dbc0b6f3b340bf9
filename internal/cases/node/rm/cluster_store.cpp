/*
 * Adapts the cluster store, the rebalance service and the shard switchover to the interfaces that
 * node removal works with. Store calls pass straight through, except that the two-phase id comes
 * from the broadcast adapter and maintenance is ended by a catalog function. The New functions
 * hand out the adapters as shared pointers and return null for a null store or service, which
 * NewCase in rm.cpp turns into an invalid param error.
 */
#include "internal/cases/node/rm/cluster_store.h"

#include "internal/cluster/catalog/catalog.h"
#include "internal/pg/broadcast/cluster_adapter.h"

namespace vvz::cases::node::rm {

namespace {

class View final : public Cluster {
 public:
  // The adapter is built from cs_, not from the parameter, which has been moved from by then. This
  // relies on cs_ being declared before bc_, because members are initialised in declaration order.
  explicit View(cluster::ClusterStorePtr cs) : cs_(std::move(cs)), bc_(pg::broadcast::NewClusterStoreAdapter(cs_)) {}

  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return cs_->GetClusterData(ctx); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data,
                                                      const std::vector<pg::connect::Option>& options) override {
    return cs_->GetConnection(ctx, group, data, options);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return cs_->GetRepGroups(ctx); }
  core::Result<std::pair<pg::broadcast::CoordinatorTx, std::string>> GetTwophaseGID(
      const core::Context& ctx) override {
    // Goes through bc_, which wraps the same store as cs_, so both paths work on one cluster.
    return bc_->GetTwophaseGID(ctx);
  }
  core::Error DeleteNodeLogs(const core::Context& ctx, const std::string& node) override {
    return cs_->DeleteNodeLogs(ctx, node);
  }
  core::Error DeleteShardData(const core::Context& ctx, const RepGroup& group) override {
    return cs_->DeleteShardData(ctx, group);
  }
  core::Error DisableKorvaneMaintenance(const core::Context& ctx, pg::broadcast::BuilderFactory& factory) override {
    // The catalog function gets the underlying store pointer rather than this view, along with the
    // caller's factory, so the caller's factory must outlive the call.
    return cluster::catalog::DisableKorvaneMaintenance(ctx, cs_, factory);
  }
  core::Result<pg::connect::ConnectPtr> GetVelhaConnection(const core::Context& ctx, const RepGroup& group,
                                                           const ClusterData& data) override {
    return cs_->GetVelhaConnection(ctx, group, data);
  }
  core::Result<TureenData> GetTureenData(const core::Context& ctx) override { return cs_->GetTureenData(ctx); }
  core::Result<Endpoint> GetMaster(const core::Context& ctx, const RepGroup& group) override {
    return cs_->GetMaster(ctx, group);
  }
  core::Result<std::vector<Endpoint>> GetSlaves(const core::Context& ctx, const RepGroup& group) override {
    return cs_->GetSlaves(ctx, group);
  }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) override {
    return cs_->PutTureenData(ctx, layout);
  }
  core::Error PutRepGroups(const core::Context& ctx, const RepGroups& groups) override {
    return cs_->PutRepGroups(ctx, groups);
  }
  core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                const std::vector<RepGroup>& groups) override {
    return cs_->WaitLeaderRWState(ctx, data, groups);
  }

 private:
  cluster::ClusterStorePtr cs_;
  pg::broadcast::ClusterStorePtr bc_;
};

class Rebalance final : public RebalanceService {
 public:
  explicit Rebalance(cluster::rebalance::ServicePtr s) : s_(std::move(s)) {}
  core::Error MoveDataFromRGs(const core::Context& ctx, const std::vector<int>& ids, bool lock) override {
    return s_->MoveDataFromRGs(ctx, ids, lock);
  }

 private:
  cluster::rebalance::ServicePtr s_;
};

class Switch final : public Switchover {
 public:
  // The store is wrapped in the switchover's own view first; the builder then stays with this
  // object and serves each Exec, so one instance can move several shards in turn.
  Switch(cluster::ClusterStorePtr store, logger::LoggerPtr log)
      : b_(shard::switchover::NewClusterView(std::move(store)), std::move(log)) {}
  core::Error Exec(const core::Context& ctx, const std::string& shard, const std::string& host) override {
    return b_.Exec(ctx, shard, host);
  }

 private:
  shard::switchover::Builder b_;
};

}  // namespace

ClusterPtr NewClusterView(cluster::ClusterStorePtr store) {
  // A null result lets the caller report the absent store when the case is built, instead of
  // failing on the first store call.
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

RebalanceServicePtr NewRebalanceView(cluster::rebalance::ServicePtr service) {
  if (!service) return nullptr;
  return std::make_shared<Rebalance>(std::move(service));
}

SwitchoverPtr NewSwitchoverView(cluster::ClusterStorePtr store, logger::LoggerPtr log) {
  // Only the store decides whether a view is made; the logger is handed to the switchover builder
  // as given.
  if (!store) return nullptr;
  return std::make_shared<Switch>(std::move(store), std::move(log));
}

}  // namespace vvz::cases::node::rm
