// The end of an update: in repair mode every instance is started again
// and the repair marks cleared; otherwise the restart that changed
// parameters need is offered.

#include <algorithm>
#include <atomic>
#include <mutex>

#include "internal/cases/update/update.h"
#include "internal/core/format.h"
#include "internal/core/task_group.h"
#include "internal/tracing/span.h"

namespace vvz::cases::update {

namespace {

// Bounds the read-and-write rounds that resetRepairModeShard makes for one group; there is no
// pause between them.
constexpr int kResetAttempts = 7;
// With no pending parameter string_agg yields NULL, so COALESCE turns it into an empty string that
// can be scanned into a std::string. The ", " separator must stay the one splitNames cuts at.
constexpr std::string_view kPendingRestartQuery =
    "SELECT COUNT(name), COALESCE(string_agg(name,', ' ORDER BY name),'') FROM pg_settings WHERE pending_restart";

// Cuts at every ", " and drops empty pieces. For "a, b" the first cut is at 1, from becomes 3, the
// rest up to 4 gives "b", and from = 6 ends the loop. An empty list runs the loop once and adds
// nothing.
std::vector<std::string> splitNames(const std::string& list) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= list.size()) {
    size_t at = list.find(", ", from);
    if (at == std::string::npos) at = list.size();
    if (at > from) out.push_back(list.substr(from, at - from));
    from = at + 2;
  }
  return out;
}

}  // namespace

// Runs the given update step first and does nothing more if it fails. After that, repair mode and
// the restart offer exclude each other: the repair branch returns before restartCase_ is looked
// at.
core::Error Case::restartWrapper(const core::Context& parent, TureenData& layout, ClusterData& data,
                                 const Step& step) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  if (auto err = step(ctx, layout, data)) {
    log_->Errorw("restart wrapper error", "error", err);
    return span->SetError(err);
  }
  if (repairMode_) {
    log_->Info("start all instances");
    layout.StartAllInstances();
    if (auto err = cs_->PutTureenData(ctx, layout)) {
      log_->Errorw("put tureen data error", "error", err);
      return span->SetError(core::Errorw(err, "put tureen data error: {}", err));
    }
    // Read again after the layout was stored, so that the wait works on the stored cluster data
    // and not on the caller's copy.
    auto fresh = cs_->GetClusterData(ctx);
    if (!fresh) {
      log_->Errorw("get cluster data error", "error", fresh.error());
      return span->SetError(core::Errorw(fresh.error(), "get cluster data error: {}", fresh.error()));
    }
    // A zero wait_ skips the waiting, and the repair marks are then cleared at once. Otherwise a
    // failed or timed-out wait returns before resetRepairMode, so the marks stay in place.
    if (wait_ != core::Duration()) {
      std::string configUUID;
      if (const auto& params = fresh->Spec.MarloSpec.PGParameters) {
        if (auto it = params->find("korvane.config_uuid"); it != params->end()) configUUID = it->second;
      }
      // The time limit covers the wait alone: resetRepairMode below runs on ctx, not on wctx.
      // cancel() comes before the error check so that the timer is released on both paths.
      auto [wctx, cancel] = core::WithTimeout(ctx, wait_);
      auto err = waitRepGroups(wctx, *fresh, configUUID);
      cancel();
      if (err) {
        log_->Errorw("wait cluster ready error", "error", err);
        return span->SetError(core::Errorw(err, "wait cluster ready error: {}", err));
      }
    }
    if (auto err = resetRepairMode(ctx)) {
      log_->Errorw("reset repair mode failed", "error", err);
      return span->SetError(err);
    }
    return {};
  }
  if (!restartCase_) return {};

  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) {
    log_->Errorw("get replication groups error", "error", groups.error());
    return span->SetError(groups.error());
  }
  // A set, because several groups usually report the same parameter: each name is shown once, in
  // sorted order.
  std::set<std::string> names;
  if (auto err = checkNeedRestart(ctx, data, *groups, names)) {
    log_->Errorw("check postgres params error", "error", err);
    return span->SetError(err);
  }
  if (names.empty()) return {};
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  log_->Infof("parameters requiring cluster restart have been changed: {}", list);
  // yes_ skips the question. A refusal returns ErrNotRestarted although the step has already been
  // applied, so this error does not mean that the update was undone.
  if (!yes_) {
    auto answer = prompt_("Do you want to restart the cluster now?");
    if (!answer) return span->SetError(answer.error());
    if (!*answer) return span->SetError(ErrNotRestarted);
  }
  if (auto err = restartCase_->Exec(ctx)) {
    log_->Errorw("restart case error", "error", err);
    return span->SetError(err);
  }
  return {};
}

