// Stages 5 and 6: the partitions of the sharded tables, found by their
// names on every group, and the sub-partition layout of each sub-
// partitioned table on the target group.

#include <algorithm>
#include <map>

#include "internal/cases/schema/recover/stages.h"
#include "internal/tracing/span.h"

namespace vvz::cases::schema::recover {

namespace {

// Schemas whose relations are ignored by the partition searches. It is a macro because adjacent
// string literals are joined at compile time, which a constexpr pointer could not do.
#define KV_LEFT_OUT "('pg_catalog', 'information_schema', 'pg_toast', 'korvane')"

// Partitions that are local tables.
constexpr const char* kSimpleParts =
    "SELECT c.oid AS oid, (substring(c.relname from '_(\\d+)$'))::bigint AS pnum, i.inhparent AS inhparent, "
    "np.nspname AS namespace, cp.relname AS table_name "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "JOIN pg_inherits i ON i.inhrelid = c.oid "
    "JOIN pg_class cp ON cp.oid = i.inhparent JOIN pg_namespace np ON np.oid = cp.relnamespace "
    "WHERE c.relkind = 'r' AND n.nspname NOT IN " KV_LEFT_OUT " "
    "AND c.relname ~ '.*_\\d+$' AND c.relname !~ '.*_\\d+_\\d+$' "
    "ORDER BY c.oid, pnum";

// Partitioned partitions that hold local sub-partitions: one row per
// holding partition.
constexpr const char* kPartitionedPartsWithSubParts =
    "SELECT c.oid AS oid, (substring(c.relname from '_(\\d+)$'))::bigint AS pnum, i.inhparent AS inhparent, "
    "np.nspname AS namespace, cp.relname AS table_name "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "JOIN pg_inherits i ON i.inhrelid = c.oid "
    "JOIN pg_class cp ON cp.oid = i.inhparent JOIN pg_namespace np ON np.oid = cp.relnamespace "
    "WHERE c.relkind = 'p' AND n.nspname NOT IN " KV_LEFT_OUT " "
    "AND c.relname ~ '.*_\\d+$' AND c.relname !~ '.*_\\d+_\\d+$' "
    "AND c.oid IN (SELECT si.inhparent FROM pg_class s JOIN pg_namespace sn ON sn.oid = s.relnamespace "
    "JOIN pg_inherits si ON si.inhrelid = s.oid "
    "WHERE s.relkind = 'r' AND sn.nspname NOT IN " KV_LEFT_OUT " AND s.relname ~ '^(.*)_\\d+_\\d+$') "
    "ORDER BY c.oid, pnum";

// Partitioned partitions of the target without any child named after
// them.
constexpr const char* kPartitionedParts =
    "SELECT c.oid AS oid, (substring(c.relname from '_(\\d+)$'))::bigint AS pnum, i.inhparent AS inhparent, "
    "'' AS namespace, '' AS table_name "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "JOIN pg_inherits i ON i.inhrelid = c.oid "
    "WHERE c.relkind = 'p' AND n.nspname NOT IN " KV_LEFT_OUT " AND c.relname ~ '.*_\\d+$' "
    "AND NOT EXISTS (SELECT 1 FROM pg_inherits i2 JOIN pg_class c2 ON c2.oid = i2.inhrelid "
    "WHERE i2.inhparent = c.oid AND (c2.relname ~ ('^' || c.relname || '_\\d+$') "
    "OR c2.relname ~ ('^' || c.relname || '_\\d+_fdw$'))) "
    "ORDER BY c.oid, pnum";

// Read on the target, so the oid column holds the object ids that korvane.parts must refer to
// there.
constexpr const char* kShardedMapping =
    "SELECT rel AS oid, nspname AS schema_name, relname AS table_name, nparts AS nparts FROM korvane.sharded_tables";
// The fourth value is at first the object id from the catalog where the partition was found;
// kLocalPartRelids then replaces it where it can.
constexpr const char* kInsertPart = "INSERT INTO korvane.parts(rel, pnum, rgid, partrelid) VALUES ($1, $2, $3, $4)";
// The extension keeps in partrelid the partition's relation on its own
// group: the table where the group holds it, its foreign table elsewhere.
constexpr const char* kLocalPartRelids =
    "UPDATE korvane.parts p SET partrelid = coalesce(to_regclass(format('%I.%I', t.nspname, "
    "t.relname || '_' || p.pnum || CASE WHEN p.rgid = $1 THEN '' ELSE '_fdw' END))::oid, p.partrelid) "
    "FROM korvane.sharded_tables t WHERE t.rel = p.rel";

// The sub-partitions of each sub-partitioned table's first partition (by
// object id) on this group; bounds as the server prints them.
constexpr const char* kSubParts =
    "WITH cand AS ("
    "SELECT c.oid AS oid, (substring(c.relname from '_\\d+_(\\d+)$'))::bigint AS snum, i.inhparent AS part, "
    "ii.inhparent AS rel, pg_get_expr(c.relpartbound, c.oid) AS definition "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "JOIN pg_inherits i ON i.inhrelid = c.oid JOIN pg_inherits ii ON ii.inhrelid = i.inhparent "
    "WHERE c.relkind = 'r' AND n.nspname NOT IN " KV_LEFT_OUT " AND c.relname ~ '^(.*)_\\d+_\\d+$'), "
    "firsts AS (SELECT *, first_value(part) OVER (PARTITION BY rel ORDER BY part) AS first_part FROM cand) "
    "SELECT rel, snum, definition FROM firsts WHERE part = first_part ORDER BY oid";
// The definition is stored as the bound text printed by pg_get_expr, not as a parsed form.
constexpr const char* kInsertSubPart = "INSERT INTO korvane.subparts(rel, snum, definition) VALUES ($1, $2, $3)";

#undef KV_LEFT_OUT

}  // namespace

// ---- partitions ----

StagePtr PartitionsStage::Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                               const RepGroups& groups) const {
  return Make<PartitionsStage>(std::move(cs), std::move(log), data, id, groups);
}

