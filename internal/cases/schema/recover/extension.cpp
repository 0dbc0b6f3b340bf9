// Stages 1, 2 and 7: the extension, its list of replication groups and its
// list of tablespaces, each from the target group's own catalogs.

#include <algorithm>

#include "internal/cases/schema/recover/stages.h"
#include "internal/tracing/span.h"

namespace vvz::cases::schema::recover {

namespace {

// EXISTS yields one row whether or not the extension is there, so Get has a boolean to read in
// both cases.
constexpr const char* kExtensionExists = "SELECT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'korvane')";
// CASCADE also installs the extensions this one depends on. There is no IF NOT EXISTS, so running
// it where the extension is present fails; IsNeeded has to be asked first.
constexpr const char* kCreateExtension = "CREATE EXTENSION korvane CASCADE";

// The group id is taken from the digits that end the server name: a server called rg_12 gives id
// 12. Naming servers differently would break the link between servers and groups.
constexpr const char* kForeignServers =
    "SELECT (substring(srvname from '(\\d+)$'))::integer AS id, oid AS srvid FROM pg_foreign_server";
// srvid is stored as NULL for the target group itself, which servers adds without a server id.
constexpr const char* kInsertRepGroup = "INSERT INTO korvane.repgroups(id, srvid) VALUES ($1, $2)";

// The numeric suffix of the location becomes a placeholder, so /data/ts_3 is read as
// /data/ts_{rgid} and the text no longer depends on the group it came from. Tablespaces whose
// location has no such suffix, the built-in ones among them, are left out.
constexpr const char* kTablespaces =
    "SELECT oid AS spcoid, spcname, "
    "REGEXP_REPLACE(pg_tablespace_location(oid), '_[0-9]+$', '_{rgid}') AS location "
    "FROM pg_tablespace WHERE pg_tablespace_location(oid) ~ '_[0-9]+$'";
constexpr const char* kInsertTablespace =
    "INSERT INTO korvane.tablespaces(spcoid, spcname, location) VALUES ($1, $2, $3)";

}  // namespace

// ---- extension ----

StagePtr ExtensionStage::Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                              const RepGroups& groups) const {
  return Make<ExtensionStage>(std::move(cs), std::move(log), data, id, groups);
}

core::Result<bool> ExtensionStage::IsNeeded(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = connect(ctx, rg_);
  if (!conn) return core::Fail(span->SetError(conn.error()));
  // Must follow the failure check because it dereferences conn. Being declared last, it is
  // destroyed before conn and the span guard, on the error returns below as well as on success.
  ConnCloser closer(ctx, *conn);
  bool exists = false;
  if (auto err = (*conn)->Get(ctx, exists, kExtensionExists)) {
    log_->Errorw("check extension korvane", "stage", Name(), "shard", Shard(), "error", err);
    return core::Fail(span->SetError(err));
  }
  return !exists;
}

// Connects afresh, since the connection opened by IsNeeded is held only for the length of that
// call.
core::Error ExtensionStage::Execute(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = connect(ctx, rg_);
  if (!conn) return span->SetError(conn.error());
  ConnCloser closer(ctx, *conn);
  if (auto err = (*conn)->Exec(ctx, kCreateExtension)) {
    log_->Errorw("create extension korvane", "stage", Name(), "shard", Shard(), "error", err);
    return span->SetError(err);
  }
  return {};
}

// ---- replication groups ----

StagePtr RepGroupsStage::Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                              const RepGroups& groups) const {
  return Make<RepGroupsStage>(std::move(cs), std::move(log), data, id, groups);
}

