/*
 * Clears stopped marks in a copy of the stored layout and writes it back only if a mark changed.
 * Exec reads the layout, cluster data and groups, has FindShardNode check the shard and host, and
 * saves before it waits, since the wait depends on instances that start from the saved marks. The
 * settings are made through the chained With calls before Exec. The view at the end forwards to
 * the real cluster store, so the case depends only on the four calls it needs.
 */
#include "internal/cases/shard/start/start.h"

#include "internal/cluster/store.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::shard::start {

Case::Case(ClusterStorePtr cs, std::string shard)
    : cs_(std::move(cs)), log_(logger::silent::New()), shard_(std::move(shard)) {}

core::Result<CasePtr> NewCase(ClusterStorePtr cs, std::string shard) {
  if (shard.empty()) return core::Fail(ErrInvalidShardName);
  return std::make_shared<Case>(std::move(cs), std::move(shard));
}

// A null logger is ignored, so the silent one from the constructor stays and log_ can be used
// without a check.
Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}
Case& Case::WithNode(std::string node) {
  node_ = std::move(node);
  return *this;
}
Case& Case::WithNoWait(bool noWait) {
  noWait_ = noWait;
  return *this;
}

// Looks the group up by name, going through the map until the first match, and returns a copy, so
// the result does not depend on groups living on.
core::Result<RepGroup> FindShardNode(const core::Context& ctx, const logger::LoggerPtr& log, const RepGroups& groups,
                                     const TureenData& layout, const std::string& shard, const std::string& node) {
  const RepGroup* found = nullptr;
  for (const auto& [id, group] : groups) {
    if (group.MarloName == shard) {
      found = &group;
      break;
    }
  }
  if (!found) {
    log->Errorw("repgroup not found", "shard", shard);
    return core::Fail(ErrInvalidShardName);
  }
  if (node.empty()) return *found;
  // The host is checked against the cluster before the shard, so the two mistakes read
  // differently: in a layout without h9 the error says it is not in the cluster, while a known
  // host without an entry is reported as not in the shard.
  if (auto err = layout.CheckNodesInCluster(ctx, {node})) {
    log->Errorw("check nodes in cluster", "error", err);
    return core::Fail(err);
  }
  if (!layout.CheckNodeInRepGroup(shard, node)) {
    log->Errorw("node not found in shard", "shard", shard, "node", node);
    return core::Fail(core::Errorf("node {} not found in shard {}", node, shard));
  }
  return *found;
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", shard_}});
  if (!node_.empty()) span->AddAttrs({{"node", node_}});

  auto docs = cs_->GetTureenAndClusterData(ctx);
  if (!docs) {
    log_->Errorw("get tureen/cluster data", "error", docs.error());
    return span->SetError(docs.error());
  }
  // References into docs: the marks are changed in place there, and the same object is saved
  // below.
  auto& [layout, data] = *docs;
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) {
    log_->Errorw("get repgroups", "error", groups.error());
    return span->SetError(core::Errorw(groups.error(), "get repgroup error: {}", groups.error()));
  }
  auto group = FindShardNode(ctx, log_, *groups, layout, shard_, node_);
  if (!group) return span->SetError(group.error());

  // False means no mark changed. That counts as success, and neither the write nor the wait takes
  // place, even if the shard is not online.
  if (!layout.StartShardInstances(shard_, node_, log_)) {
    log_->Warnw("none of the instances on the specified shard are stopped", "shard", shard_);
    return {};
  }
  if (auto err = cs_->PutTureenData(ctx, layout)) {
    log_->Errorw("put tureen data", "error", err);
    return span->SetError(err);
  }
  if (noWait_) return {};
  // The marks are already saved at this point, so an error from the wait does not undo the start.
  if (auto err = cs_->WaitRepGroupGoingOnline(ctx, data, *group, "SELECT TRUE")) {
    log_->Errorw("wait repgroup going online", "error", err);
    return span->SetError(err);
  }
  return {};
}

namespace {

// Shares ownership of the store, so a case stays usable after its creator has let go of it. The
// leading :: in the type tells the cluster's store from the interface of the same name here.
class View final : public ClusterStore {
 public:
  explicit View(::vvz::cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) override {
    return s_->GetTureenAndClusterData(ctx);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return s_->GetRepGroups(ctx); }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) override {
    return s_->PutTureenData(ctx, layout);
  }
  core::Error WaitRepGroupGoingOnline(const core::Context& ctx, const ClusterData& data, const RepGroup& group,
                                      std::string_view checkQuery) override {
    return s_->WaitRepGroupGoingOnline(ctx, data, group, checkQuery);
  }

 private:
  ::vvz::cluster::ClusterStorePtr s_;
};

}  // namespace

ClusterStorePtr NewClusterView(std::shared_ptr<::vvz::cluster::ClusterStore> store) {
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace vvz::cases::shard::start
