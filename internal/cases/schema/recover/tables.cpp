// Stages 3 and 4: the global tables (present on every group) and the
// sharded tables (the partitioned tables of the target group).

#include "internal/cases/schema/recover/stages.h"
#include "internal/tracing/span.h"

namespace vvz::cases::schema::recover {

namespace {

// Keeps ordinary tables only. The pg_inherits test drops inheritance children and leaves their
// parents in, and deptype 'e' marks tables that belong to an extension, which are not user tables
// to recover. Ordering by oid gives a repeatable order for the inserts.
constexpr const char* kGlobalCandidates =
    "SELECT c.oid AS oid, n.nspname AS schema_name, c.relname AS table_name "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relkind = 'r' "
    "AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast', 'korvane') "
    "AND NOT EXISTS (SELECT 1 FROM pg_inherits i WHERE i.inhrelid = c.oid) "
    "AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid "
    "AND d.deptype = 'e') "
    "ORDER BY c.oid";
// Looks up by name because the candidate's oid is that of the target group. PostgreSQL lists in
// information_schema.tables only what the current role may access, so the connecting role needs
// rights on the user tables; a table hidden from it would count as missing.
constexpr const char* kTableExists =
    "SELECT EXISTS (SELECT 1 FROM information_schema.tables WHERE table_schema = $1 AND table_name = $2)";
constexpr const char* kInsertGlobal = "INSERT INTO korvane.global_tables(relid, relname, nspname) VALUES ($1, $2, $3)";
constexpr const char* kRecreateGlobal = "SELECT korvane.recreate_global_table_objects($1)";

// NOT relispartition leaves the top of each partition tree, so a partition that is itself
// partitioned is not taken for a sharded table. The LEFT JOIN keeps a table without partitions,
// and COUNT(i.inhrelid) gives it 0, where COUNT(*) would give 1.
constexpr const char* kShardedCandidates =
    "SELECT c.oid AS oid, n.nspname AS schema_name, c.relname AS table_name, COUNT(i.inhrelid) AS nparts "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_inherits i ON i.inhparent = c.oid "
    "WHERE c.relkind = 'p' AND NOT c.relispartition "
    "AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid "
    "AND d.deptype = 'e') "
    "GROUP BY c.oid, n.nspname, c.relname ORDER BY c.oid";
// The table name comes before the schema name here, while the updates below take the schema first.
// Keep the argument lists in step, since both are strings and a swap would go unnoticed.
constexpr const char* kInsertSharded =
    "INSERT INTO korvane.sharded_tables(rel, relname, nspname, nparts) VALUES ($1, $2, $3, $4)";
// Joins the table to itself to turn colocated_with, an oid of the source group, into a schema and
// name that can be found on the target. The LEFT JOIN still returns a row for a table that is not
// colocated, with both names NULL and its options present.
constexpr const char* kShardedParams =
    "SELECT r.nspname, r.relname, t.options FROM korvane.sharded_tables t "
    "LEFT JOIN korvane.sharded_tables r ON t.colocated_with = r.rel WHERE t.nspname = $1 AND t.relname = $2";
constexpr const char* kUpdateColocated =
    "UPDATE korvane.sharded_tables SET colocated_with = $1 WHERE nspname = $2 AND relname = $3";
// COALESCE keeps the stored options when the source has NULL, so the update can be issued for
// every table without a check first.
constexpr const char* kUpdateOptions =
    "UPDATE korvane.sharded_tables SET options = COALESCE($1, options) WHERE nspname = $2 AND relname = $3";

}  // namespace

// ---- global tables ----

StagePtr GlobalTablesStage::Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                                 const RepGroups& groups) const {
  return Make<GlobalTablesStage>(std::move(cs), std::move(log), data, id, groups);
}

