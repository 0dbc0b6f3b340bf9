/*
 * Adapts the real cluster store and the node-daemon client to the interfaces that the status
 * checks use, which is what lets the checks run over other implementations. Each adapter holds a
 * shared pointer to the wrapped object and passes calls straight to it, returning results and
 * errors unchanged. The adapters add no caching, locking or retries, so those properties are
 * whatever the wrapped object provides. Callers get them through two factory functions, which turn
 * a null input into a null view.
 */
#include "internal/adapter/rezaradi/client.h"
#include "internal/cluster/catalog/catalog.h"
#include "internal/cluster/store.h"
#include "internal/status/cluster_store.h"

namespace vvz::status {
namespace {

// Keeps no state besides the wrapped store, so several views of one store behave alike.
class View final : public ClusterStore {
 public:
  explicit View(std::shared_ptr<cluster::ClusterStore> cs) : cs_(std::move(cs)) {}

  core::Result<std::string> FormRelationsOpt(const core::Context& ctx) override {
    // The one call that is not a method of the wrapped store: a catalog function does the work and
    // is handed the shared store pointer.
    return cluster::catalog::FormRelationsOpt(ctx, cs_);
  }
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return cs_->GetClusterData(ctx); }
  // Closes the wrapped store itself, not just this view, so other holders of the same store are
  // affected too.
  core::Error Close() override { return cs_->Close(); }
  core::Result<pg::connect::ConnectPtr> Connect(const core::Context& ctx, const ClusterData& data,
                                                std::string_view host, int port,
                                                const ConnOptionList& options) override {
    return cs_->Connect(ctx, data, host, port, options);
  }
  std::string GetClusterName() override { return cs_->GetClusterName(); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data,
                                                      const ConnOptionList& options) override {
    return cs_->GetConnection(ctx, group, data, options);
  }
  pg::connect::ConnectorPtr GetConnector() override { return cs_->GetConnector(); }
  core::Result<std::pair<pg::ConnParams, int>> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                             const ClusterData& data) override {
    return cs_->GetConnstrMap(ctx, group, data);
  }
  core::Result<std::pair<std::string, int>> GetConnstrWithPriority(const core::Context& ctx, const RepGroup& group,
                                                                   const ClusterData& data) override {
    return cs_->GetConnstrWithPriority(ctx, group, data);
  }
  core::Result<std::vector<entities::keeper::KeeperInfo>> GetKeepersInfo(const core::Context& ctx,
                                                                         const RepGroup& group) override {
    return cs_->GetKeepersInfo(ctx, group);
  }
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) override {
    return cs_->GetTureenAndClusterData(ctx);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return cs_->GetRepGroups(ctx); }
  core::Result<std::vector<std::string>> GetSlavesConnstrs(const core::Context& ctx, const RepGroup& group,
                                                           const ClusterData& data) override {
    return cs_->GetSlavesConnstrs(ctx, group, data);
  }
  adapter::etcd::StorePtr GetStore() override { return cs_->GetStore(); }

 private:
  // Used without a null test in each method; StoreView guarantees it is set. Sharing ownership
  // keeps the store alive as long as the view.
  std::shared_ptr<cluster::ClusterStore> cs_;
};

class Daemons final : public Rezaradi {
 public:
  explicit Daemons(std::shared_ptr<adapter::rezaradi::Client> client) : client_(std::move(client)) {}
  DaemonInfo GetStatus(const core::Context& ctx, std::string_view host, std::string_view cluster_name) override {
    return client_->GetStatus(ctx, host, cluster_name);
  }

 private:
  // Never null, because RezaradiView is the only place that builds this class and it tests first.
  std::shared_ptr<adapter::rezaradi::Client> client_;
};

}  // namespace

// A null store gives a null view rather than one that would crash on its first call, so callers
// can test the result itself.
ClusterStorePtr StoreView(std::shared_ptr<cluster::ClusterStore> cs) {
  if (!cs) return nullptr;
  return std::make_shared<View>(std::move(cs));
}

// Follows the same rule for the daemon client: null in, null out, so an absent client stays
// visible to the caller.
RezaradiPtr RezaradiView(std::shared_ptr<adapter::rezaradi::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<Daemons>(std::move(client));
}

}  // namespace vvz::status
