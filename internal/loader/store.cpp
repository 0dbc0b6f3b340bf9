/*
 * Lets the loader use the cluster store through its own narrower interface. The adapter forwards
 * each call unchanged, so results and errors are those of the wrapped store.
 */
#include "internal/loader/store.h"

#include "internal/cluster/store.h"

namespace vvz::loader {

namespace {

class Adapter final : public ClusterStore {
 public:
  explicit Adapter(std::shared_ptr<cluster::ClusterStore> s) : s_(std::move(s)) {}
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return s_->GetClusterData(ctx); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data) override {
    return s_->GetConnection(ctx, group, data);
  }
  core::Result<std::string> GetConnstr(const core::Context& ctx, const RepGroup& group,
                                       const ClusterData& data) override {
    return s_->GetConnstr(ctx, group, data);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return s_->GetRepGroups(ctx); }

 private:
  // Shared ownership keeps the wrapped store alive as long as the adapter.
  std::shared_ptr<cluster::ClusterStore> s_;
};

}  // namespace

ClusterStorePtr FromClusterStore(std::shared_ptr<cluster::ClusterStore> store) {
  // A null store gives a null result, so an Adapter built here has a store to forward to.
  if (!store) return nullptr;
  return std::make_shared<Adapter>(std::move(store));
}

}  // namespace vvz::loader
