/*
 * Carries out the update engine's store operations by passing them on to the cluster store held in
 * s_. Most calls hand arguments and result through unchanged, so errors reach the engine as the
 * store produced them. Three do more: the relations option comes from the catalog code, the
 * connection parameters are cut out of a larger result, and the wait for a group gets its polling
 * settings here. NewClusterView is the entry point that turns a store into such a view.
 */
#include "internal/cases/update/store_view.h"

#include "internal/cluster/catalog/catalog.h"
#include "internal/cluster/store.h"
#include "internal/cluster/waits.h"

namespace vvz::cases::update {

core::Error StoreView::CommitTx(const core::Context& ctx, const ClusterData& data, const CoordinatorTx& tx,
                                std::string_view gid) {
  return s_->CommitTx(ctx, data, tx, gid);
}
// Not a method of the store: the catalog function does the work and gets the shared pointer
// itself, not a reference.
core::Result<std::string> StoreView::FormRelationsOpt(const core::Context& ctx) {
  return ::vvz::cluster::catalog::FormRelationsOpt(ctx, s_);
}
core::Result<ClusterData> StoreView::GetClusterData(const core::Context& ctx) { return s_->GetClusterData(ctx); }
core::Result<pg::connect::ConnectPtr> StoreView::GetConnection(const core::Context& ctx, const RepGroup& group,
                                                               const ClusterData& data) {
  return s_->GetConnection(ctx, group, data);
}
core::Result<pg::ConnParams> StoreView::GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data) {
  auto m = s_->GetConnstrMap(ctx, group, data);
  if (!m) return core::Fail(m.error());
  // The store returns a pair, but the interface promises only the connection parameters, so the
  // second part is dropped. m is local, so its first part can be moved out.
  return std::move(m->first);
}
core::Result<RepGroups> StoreView::GetRepGroups(const core::Context& ctx) { return s_->GetRepGroups(ctx); }
core::Result<std::pair<CoordinatorTx, std::string>> StoreView::GetTwophaseGID(const core::Context& ctx) {
  return s_->GetTwophaseGID(ctx);
}
core::Error StoreView::RollbackTx(const core::Context& ctx, const ClusterData& data, const CoordinatorTx& tx,
                                  std::string_view gid) {
  return s_->RollbackTx(ctx, data, tx, gid);
}
// previous is the pair the document was read with. The repair mode reset relies on a failed write
// coming back as an error, since that is what makes it read again and retry.
core::Result<KVPair> StoreView::AtomicPutShardData(const core::Context& ctx, const RepGroup& group,
                                                   const ShardData& data, const std::optional<KVPair>& previous) {
  return s_->AtomicPutShardData(ctx, group, data, previous);
}
std::string StoreView::GetClusterName() const { return s_->GetClusterName(); }
core::Result<std::vector<KeeperInfo>> StoreView::GetKeepersInfo(const core::Context& ctx, const RepGroup& group) {
  return s_->GetKeepersInfo(ctx, group);
}
core::Result<std::pair<TureenData, ClusterData>> StoreView::GetTureenAndClusterData(const core::Context& ctx) {
  return s_->GetTureenAndClusterData(ctx);
}
// The pair returned beside the document belongs to this read; pass it to AtomicPutShardData when
// writing the changed document back.
core::Result<std::pair<ShardData, KVPair>> StoreView::GetShardData(const core::Context& ctx, const RepGroup& group) {
  return s_->GetShardData(ctx, group);
}
core::Result<ShardSpec> StoreView::GetShardSpec(const core::Context& ctx, const RepGroup& group) {
  return s_->GetShardSpec(ctx, group);
}
core::Result<bool> StoreView::HasNotStoppedInstances(const core::Context& ctx) {
  return s_->HasNotStoppedInstances(ctx);
}
core::Result<bool> StoreView::HasStoppedInstances(const core::Context& ctx) { return s_->HasStoppedInstances(ctx); }
core::Error StoreView::PutClusterData(const core::Context& ctx, const ClusterData& data) {
  return s_->PutClusterData(ctx, data);
}
core::Error StoreView::PutTureenData(const core::Context& ctx, const TureenData& layout) {
  return s_->PutTureenData(ctx, layout);
}
core::Error StoreView::ShardUpdate(const core::Context& ctx, const ShardUpdateOpts& opts) {
  return s_->ShardUpdate(ctx, opts);
}
// Each call builds its own Waiting, which is moved into the wait, so parallel waits for several
// groups share no polling state. The condition is checked at intervals of one second, and ctx is
// the only limit on the total time set here.
core::Error StoreView::WaitRepGroupGoingOnline(const core::Context& ctx, const ClusterData& data,
                                               const RepGroup& group, std::string_view checkQuery,
                                               const pg::connect::Args& args) {
  waiting::Waiting w;
  w.WithCheckInterval(std::chrono::seconds(1)).WithLogger(s_->GetLogger()).WithIndicatorLevels({"debug", "info"});
  return ::vvz::cluster::waits::WaitRepGroupGoingOnline(ctx, *s_, data, group, checkQuery, args, std::move(w));
}

// A null store gives a null view, which the caller can test for; a StoreView around null would
// crash on its first call.
ClusterStorePtr NewClusterView(std::shared_ptr<::vvz::cluster::ClusterStore> store) {
  if (!store) return nullptr;
  return std::make_shared<StoreView>(std::move(store));
}

}  // namespace vvz::cases::update
