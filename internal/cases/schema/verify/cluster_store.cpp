/*
 * Adapts the general cluster store to the narrower interface that the checks work with. The
 * adapter shares ownership of the store and passes each call straight on, either to the store or,
 * for the extension dictionary, to the catalog functions, which take the store as an argument. It
 * adds no cache, lock or error handling of its own.
 */
#include "internal/cases/schema/verify/cluster_store.h"

#include "internal/cluster/catalog/catalog.h"

namespace vvz::cases::schema::verify {

namespace {

class View final : public ClusterStore {
 public:
  explicit View(cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return s_->GetClusterData(ctx); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data,
                                                      const std::vector<pg::connect::Option>& options) override {
    return s_->GetConnection(ctx, group, data, options);
  }
  core::Result<ExtensionDictionary> GetExtensionDictionary(const core::Context& ctx) override {
    return cluster::catalog::GetExtensionDictionary(ctx, s_);
  }
  core::Result<ExtensionDictionary> GetExtensionDictionaryOnShard(const core::Context& ctx,
                                                                  const RepGroup& group) override {
    return cluster::catalog::GetExtensionDictionaryOnShard(ctx, s_, group);
  }
  core::Result<pg::connect::ConnectPtr> GetRandomConnection(const core::Context& ctx) override {
    return s_->GetRandomConnection(ctx);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return s_->GetRepGroups(ctx); }

 private:
  cluster::ClusterStorePtr s_;
};

}  // namespace

ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store) {
  // Tested here because a View around a null store would itself be non-null, so it would pass a
  // later null test and dereference null on its first call.
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace vvz::cases::schema::verify
