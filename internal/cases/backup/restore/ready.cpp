// The wait for the end of every group's recovery.
#include <atomic>

#include "internal/cases/backup/restore/restore.h"
#include "internal/cluster/errors.h"
#include "internal/core/task_group.h"
#include "internal/entities/keeper/states.h"
#include "internal/tracing/span.h"

namespace vvz::cases::backup::restore {

// Works in two phases: first every assigned primary must report that it has left recovery, then
// the store's leader wait runs beside a watcher that polls for failed recoveries. Whichever of the
// two tasks finishes first cancels the other, so Wait() does not hang on the loser.
core::Error Restore::waitClusterReady(const core::Context& ctx, const Assignment& assigned) {
  auto data = cluster_->GetClusterData(ctx);
  if (!data) return data.error();
  log_->Info("waiting for all replication groups to be ready...");
  if (auto err = waitPrimariesWritable(ctx, *data, assigned)) return err;

  std::vector<RepGroup> groups;
  for (const auto& [name, group] : assigned) groups.push_back(group);
  std::vector<std::string> failed;  // written by the watcher before it ends
  // Set after the list of failed shards is filled, and read once both tasks have been joined.
  std::atomic<bool> found = false;
  core::Error err;
  {
    core::TaskGroup tasks(ctx);
    auto [leaderCtx, cancelLeader] = core::WithCancel(tasks.ctx());
    auto [watchCtx, cancelWatch] = core::WithCancel(tasks.ctx());
    tasks.Go([&, leaderCtx, cancelWatch](const core::Context&) -> core::Error {
      auto e = cluster_->WaitLeaderRWState(leaderCtx, *data, groups);
      // Wakes the watcher from its sleep; a cancelled Sleep returns an error, which ends its loop
      // without reporting a failure.
      cancelWatch();
      return e;
    });
    tasks.Go([&, watchCtx, cancelLeader](const core::Context&) -> core::Error {
      while (!watchCtx.Sleep(intervals_.statusPoll)) {
        auto answer = checkStatus(watchCtx);
        // A failed status query is not a failed recovery, so the watcher just tries again at the
        // next poll.
        if (!answer || answer->empty()) continue;
        // Runs on the outer ctx, which the cancellations inside the task group do not reach. Its
        // result is dropped so that the recovery failure stays the reported error.
        if (stopCase_) (void)stopCase_->Exec(ctx);
        failed = std::move(*answer);
        found = true;
        cancelLeader();
        return ErrRestoreFailed;
      }
      return {};
    });
    err = tasks.Wait();
    cancelLeader();
    cancelWatch();
  }
  // Cancelling the leader wait may make it return a cancellation error of its own; this puts the
  // real cause back, whichever error Wait() picked.
  if (found) err = ErrRestoreFailed;
  if (err) {
    for (const auto& shard : failed) log_->Errorw("recovery shard failed", "shard", shard);
    return err;
  }
  log_->Info("korvane cluster is ready");
  return {};
}

// Polls the groups until each has been seen out of recovery once; a ready group is not asked
// again. The pause comes before each pass, so even a cluster that is already writable takes one
// readyPoll, 2 seconds by default.
core::Error Restore::waitPrimariesWritable(const core::Context& ctx, const ClusterData& data,
                                           const Assignment& assigned) {
  std::set<std::string> ready;
  std::map<std::string, RepGroup> pending;
  for (const auto& [name, group] : assigned) pending[group.MarloName] = group;
  while (ready.size() < pending.size()) {
    if (auto err = ctx.Sleep(intervals_.readyPoll)) return err;
    for (const auto& [name, group] : pending) {
      if (ready.contains(name)) continue;
      auto connstr = cluster_->GetConnstrWithPriority(ctx, group, data);
      if (!connstr) {
        // A group without a master is still coming up and is retried, as are failed connections
        // and queries below. Any other lookup error ends the wait.
        if (core::Is(connstr.error(), ::vvz::cluster::ErrMasterNotFound)) continue;
        return core::Errorw(connstr.error(), "get connstr for rg {}: {}", name, connstr.error());
      }
      auto conn = cluster_->GetConnector()->Connect(ctx, connstr->first);
      if (!conn) {
        log_->Debugf("connect to rg {}: {}", name, conn.error());
        continue;
      }
      // pg_is_in_recovery() is true on a standby or while a restore replays WAL; false means that
      // the server accepts writes.
      bool inRecovery = true;
      auto err = (*conn)->QueryRow(ctx, "select pg_is_in_recovery()").Scan(inRecovery);
      (void)(*conn)->Close(ctx);
      if (err) {
        log_->Debugf("rg {}: {}", name, core::Errorw(err, "call pg_is_in_recovery: {}", err));
        continue;
      }
      if (!inRecovery) {
        ready.insert(name);
        log_->Infof("cluster {} ready", name);
      }
    }
  }
  return {};
}

// Returns the shard names of the first topology entry with failed instances, or an empty list if
// none failed. A shard with two failed instances appears twice. Any collection error fails the
// whole check, even if part of the topology was gathered.
core::Result<std::vector<std::string>> Restore::checkStatus(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto [topology, errors] = topologyCollector_->CollectTopologyData(ctx);
  if (!errors.empty()) return core::Fail(span->SetError(errors.front()));
  for (const auto& shard : topology) {
    std::vector<std::string> failed;
    for (const auto& instance : shard.Instances.value_or(std::vector<dto::rezaradi::Instance>{})) {
      if (instance.Status == entities::keeper::StateRecoveryError) failed.push_back(shard.Shard);
    }
    if (!failed.empty()) return failed;
  }
  return std::vector<std::string>{};
}

}  // namespace vvz::cases::backup::restore
