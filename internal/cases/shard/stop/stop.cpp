/*
 * Sets stopped marks in a copy of the stored layout and saves it only if a mark changed. The
 * checks on shard and host are the start's own FindShardNode, so both cases refuse the same input
 * with the same errors. Success therefore means that the marks are stored, not that the instances
 * are down.
 */
#include "internal/cases/shard/stop/stop.h"

#include "internal/cluster/store.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::shard::stop {

Case::Case(ClusterStorePtr cs, std::string shard)
    : cs_(std::move(cs)), log_(logger::silent::New()), shard_(std::move(shard)) {}

core::Result<CasePtr> NewCase(ClusterStorePtr cs, std::string shard) {
  if (shard.empty()) return core::Fail(ErrInvalidShardName);
  return std::make_shared<Case>(std::move(cs), std::move(shard));
}

// A null logger leaves the silent one in place, so log_ is never null.
Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}
Case& Case::WithNode(std::string node) {
  node_ = std::move(node);
  return *this;
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", shard_}});
  if (!node_.empty()) span->AddAttrs({{"node", node_}});

  auto layout = cs_->GetTureenData(ctx);
  if (!layout) return span->SetError(layout.error());
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) {
    log_->Errorw("get repgroups", "error", groups.error());
    return span->SetError(core::Errorw(groups.error(), "get repgroup error: {}", groups.error()));
  }
  // Only the outcome of the check matters; the group it found is dropped, since no wait needs it.
  if (auto group = start::FindShardNode(ctx, log_, *groups, *layout, shard_, node_); !group) {
    return span->SetError(group.error());
  }
  // False means every chosen entry was marked before. The case then succeeds without a write, so
  // repeating a stop leaves the stored document's revision alone.
  if (!layout->StopShardInstances(shard_, node_, log_)) {
    log_->Warnw("all instances on the specified shard have already been stopped", "shard", shard_);
    return {};
  }
  if (auto err = cs_->PutTureenData(ctx, *layout)) {
    log_->Errorw("put tureen data", "error", err);
    return span->SetError(err);
  }
  return {};
}

namespace {

// Narrows the cluster store to the three calls a stop makes and shares its ownership.
class View final : public ClusterStore {
 public:
  explicit View(::vvz::cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  core::Result<TureenData> GetTureenData(const core::Context& ctx) override { return s_->GetTureenData(ctx); }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return s_->GetRepGroups(ctx); }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) override {
    return s_->PutTureenData(ctx, layout);
  }

 private:
  ::vvz::cluster::ClusterStorePtr s_;
};

}  // namespace

ClusterStorePtr NewClusterView(std::shared_ptr<::vvz::cluster::ClusterStore> store) {
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace vvz::cases::shard::stop
