// Coordinator transactions of cluster-wide two-phase commits and the
// finishing of the groups' prepared transactions.

#include <mutex>
#include <string>
#include <vector>

#include "internal/cluster/connections.h"
#include "internal/cluster/store.h"
#include "internal/core/task_group.h"
#include "internal/pg/quote.h"
#include "internal/tracing/span.h"

namespace vvz::cluster {

namespace {

constexpr std::string_view kTwophaseGIDQuery = "SELECT korvane.get_twophase_gid()";
constexpr std::string_view kCommitPrepared = "commit prepared";
constexpr std::string_view kRollbackPrepared = "rollback prepared";
// The groups are finished under a deadline of their own, whatever became of
// the caller's context.
constexpr core::Duration kFinishTimeout = core::Second * 10;
// SQLSTATE of "prepared transaction with identifier ... does not exist".
constexpr std::string_view kUndefinedObject = "42704";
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
  auto err = actionCommitRollback(finish, data, gid, kCommitPrepared);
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
  if (tx) {
    if (auto err = tx->Rollback(ctx)) {
      log_->Errorf("coordinator rollback error: {}", err);
      cancel();
      return span->SetError(err);
    }
  }
  auto err = actionCommitRollback(ctx, data, gid, kRollbackPrepared);
  cancel();
  return span->SetError(err);
}

core::Error ClusterStore::actionCommitRollback(const core::Context& parent, const ClusterData& data,
                                               std::string_view gid, std::string_view action) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto groups = GetRepGroups(ctx);
  if (!groups) {
    return span->SetError(core::Errorw(groups.error(), "failed to get repgroups: {}", groups.error()));
  }
  const std::string statement = std::string(action) + " " + pg::QL(gid);
  const bool rollback = action == kRollbackPrepared;

  // One entry per failed group, in the order the groups failed. Tasks
  // never fail the task group: every group gets its statement whatever
  // happens to the others.
  std::mutex mu;
  std::vector<core::Error> failures;
  auto fail = [&](core::Error err) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(err));
  };
  {
    core::TaskGroup tasks(ctx);
    for (const auto& [id, group] : *groups) {
      tasks.Go([&, group = group](const core::Context& tctx) -> core::Error {
        auto conn = GetSuConnection(tctx, group, data);
        if (!conn) {
          fail(core::Errorw(conn.error(), "connect to {} error: {}", group.MarloName, conn.error()));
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
            fail(core::Errorw(conn.error(), "connect to {} error: {}", group.MarloName, conn.error()));
            return {};
          }
        }
        auto err = (*conn)->Exec(tctx, statement);
        if (!err) {
          log_->Debugw(std::string(action) + " success", "gid", gid, "shard", group.MarloName);
        } else if (rollback && pg::connect::GetPgErrorCode(err) == kUndefinedObject) {
          // Nothing prepared there under this identifier: nothing to undo.
          log_->Debugw(std::string(action) + ": no such prepared transaction", "gid", gid, "shard",
                       group.MarloName);
        } else {
          log_->Errorw(std::string(action) + " failed", "gid", gid, "shard", group.MarloName, "error", err);
          fail(core::Errorw(err, "{} on {} error: {}", action, group.MarloName, err));
        }
        (void)(*conn)->Close(tctx);
        return {};
      });
    }
    (void)tasks.Wait();
  }
  if (failures.empty()) return {};
  if (failures.size() == 1) return span->SetError(failures.front());
  return span->SetError(core::Join(failures));
}

}  // namespace vvz::cluster