// Asks every group's primary in parallel and merges the answers into names. On an error names may
// be partly filled, so the caller must check the error before using it.
core::Error Case::checkNeedRestart(const core::Context& parent, const ClusterData& data, const RepGroups& groups,
                                   std::set<std::string>& names) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  std::mutex mu;
  core::TaskGroup tasks(ctx);
  for (const auto& [id, g] : groups) {
    // The group is copied into the task, while names, mu and data are captured by reference; they
    // outlive the tasks because Wait is called before this method returns.
    tasks.Go([&, group = g](const core::Context& tctx) -> core::Error {
      auto conn = cs_->GetConnection(tctx, group, data);
      if (!conn) {
        log_->Errorw("shard connect error", "shard", group.MarloName, "error", conn.error());
        return core::Errorw(conn.error(), "connection error: {}", conn.error());
      }
      fdw::ConnCloser closer{tctx, *conn};
      int64_t count = 0;
      std::string list;
      if (auto err = (*conn)->QueryRow(tctx, kPendingRestartQuery).Scan(count, list)) {
        log_->Errorw("get changed params error", "shard", group.MarloName, "error", err);
        return err;
      }
      if (count == 0) return {};
      // The lock is taken only after the query has finished, so a slow group does not hold up the
      // others.
      std::lock_guard lock(mu);
      for (auto& name : splitNames(list)) names.insert(std::move(name));
      return {};
    });
  }
  return span->SetError(tasks.Wait());
}

// Clears the marks on all groups in parallel. The caller gets the single ErrResetRepairMode
// however many groups failed; the separate causes are in the log and in each task's span.
core::Error Case::resetRepairMode(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) {
    log_->Errorw("get repgroups error", "error", groups.error());
    return span->SetError(core::Errorw(groups.error(), "get repgroups error: {}", groups.error()));
  }
  std::atomic<int> failures{0};
  {
    core::TaskGroup tasks(ctx);
    for (const auto& [id, g] : *groups) {
      tasks.Go([&, group = g](const core::Context& tctx) -> core::Error {
        auto [sctx, tspan] = tracing::Start(tctx);
        tracing::SpanEnd tend(tspan);
        if (auto err = resetRepairModeShard(sctx, group)) {
          // A failure is counted and not returned to the task group, so Wait has no group error to
          // report and its result is dropped. The counter alone decides the outcome.
          failures.fetch_add(1);
          tspan->SetError(err);
        }
        return {};
      });
    }
    (void)tasks.Wait();
  }
  if (failures.load() > 0) {
    log_->Error("reset repair mode failed");
    return span->SetError(ErrResetRepairMode);
  }
  log_->Info("reset repair mode success");
  return {};
}

// An optimistic update of one group's document: read it, clear the marks, write it back against
// the pair it was read with. Only a failed write is repeated; a failed read ends the attempts at
// once.
core::Error Case::resetRepairModeShard(const core::Context& parent, const RepGroup& group) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  core::Error last;
  for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
    // Must stay inside the loop: a retry needs the current document and its pair, since repeating
    // the write with an old pair would fail again after a concurrent change.
    auto doc = cs_->GetShardData(ctx, group);
    if (!doc) {
      log_->Errorw("get shard spec error", "shard", group.MarloName, "error", doc.error());
      return span->SetError(
          core::Errorw(doc.error(), "get shard spec for {} error: {}", core::Quote(group.MarloName), doc.error()));
    }
    auto& [data, pair] = *doc;
    // A document without a cluster or its specification has no marks to clear, but it is still
    // written back and counts as success.
    if (data.Cluster && data.Cluster->Spec) data.Cluster->Spec->RepairProcessed.clear();
    auto put = cs_->AtomicPutShardData(ctx, group, data, pair);
    if (put) {
      log_->Debugw("reset repairProcessed success", "shard", group.MarloName);
      return {};
    }
    last = put.error();
  }
  log_->Errorw("reset repairProcessed failed", "shard", group.MarloName, "error", last);
  return span->SetError(last);
}

}  // namespace vvz::cases::update
