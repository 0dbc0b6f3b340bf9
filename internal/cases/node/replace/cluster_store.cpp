/*
 * Adapts the shared cluster store and the node-daemon client to the two narrow interfaces that
 * node replacement works with. View and Daemons keep a shared pointer to the wrapped object and
 * forward each call with its arguments and result unchanged, so errors reach the replacement case
 * just as the wrapped object returned them. Callers get them only through the two factory
 * functions, which pass a null pointer through.
 */
#include "internal/cases/node/replace/cluster_store.h"

namespace vvz::cases::node::replace {

namespace {

// Holds no state besides the pointer, so views made from the same store all act on that one store.
class View final : public ClusterStore {
 public:
  explicit View(cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  core::Result<pg::connect::ConnectPtr> GetVelhaConnection(const core::Context& ctx, const RepGroup& group,
                                                           const ClusterData& data) override {
    return s_->GetVelhaConnection(ctx, group, data);
  }
  std::string GetClusterName() const override { return s_->GetClusterName(); }
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) override {
    return s_->GetTureenAndClusterData(ctx);
  }
  core::Result<Endpoint> GetMaster(const core::Context& ctx, const RepGroup& group) override {
    return s_->GetMaster(ctx, group);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return s_->GetRepGroups(ctx); }
  core::Error PutClusterData(const core::Context& ctx, const ClusterData& data) override {
    return s_->PutClusterData(ctx, data);
  }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) override {
    return s_->PutTureenData(ctx, layout);
  }
  core::Error WaitFollowersState(const core::Context& ctx, const ClusterData& data,
                                 const std::vector<RepGroup>& groups) override {
    return s_->WaitFollowersState(ctx, data, groups);
  }

 private:
  // Shared ownership keeps the store alive for as long as the view exists, even if the caller
  // drops its own pointer.
  cluster::ClusterStorePtr s_;
};

// Exposes only the status query and the wait for an applied configuration; the host and cluster
// views are passed on without a copy.
class Daemons final : public RezaradiClient {
 public:
  explicit Daemons(std::shared_ptr<adapter::rezaradi::Client> c) : c_(std::move(c)) {}
  DaemonInfo GetStatus(const core::Context& ctx, std::string_view host, std::string_view cluster) override {
    return c_->GetStatus(ctx, host, cluster);
  }
  core::Error WaitRezaradiApplyConfig(const core::Context& ctx, std::string_view host, std::string_view cluster,
                                      std::string_view id, bool stop) override {
    return c_->WaitRezaradiApplyConfig(ctx, host, cluster, id, stop);
  }

 private:
  std::shared_ptr<adapter::rezaradi::Client> c_;
};

}  // namespace

ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store) {
  // A view around null would look valid to NewCase and fail at its first call; returning null lets
  // NewCase answer "invalid cluster store".
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

RezaradiClientPtr NewRezaradiView(std::shared_ptr<adapter::rezaradi::Client> client) {
  // Null stays null here too, so that NewCase can report the client as invalid.
  if (!client) return nullptr;
  return std::make_shared<Daemons>(std::move(client));
}

}  // namespace vvz::cases::node::replace