// Gathers partitions from three searches: local tables on every group, partitioned partitions with
// local sub-partitions on every group, and childless partitioned partitions on the target alone. A
// single group that cannot be reached or queried fails the whole call, because a partial list
// would give a wrong count to IsNeeded and missing rows to Execute.
core::Result<std::vector<PartitionsStage::part>> PartitionsStage::getPartitions(const core::Context& ctx,
                                                                               pg::connect::Connect& target) {
  std::vector<part> list;
  // The target is visited as well, over a second connection, while the one passed in stays open
  // for the later queries.
  for (const auto& [id, group] : rgs_) {
    auto conn = connect(ctx, group);
    if (!conn) return core::Fail(conn.error());
    // Scoped to the loop body, so one group's connection is let go before the next group is
    // opened.
    ConnCloser closer(ctx, *conn);
    std::vector<part> simple, partitioned;
    if (auto err = (*conn)->Select(ctx, simple, kSimpleParts)) {
      log_->Errorw("query simple parts", "stage", Name(), "error", err);
      log_->Errorw("get simple parts", "stage", Name(), "shard", group.MarloName, "error", err);
      return core::Fail(err);
    }
    if (auto err = (*conn)->Select(ctx, partitioned, kPartitionedPartsWithSubParts)) {
      log_->Errorw("query partitioned parts with sub parts", "stage", Name(), "error", err);
      log_->Errorw("get partitioned parts", "stage", Name(), "shard", group.MarloName, "error", err);
      return core::Fail(err);
    }
    for (auto* rows : {&simple, &partitioned}) {
      for (auto& p : *rows) {
        // The queries do not return a group id. Both look for local storage, so the group on which
        // a row was found is the one that holds the partition.
        p.RgID = id;
        list.push_back(std::move(p));
      }
    }
  }

  std::vector<ShardedTablesStage::shardedTable> sharded;
  if (auto err = target.Select(ctx, sharded, kShardedMapping)) {
    log_->Errorw("query sharded tables", "stage", Name(), "error", err);
    log_->Errorw("get sharded table mapping", "stage", Name(), "shard", Shard(), "error", err);
    return core::Fail(err);
  }
  // Object ids are local to a database, so the parent id read on another group means nothing on
  // the target. Parents are matched by schema and table name instead: if public.orders is 500 on
  // group 2 and 700 on the target, a partition found on group 2 has its parent changed from 500 to
  // 700.
  std::map<std::string, uint32_t> mapping;
  for (const auto& t : sharded) mapping[t.SchemaName + "." + t.TableName] = t.OID;
  for (auto& p : list) {
    if (auto it = mapping.find(p.Namespace + "." + p.TableName); it != mapping.end()) p.InhParent = it->second;
  }

  // These rows come from the target's own catalog, so their parent ids are already the right ones.
  // They carry no schema or table name and are therefore added only after the translation by name.
  std::vector<part> childless;
  if (auto err = target.Select(ctx, childless, kPartitionedParts)) {
    log_->Errorw("query partitioned parts", "stage", Name(), "error", err);
    log_->Errorw("get partitioned parts", "stage", Name(), "shard", Shard(), "error", err);
    return core::Fail(err);
  }
  // Group ids in the iteration order of rgs_, which fixes the order used for placement below.
  std::vector<int> ids;
  for (const auto& [id, group] : rgs_) ids.push_back(id);
  if (!childless.empty() && !ids.empty()) {
    log_->Warnw("partitions without any child are placed by position", "stage", Name(), "shard", Shard(), "count",
                childless.size());
  }
  // Nothing in the catalogs tells which group owns a childless partition, so groups are dealt out
  // in turn. With ids 1, 2, 3 and four partitions the result is 1, 2, 3, 1. The query orders by
  // object id, which makes the placement repeatable for the same catalog and groups. The check for
  // empty ids also keeps the modulo from dividing by zero.
  for (size_t j = 0; j < childless.size() && !ids.empty(); ++j) {
    childless[j].RgID = ids[j % ids.size()];
    list.push_back(std::move(childless[j]));
  }

  // Orders by object id and then partition number: 40/3, 40/1, 12/7 become 12/7, 40/1, 40/3. Ids
  // from different groups can coincide; rows equal in both keys keep the order in which they were
  // gathered.
  std::stable_sort(list.begin(), list.end(),
                   [](const part& a, const part& b) { return a.OID != b.OID ? a.OID < b.OID : a.PNum < b.PNum; });
  return list;
}