// Builds the full expected list of groups as seen from the target. On group 2 with servers for 1
// and 3, the result is 1 with its server, 2 without one, and 3 with its server. IsNeeded uses its
// size and Execute its rows, so both work from the same definition.
core::Result<std::vector<RepGroupsStage::foreignServer>> RepGroupsStage::servers(const core::Context& ctx,
                                                                                 pg::connect::Connect& conn) {
  std::vector<foreignServer> out;
  if (auto err = conn.Select(ctx, out, kForeignServers)) {
    log_->Errorw("query foreign servers", "stage", Name(), "error", err);
    return core::Fail(err);
  }
  // No foreign server is looked up for the group's own entry, so it is added by hand; without it
  // the list would be one short of the rows Execute stores.
  out.push_back(foreignServer{.ID = id_, .ServerID = std::nullopt});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

core::Result<bool> RepGroupsStage::IsNeeded(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = connect(ctx, rg_);
  if (!conn) return core::Fail(span->SetError(conn.error()));
  ConnCloser closer(ctx, *conn);
  auto stored = countRows(ctx, **conn, "korvane.repgroups", "check korvane.repgroups");
  if (!stored) return core::Fail(span->SetError(stored.error()));
  // A zero or empty result from countRows settles the matter before the catalogs are read; decide
  // is reached only with something to compare.
  if (!*stored) return true;
  auto list = servers(ctx, **conn);
  if (!list) {
    log_->Errorw("get foreign servers", "stage", Name(), "error", list.error());
    return core::Fail(span->SetError(list.error()));
  }
  // Only the two counts are handed over, so a table with the right number of rows but different
  // contents cannot be told apart here.
  auto needed = decide(*stored, list->size(), ErrRepGroupsMismatch, "compare replication group count");
  if (!needed) return core::Fail(span->SetError(needed.error()));
  return *needed;
}

core::Error RepGroupsStage::Execute(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = connect(ctx, rg_);
  if (!conn) return span->SetError(conn.error());
  ConnCloser closer(ctx, *conn);
  auto list = servers(ctx, **conn);
  if (!list) {
    log_->Errorw("get foreign servers", "stage", Name(), "shard", Shard(), "error", list.error());
    return span->SetError(list.error());
  }
  // The list is read before the transaction starts, and all inserts go through tx so that they
  // belong to one transaction. The first failed insert ends the loop and hands its error to
  // BeginFunc.
  auto err = (*conn)->BeginFunc(ctx, [&](const core::Context& tctx, pg::connect::DML& tx) -> core::Error {
    for (const auto& s : *list) {
      if (auto e = tx.Exec(tctx, kInsertRepGroup, {s.ID, s.ServerID})) {
        log_->Errorw("fill korvane.repgroups", "stage", Name(), "shard", Shard(), "error", e);
        return e;
      }
    }
    return {};
  });
  if (err) log_->Errorw("execute transaction", "stage", Name(), "shard", Shard(), "error", err);
  // Reached on success too: SetError then receives an empty error, and its return value is the
  // result in both cases.
  return span->SetError(err);
}

// ---- tablespaces ----

StagePtr TablespacesStage::Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                                const RepGroups& groups) const {
  return Make<TablespacesStage>(std::move(cs), std::move(log), data, id, groups);
}

// Shared by IsNeeded and Execute, so the count that is compared and the rows that are inserted
// come from the same query. A target without suffixed tablespaces gives an empty list, not an
// error.
core::Result<std::vector<TablespacesStage::tablespace>> TablespacesStage::tablespaces(const core::Context& ctx,
                                                                                      pg::connect::Connect& conn) {
  std::vector<tablespace> out;
  if (auto err = conn.Select(ctx, out, kTablespaces)) {
    log_->Errorw("query tablespaces", "stage", Name(), "error", err);
    log_->Errorw("get tablespaces", "stage", Name(), "shard", Shard(), "error", err);
    return core::Fail(err);
  }
  return out;
}

core::Result<bool> TablespacesStage::IsNeeded(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = connect(ctx, rg_);
  if (!conn) return core::Fail(span->SetError(conn.error()));
  ConnCloser closer(ctx, *conn);
  auto stored = countRows(ctx, **conn, "korvane.tablespaces", "check korvane.tablespaces");
  if (!stored) return core::Fail(span->SetError(stored.error()));
  if (!*stored) return true;
  auto list = tablespaces(ctx, **conn);
  if (!list) return core::Fail(span->SetError(list.error()));
  // The expected count covers suffixed tablespaces only, matching what Execute inserts; counting
  // all of pg_tablespace would never agree because of the built-in ones.
  auto needed = decide(*stored, list->size(), ErrTablespacesMismatch, "compare tablespace count");
  if (!needed) return core::Fail(span->SetError(needed.error()));
  return *needed;
}

core::Error TablespacesStage::Execute(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = connect(ctx, rg_);
  if (!conn) return span->SetError(conn.error());
  ConnCloser closer(ctx, *conn);
  auto list = tablespaces(ctx, **conn);
  if (!list) return span->SetError(list.error());
  // An empty list still opens a transaction, which then inserts nothing and returns an empty error
  // from the callback.
  auto err = (*conn)->BeginFunc(ctx, [&](const core::Context& tctx, pg::connect::DML& tx) -> core::Error {
    for (const auto& t : *list) {
      if (auto e = tx.Exec(tctx, kInsertTablespace, {t.Spcoid, t.Spcname, t.Location})) {
        log_->Errorw("fill korvane.tablespaces", "stage", Name(), "tablespace", t.Spcname, "shard", Shard(), "error",
                     e);
        return e;
      }
    }
    return {};
  });
  if (err) log_->Errorw("execute transaction", "stage", Name(), "shard", Shard(), "error", err);
  return span->SetError(err);
}

}  // namespace vvz::cases::schema::recover
