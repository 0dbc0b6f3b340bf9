/*
 * Verifies that the partitions of sharded tables exist on the groups their partition maps name,
 * and that colocated tables keep equal partition numbers on the same group. Exec reads the cluster
 * document, the groups and the extension dictionary, then checks existence before colocation. A
 * failure in the first check ends the run, so the colocation check sees only maps whose group ids
 * were all found. Unlike a check built on Collect, this one goes through the partitions one after
 * another and asks for a connection for each.
 */
#include "internal/cases/schema/verify/registry/checks/partition/partition.h"

#include <algorithm>

#include "internal/cases/schema/verify/collect.h"
#include "internal/cases/schema/verify/registry/registry.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/quote.h"
#include "internal/tracing/span.h"

namespace vvz::cases::schema::verify::checks::partition {

namespace {

// Schema and table name are bound as parameters and compared as plain values, so they are passed
// unquoted; the names built by MakeFullTableName serve only the log messages.
constexpr const char* kTableExistsQuery =
    "SELECT EXISTS (\n"
    "SELECT FROM information_schema.tables \n"
    "WHERE table_schema = $1 \n"
    "AND table_name = $2\n"
    ")";

// Partition numbers start at 0, so n = 3 of a table named orders gives orders_3.
std::string PartitionName(const entities::cluster::ShardedTable& t, size_t n) {
  return t.Relname + "_" + std::to_string(n);
}

// Serves log text only, so an id without a group gives an empty name instead of an error.
std::string ShardOf(const RepGroups& groups, int id) {
  auto it = groups.find(id);
  return it == groups.end() ? std::string() : it->second.MarloName;
}

const bool kRegistered = (registry::Register(kType, registry::MakeBuilder(New)), true);

}  // namespace

bool Registered() { return kRegistered; }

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
  log_->Debug("verifying partitions");
  auto data = cs_->GetClusterData(ctx);
  if (!data) return span->SetError(data.error());
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) return span->SetError(groups.error());
  auto dict = cs_->GetExtensionDictionary(ctx);
  if (!dict) return span->SetError(core::Errorw(dict.error(), "failed to get tables list: {}", dict.error()));
  // Without sharded tables there is nothing to compare, and the check succeeds.
  if (dict->ShardedTables.empty()) {
    log_->Info("no sharded tables");
    return {};
  }
  if (auto err = checkPartitions(ctx, dict->ShardedTables, *groups, *data)) return span->SetError(err);
  log_->Info("partitions in schema are OK");
  if (auto err = checkColocationCorrectness(dict->ShardedTables, *groups)) return span->SetError(err);
  return {};
}

core::Error Check::checkPartitions(const core::Context& ctx, const std::vector<entities::cluster::ShardedTable>& tables,
                                   const RepGroups& groups, const ClusterData& data) {
  bool corrupted = false;
  for (const auto& t : tables) {
    const std::string full = pg::MakeFullTableName(t.Schema, t.Relname);
    log_->Debugw("checking partitions", "table", full);
    // The position in Partmap is the partition number and the value is the id of the group holding
    // it: {1, 2, 1} places partitions 0 and 2 on group 1 and partition 1 on group 2.
    for (size_t n = 0; n < t.Partmap.size(); ++n) {
      const int rgID = t.Partmap[n];
      auto it = groups.find(rgID);
      // An unknown group id ends the check at once, as there is no group to ask for the table. A
      // missing table only sets corrupted, so the loop goes on and one run can log several of
      // them.
      if (it == groups.end()) {
        log_->Errorw("repgroup not found, korvane.parts corrupted", "rgID", rgID, "table", full, "partNum", n);
        return ErrInvalidRepgroupID;
      }
      const std::string part = PartitionName(t, n);
      auto exists = checkTableExist(ctx, t.Schema, part, it->second, data);
      if (!exists) return exists.error();
      if (!*exists) {
        log_->Errorw("table not found, korvane.parts corrupted", "table", pg::MakeFullTableName(t.Schema, part),
                     "repgroup", it->second.MarloName);
        corrupted = true;
      }
    }
  }
  return corrupted ? ErrSchemaCorrupted : core::Error{};
}

core::Result<bool> Check::checkTableExist(const core::Context& ctx, const std::string& schema, const std::string& table,
                                          const RepGroup& group, const ClusterData& data) {
  auto conn = cs_->GetConnection(ctx, group, data, {});
  if (!conn) return core::Fail(conn.error());
  CloseOnExit closer(*conn);
  bool exists = false;
  if (auto err = (*conn)->Get(ctx, exists, kTableExistsQuery, {schema, table})) return core::Fail(err);
  return exists;
}

core::Error Check::checkColocationCorrectness(const std::vector<entities::cluster::ShardedTable>& tables,
                                              const RepGroups& groups) {
  for (const auto& t : tables) {
    // A table counts as colocated only when both the schema and the name of its target are set;
    // otherwise it is passed over.
    if (t.ColocateWithSchema.empty() || t.ColocateWithRelname.empty()) continue;
    const std::string full = pg::MakeFullTableName(t.Schema, t.Relname);
    const std::string with = pg::MakeFullTableName(t.ColocateWithSchema, t.ColocateWithRelname);
    log_->Debugw("check table colocation", "table", full, "colocate_with", with);
    // The target is sought among the sharded tables themselves, so a reference to a table outside
    // that list is an error.
    auto target = std::find_if(tables.begin(), tables.end(), [&](const entities::cluster::ShardedTable& c) {
      return c.Schema == t.ColocateWithSchema && c.Relname == t.ColocateWithRelname;
    });
    if (target == tables.end()) {
      log_->Errorw("colocate with table not found", "table", full, "colocate_with", with);
      return ErrColocateWithNotFound;
    }
    // The first pair that differs ends the loop, though its differing partitions have all been
    // logged by then.
    if (auto err = checkColocatedPartitions(t, *target, groups)) return err;
  }
  log_->Info("colocated tables partitions are OK");
  return {};
}

core::Error Check::checkColocatedPartitions(const entities::cluster::ShardedTable& table,
                                            const entities::cluster::ShardedTable& target, const RepGroups& groups) {
  bool differs = false;
  // Taking the larger count shows a surplus on either side, and the 0 keeps a negative value from
  // becoming a huge size_t. With Nparts 4 and 3 and maps of those lengths, n runs from 0 to 3, and
  // partition 3 is logged as unexpected.
  const size_t count = static_cast<size_t>(std::max({table.Nparts, target.Nparts, 0}));
  for (size_t n = 0; n < count; ++n) {
    const std::string name = pg::MakeFullTableName(table.Schema, PartitionName(table, n));
    // The two length tests must precede the comparison, since they keep n inside both maps; count
    // comes from Nparts, not from the map lengths. If n is past the end of both, the partition is
    // logged as not found.
    if (n >= table.Partmap.size()) {
      log_->Errorw("table not found", "table", name);
      differs = true;
    } else if (n >= target.Partmap.size()) {
      log_->Errorw("table unexpected", "table", name, "location", ShardOf(groups, table.Partmap[n]));
      differs = true;
    } else if (table.Partmap[n] != target.Partmap[n]) {
      log_->Errorw("invalid table location", "table", name, "location", ShardOf(groups, table.Partmap[n]),
                   "expected", ShardOf(groups, target.Partmap[n]));
      differs = true;
    }
  }
  return differs ? ErrDifferentPartitions : core::Error{};
}

}  // namespace vvz::cases::schema::verify::checks::partition
