/*
 * Checks that global and sharded tables are known on every replication group and reports tables
 * that belong to neither kind. For each group, fetchTablesOnRepGroup takes the distributed tables
 * from the extension dictionary and the local ones from a catalog query. fetchTables merges the
 * answers into maps, keyed by table name for distributed tables but by group for local ones.
 * checkTables warns about local tables, then runs compareTables once per distributed kind and
 * fails if either is inconsistent.
 */
#include "internal/cases/schema/verify/registry/checks/table/table.h"

#include <algorithm>

#include "internal/cases/schema/verify/collect.h"
#include "internal/cases/schema/verify/registry/registry.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/quote.h"
#include "internal/tracing/span.h"

namespace vvz::cases::schema::verify::checks::table {

namespace {

// Lists ordinary tables that the extension does not track. The left join to pg_inherits with the
// inhparent test drops child tables: if events_1 inherits from events, its row has a parent and is
// filtered out, so partitions are not reported as local tables. Partitioned parents are left out
// by relkind = 'r'.
constexpr const char* kLocalTablesQuery = R"(SELECT quote_ident(n.nspname) || '.' || quote_ident(c.relname) AS table
FROM pg_class c
JOIN pg_namespace n ON c.relnamespace = n.oid
LEFT JOIN pg_inherits i ON c.oid = i.inhrelid
WHERE c.oid NOT IN (
    SELECT rel FROM korvane.sharded_tables
    UNION
    SELECT relid FROM korvane.global_tables
)
AND n.nspname NOT LIKE 'pg_%'
AND n.nspname != 'korvane'
AND n.nspname != 'korvane_internal'
AND n.nspname != 'information_schema'
AND c.relkind = 'r'
AND i.inhparent IS NULL)";

// Evaluated at static initialization so that the registry learns of the check without an explicit
// call.
const bool kRegistered = (registry::Register(kType, registry::MakeBuilder(New)), true);

}  // namespace

bool Registered() { return kRegistered; }

Check::Check(ClusterStorePtr cs) : cs_(std::move(cs)), log_(logger::silent::New()) {}

Check& Check::WithLogger(logger::LoggerPtr log) {
  // Null leaves the logger unchanged; checkTables and compareTables rely on log_ being set.
  if (log) log_ = std::move(log);
  return *this;
}

core::Result<std::shared_ptr<Check>> New(ClusterStorePtr cs) {
  // Exec uses cs_ straight away, so a null store is refused before a Check exists.
  if (!cs) return core::Fail(ErrInvalidClusterStore);
  return std::make_shared<Check>(std::move(cs));
}

core::Error Check::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  log_->Debug("verifying tables");
  auto data = cs_->GetClusterData(ctx);
  if (!data) return span->SetError(data.error());
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) return span->SetError(groups.error());
  auto info = fetchTables(ctx, *groups, *data);
  if (!info) return span->SetError(info.error());
  if (auto err = checkTables(*info, *groups)) return span->SetError(err);
  return {};
}

core::Result<Check::tablesInfo> Check::fetchTables(const core::Context& ctx, const RepGroups& groups,
                                                   const ClusterData& data) {
  tablesInfo info;
  auto err = Collect<tables>(
      ctx, groups,
      [&](const core::Context& gctx, const RepGroup& group, const Send<tables>& send) {
        return fetchTablesOnRepGroup(gctx, group, data, send);
      },
      [&](tables&& t) {
        for (const auto& name : t.global) info.GlobalTableShards[name].push_back(t.shardName);
        for (const auto& name : t.sharded) info.ShardedTableShards[name].push_back(t.shardName);
        // Only groups with local tables get an entry, so checkTables does not warn about empty
        // lists. The list is moved out, which is fine because t is not used afterwards.
        if (!t.local.empty()) info.ShardLocalTables[t.shardName] = std::move(t.local);
      });
  if (err) return core::Fail(err);
  return info;
}

core::Error Check::fetchTablesOnRepGroup(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                                         const std::function<core::Error(tables)>& send) {
  auto dict = cs_->GetExtensionDictionaryOnShard(ctx, group);
  if (!dict) return dict.error();
  tables t;
  t.shardName = group.MarloName;
  // compareTables looks for these names among the local ones by plain string equality, so the form
  // built here has to agree with the quote_ident form that kLocalTablesQuery returns.
  for (const auto& s : dict->ShardedTables) t.sharded.push_back(pg::MakeFullTableName(s.Schema, s.Relname));
  for (const auto& g : dict->GlobalTables) t.global.push_back(pg::MakeFullTableName(g.Schema, g.Relname));
  auto local = getLocalTables(ctx, group, data);
  if (!local) return local.error();
  t.local = std::move(*local);
  return send(std::move(t));
}

core::Result<std::vector<std::string>> Check::getLocalTables(const core::Context& ctx, const RepGroup& group,
                                                             const ClusterData& data) {
  auto conn = cs_->GetConnection(ctx, group, data, {});
  if (!conn) return core::Fail(conn.error());
  CloseOnExit closer(*conn);
  std::vector<std::string> names;
  if (auto err = (*conn)->Select(ctx, names, kLocalTablesQuery)) return core::Fail(err);
  return names;
}

core::Error Check::checkTables(const tablesInfo& info, const RepGroups& groups) {
  for (const auto& [shard, list] : info.ShardLocalTables) log_->Warnw("found local tables", "tables", list, "shard", shard);
  // Each comparison is stored first, so inconsistent global tables do not keep sharded ones from
  // being checked and logged.
  const bool globalOK = compareTables("global", info.GlobalTableShards, info.ShardLocalTables, groups);
  const bool shardedOK = compareTables("sharded", info.ShardedTableShards, info.ShardLocalTables, groups);
  return globalOK && shardedOK ? core::Error{} : ErrTablesInconsistency;
}

bool Check::compareTables(const std::string& kind, const NameShards& tableShards, const NameShards& localTables,
                          const RepGroups& groups) {
  const auto all = ShardNames(groups);
  bool consistent = true;
  // Only tables known to at least one group appear in tableShards, so a table absent everywhere
  // cannot be noticed here.
  for (const auto& [name, shards] : tableShards) {
    const auto missing = Missing(all, shards);
    if (missing.empty()) continue;
    log_->Errorw(fmt::format("{} table not found", kind), "table", name, "shards", missing);
    for (const auto& shard : missing) {
      // This map is keyed by group, unlike tableShards. With groups a and b, if public.t is global
      // on a only, missing is {b}; when b's local list contains public.t, a second error reports
      // the naming conflict. A group without an entry has no local tables and is skipped.
      auto it = localTables.find(shard);
      if (it == localTables.end()) continue;
      if (std::find(it->second.begin(), it->second.end(), name) != it->second.end())
        log_->Errorw(fmt::format("local table naming conflict with {} table", kind), "table", name, "shard", shard);
    }
    // Set for an absent table whether or not a naming conflict was found.
    consistent = false;
  }
  return consistent;
}

}  // namespace vvz::cases::schema::verify::checks::table
