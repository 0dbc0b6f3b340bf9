/*
 * Lets the broadcaster use a cluster store through its own narrower interface by forwarding each
 * call and returning the result unchanged.
 */
#include "internal/pg/broadcast/cluster_adapter.h"

#include <utility>

namespace vvz::pg::broadcast {
namespace {

class clusterStoreAdapter final : public ClusterStore {
 public:
  explicit clusterStoreAdapter(std::shared_ptr<cluster::ClusterStore> store) : store_(std::move(store)) {}

  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return store_->GetClusterData(ctx); }
  core::Result<connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                  const ClusterData& data,
                                                  const std::vector<connect::Option>& options) override {
    return store_->GetConnection(ctx, group, data, options);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return store_->GetRepGroups(ctx); }
  core::Result<std::pair<CoordinatorTx, std::string>> GetTwophaseGID(const core::Context& ctx) override {
    return store_->GetTwophaseGID(ctx);
  }

 private:
  // Shared ownership keeps the cluster store alive as long as the adapter. The interface has no
  // close, so closing stays with whoever opened the store.
  std::shared_ptr<cluster::ClusterStore> store_;
};

}  // namespace

ClusterStorePtr NewClusterStoreAdapter(std::shared_ptr<cluster::ClusterStore> store) {
  // An adapter around null would itself be non-null, pass a null check on the store and
  // dereference null on its first call.
  if (!store) return nullptr;
  return std::make_shared<clusterStoreAdapter>(std::move(store));
}

}  // namespace vvz::pg::broadcast
