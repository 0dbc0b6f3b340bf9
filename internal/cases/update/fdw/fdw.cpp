/*
 * Rewrites the options of the foreign servers through which the groups reach each other, on all
 * groups or on none. Each group's changes are made in a transaction of its own and prepared under
 * a shared gid; once all are prepared, the coordinator's commit settles the outcome and the groups
 * are told to follow. A failure before that rolls back whatever was prepared. PartUpdate,
 * CommitPrepared and RollbackPrepared can also be called separately, so another update can add its
 * own statements to the same transaction, provided it prepares each group before committing.
 */
#include "internal/cases/update/fdw/fdw.h"

#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/pg/connect/errors.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::update::fdw {

namespace {

// FOR UPDATE without OF locks the joined rows of both tables. The locks last as long as the
// transaction, and a prepared one keeps them until its gid is resolved, so a second run has to
// wait here.
constexpr std::string_view kLockStatement =
    "SELECT pg_foreign_server.* from pg_foreign_server\n"
    "\tJOIN korvane.repgroups rg ON pg_foreign_server.oid = rg.srvid FOR UPDATE";
// string_agg gives NULL over no rows; COALESCE turns that into an empty string, which can be
// scanned and tested with empty(). The oldest transaction is listed first.
constexpr std::string_view kLeftPreparedQuery =
    "SELECT COALESCE(string_agg(gid, ', ' ORDER BY prepared), '') FROM pg_prepared_xacts";
// The SQLSTATE the server reports when lock_timeout runs out.
constexpr std::string_view kLockNotAvailable = "55P03";

// An adapter so that the option template can be handed to the options
// clause builder, which takes its provider by reference.
struct ProviderRef {
  // Holds a reference only, so the provider must outlive the adapter.
  const ParamProvider& p;
  void EachFdwOptions(const core::Context& ctx, bool lumo, const ParamProvider::ParamFunc& fn) const {
    p.EachFdwOptions(ctx, lumo, fn);
  }
};

// Used for messages, so an unknown id isn't an error: a missing group 4 is shown as "4".
std::string groupName(const RepGroups& groups, int id) {
  auto it = groups.find(id);
  return it == groups.end() ? std::to_string(id) : it->second.MarloName;
}

}  // namespace

// Group 3 gives "korvane_rg_3". The statements refer to servers that already exist under this
// name, so changing the format would make them miss.
std::string ServerName(int rgID) { return fmt::format("korvane_rg_{}", rgID); }

Case::Case(ClusterStorePtr cs, ParamProviderPtr provider)
    : cs_(std::move(cs)), provider_(std::move(provider)), log_(logger::silent::New()) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  // A null logger is ignored, which keeps the silent one from the constructor in place and lets
  // log_ be used without checks.
  if (log) log_ = std::move(log);
  return *this;
}

// Runs the whole protocol for the options alone: coordinator first, then each group up to its
// prepare, then the commit.
core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  log_->Debug("update fwd options");
  auto data = cs_->GetClusterData(ctx);
  if (!data) return span->SetError(core::Errorw(data.error(), "get cluster data error: {}", data.error()));
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) return span->SetError(core::Errorw(groups.error(), "get repgroups error: {}", groups.error()));
  auto coordinator = cs_->GetTwophaseGID(ctx);
  if (!coordinator) return span->SetError(coordinator.error());
  auto& [tx, gid] = *coordinator;
  TxCloser closer{ctx, tx};
  span->AddAttrs({{"gid", gid}});

  for (const auto& [id, group] : *groups) {
    if (auto err = groupStep(ctx, id, group, *groups, *data, gid)) {
      // Groups handled earlier in the loop are already prepared and would keep their locks if they
      // weren't rolled back by gid.
      RollbackPrepared(ctx, *cs_, *data, tx, gid, log_);
      log_->Info("rollback");
      return span->SetError(err);
    }
  }
  return span->SetError(CommitPrepared(ctx, *cs_, *data, tx, gid, log_));
}

core::Error Case::groupStep(const core::Context& ctx, int rgID, const RepGroup& group, const RepGroups& groups,
                            const ClusterData& data, std::string_view gid) {
  auto conn = cs_->GetConnection(ctx, group, data);
  if (!conn) {
    return core::Errorw(conn.error(), "failed to connect to rg {}: {}", core::Quote(group.MarloName), conn.error());
  }
  // A transaction not prepared ends with its connection and leaves nothing.
  ConnCloser closer{ctx, *conn};
  auto tx = (*conn)->Begin(ctx);
  if (!tx) return core::Errorw(tx.error(), "failed to begin tx: {}", tx.error());
  log_->Debugf("tx begin on {}", group.MarloName);
  if (auto err = PartUpdate(ctx, rgID, groups, data, **tx)) {
    return core::Errorw(err, "failed to update fdw on rg {}: {}", core::Quote(group.MarloName), err);
  }
  log_->Debugf("update fdw on {}", group.MarloName);
  if (auto err = (*tx)->PrepareTransaction(ctx, gid)) return core::Errorw(err, "failed to prepare tx: {}", err);
  return {};
}

