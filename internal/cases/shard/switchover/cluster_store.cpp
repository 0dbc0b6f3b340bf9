/*
 * Connects the switchover to the real cluster store: the view passes each call on unchanged, and
 * the builder turns a shard and a host into one complete run. Callers make the view once and give
 * it to a builder, which shares it among its runs.
 */
#include "internal/cases/shard/switchover/cluster_store.h"

namespace vvz::cases::shard::switchover {

namespace {

// Adds no checks, caching or locking, so results and errors reach the case just as the store
// returned them.
class View final : public ClusterStore {
 public:
  explicit View(cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  core::Result<pg::connect::ConnectPtr> GetVelhaConnection(const core::Context& ctx, const RepGroup& group,
                                                           const ClusterData& data) override {
    return s_->GetVelhaConnection(ctx, group, data);
  }
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return s_->GetClusterData(ctx); }
  std::string GetClusterName() const override { return s_->GetClusterName(); }
  core::Result<std::vector<KeeperInfo>> GetKeepersInfo(const core::Context& ctx, const RepGroup& group) override {
    return s_->GetKeepersInfo(ctx, group);
  }
  core::Result<Endpoint> GetMaster(const core::Context& ctx, const RepGroup& group) override {
    return s_->GetMaster(ctx, group);
  }
  core::Result<RepGroup> GetRepGroup(const core::Context& ctx, const std::string& shard) override {
    return s_->GetRepGroup(ctx, shard);
  }
  core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                const std::vector<RepGroup>& groups) override {
    return s_->WaitLeaderRWState(ctx, data, groups);
  }

 private:
  cluster::ClusterStorePtr s_;
};

}  // namespace

ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store) {
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

// A new case is built for each call, because a case keeps its chosen host and its already-primary
// flag. An empty shard fails in New, before the store is asked anything.
core::Error Builder::Exec(const core::Context& ctx, const std::string& shard, const std::string& host) const {
  auto c = New(store_, shard);
  if (!c) return c.error();
  (*c)->WithLogger(log_).WithNewMaster(host);
  return (*c)->Exec(ctx);
}

}  // namespace vvz::cases::shard::switchover
