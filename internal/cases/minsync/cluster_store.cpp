/*
 * Adapts the cluster store to the narrower ClusterStore interface that the adjustment works with.
 * View holds a shared pointer and passes each call and its result straight through, so errors and
 * compare-and-swap behaviour are those of the store beneath. View does not check its pointer;
 * FromClusterStore does so before making one.
 */
#include "internal/cases/minsync/cluster_store.h"

namespace vvz::cases::minsync {
namespace {

class View final : public ClusterStore {
 public:
  explicit View(cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return s_->GetRepGroups(ctx); }
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) override {
    return s_->GetTureenAndClusterData(ctx);
  }
  core::Result<std::pair<ShardData, KVPair>> GetShardData(const core::Context& ctx, const RepGroup& group) override {
    return s_->GetShardData(ctx, group);
  }
  core::Result<KVPair> AtomicPutShardData(const core::Context& ctx, const RepGroup& group, const ShardData& data,
                                          const std::optional<KVPair>& previous) override {
    return s_->AtomicPutShardData(ctx, group, data, previous);
  }
  core::Result<pg::connect::ConnectPtr> GetVelhaConnection(const core::Context& ctx, const RepGroup& group,
                                                           const ClusterData& data) override {
    return s_->GetVelhaConnection(ctx, group, data);
  }

 private:
  cluster::ClusterStorePtr s_;
};

}  // namespace

ClusterStorePtr FromClusterStore(cluster::ClusterStorePtr store) {
  // Returning null here lets NewSpecUpdater report ErrStoreNotSet.
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace vvz::cases::minsync
