/*
 * Narrows the full cluster store to the four reads the topology collector needs, forwarding each
 * call with its result and errors unchanged.
 */
#include "internal/cluster/store.h"
#include "internal/cluster/topology/topology.h"

namespace vvz::cluster::topology {
namespace {

// The base is the topology interface of the same name; cluster::ClusterStore is the full store,
// kept alive by shared ownership.
class View final : public ClusterStore {
 public:
  explicit View(std::shared_ptr<cluster::ClusterStore> cs) : cs_(std::move(cs)) {}
  core::Result<std::vector<entities::keeper::KeeperInfo>> GetKeepersInfo(const core::Context& ctx,
                                                                         const RepGroup& group) override {
    return cs_->GetKeepersInfo(ctx, group);
  }
  core::Result<TureenData> GetTureenData(const core::Context& ctx) override { return cs_->GetTureenData(ctx); }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return cs_->GetRepGroups(ctx); }
  core::Result<bool> IsClusterStopped(const core::Context& ctx) override { return cs_->IsClusterStopped(ctx); }

 private:
  std::shared_ptr<cluster::ClusterStore> cs_;
};

}  // namespace

// cs must not be null, since the view dereferences it unchecked.
ClusterStorePtr StoreView(std::shared_ptr<cluster::ClusterStore> cs) { return std::make_shared<View>(std::move(cs)); }

}  // namespace vvz::cluster::topology