// Works inside the caller's transaction and neither begins nor prepares it. After an error the
// caller must abandon that transaction.
core::Error Case::PartUpdate(const core::Context& parent, int rgID, const RepGroups& groups, const ClusterData& data,
                             pg::connect::DML& tx) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"repgroup_id", std::to_string(rgID)}});
  // LOCAL ends the setting with the transaction. The number carries no unit, which PostgreSQL
  // reads as milliseconds.
  if (auto err = tx.Exec(ctx, fmt::format("SET LOCAL lock_timeout = {}", lockTimeout.Milliseconds()))) {
    return span->SetError(core::Errorw(err, "couldn't set lock_timeout: {}", err));
  }
  auto locked = [&]() -> core::Error {
    auto rows = tx.Query(ctx, kLockStatement);
    if (!rows) return core::Errorw(rows.error(), "couldn't lock pg_foreign_server: {}", rows.error());
    // The rows are wanted only for their locks, but they must be read to the end: a lock timeout
    // can surface while fetching and is then seen only through Err().
    while ((*rows)->Next()) {
    }
    auto err = (*rows)->Err();
    (*rows)->Close();
    if (err) return core::Errorw(err, "couldn't lock pg_foreign_server, rows Err {}", err);
    return {};
  };
  if (auto err = locked()) {
    auto it = groups.find(rgID);
    // Only a lock timeout gets the longer explanation; other errors are passed on as they are.
    if (it != groups.end() && pg::connect::GetPgErrorCode(err) == kLockNotAvailable) {
      err = lockFailure(ctx, it->second, data, err);
    }
    return span->SetError(err);
  }
  const std::string onShard = groupName(groups, rgID);
  for (const auto& [id, group] : groups) {
    // A group has no need to reach itself. Of groups 1, 2 and 3, a run on 2 alters korvane_rg_1
    // and korvane_rg_3.
    if (id == rgID) continue;
    if (auto err = alterFDWServer(ctx, id, groups, data, tx, onShard)) return span->SetError(err);
  }
  return {};
}

// Adds the gids of prepared transactions, which may be what holds the lock. If the look-up fails
// or finds none, the original error is returned unchanged.
core::Error Case::lockFailure(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                              core::Error err) {
  // The caller's transaction is aborted: the look-up takes a connection
  // of its own.
  auto conn = cs_->GetConnection(ctx, group, data);
  if (!conn) return err;
  ConnCloser closer{ctx, *conn};
  std::string gids;
  if ((*conn)->QueryRow(ctx, kLeftPreparedQuery).Scan(gids) || gids.empty()) return err;
  return core::Errorw(err, "{}; transactions left prepared on {}: {} (see `status transactions`)", err,
                      group.MarloName, gids);
}

// Replaces one server's options by clearing them and then setting the full clause. Everything that
// can fail while building the clause happens before the first statement. Other sessions don't see
// the cleared state, as both statements belong to the caller's uncommitted transaction.
core::Error Case::alterFDWServer(const core::Context& ctx, int otherID, const RepGroups& groups,
                                 const ClusterData& data, pg::connect::DML& tx, std::string_view onShard) {
  const RepGroup& other = groups.at(otherID);
  auto params = cs_->GetConnstrMap(ctx, other, data);
  if (!params) {
    auto err = core::Errorw(params.error(), "failed to get connstr for rg {}: {}", other.MarloName, params.error());
    log_->Error(err);
    return err;
  }
  auto relations = cs_->FormRelationsOpt(ctx);
  if (!relations) return relations.error();
  ProviderRef provider{*provider_};
  auto clause = pg::FormForeignServerOpts(ctx, *params, *relations, provider);
  if (!clause) return clause.error();

  auto clearing = data.Spec.WrapQuery(fmt::format("select korvane.drop_server_options('{}')", ServerName(otherID)));
  if (!clearing) return clearing.error();
  if (auto err = tx.Exec(ctx, *clearing)) {
    auto wrapped = core::Errorw(err, "failed to drop foreign server opts for rgid {} on cluster {}: {}", otherID,
                                onShard, err);
    log_->Error(wrapped);
    return wrapped;
  }
  auto setting = data.Spec.WrapQuery(fmt::format("alter server {} {}", ServerName(otherID), *clause));
  if (!setting) return setting.error();
  if (auto err = tx.Exec(ctx, *setting)) {
    auto wrapped = core::Errorw(err, "failed to set new foreign server opts for rgid {} on cluster {}: {}", otherID,
                                onShard, err);
    log_->Error(wrapped);
    return wrapped;
  }
  return {};
}

// The coordinator's commit is the point of no return. If it fails, no group has been told to
// commit and the error is returned at once.
core::Error CommitPrepared(const core::Context& parent, ClusterStore& cs, const ClusterData& data,
                           const CoordinatorTx& tx, std::string_view gid, const logger::LoggerPtr& log) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"gid", std::string(gid)}});
  // A null tx means there is no coordinator transaction to commit.
  if (tx) {
    if (auto err = tx->Commit(ctx)) return span->SetError(core::Errorw(err, "failed to commit tx: {}", err));
  }
  // The decision is commit: every group must learn it, so a group that
  // failed is tried again (a group done already counts as done).
  core::Error last;
  for (int attempt = 1; attempt <= kCommitAttempts; ++attempt) {
    // The coordinator is passed as null because it has already been committed above.
    last = cs.CommitTx(ctx, data, nullptr, gid);
    if (!last) return {};
    log->Warnw("commit prepared failed", "gid", gid, "attempt", attempt, "error", last);
    // Pauses only between attempts, so three attempts have two pauses. If the context ends during
    // a pause the loop stops and the last commit error is reported.
    if (attempt < kCommitAttempts && ctx.Sleep(commitRetryPause)) break;
  }
  return span->SetError(core::Errorw(last, "failed to commit tx: {}", last));
}

// Returns nothing on purpose: callers are already handling an error, and a failed rollback is
// logged without replacing it.
void RollbackPrepared(const core::Context& ctx, ClusterStore& cs, const ClusterData& data, const CoordinatorTx& tx,
                      std::string_view gid, const logger::LoggerPtr& log) {
  if (auto err = cs.RollbackTx(ctx, data, tx, gid)) log->Warnw("rollback tx error", "error", err);
}

}  // namespace vvz::cases::update::fdw
