/*
 * Fits the shared cluster store and the daemon client to the interfaces replica removal is written
 * against. View passes each call through to the store, including the connector and standby
 * connection strings that the common helpers ask for, and Daemons does the same for the one wait
 * the removal needs. The two factory functions are the way in, since both classes are local to
 * this file. Each wrapper shares ownership of what it wraps, so the store and client live at least
 * as long as their views.
 */
#include "internal/cases/shard/replica/rm/cluster_store.h"

namespace vvz::cases::shard::replica::rm {

namespace {

class View final : public ClusterStore {
 public:
  explicit View(cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  pg::connect::ConnectorPtr GetConnector() const override { return s_->GetConnector(); }
  core::Result<std::vector<std::string>> GetSlavesConnstrs(const core::Context& ctx, const RepGroup& group,
                                                           const ClusterData& data) override {
    return s_->GetSlavesConnstrs(ctx, group, data);
  }
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) override {
    return s_->GetTureenAndClusterData(ctx);
  }
  core::Result<RepGroup> GetRepGroup(const core::Context& ctx, const std::string& shard) override {
    return s_->GetRepGroup(ctx, shard);
  }
  core::Result<std::vector<KeeperStatus>> GetKeepersInfo(const core::Context& ctx, const RepGroup& group) override {
    return s_->GetKeepersInfo(ctx, group);
  }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) override {
    return s_->PutTureenData(ctx, layout);
  }
  std::string GetClusterName() const override { return s_->GetClusterName(); }
  core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                const std::vector<RepGroup>& groups) override {
    return s_->WaitLeaderRWState(ctx, data, groups);
  }
  core::Result<pg::connect::ConnectPtr> GetVelhaConnection(const core::Context& ctx, const RepGroup& group,
                                                           const ClusterData& data) override {
    return s_->GetVelhaConnection(ctx, group, data);
  }

 private:
  cluster::ClusterStorePtr s_;
};

class Daemons final : public Rezaradi {
 public:
  explicit Daemons(std::shared_ptr<adapter::rezaradi::Client> c) : c_(std::move(c)) {}
  // The outcome, including a time-out, comes back as the client reports it; RmCase::Exec decides
  // which failures to tolerate.
  core::Error WaitRezaradiApplyConfig(const core::Context& ctx, std::string_view host, std::string_view cluster,
                                      std::string_view id, bool stop) override {
    return c_->WaitRezaradiApplyConfig(ctx, host, cluster, id, stop);
  }

 private:
  std::shared_ptr<adapter::rezaradi::Client> c_;
};

}  // namespace

ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store) {
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

// A null client gives null rather than a wrapper around nothing, so that NewRmCase can refuse it
// with ErrInvalidParam.
RezaradiPtr NewRezaradiView(std::shared_ptr<adapter::rezaradi::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<Daemons>(std::move(client));
}

}  // namespace vvz::cases::shard::replica::rm