// Compares what the target has stored with what all groups hold now, so a check can involve
// connections to the whole cluster, not just to the target.
core::Result<bool> PartitionsStage::IsNeeded(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = connect(ctx, rg_);
  if (!conn) return core::Fail(span->SetError(conn.error()));
  ConnCloser closer(ctx, *conn);
  auto stored = countRows(ctx, **conn, "korvane.parts", "check korvane.parts");
  if (!stored) return core::Fail(span->SetError(stored.error()));
  // Returning here saves the visit to every group. It also matters for order: Case::Exec asks all
  // stages before executing any, so korvane.sharded_tables, which getPartitions reads, may not
  // have been filled yet.
  if (!*stored) return true;
  auto list = getPartitions(ctx, **conn);
  if (!list) {
    log_->Errorw("get partitions", "stage", Name(), "error", list.error());
    return core::Fail(span->SetError(list.error()));
  }
  // The expected size includes the partitions of every group as well as the childless ones, since
  // each group records the whole set and not only its own share.
  auto needed = decide(*stored, list->size(), ErrPartitionsMismatch, "compare partition count");
  if (!needed) return core::Fail(span->SetError(needed.error()));
  return *needed;
}

// Gathers the list again instead of reusing the one from IsNeeded, because stages executed in
// between may have changed the sharded table mapping that decides the parent ids.
core::Error PartitionsStage::Execute(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = connect(ctx, rg_);
  if (!conn) return span->SetError(conn.error());
  ConnCloser closer(ctx, *conn);
  auto list = getPartitions(ctx, **conn);
  if (!list) {
    log_->Errorw("get partitions", "stage", Name(), "error", list.error());
    return span->SetError(list.error());
  }
  // Inserts and the later update share one transaction, since the rows are not in their final form
  // until partrelid has been rewritten.
  auto err = (*conn)->BeginFunc(ctx, [&](const core::Context& tctx, pg::connect::DML& tx) -> core::Error {
    for (const auto& p : *list) {
      if (auto e = tx.Exec(tctx, kInsertPart, {p.InhParent, p.PNum, p.RgID, p.OID})) {
        log_->Errorw("fill korvane.parts", "stage", Name(), "table", p.TableName, "part", p.OID, "rg_id", p.RgID,
                     "shard", Shard(), "error", e);
        return e;
      }
    }
    // Has to come after the inserts, as it works on the stored rows. For partition 3 of orders it
    // looks up orders_3 when the row belongs to this group and orders_3_fdw otherwise. If no such
    // relation exists, to_regclass gives NULL and coalesce keeps the inserted id. The join needs
    // the table's row in korvane.sharded_tables, so partitions without one are left as inserted.
    if (auto e = tx.Exec(tctx, kLocalPartRelids, {id_})) {
      log_->Errorw("fill korvane.parts", "stage", Name(), "shard", Shard(), "error", e);
      return e;
    }
    return {};
  });
  if (err) log_->Errorw("execute transaction", "stage", Name(), "shard", Shard(), "error", err);
  return span->SetError(err);
}

