/*
 * Adapts the shared cluster store to the Cluster interface that the restore code works against.
 * Calls pass straight through to the store method of the same name, with the caller's context and
 * arguments and no caching, locking or error translation here. The one exception is the relations
 * option, which comes from a catalog function that is handed the store itself. Callers get the
 * adapter through ClusterOf and see only the interface, since the class is local to this file.
 */
#include "internal/cases/backup/restore/cluster.h"

#include "internal/cluster/catalog/catalog.h"
#include "internal/cluster/store.h"

namespace vvz::cases::backup::restore {
namespace {

class View final : public Cluster {
 public:
  explicit View(std::shared_ptr<::vvz::cluster::ClusterStore> s) : s_(std::move(s)) {}
  // Goes through the catalog's free function rather than a store method, so the shared pointer is
  // passed instead of being dereferenced.
  core::Result<std::string> FormRelationsOpt(const core::Context& ctx) override {
    return ::vvz::cluster::catalog::FormRelationsOpt(ctx, s_);
  }
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return s_->GetClusterData(ctx); }
  std::string GetClusterName() const override { return s_->GetClusterName(); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data) override {
    return s_->GetConnection(ctx, group, data);
  }
  pg::connect::ConnectorPtr GetConnector() const override { return s_->GetConnector(); }
  core::Result<std::pair<pg::ConnParams, int>> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                             const ClusterData& data) override {
    return s_->GetConnstrMap(ctx, group, data);
  }
  core::Result<std::pair<std::string, int>> GetConnstrWithPriority(const core::Context& ctx, const RepGroup& group,
                                                                   const ClusterData& data) override {
    return s_->GetConnstrWithPriority(ctx, group, data);
  }
  core::Result<entities::keeper::Endpoint> GetMaster(const core::Context& ctx, const RepGroup& group) override {
    return s_->GetMaster(ctx, group);
  }
  core::Result<TureenData> GetTureenData(const core::Context& ctx) override { return s_->GetTureenData(ctx); }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return s_->GetRepGroups(ctx); }
  core::Error PutClusterData(const core::Context& ctx, const ClusterData& data) override {
    return s_->PutClusterData(ctx, data);
  }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& data) override {
    return s_->PutTureenData(ctx, data);
  }
  core::Error PutRepGroups(const core::Context& ctx, const RepGroups& groups) override {
    return s_->PutRepGroups(ctx, groups);
  }
  core::Error ShardInit(const core::Context& ctx, const RepGroup& group,
                        const entities::shard::ShardSpec& spec) override {
    return s_->ShardInit(ctx, group, spec);
  }
  core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                const std::vector<RepGroup>& groups) override {
    return s_->WaitLeaderRWState(ctx, data, groups);
  }

 private:
  // Shared ownership keeps the store alive for as long as a restore holds the view, even if the
  // caller drops its own pointer.
  std::shared_ptr<::vvz::cluster::ClusterStore> s_;
};

}  // namespace

// A null store gives a null ClusterPtr rather than a view that would dereference null on its first
// call; NewRestore then rejects it with "empty cluster".
ClusterPtr ClusterOf(std::shared_ptr<::vvz::cluster::ClusterStore> store) {
  return store ? std::make_shared<View>(std::move(store)) : nullptr;
}

}  // namespace vvz::cases::backup::restore
