/*
 * Adapts the general cluster store to the narrower store interface that initialisation works with.
 * NewClusterView wraps the shared store in a View, and each call goes straight through with its
 * arguments and errors unchanged; only GetShardData reshapes its result.
 */
#include "internal/cases/cluster/init/cluster_store.h"

namespace vvz::cases::clusterinit {

namespace {

class View final : public ClusterStore {
 public:
  explicit View(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  core::Error CleanupMarloData(const core::Context& ctx) override { return cs_->CleanupMarloData(ctx); }
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return cs_->GetClusterData(ctx); }
  std::string GetClusterName() const override { return cs_->GetClusterName(); }
  core::Result<TureenData> GetTureenData(const core::Context& ctx) override { return cs_->GetTureenData(ctx); }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return cs_->GetRepGroups(ctx); }
  // The underlying read yields a pair, and only its first half, the shard document, is moved out
  // to the caller. The second half ends here, so nothing of it can be handed back to PutShardData.
  core::Result<ShardData> GetShardData(const core::Context& ctx, const RepGroup& group) override {
    auto got = cs_->GetShardData(ctx, group);
    if (!got) return core::Fail(got.error());
    return std::move(got->first);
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
  core::Error PutShardData(const core::Context& ctx, const RepGroup& group, const ShardData& data) override {
    return cs_->PutShardData(ctx, group, data);
  }

 private:
  cluster::ClusterStorePtr cs_;
};

}  // namespace

ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store) {
  // A View around a null store would look usable and fail only at its first call, so the null is
  // passed on at once.
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace vvz::cases::clusterinit