// Starts from the candidates behind conn and strikes out those another group lacks, so what
// remains is the intersection. With a, b and c on the target, a group without b and another
// without c leave only a. It issues one existence query for each surviving table on each group.
core::Result<std::vector<GlobalTablesStage::globalTable>> GlobalTablesStage::globalTables(const core::Context& ctx,
                                                                                         pg::connect::Connect& conn) {
  std::vector<globalTable> tables;
  if (auto err = conn.Select(ctx, tables, kGlobalCandidates)) {
    log_->Errorw("query global tables", "stage", Name(), "error", err);
    log_->Errorw("get global tables", "stage", Name(), "shard", Shard(), "error", err);
    return core::Fail(err);
  }
  for (const auto& [id, group] : rgs_) {
    // Nothing left to check, so the remaining groups need no connection.
    if (tables.empty()) break;
    auto other = connect(ctx, group);
    // A group that cannot be reached fails the whole lookup. Skipping it could declare a table
    // global that this group does not have.
    if (!other) {
      log_->Errorw("get global tables", "stage", Name(), "shard", Shard(), "error", other.error());
      return core::Fail(other.error());
    }
    ConnCloser closer(ctx, *other);
    // Runs backwards because erase moves the later elements down, and those have been checked
    // already. Removing index 1 of 3 shifts index 2 into its place, and the loop goes on with 0.
    // Testing i-- > 0 also stops the unsigned index at zero and handles an empty list.
    for (size_t i = tables.size(); i-- > 0;) {
      bool exists = false;
      if (auto err = (*other)->Get(ctx, exists, kTableExists, {tables[i].SchemaName, tables[i].TableName})) {
        log_->Errorw("query from information_schema.tables", "stage", Name(), "error", err);
        log_->Errorw("check global table in rg", "stage", Name(), "table", tables[i].TableName, "shard",
                     group.MarloName, "error", err);
        log_->Errorw("get global tables", "stage", Name(), "shard", Shard(), "error", err);
        return core::Fail(err);
      }
      if (!exists) tables.erase(tables.begin() + static_cast<ptrdiff_t>(i));
    }
  }
  return tables;
}

core::Result<bool> GlobalTablesStage::IsNeeded(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = connect(ctx, rg_);
  if (!conn) return core::Fail(span->SetError(conn.error()));
  ConnCloser closer(ctx, *conn);
  auto stored = countRows(ctx, **conn, "korvane.global_tables", "check korvane.global_tables");
  if (!stored) return core::Fail(span->SetError(stored.error()));
  // No stored rows means recovery is needed, decided without connecting to the other groups. This
  // is also the answer when there are no global tables at all; Execute then has nothing to insert.
  if (!*stored) return true;
  auto tables = globalTables(ctx, **conn);
  if (!tables) return core::Fail(span->SetError(tables.error()));
  // Only the numbers of rows and tables are passed on, so an equal count says nothing about
  // whether the names agree.
  auto needed = decide(*stored, tables->size(), ErrGlobalTablesMismatch, "compare global table count");
  if (!needed) return core::Fail(span->SetError(needed.error()));
  return *needed;
}

core::Error GlobalTablesStage::Execute(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = connect(ctx, rg_);
  if (!conn) return span->SetError(conn.error());
  ConnCloser closer(ctx, *conn);
  // Searched afresh, because IsNeeded does not keep the list it found. Execute can therefore run
  // without IsNeeded having been called.
  auto tables = globalTables(ctx, **conn);
  if (!tables) return span->SetError(tables.error());
  // Both loops run in one transaction, so the new rows and the recreated objects belong together;
  // the first error leaves the function and is returned by BeginFunc.
  auto err = (*conn)->BeginFunc(ctx, [&](const core::Context& tctx, pg::connect::DML& tx) -> core::Error {
    for (const auto& t : *tables) {
      if (auto e = tx.Exec(tctx, kInsertGlobal, {t.OID, t.TableName, t.SchemaName})) {
        log_->Errorw("fill korvane.global_tables", "stage", Name(), "table", t.TableName, "shard", Shard(), "error",
                     e);
        return e;
      }
    }
    // A second loop rather than a step of the first: when the first table's objects are recreated,
    // korvane.global_tables already holds the rows of all the tables.
    for (const auto& t : *tables) {
      if (auto e = tx.Exec(tctx, kRecreateGlobal, {t.OID})) {
        log_->Errorw("recreate global table objects", "stage", Name(), "table", t.TableName, "shard", Shard(),
                     "error", e);
        return e;
      }
    }
    return {};
  });
  if (err) log_->Errorw("execute transaction", "stage", Name(), "shard", Shard(), "error", err);
  // Also the path of success: SetError hands back the error it is given, and an empty one means
  // the stage is done.
  return span->SetError(err);
}

// ---- sharded tables ----

StagePtr ShardedTablesStage::Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                                  const RepGroups& groups) const {
  return Make<ShardedTablesStage>(std::move(cs), std::move(log), data, id, groups);
}

core::Result<std::vector<ShardedTablesStage::shardedTable>> ShardedTablesStage::getShardedTable(
    const core::Context& ctx, pg::connect::Connect& conn) {
  std::vector<shardedTable> out;
  if (auto err = conn.Select(ctx, out, kShardedCandidates)) {
    log_->Errorw("query sharded tables", "stage", Name(), "error", err);
    return core::Fail(err);
  }
  return out;
}

