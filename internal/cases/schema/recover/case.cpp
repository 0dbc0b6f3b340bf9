/*
 * Runs an ordered list of recovery stages against chosen replication groups of a cluster. Exec
 * reads the groups and cluster data from the store, looks for a source group, asks every pair of
 * stage and target whether it has work, and then executes the pairs that do. Planning ends before
 * the first Execute, so a failed check stops the run before any stage has executed. The stages
 * handed over at construction act as prototypes: checks and work go to the objects their Init
 * returns.
 */
#include <set>

#include "internal/cases/schema/recover/recover.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::schema::recover {

namespace {

// Adapts a cluster::ClusterStore to the ClusterStore interface used here, passing arguments and
// results through unchanged.
class View final : public ClusterStore {
 public:
  explicit View(cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return s_->GetClusterData(ctx); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data,
                                                      const std::vector<pg::connect::Option>& options) override {
    return s_->GetConnection(ctx, group, data, options);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return s_->GetRepGroups(ctx); }

 private:
  cluster::ClusterStorePtr s_;
};

}  // namespace

// Null stays null instead of being wrapped, so NewWithStages can still reject it; a View around
// null would pass that check and break on its first call.
ClusterStorePtr FromClusterStore(cluster::ClusterStorePtr store) {
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

// Starts with a silent logger so that log_ can be used without a null check; WithLogger ignores
// null for the same reason.
Case::Case(ClusterStorePtr cs, std::vector<StagePtr> stages)
    : log_(logger::silent::New()), cs_(std::move(cs)), stages_(std::move(stages)) {}

core::Result<CasePtr> NewWithStages(ClusterStorePtr cs, std::vector<StagePtr> stages) {
  if (!cs) return core::Fail(core::Errorw(ErrInvalidParam, "empty cluster store: {}", ErrInvalidParam));
  return std::make_shared<Case>(std::move(cs), std::move(stages));
}

core::Result<CasePtr> New(ClusterStorePtr cs) { return NewWithStages(std::move(cs), Stages()); }

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

// Replaces any earlier selection; an empty list makes Exec target every group.
Case& Case::WithShards(std::vector<std::string> shards) {
  shards_ = std::move(shards);
  return *this;
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);

  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) {
    log_->Errorw("get repgroups", "error", groups.error());
    return span->SetError(groups.error());
  }

  // Targets in ascending id order; a name given twice plans its group
  // twice.
  std::vector<int> targets;
  if (shards_.empty()) {
    for (const auto& [id, group] : *groups) targets.push_back(id);
  } else {
    for (const auto& name : shards_) {
      bool found = false;
      for (const auto& [id, group] : *groups) {
        // The scan goes on after a match, so a name borne by two groups selects both.
        if (group.MarloName != name) continue;
        targets.push_back(id);
        found = true;
      }
      if (!found) return span->SetError(core::Errorf("shard {} not found", name));
    }
  }

  auto data = cs_->GetClusterData(ctx);
  if (!data) {
    log_->Errorw("get cluster data", "error", data.error());
    return span->SetError(data.error());
  }

  std::optional<RepGroup> source;
  for (const auto& [id, group] : *groups) {
    auto suitable = isRepGroupSuitableAsSource(ctx, id, group, *groups, *data);
    if (!suitable) {
      log_->Errorw("check repgroups is suitable as source", "shard", group.MarloName, "error", suitable.error());
      return span->SetError(suitable.error());
    }
    if (*suitable) {
      source = group;
      break;
    }
  }
  if (source) {
    log_->Infow("source group for the recovery", "shard", source->MarloName);
  } else {
    log_->Warnw("no group is suitable as source, recovering without one");
  }

  // Stages form the outer loop: stages A and B with targets 1 and 2 are planned as A1, A2, B1, B2,
  // so a stage is done on all targets before the next one starts.
  std::vector<StagePtr> plan;
  for (const auto& prototype : stages_) {
    for (int id : targets) {
      auto stage = prototype->Init(cs_, log_, *data, id, *groups);
      if (source) stage->WithSource(*source);
      auto needed = stage->IsNeeded(ctx);
      if (!needed) {
        log_->Errorw("check stage failed", "stage", stage->Name(), "shard", stage->Shard(), "error", needed.error());
        return span->SetError(needed.error());
      }
      if (*needed) plan.push_back(stage);
    }
  }

  // The first failure ends the run, and stages already executed are not undone here.
  for (const auto& stage : plan) {
    if (auto err = stage->Execute(ctx)) {
      log_->Errorw("execute stage failed", "stage", stage->Name(), "shard", stage->Shard(), "error", err);
      return span->SetError(err);
    }
    log_->Infow("stage executed", "stage", stage->Name(), "shard", stage->Shard());
  }
  return {};
}

// A group qualifies when no stage has work on it, and one needed stage settles the answer as
// false. A failed check is an error, not a false, and makes Exec give up instead of trying the
// next group. With an empty stage list the first group qualifies.
core::Result<bool> Case::isRepGroupSuitableAsSource(const core::Context& parent, int id, const RepGroup& group,
                                                    const RepGroups& groups, const ClusterData& data) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  for (const auto& prototype : stages_) {
    auto stage = prototype->Init(cs_, log_, data, id, groups);
    auto needed = stage->IsNeeded(ctx);
    if (!needed) {
      log_->Errorw("check stage failed", "stage", stage->Name(), "shard", group.MarloName, "error", needed.error());
      return core::Fail(span->SetError(needed.error()));
    }
    if (*needed) return false;
  }
  return true;
}

}  // namespace vvz::cases::schema::recover
