#include "internal/cases/getconnstr/cluster_store.h"

namespace vvz::cases::getconnstr {

namespace {

class View final : public ClusterStore {
 public:
  explicit View(cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return s_->GetClusterData(ctx); }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return s_->GetRepGroups(ctx); }
  core::Result<pg::ConnParams> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                             const ClusterData& data) override {
    auto m = s_->GetConnstrMap(ctx, group, data);
    if (!m) return core::Fail(m.error());
    return std::move(m->first);
  }
  core::Result<std::vector<pg::ConnParams>> GetSlavesConnStrMaps(const core::Context& ctx, const RepGroup& group,
                                                                 const ClusterData& data) override {
    return s_->GetSlavesConnStrMaps(ctx, group, data);
  }

 private:
  cluster::ClusterStorePtr s_;
};

}  // namespace

ClusterStorePtr FromClusterStore(cluster::ClusterStorePtr store) {
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace vvz::cases::getconnstr
