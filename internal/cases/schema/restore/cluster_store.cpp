/*
 * Adapts the cluster store to the interface the restore works against, passing each call to the
 * wrapped store and returning its result or error unchanged.
 */
#include "internal/cases/schema/restore/cluster_store.h"

namespace vvz::cases::schema::restore {

namespace {

class View final : public ClusterStore {
 public:
  explicit View(cluster::ClusterStorePtr s) : s_(std::move(s)) {}

  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return s_->GetClusterData(ctx); }
  pg::connect::ConnectorPtr GetConnector() override { return s_->GetConnector(); }
  core::Result<std::pair<pg::ConnParams, int>> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                             const ClusterData& data) override {
    return s_->GetConnstrMap(ctx, group, data);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return s_->GetRepGroups(ctx); }
  core::Result<KorvaneSchemaDump> GetKorvaneSchemaDump(const core::Context& ctx, const std::string& id) override {
    return s_->GetKorvaneSchemaDump(ctx, id);
  }

 private:
  cluster::ClusterStorePtr s_;
};

}  // namespace

ClusterStorePtr FromClusterStore(cluster::ClusterStorePtr store) {
  // A View around a null store would itself be non-null and pass a caller's null check, then
  // dereference the null pointer on its first call.
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace vvz::cases::schema::restore