// ---- sub-partitions ----

StagePtr SubPartitionsStage::Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                                  const RepGroups& groups) const {
  return Make<SubPartitionsStage>(std::move(cs), std::move(log), data, id, groups);
}

// Returns the layout of each sub-partitioned table once, taken from its lowest-numbered partition
// by object id. If partitions 10 and 20 each have sub-partitions 0 to 2, only the three under 10
// are returned. Just partitions with local sub-partitions on this group are candidates, so the
// first one may differ between groups. The rel value is the grandparent read on the target itself
// and needs no translation.
core::Result<std::vector<SubPartitionsStage::subPart>> SubPartitionsStage::getSubParts(const core::Context& ctx,
                                                                                      pg::connect::Connect& conn) {
  std::vector<subPart> out;
  if (auto err = conn.Select(ctx, out, kSubParts)) {
    log_->Errorw("query subparts", "stage", Name(), "error", err);
    return core::Fail(err);
  }
  return out;
}

core::Result<bool> SubPartitionsStage::IsNeeded(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = connect(ctx, rg_);
  if (!conn) return core::Fail(span->SetError(conn.error()));
  ConnCloser closer(ctx, *conn);
  auto stored = countRows(ctx, **conn, "korvane.subparts", "check korvane.subparts");
  if (!stored) return core::Fail(span->SetError(stored.error()));
  // As with partitions, nothing stored means there is work, and the catalog query is skipped.
  if (!*stored) return true;
  auto rows = getSubParts(ctx, **conn);
  if (!rows) {
    log_->Errorw("get subparts", "stage", Name(), "error", rows.error());
    return core::Fail(span->SetError(rows.error()));
  }
  // Both sides count one layout per table, not every sub-partition in the catalog: two tables with
  // 3 and 4 sub-partitions per partition give 7, however many partitions they have.
  auto needed = decide(*stored, rows->size(), ErrSubPartitionsMismatch, "compare sub partition count");
  if (!needed) return core::Fail(span->SetError(needed.error()));
  return *needed;
}

// Unlike PartitionsStage, this uses the target's connection alone, both for reading the layout and
// for writing it.
core::Error SubPartitionsStage::Execute(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto conn = connect(ctx, rg_);
  if (!conn) return span->SetError(conn.error());
  ConnCloser closer(ctx, *conn);
  auto rows = getSubParts(ctx, **conn);
  if (!rows) {
    log_->Errorw("get subparts", "stage", Name(), "shard", Shard(), "error", rows.error());
    return span->SetError(rows.error());
  }
  // The rows are captured by reference and were fully read beforehand, so no query result is
  // pending on the connection while the inserts run. A failed insert leaves the remaining rows
  // untried.
  auto err = (*conn)->BeginFunc(ctx, [&](const core::Context& tctx, pg::connect::DML& tx) -> core::Error {
    for (const auto& s : *rows) {
      if (auto e = tx.Exec(tctx, kInsertSubPart, {s.Rel, s.SNum, s.Definition})) {
        log_->Errorw("fill korvane.subparts", "stage", Name(), "subpart", s.Rel, "shard", Shard(), "error", e);
        return e;
      }
    }
    return {};
  });
  if (err) log_->Errorw("execute transaction", "stage", Name(), "shard", Shard(), "error", err);
  return span->SetError(err);
}

}  // namespace vvz::cases::schema::recover
