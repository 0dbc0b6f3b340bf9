/*
 * Connects the topology builder to the real store, node daemons and address resolver. The builder
 * hands the same objects to node addition and to replica addition, so each class here implements
 * an interface that joins what the two operations declare. View sends most calls straight to the
 * cluster store, some to the catalog functions, which get that store as an argument, and the
 * two-phase identifier to a broadcast adapter built over it. The factories at the end are the way
 * in, as the classes are local to this file.
 */
#include "internal/cases/cluster/topology/cluster_store.h"

#include "internal/adapter/resolver/resolver.h"
#include "internal/cluster/catalog/catalog.h"
#include "internal/pg/broadcast/cluster_adapter.h"

namespace vvz::cases::inittopology {

namespace {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;

// Where both operations declare a method with the same signature, one override here serves both
// bases. A signature changed in only one of them would need an override of its own.
class View final : public ClusterStore {
 public:
  // The adapter is built from the member cs_, not from the parameter, which has been moved from by
  // then. This relies on cs_ being declared before bc_, since members are initialized in the order
  // of their declaration.
  explicit View(cluster::ClusterStorePtr cs) : cs_(std::move(cs)), bc_(pg::broadcast::NewClusterStoreAdapter(cs_)) {}

  // ---- shared by both operations ----
  std::string GetClusterName() const override { return cs_->GetClusterName(); }
  // Layout first, cluster data second: the pair keeps the order of the method's name.
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) override {
    return cs_->GetTureenAndClusterData(ctx);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return cs_->GetRepGroups(ctx); }
  core::Error PutClusterData(const core::Context& ctx, const ClusterData& data) override {
    return cs_->PutClusterData(ctx, data);
  }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) override {
    return cs_->PutTureenData(ctx, layout);
  }
  core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                const std::vector<RepGroup>& groups) override {
    return cs_->WaitLeaderRWState(ctx, data, groups);
  }

  // ---- node addition (and its broadcasters) ----
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return cs_->GetClusterData(ctx); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data,
                                                      const std::vector<pg::connect::Option>& options) override {
    return cs_->GetConnection(ctx, group, data, options);
  }
  // Goes through the adapter because the result is expressed in the broadcast package's own
  // CoordinatorTx type.
  core::Result<std::pair<pg::broadcast::CoordinatorTx, std::string>> GetTwophaseGID(
      const core::Context& ctx) override {
    return bc_->GetTwophaseGID(ctx);
  }
  std::string CalcMarloKey() const override { return cs_->CalcMarloKey(); }
  // The catalog functions are free functions over the store, so the view passes its shared pointer
  // along; the caller's builder factory goes with it.
  core::Error DisableKorvaneMaintenance(const core::Context& ctx, pg::broadcast::BuilderFactory& factory) override {
    return cluster::catalog::DisableKorvaneMaintenance(ctx, cs_, factory);
  }
  core::Result<std::string> FormRelationsOpt(const core::Context& ctx) override {
    return cluster::catalog::FormRelationsOpt(ctx, cs_);
  }
  pg::connect::ConnectorPtr GetConnector() const override { return cs_->GetConnector(); }
  core::Result<std::string> GetConnstr(const core::Context& ctx, const RepGroup& group,
                                       const ClusterData& data) override {
    return cs_->GetConnstr(ctx, group, data);
  }
  core::Result<std::pair<pg::ConnParams, int>> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                             const ClusterData& data) override {
    return cs_->GetConnstrMap(ctx, group, data);
  }
  // Comes from the catalog as well, and takes no factory, unlike the maintenance call above.
  core::Result<entities::cluster::ExtensionDictionary> GetExtensionDictionary(const core::Context& ctx) override {
    return cluster::catalog::GetExtensionDictionary(ctx, cs_);
  }
  core::Result<std::pair<std::string, bool>> GetPassword(const core::Context& ctx, const RepGroup& group,
                                                         const ClusterData& data) override {
    return cs_->GetPassword(ctx, group, data);
  }
  core::Error PutRepGroups(const core::Context& ctx, const RepGroups& groups) override {
    return cs_->PutRepGroups(ctx, groups);
  }
  core::Error ShardInit(const core::Context& ctx, const RepGroup& group,
                        const entities::shard::ShardSpec& spec) override {
    return cs_->ShardInit(ctx, group, spec);
  }
  core::Error ShardUpdate(const core::Context& ctx, const entities::shard::ShardUpdateOpts& opts) override {
    return cs_->ShardUpdate(ctx, opts);
  }
  core::Error DeleteShardData(const core::Context& ctx, const RepGroup& group) override {
    return cs_->DeleteShardData(ctx, group);
  }
  core::Error WaitRepGroupGoingOnline(const core::Context& ctx, const ClusterData& data, const RepGroup& group,
                                      std::string_view checkQuery) override {
    return cs_->WaitRepGroupGoingOnline(ctx, data, group, checkQuery);
  }

  // ---- replica addition ----
  core::Result<std::vector<entities::keeper::KeeperInfo>> GetKeepersInfo(const core::Context& ctx,
                                                                         const RepGroup& group) override {
    return cs_->GetKeepersInfo(ctx, group);
  }
  // The one call whose result is reshaped: the store returns a pair, while replica addition asks
  // only for the shard data. The first part is moved out and the second dropped; an error is
  // wrapped again because the two Result types differ.
  core::Result<entities::shard::ShardData> GetShardData(const core::Context& ctx, const RepGroup& group) override {
    auto got = cs_->GetShardData(ctx, group);
    if (!got) return core::Fail(got.error());
    return std::move(got->first);
  }
  core::Result<std::vector<entities::keeper::Endpoint>> GetSlaves(const core::Context& ctx,
                                                                  const RepGroup& group) override {
    return cs_->GetSlaves(ctx, group);
  }
  core::Error WaitFollowersState(const core::Context& ctx, const ClusterData& data,
                                 const std::vector<RepGroup>& groups) override {
    return cs_->WaitFollowersState(ctx, data, groups);
  }

 private:
  // Keep this above bc_: the constructor reads it to build the adapter. Both members work on the
  // same store, so broadcasts and direct calls see the same cluster.
  cluster::ClusterStorePtr cs_;
  pg::broadcast::ClusterStorePtr bc_;
};

