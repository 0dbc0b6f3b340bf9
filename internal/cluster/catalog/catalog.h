#pragma once
// The sharding extension's catalogue as the cluster store reaches it: which
// tables are sharded, into how many partitions, which group holds each
// partition, and which tables are global, read from one replication group;
// the "relations" option of the foreign servers made from the global
// tables; and maintenance mode switched off on every group at once.
//
// Kept apart from the cluster store's own library because switching
// maintenance off goes through the broadcaster, which itself builds on the
// cluster store.
//
//   auto dict = catalog::GetExtensionDictionary(ctx, store);
//   auto relations = catalog::FormRelationsOpt(ctx, store);
//   auto err = catalog::DisableKorvaneMaintenance(ctx, store, *pg::broadcast::NewBuilderFactory());

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cluster/store.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/records.h"
#include "internal/pg/broadcast/builder.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cluster::catalog {

using entities::cluster::ExtensionDictionary;
using entities::cluster::GlobalTable;
using entities::cluster::ShardedTable;

// The store lists no replication group.
inline const core::Error ErrNoRepgroupsInCluster = core::Sentinel("no repgroups in cluster");

// The catalogue, read from the first group of the store's group list over
// its superuser connection. Fails with the store's errors unchanged,
// ErrNoRepgroupsInCluster, "get connstr for rg %s: %w", "unable to connect
// to database: %w" or a statement's error.
core::Result<ExtensionDictionary> GetExtensionDictionary(const core::Context& ctx, const ClusterStorePtr& store);
// The catalogue as one given group holds it.
core::Result<ExtensionDictionary> GetExtensionDictionaryOnShard(const core::Context& ctx,
                                                                const ClusterStorePtr& store, const RepGroup& group);
// The two lists of GetExtensionDictionary (a connection-string failure
// comes back unwrapped).
core::Result<std::pair<std::vector<ShardedTable>, std::vector<GlobalTable>>> GetTables(const core::Context& ctx,
                                                                                      const ClusterStorePtr& store);
// The global tables as the foreign servers' "relations" option; the empty
// text for a cluster without groups.
core::Result<std::string> FormRelationsOpt(const core::Context& ctx, const ClusterStorePtr& store);
// "select korvane.disable_maintenance()" on every group in one
// transaction each, ended by two-phase commit: every group or none.
core::Error DisableKorvaneMaintenance(const core::Context& ctx, const ClusterStorePtr& store,
                                      pg::broadcast::BuilderFactory& factory);

// ---- the reads over one connection and the texts they use ----

// Sharded tables in the order the server returns them, each with its
// partition map (partition number to group id, 0 where no group is
// recorded). A partition number outside the table's partitions, or a
// negative partition count, is an error. All or nothing.
core::Result<std::vector<ShardedTable>> ReadShardedTables(const core::Context& ctx, pg::connect::DML& conn);
// Global tables by schema, then name.
core::Result<std::vector<GlobalTable>> ReadGlobalTables(const core::Context& ctx, pg::connect::DML& conn);

// The partitions statement of one table, its qualified name as a literal.
std::string PartitionsQuery(std::string_view schema, std::string_view relname);
// Schema and name of each table quoted as identifiers, joined by ".",
// the tables separated by ", ".
std::string RelationsOpt(const std::vector<GlobalTable>& tables);

}  // namespace vvz::cluster::catalog
