// Coordinator transactions of cluster-wide two-phase commits and the
// finishing of the groups' prepared transactions.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "internal/cluster/connections.h"
#include "internal/cluster/store.h"
#include "internal/core/task_group.h"
#include "internal/pg/connect/twophase.h"
#include "internal/tracing/span.h"

namespace vvz::cluster {

namespace {

constexpr std::string_view kTwophaseGIDQuery = "SELECT korvane.get_twophase_gid()";
using pg::connect::PreparedAction;
// The groups are finished under a deadline of their own, whatever became of
// the caller's context.
constexpr core::Duration kFinishTimeout = pg::connect::kFinishPreparedTimeout;
// Where a transaction was prepared: it can only be finished from a
// connection to that database.
constexpr std::string_view kPreparedDatabaseQuery = "SELECT database FROM pg_prepared_xacts WHERE gid = $1";

}  // namespace

core::Result<std::pair<ClusterStore::CoordinatorTx, std::string>> ClusterStore::GetTwophaseGID(
    const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto groups = GetRepGroups(ctx);
  if (!groups) {
    return core::Fail(span->SetError(core::Errorw(groups.error(), "failed to get repgroups: {}", groups.error())));
  }
  if (groups->empty()) return core::Fail(span->SetError(ErrNoRepgroupsFound));
  auto data = GetClusterData(ctx);
  if (!data) return core::Fail(span->SetError(data.error()));
  const RepGroup& group = groups->begin()->second;
  span->AddAttrs({{"shard", group.MarloName}});
  auto conn = GetSuConnection(ctx, group, *data);
  if (!conn) return core::Fail(span->SetError(conn.error()));

  auto tx = (*conn)->Begin(ctx);
  if (!tx) {
    log_->Errorf("begin transaction error: {}", tx.error());
    (void)(*conn)->Close(ctx);
    return core::Fail(span->SetError(core::Errorw(tx.error(), "begin transaction error: {}", tx.error())));
  }
  std::string gid;
  if (auto err = (*tx)->QueryRow(ctx, kTwophaseGIDQuery).Scan(gid)) {
    log_->Errorf("failed SELECT korvane.get_twophase_gid(): {}", err);
    if (auto rb = (*tx)->Rollback(ctx)) log_->Errorw("rollback transaction error", "gid", gid, "error", rb);
    (void)(*conn)->Close(ctx);
    return core::Fail(span->SetError(err));
  }
  log_->Debugw("begin transaction on coordinator", "gid", gid);
  return std::pair{CoordinatorTx(*tx), std::move(gid)};
}

core::Error ClusterStore::CommitTx(const core::Context& parent, const ClusterData& data, const CoordinatorTx& tx,
                                   std::string_view gid) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"gid", std::string(gid)}});
  log_->Debugw("commit transaction on coordinator", "gid", gid);
  if (tx) {
    if (auto err = tx->Commit(ctx)) {
      log_->Errorf("coordinator commit error: {}", err);
      return span->SetError(err);
    }
  }
  auto [finish, cancel] = core::Detached(ctx, kFinishTimeout);
  auto err = actionCommitRollback(finish, data, gid, PreparedAction::Commit);
  cancel();
  return span->SetError(err);
}

core::Error ClusterStore::RollbackTx(const core::Context& parent, const ClusterData& data, const CoordinatorTx& tx,
                                     std::string_view gid) {
  auto [finish, cancel] = core::Detached(parent, kFinishTimeout);
  auto [ctx, span] = tracing::Start(finish);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"gid", std::string(gid)}});
  log_->Debugw("rollback transaction on coordinator", "gid", gid);
  std::vector<core::Error> errs;
  if (tx) {
    // A coordinator transaction that cannot be rolled back was never
    // committed either: it is aborted all the same, so the groups' parts
    // are rolled back regardless.
    if (auto err = tx->Rollback(ctx)) {
      log_->Errorf("coordinator rollback error: {}", err);
      errs.push_back(err);
    }
  }
  if (auto err = actionCommitRollback(ctx, data, gid, PreparedAction::Rollback)) errs.push_back(err);
  cancel();
  if (errs.empty()) return {};
  return span->SetError(errs.size() == 1 ? errs.front() : core::Join(errs));
}

core::Error ClusterStore::actionCommitRollback(const core::Context& parent, const ClusterData& data,
                                               std::string_view gid, PreparedAction action) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto groups = GetRepGroups(ctx);
  if (!groups) {
    return span->SetError(core::Errorw(groups.error(), "failed to get repgroups: {}", groups.error()));
  }
  const std::string_view words = pg::connect::ActionWords(action);

  // One entry per failed group, in the order the groups failed. Tasks
  // never fail the task group: every group gets its statement whatever
  // happens to the others.
  std::mutex mu;
  std::vector<core::Error> failures;
  std::vector<std::string> left;  // groups that may still hold the transaction
  auto fail = [&](const RepGroup& group, core::Error err) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(err));
    left.push_back(group.MarloName);
  };
  {
    core::TaskGroup tasks(ctx);
    for (const auto& [id, group] : *groups) {
      tasks.Go([&, group = group](const core::Context& tctx) -> core::Error {
        auto conn = GetSuConnection(tctx, group, data);
        if (!conn) {
          fail(group, core::Errorw(conn.error(), "connect to {} error: {}", group.MarloName, conn.error()));
          return {};
        }
        // A transaction prepared in another database (the broadcaster can
        // work in any) is finished from a connection to that database.
        std::string database;
        if (!(*conn)->QueryRow(tctx, kPreparedDatabaseQuery, {std::string(gid)}).Scan(database) &&
            database != kDefaultDatabase) {
          (void)(*conn)->Close(tctx);
          conn = suConnectionTo(tctx, group, data, database);
          if (!conn) {
            fail(group, core::Errorw(conn.error(), "connect to {} error: {}", group.MarloName, conn.error()));
            return {};
          }
        }
        // An identifier the group no longer knows was finished there already.
        if (auto err = pg::connect::FinishPrepared(tctx, **conn, gid, action)) {
          log_->Errorw(std::string(words) + " failed", "gid", gid, "shard", group.MarloName, "error", err);
          fail(group, core::Errorw(err, "{} on {} error: {}", words, group.MarloName, err));
        } else {
          log_->Debugw(std::string(words) + " success", "gid", gid, "shard", group.MarloName);
        }
        (void)(*conn)->Close(tctx);
        return {};
      });
    }
    (void)tasks.Wait();
  }
  if (failures.empty()) return {};
  std::sort(left.begin(), left.end());
  std::string shards;
  for (const auto& name : left) shards += (shards.empty() ? "" : ", ") + name;
  core::Error cause = failures.size() == 1 ? failures.front() : core::Join(failures);
  return span->SetError(core::Errorw(cause, "{} {} left prepared on {}: {}", words, gid, shards, cause));
}

}  // namespace vvz::cluster
