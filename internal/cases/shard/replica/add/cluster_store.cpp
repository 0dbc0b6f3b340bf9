/*
 * Adapts the full cluster store to the narrower ClusterStore interface that replica addition works
 * with. NewClusterView wraps the shared store in a View, and the View forwards calls to the store
 * it holds, passing results and errors straight back. The exception is the shard data call, which
 * trims its result. View keeps no state besides the shared pointer, so what callers see depends
 * wholly on the wrapped store.
 */
#include "internal/cases/shard/replica/add/cluster_store.h"

namespace vvz::cases::shard::replica::add {

namespace {

class View final : public ClusterStore {
 public:
  explicit View(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  std::string GetClusterName() const override { return cs_->GetClusterName(); }
  core::Result<std::vector<entities::keeper::KeeperInfo>> GetKeepersInfo(const core::Context& ctx,
                                                                         const RepGroup& group) override {
    return cs_->GetKeepersInfo(ctx, group);
  }
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) override {
    return cs_->GetTureenAndClusterData(ctx);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return cs_->GetRepGroups(ctx); }
  core::Result<ShardData> GetShardData(const core::Context& ctx, const RepGroup& group) override {
    // The wrapped store returns a pair, while this interface promises only the shard data. An
    // error is passed on first, because got->first may be read only on success; the pair is a
    // local, so its first half can be moved out.
    auto got = cs_->GetShardData(ctx, group);
    if (!got) return core::Fail(got.error());
    return std::move(got->first);
  }
  core::Result<std::vector<Endpoint>> GetSlaves(const core::Context& ctx, const RepGroup& group) override {
    return cs_->GetSlaves(ctx, group);
  }
  core::Error PutClusterData(const core::Context& ctx, const ClusterData& data) override {
    return cs_->PutClusterData(ctx, data);
  }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) override {
    return cs_->PutTureenData(ctx, layout);
  }
  core::Error WaitFollowersState(const core::Context& ctx, const ClusterData& data,
                                 const std::vector<RepGroup>& groups) override {
    return cs_->WaitFollowersState(ctx, data, groups);
  }
  core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                const std::vector<RepGroup>& groups) override {
    return cs_->WaitLeaderRWState(ctx, data, groups);
  }

 private:
  cluster::ClusterStorePtr cs_;
};

}  // namespace

ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store) {
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace vvz::cases::shard::replica::add