core::Result<bool> ShardedTablesStage::IsNeeded(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = connect(ctx, rg_);
  if (!conn) return core::Fail(span->SetError(conn.error()));
  ConnCloser closer(ctx, *conn);
  auto stored = countRows(ctx, **conn, "korvane.sharded_tables", "check korvane.sharded_tables");
  if (!stored) return core::Fail(span->SetError(stored.error()));
  // As with the global tables, an empty metadata table settles the matter before the catalogs are
  // read.
  if (!*stored) return true;
  auto rows = getShardedTable(ctx, **conn);
  if (!rows) {
    log_->Errorw("get sharded table", "stage", Name(), "shard", Shard(), "error", rows.error());
    return core::Fail(span->SetError(rows.error()));
  }
  auto needed = decide(*stored, rows->size(), ErrShardedTablesMismatch, "compare sharded table count");
  if (!needed) return core::Fail(span->SetError(needed.error()));
  return *needed;
}

core::Error ShardedTablesStage::Execute(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = connect(ctx, rg_);
  if (!conn) return span->SetError(conn.error());
  ConnCloser closer(ctx, *conn);
  auto rows = getShardedTable(ctx, **conn);
  if (!rows) {
    log_->Errorw("get sharded table", "stage", Name(), "shard", Shard(), "error", rows.error());
    return span->SetError(rows.error());
  }
  // The inserts and the updates from the source share this transaction, so rows without their
  // colocation and options are not committed when the source cannot be read.
  auto err = (*conn)->BeginFunc(ctx, [&](const core::Context& tctx, pg::connect::DML& tx) -> core::Error {
    for (const auto& r : *rows) {
      if (auto e = tx.Exec(tctx, kInsertSharded, {r.OID, r.TableName, r.SchemaName, r.NParts})) {
        log_->Errorw("fill korvane.sharded_tables", "stage", Name(), "table", r.TableName, "shard", Shard(),
                     "error", e);
        return e;
      }
    }
    // Without a source the catalogs tell nothing about colocation or options, so those columns
    // stay as the insert left them.
    if (!sourceRg_) return {};
    if (auto e = updateShardedTablesFromSource(tctx, tx, *rows)) {
      log_->Errorw("update korvane.sharded_tables from source", "stage", Name(), "shard", Shard(), "error", e);
      return e;
    }
    return {};
  });
  if (err) log_->Errorw("execute transaction", "stage", Name(), "shard", Shard(), "error", err);
  return span->SetError(err);
}

// Reads each table's colocation partner and options on the source by name and writes them to the
// target through tx. Only the source connection is opened here; the target's updates must go
// through tx, because the inserted rows are not yet visible to other connections.
core::Error ShardedTablesStage::updateShardedTablesFromSource(const core::Context& ctx, pg::connect::DML& tx,
                                                              const std::vector<shardedTable>& rows) {
  auto source = connect(ctx, *sourceRg_);
  if (!source) return source.error();
  ConnCloser closer(ctx, *source);
  for (const auto& r : rows) {
    std::optional<std::string> colSchema, colName, options;
    if (auto err = (*source)->QueryRow(ctx, kShardedParams, {r.SchemaName, r.TableName}).Scan(colSchema, colName,
                                                                                             options)) {
      log_->Errorw("query sharded table params from korvane.sharded_tables", "stage", Name(), "error", err);
      log_->Errorw("get sharded table params from source", "stage", Name(), "table", r.TableName, "shard",
                   sourceRg_->MarloName, "error", err);
      return err;
    }
    // Both are empty when the source table is not colocated; colocated_with is then left alone.
    if (colSchema && colName) {
      // Translates the partner's name into the target's oid. If the source colocates items with
      // orders, and orders has oid 24576 on the target, 24576 is written whatever its oid on the
      // source. A partner that is not among the rows matches nothing, and the table stays without
      // colocation, with no error.
      for (const auto& c : rows) {
        if (c.SchemaName != *colSchema || c.TableName != *colName) continue;
        if (auto err = tx.Exec(ctx, kUpdateColocated, {c.OID, r.SchemaName, r.TableName})) {
          log_->Errorw("update collocated_with from source", "stage", Name(), "table", r.TableName, "shard",
                       Shard(), "error", err);
          return err;
        }
        // Schema and name together are unique in a database, so there is no second match to look
        // for.
        break;
      }
    }
    if (auto err = tx.Exec(ctx, kUpdateOptions, {options, r.SchemaName, r.TableName})) {
      log_->Errorw("update options from source", "stage", Name(), "table", r.TableName, "shard", Shard(), "error",
                   err);
      return err;
    }
  }
  return {};
}

}  // namespace vvz::cases::schema::recover