// Shares ownership of the client, so the client lives at least as long as any case that holds this
// view.
class Daemons final : public Rezaradi {
 public:
  explicit Daemons(std::shared_ptr<adapter::rezaradi::Client> client) : client_(std::move(client)) {}
  // There is no separate error return: a caller learns how the daemon is doing from the DaemonInfo
  // alone, for example from its Status.
  entities::cluster::DaemonInfo GetStatus(const core::Context& ctx, std::string_view host,
                                          std::string_view cluster) override {
    return client_->GetStatus(ctx, host, cluster);
  }
  // The id and the stop flag are passed on as they came; a failed wait returns the client's error
  // unchanged, which is what addLeaders then reports.
  core::Error WaitRezaradiApplyConfig(const core::Context& ctx, std::string_view host, std::string_view cluster,
                                      std::string_view id, bool stop) override {
    return client_->WaitRezaradiApplyConfig(ctx, host, cluster, id, stop);
  }

 private:
  std::shared_ptr<adapter::rezaradi::Client> client_;
};

// Owns its resolver by value, so unlike the other two views it needs no object from the caller and
// has no null case.
class AddressCheck final : public Resolver {
 public:
  core::Error ValidateAddress(std::string_view host) const override { return resolver_.ValidateAddress(host); }

 private:
  adapter::resolver::Resolver resolver_ = adapter::resolver::New();
};

}  // namespace

// Null in, null out, tested before the View is made: its constructor already hands the store to
// the broadcast adapter, and later calls go through the pointer unchecked.
ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store) {
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

// The same rule holds for the client, since Daemons calls it without a test. A caller has to check
// the result before giving it to the builder, which does not look for null.
RezaradiPtr NewRezaradiView(std::shared_ptr<adapter::rezaradi::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<Daemons>(std::move(client));
}

// Each call makes a new, independent checker, and the result is not null.
ResolverPtr NewResolver() { return std::make_shared<AddressCheck>(); }

}  // namespace vvz::cases::inittopology
