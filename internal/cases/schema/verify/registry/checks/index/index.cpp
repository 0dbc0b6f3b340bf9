/*
 * Compares indexes between replication groups by their column lists, not by index or table name.
 * Exec reads the groups and the cluster document, Collect runs fetchIndexes for the groups in
 * parallel, and the merge step files each row under its normalised column list. checkIndexes then
 * counts the distinct shards under each list. It is skipped when collection failed, because a
 * partial collection would show gaps that do not exist.
 */
#include "internal/cases/schema/verify/registry/checks/index/index.h"

#include <algorithm>
#include <set>

#include "internal/cases/schema/verify/collect.h"
#include "internal/cases/schema/verify/registry/registry.h"
#include "internal/core/strings.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::schema::verify::checks::index {

namespace {

constexpr const char* kIndexQuery = R"(WITH partitions AS (
	SELECT
		c.relname as partition_name,
		n.nspname as schema_name
	FROM pg_inherits i
	JOIN pg_class c ON i.inhrelid = c.oid
	JOIN pg_namespace n ON n.oid = c.relnamespace
),
all_rels AS (
	SELECT 
		c.relname AS tablename,
		n.nspname AS schemaname
	FROM pg_class c
	JOIN pg_namespace n ON n.oid = c.relnamespace
	UNION
	SELECT
		partition_name,
		schema_name
	FROM partitions)
SELECT
	i.schemaname AS schema_name,
	i.tablename AS table_name,
	i.indexname AS index_name,
	string_agg(a.attname, ',' ORDER BY a.attnum) AS index_columns
FROM pg_indexes i
JOIN all_rels ar ON i.schemaname = ar.schemaname AND i.tablename = ar.tablename
JOIN pg_index ix ON ix.indrelid = (
	SELECT oid FROM pg_class WHERE relname = ar.tablename AND relnamespace = (
		SELECT oid FROM pg_namespace WHERE nspname = ar.schemaname)
	)
JOIN pg_attribute a ON a.attrelid = ix.indexrelid AND a.attnum > 0
GROUP BY i.schemaname, i.tablename, i.indexname)";

const bool kRegistered = (registry::Register(kType, registry::MakeBuilder(New)), true);

}  // namespace

bool Registered() { return kRegistered; }

// The result is the key of Collection, so lists that differ only in order must come out equal:
// "b,a,c" is cut into b, a and c and returned as "a,b,c". An empty string yields one empty part
// and comes back empty.
std::string NormaliseColumns(const std::string& columns) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = columns.find(',', start);
    // Without a further comma the length is npos, which substr takes as the rest of the string, so
    // the last part is stored before the loop ends.
    parts.push_back(columns.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ",";
    out += parts[i];
  }
  return out;
}

Check::Check(ClusterStorePtr cs) : cs_(std::move(cs)), log_(logger::silent::New()) {}

Check& Check::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

core::Result<std::shared_ptr<Check>> New(ClusterStorePtr cs) {
  if (!cs) return core::Fail(ErrInvalidClusterStore);
  return std::make_shared<Check>(std::move(cs));
}

core::Error Check::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  log_->Debug("verifying index check");
  auto read = ReadClusterAndGroups(ctx, *cs_, log_, ReadFirst::Groups);
  if (!read) return span->SetError(read.error());
  auto data = &read->data;
  auto groups = &read->groups;
  Collection collection;
  auto err = Collect<IndexInfo>(
      ctx, *groups,
      [&](const core::Context& gctx, const RepGroup& group, const Send<IndexInfo>& send) -> core::Error {
        if (auto e = fetchIndexes(gctx, group, *data, send))
          return core::Errorw(e, "failed to fetch indexes for repgroup {}: {}", group.MarloName, e);
        return {};
      },
      [&](IndexInfo&& row) {
        // Runs on the single collector thread, so the map needs no lock. The shard name is kept
        // with each row because checkIndexes counts by it.
        collection[NormaliseColumns(row.IndexColumns)].push_back(
            indexMeta{row.SchemaName, row.TableName, row.IndexName, row.ShardName});
      });
  if (!err) err = checkIndexes(collection, groups->size());
  if (err) span->SetError(err);
  return err;
}

core::Error Check::fetchIndexes(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                                const std::function<core::Error(IndexInfo)>& send) {
  auto conn = cs_->GetConnection(ctx, group, data, {});
  if (!conn) {
    log_->Errorw("failed to get connection", "error", conn.error());
    return conn.error();
  }
  CloseOnExit closer(*conn);
  std::vector<IndexInfo> rows;
  // The whole result is read before the first send, so a failed query contributes no rows.
  if (auto err = (*conn)->Select(ctx, rows, kIndexQuery)) {
    log_->Errorw("failed to execute query", "error", err);
    return err;
  }
  for (auto& row : rows) {
    // The query returns no shard column, so the name is filled in here. Left empty, the rows of
    // different groups would count as one shard in checkIndexes.
    row.ShardName = group.MarloName;
    if (auto err = send(std::move(row))) return err;
  }
  return {};
}

core::Error Check::checkIndexes(const Collection& collection, size_t groups) {
  bool mismatch = false;
  for (const auto& [columns, metas] : collection) {
    // A set is needed because one shard can add several rows to the same list, from different
    // tables or indexes. With 3 groups, rows from s1, s1 and s2 give 2 distinct shards, so the
    // list is a mismatch and its three rows are logged; counting rows would give 3 and hide the
    // gap.
    std::set<std::string> shards;
    for (const auto& m : metas) shards.insert(m.shardName);
    if (shards.size() == groups) continue;
    for (const auto& m : metas) {
      log_->Errorw("mismatch indexes", "schema_name", m.schemaName, "index_name", m.indexName, "table_name",
                   m.tableName, "shards", m.shardName, "index_columns", columns);
    }
    mismatch = true;
  }
  if (mismatch) return ErrMismatchIndexes;
  log_->Info("indexes on cluster are OK!");
  return {};
}

}  // namespace vvz::cases::schema::verify::checks::index
