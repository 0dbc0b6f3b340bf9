/*
 * Adapts a cluster store and a rebalance service to the narrower interfaces that node addition
 * works against. Each call is forwarded with its arguments unchanged, and results and errors come
 * back as they are, with no caching, retry or logging here. Calls to the cluster view go to the
 * store itself, to a broadcast adapter built over that store, or to catalogue functions that take
 * the store as an argument. The two factory functions at the end are the way in, since the classes
 * are local to this file.
 */
#include "internal/cases/node/add/cluster_store.h"

#include "internal/cluster/catalog/catalog.h"
#include "internal/pg/broadcast/cluster_adapter.h"

namespace vvz::cases::node::add {

namespace {

// Holds no state beyond its two pointers, so whatever one call writes through the store is seen by
// the next only as far as the store itself shows it.
class View final : public Cluster {
 public:
  // The adapter is built from the member cs_, not from the parameter cs, which has already been
  // moved from and is empty by then.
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
    // The one call that goes through the broadcast adapter instead of straight to the store.
    return bc_->GetTwophaseGID(ctx);
  }

  std::string CalcMarloKey() const override { return cs_->CalcMarloKey(); }
  core::Error DisableKorvaneMaintenance(const core::Context& ctx, pg::broadcast::BuilderFactory& factory) override {
    // Disabling maintenance is a free function of the catalogue, so the store is handed over
    // together with the caller's factory; the same pattern serves FormRelationsOpt and
    // GetExtensionDictionary.
    return cluster::catalog::DisableKorvaneMaintenance(ctx, cs_, factory);
  }
  core::Result<std::string> FormRelationsOpt(const core::Context& ctx) override {
    return cluster::catalog::FormRelationsOpt(ctx, cs_);
  }
  std::string GetClusterName() const override { return cs_->GetClusterName(); }
  pg::connect::ConnectorPtr GetConnector() const override { return cs_->GetConnector(); }
  core::Result<std::string> GetConnstr(const core::Context& ctx, const RepGroup& group,
                                       const ClusterData& data) override {
    return cs_->GetConnstr(ctx, group, data);
  }
  core::Result<std::pair<pg::ConnParams, int>> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                             const ClusterData& data) override {
    return cs_->GetConnstrMap(ctx, group, data);
  }
  core::Result<ExtensionDictionary> GetExtensionDictionary(const core::Context& ctx) override {
    return cluster::catalog::GetExtensionDictionary(ctx, cs_);
  }
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) override {
    return cs_->GetTureenAndClusterData(ctx);
  }
  // The bool tells whether there is a password at all; the dump and restore code passes it on as
  // hasPassword, so an empty string alone doesn't mean "none".
  core::Result<std::pair<std::string, bool>> GetPassword(const core::Context& ctx, const RepGroup& group,
                                                         const ClusterData& data) override {
    return cs_->GetPassword(ctx, group, data);
  }
  core::Error PutClusterData(const core::Context& ctx, const ClusterData& data) override {
    return cs_->PutClusterData(ctx, data);
  }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) override {
    return cs_->PutTureenData(ctx, layout);
  }
  core::Error PutRepGroups(const core::Context& ctx, const RepGroups& groups) override {
    return cs_->PutRepGroups(ctx, groups);
  }
  core::Error ShardInit(const core::Context& ctx, const RepGroup& group, const ShardSpec& spec) override {
    return cs_->ShardInit(ctx, group, spec);
  }
  core::Error ShardUpdate(const core::Context& ctx, const ShardUpdateOpts& opts) override {
    return cs_->ShardUpdate(ctx, opts);
  }
  core::Error DeleteShardData(const core::Context& ctx, const RepGroup& group) override {
    return cs_->DeleteShardData(ctx, group);
  }
  core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                const std::vector<RepGroup>& groups) override {
    return cs_->WaitLeaderRWState(ctx, data, groups);
  }
  core::Error WaitRepGroupGoingOnline(const core::Context& ctx, const ClusterData& data, const RepGroup& group,
                                      std::string_view checkQuery) override {
    return cs_->WaitRepGroupGoingOnline(ctx, data, group, checkQuery);
  }

 private:
  // Must stay declared before bc_: members are initialised in declaration order, and bc_ is built
  // from this one.
  cluster::ClusterStorePtr cs_;
  pg::broadcast::ClusterStorePtr bc_;
};

class RebalanceView final : public RebalanceService {
 public:
  // Takes over the caller's pointer without checking it; the methods dereference it, so null has
  // to be stopped in NewRebalanceView.
  explicit RebalanceView(cluster::rebalance::ServicePtr service) : service_(std::move(service)) {}
  core::Error CopyGlobalTables(const core::Context& ctx, int rgID, const std::vector<GlobalTable>& tables) override {
    return service_->CopyGlobalTables(ctx, rgID, tables);
  }
  core::Error EvenRebalance(const core::Context& ctx, bool takeLock) override {
    return service_->EvenRebalance(ctx, takeLock);
  }

 private:
  cluster::rebalance::ServicePtr service_;
};

}  // namespace

RebalanceServicePtr NewRebalanceView(cluster::rebalance::ServicePtr service) {
  // A null service gives a null view, so a caller can test the result once instead of failing
  // later inside a forwarded call.
  if (!service) return nullptr;
  return std::make_shared<RebalanceView>(std::move(service));
}

ClusterPtr NewClusterView(cluster::ClusterStorePtr store) {
  // Checked before construction because the constructor already passes the store to the broadcast
  // adapter, and the forwarding methods dereference it.
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace vvz::cases::node::add
