/*
 * Narrows the program's cluster store to the few calls the re-initialisation needs, by forwarding
 * each call with its arguments, results and errors unchanged.
 */
#include "internal/cases/shard/replicas/reinit/cluster_store.h"

namespace vvz::cases::shard::replicas::reinit {

namespace {

// Adds no caching or locking: each call reaches the wrapped store, which the view keeps alive
// through its shared pointer.
class View final : public ClusterStore {
 public:
  explicit View(cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  pg::connect::ConnectorPtr GetConnector() const override { return s_->GetConnector(); }
  core::Result<std::vector<std::string>> GetSlavesConnstrs(const core::Context& ctx, const RepGroup& group,
                                                           const ClusterData& data) override {
    return s_->GetSlavesConnstrs(ctx, group, data);
  }
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return s_->GetClusterData(ctx); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data) override {
    return s_->GetConnection(ctx, group, data);
  }
  core::Result<RepGroup> GetRepGroup(const core::Context& ctx, const std::string& shard) override {
    return s_->GetRepGroup(ctx, shard);
  }
  core::Result<std::vector<Endpoint>> GetSlaves(const core::Context& ctx, const RepGroup& group) override {
    return s_->GetSlaves(ctx, group);
  }

 private:
  cluster::ClusterStorePtr s_;
};

}  // namespace

ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store) {
  // Passing null through keeps a missing store visible to the caller; a view around null would
  // look valid and fail only at its first call.
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace vvz::cases::shard::replicas::reinit
