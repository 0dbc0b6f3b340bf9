/*
 * Adapts the shared cluster store to the narrow interface of the start case. Calls are forwarded
 * unchanged, with their results and errors, so the case depends on six operations only and a test
 * can fake them without a real store.
 */
#include "internal/cases/cluster/start/cluster_store.h"

namespace vvz::cases::clusterstart {

namespace {

class View final : public Cluster {
 public:
  explicit View(::vvz::cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return s_->GetClusterData(ctx); }
  std::string GetClusterName() const override { return s_->GetClusterName(); }
  core::Result<TureenData> GetTureenData(const core::Context& ctx) override { return s_->GetTureenData(ctx); }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return s_->GetRepGroups(ctx); }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) override {
    return s_->PutTureenData(ctx, layout);
  }
  core::Error WaitRepGroupGoingOnline(const core::Context& ctx, const ClusterData& data, const RepGroup& group,
                                      std::string_view checkQuery) override {
    return s_->WaitRepGroupGoingOnline(ctx, data, group, checkQuery);
  }

 private:
  ::vvz::cluster::ClusterStorePtr s_;
};

}  // namespace

// The check comes before the view is built because View forwards through its pointer without
// testing it: a null store would otherwise show up only at the first call.
ClusterPtr NewClusterView(::vvz::cluster::ClusterStorePtr store) {
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace vvz::cases::clusterstart
