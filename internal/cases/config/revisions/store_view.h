/*
 * Adapts the general cluster store to the narrower interface of the revisions case by forwarding
 * each call unchanged.
 */
#pragma once
// The cluster store as the revisions case sees it.

#include "internal/cases/config/revisions/case.h"
#include "internal/cluster/store.h"

namespace vvz::cases::config::revisions {

class StoreView final : public ClusterStore {
 public:
  // Shares ownership of the store and does not check it for null; ViewOf does that.
  explicit StoreView(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  core::Error DeleteSpecRevision(const core::Context& ctx, std::string_view id) override {
    return cs_->DeleteSpecRevision(ctx, id);
  }
  core::Result<ConfigHistory> GetConfigHistory(const core::Context& ctx) override { return cs_->GetConfigHistory(ctx); }
  core::Result<FullSpec> GetSpecRevision(const core::Context& ctx, std::string_view id) override {
    return cs_->GetSpecRevision(ctx, id);
  }
  core::Error PutConfigHistory(const core::Context& ctx, const ConfigHistory& history) override {
    return cs_->PutConfigHistory(ctx, history);
  }
  core::Error PutSpecRevision(const core::Context& ctx, std::string_view id, const FullSpec& spec) override {
    return cs_->PutSpecRevision(ctx, id, spec);
  }

 private:
  cluster::ClusterStorePtr cs_;
};

inline ClusterStorePtr ViewOf(cluster::ClusterStorePtr cs) {
  // Null stays null, so that NewCase can refuse it. A view wrapped around a null store would pass
  // that check and fail only at its first call.
  if (!cs) return nullptr;
  return std::make_shared<StoreView>(std::move(cs));
}

}  // namespace vvz::cases::config::revisions
