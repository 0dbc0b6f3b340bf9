/*
 * Adapts a cluster store to the interface that the benchmark cases call. FromClusterStore wraps
 * the store in a View, which keeps the pointer and forwards each call with its arguments and
 * result unchanged.
 */
#include "internal/cases/bench/cluster_store.h"

namespace vvz::cases::bench {
namespace {

class View final : public ClusterStore {
 public:
  explicit View(cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return s_->GetClusterData(ctx); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data) override {
    return s_->GetConnection(ctx, group, data);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return s_->GetRepGroups(ctx); }

 private:
  cluster::ClusterStorePtr s_;
};

}  // namespace

ClusterStorePtr FromClusterStore(cluster::ClusterStorePtr store) {
  // A null store stays null, so NewGenerate can refuse it up front; a View around it would
  // dereference null on the first call.
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace vvz::cases::bench
