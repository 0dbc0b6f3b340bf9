/*
 * Reads from a database of the cluster which tables are sharded and which are global, along with
 * the group that holds each partition, and can also broadcast the call that disables korvane
 * maintenance. GetExtensionDictionary and GetTables connect to the first group in the store's
 * list, while GetExtensionDictionaryOnShard connects to the group it is given; after that they
 * share readDictionary. Both lists are read over one connection, one query after another, so each
 * row set is closed before the next query starts. Failures are returned as error values, and a
 * failed read yields no partial dictionary.
 */
#include "internal/cluster/catalog/catalog.h"

#include <optional>

#include "internal/pg/broadcast/cluster_adapter.h"
#include "internal/pg/quote.h"
#include "internal/tracing/span.h"

namespace vvz::cluster::catalog {

namespace {

// The left joins keep tables that are colocated with nothing; their last two columns are then
// null. The column order must match the Scan call in ReadShardedTables.
constexpr const char* kShardedTablesQuery =
    "select n.nspname, c.relname, nparts, cn.nspname colocated_nspname, cc.relname colocated_relname from "
    "korvane.sharded_tables s join \n"
    "pg_class c on (s.rel = c.oid) join\n"
    "pg_namespace n on (c.relnamespace = n.oid) left outer join\n"
    "pg_class cc on (cc.oid = s.colocated_with) left outer join\n"
    "pg_namespace cn on (cn.oid = cc.relnamespace);";

// The ordering makes the list built by RelationsOpt come out the same for the same set of tables.
constexpr const char* kGlobalTablesQuery =
    "select n.nspname, c.relname from korvane.global_tables g join pg_class c on (g.relid = c.oid) \n"
    "join pg_namespace n on (c.relnamespace = n.oid) order by n.nspname, c.relname";

constexpr const char* kDisableMaintenance = "select korvane.disable_maintenance()";

// Closes a row set on every way out.
struct RowsCloser {
  // Held by reference, so a closer must be declared after the row set it closes; it is then
  // destroyed first.
  pg::connect::Rows& rows;
  ~RowsCloser() { rows.Close(); }
};

// Fills table.Partmap, which the caller must already have sized to Nparts. A partition without a
// row keeps its initial 0, and if a number came twice the later row would win.
core::Error readPartmap(const core::Context& ctx, pg::connect::DML& conn, ShardedTable& table) {
  auto rows = conn.Query(ctx, PartitionsQuery(table.Schema, table.Relname));
  if (!rows) return rows.error();
  RowsCloser closer{**rows};
  while ((*rows)->Next()) {
    int pnum = 0, rgid = 0;
    if (auto err = (*rows)->Scan(pnum, rgid)) return err;
    // Guards the index below: with 4 partitions, 0 to 3 pass, while 4 or -1 ends the read with an
    // error.
    if (pnum < 0 || pnum >= table.Nparts) {
      return core::Errorf("partition {} of table {} is outside its {} partitions", pnum,
                          pg::MakeFullTableName(table.Schema, table.Relname), table.Nparts);
    }
    table.Partmap[static_cast<size_t>(pnum)] = rgid;
  }
  // The loop ends both after the last row and on a failure, and Err tells the two apart.
  return (*rows)->Err();
}

// Both lists over one connection.
core::Result<ExtensionDictionary> readDictionary(const core::Context& ctx, pg::connect::DML& conn) {
  ExtensionDictionary dict;
  auto sharded = ReadShardedTables(ctx, conn);
  if (!sharded) return core::Fail(sharded.error());
  auto global = ReadGlobalTables(ctx, conn);
  if (!global) return core::Fail(global.error());
  dict.ShardedTables = std::move(*sharded);
  dict.GlobalTables = std::move(*global);
  return dict;
}

// Whether a failure to get the connection string is wrapped with the group's name or handed on
// unchanged. GetExtensionDictionary asks for the first, GetTables for the second.
enum class ConnstrFailure { Wrapped, Unwrapped };

// The dictionary of the first group of the store's list, over the store's
// logged connector.
core::Result<ExtensionDictionary> dictionaryOfFirstGroup(const core::Context& ctx, ClusterStore& store,
                                                         ConnstrFailure mode) {
  auto data = store.GetClusterData(ctx);
  if (!data) return core::Fail(data.error());
  auto groups = store.GetRepGroups(ctx);
  if (!groups) return core::Fail(groups.error());
  // Must come before begin() is dereferenced. FormRelationsOpt looks for this very error, so it is
  // passed on unwrapped.
  if (groups->empty()) return core::Fail(ErrNoRepgroupsInCluster);
  // Refers into groups, which stays alive until the function returns.
  const RepGroup& group = groups->begin()->second;
  auto connstr = store.GetSuConnstr(ctx, group, *data);
  if (!connstr) {
    if (mode == ConnstrFailure::Unwrapped) return core::Fail(connstr.error());
    return core::Fail(core::Errorw(connstr.error(), "get connstr for rg {}: {}", group.MarloName, connstr.error()));
  }
  auto connector = store.GetConnector();
  if (!connector) return core::Fail(core::Errorw(ErrInvalidParam, "no database connector: {}", ErrInvalidParam));
  auto conn = connector->Connect(ctx, *connstr);
  if (!conn) return core::Fail(core::Errorw(conn.error(), "unable to connect to database: {}", conn.error()));
  // The result is kept rather than checked here, so the connection is closed whether the read
  // worked or not. The outcome of the close is dropped and cannot replace the read's own error.
  auto dict = readDictionary(ctx, **conn);
  (void)(*conn)->Close(ctx);
  return dict;
}

}  // namespace

// The full table name is quoted as a string literal and cast to regclass, so the server resolves
// it to the table's oid for the comparison with rel. The cast raises an error if no such table
// exists.
std::string PartitionsQuery(std::string_view schema, std::string_view relname) {
  return "select pnum, rgid from korvane.parts where rel = " + pg::QL(pg::MakeFullTableName(schema, relname)) +
         "::regclass";
}

// The separator is added only once something has been written, so one table gives its bare name
// and an empty list gives an empty string.
std::string RelationsOpt(const std::vector<GlobalTable>& tables) {
  std::string out;
  for (const auto& t : tables) {
    if (!out.empty()) out += ", ";
    out += pg::MakeFullTableName(t.Schema, t.Relname);
  }
  return out;
}

core::Result<std::vector<ShardedTable>> ReadShardedTables(const core::Context& ctx, pg::connect::DML& conn) {
  std::vector<ShardedTable> tables;
  {
    // The enclosing braces close this row set before readPartmap queries the same connection
    // further down.
    auto rows = conn.Query(ctx, kShardedTablesQuery);
    if (!rows) return core::Fail(rows.error());
    RowsCloser closer{**rows};
    while ((*rows)->Next()) {
      ShardedTable t;
      // Optionals, because both columns are null for a table without a colocated partner. They
      // become empty strings below.
      std::optional<std::string> colocatedSchema, colocatedName;
      if (auto err = (*rows)->Scan(t.Schema, t.Relname, t.Nparts, colocatedSchema, colocatedName)) {
        return core::Fail(err);
      }
      // Has to be refused before the cast to size_t, which would turn -1 into a huge size.
      if (t.Nparts < 0) {
        return core::Fail(core::Errorf("table {} has a negative partition count {}",
                                       pg::MakeFullTableName(t.Schema, t.Relname), t.Nparts));
      }
      t.ColocateWithSchema = colocatedSchema.value_or("");
      t.ColocateWithRelname = colocatedName.value_or("");
      // One slot for each partition, so 3 partitions start as {0, 0, 0}. readPartmap relies on
      // this size when it indexes.
      t.Partmap.assign(static_cast<size_t>(t.Nparts), 0);
      tables.push_back(std::move(t));
    }
    if (auto err = (*rows)->Err()) return core::Fail(err);
  }
  // A second pass with one query for each table, so the cost grows with the number of sharded
  // tables.
  for (auto& t : tables) {
    if (auto err = readPartmap(ctx, conn, t)) return core::Fail(err);
  }
  return tables;
}

core::Result<std::vector<GlobalTable>> ReadGlobalTables(const core::Context& ctx, pg::connect::DML& conn) {
  auto rows = conn.Query(ctx, kGlobalTablesQuery);
  if (!rows) return core::Fail(rows.error());
  RowsCloser closer{**rows};
  std::vector<GlobalTable> tables;
  while ((*rows)->Next()) {
    GlobalTable t;
    if (auto err = (*rows)->Scan(t.Schema, t.Relname)) return core::Fail(err);
    tables.push_back(std::move(t));
  }
  if (auto err = (*rows)->Err()) return core::Fail(err);
  return tables;
}

// Opens a span and records any failure on it before returning. SetError hands back the error, so
// one expression both records and returns it.
core::Result<ExtensionDictionary> GetExtensionDictionary(const core::Context& parent, const ClusterStorePtr& store) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  if (!store) return core::Fail(span->SetError(core::Errorw(ErrInvalidParam, "empty store: {}", ErrInvalidParam)));
  auto dict = dictionaryOfFirstGroup(ctx, *store, ConnstrFailure::Wrapped);
  if (!dict) return core::Fail(span->SetError(dict.error()));
  return dict;
}

core::Result<ExtensionDictionary> GetExtensionDictionaryOnShard(const core::Context& parent,
                                                                const ClusterStorePtr& store, const RepGroup& group) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", group.MarloName}});
  if (!store) return core::Fail(span->SetError(core::Errorw(ErrInvalidParam, "empty store: {}", ErrInvalidParam)));
  auto data = store->GetClusterData(ctx);
  if (!data) return core::Fail(span->SetError(data.error()));
  auto conn = store->GetSuConnection(ctx, group, *data);
  if (!conn) {
    return core::Fail(span->SetError(core::Errorw(conn.error(), "unable to connect to database: {}", conn.error())));
  }
  // As in dictionaryOfFirstGroup, the connection is closed before the result is checked, so both
  // outcomes release it.
  auto dict = readDictionary(ctx, **conn);
  (void)(*conn)->Close(ctx);
  if (!dict) return core::Fail(span->SetError(dict.error()));
  return dict;
}

// Opens no span of its own and returns errors as they come, including an unchanged connection
// string failure.
core::Result<std::pair<std::vector<ShardedTable>, std::vector<GlobalTable>>> GetTables(const core::Context& ctx,
                                                                                      const ClusterStorePtr& store) {
  if (!store) return core::Fail(core::Errorw(ErrInvalidParam, "empty store: {}", ErrInvalidParam));
  auto dict = dictionaryOfFirstGroup(ctx, *store, ConnstrFailure::Unwrapped);
  if (!dict) return core::Fail(dict.error());
  return std::pair{std::move(dict->ShardedTables), std::move(dict->GlobalTables)};
}

core::Result<std::string> FormRelationsOpt(const core::Context& parent, const ClusterStorePtr& store) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto dict = GetExtensionDictionary(ctx, store);
  if (!dict) {
    // A cluster without groups has no global tables to name, so this counts as success with an
    // empty string. Other errors are passed on.
    if (core::Is(dict.error(), ErrNoRepgroupsInCluster)) return std::string();
    return core::Fail(span->SetError(dict.error()));
  }
  return RelationsOpt(dict->GlobalTables);
}

// Runs the maintenance call through a broadcaster built from the store's cluster data and groups.
// An empty Error means the commit reported no failure.
core::Error DisableKorvaneMaintenance(const core::Context& parent, const ClusterStorePtr& store,
                                      pg::broadcast::BuilderFactory& factory) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  if (!store) return span->SetError(core::Errorw(ErrInvalidParam, "empty store: {}", ErrInvalidParam));
  auto data = store->GetClusterData(ctx);
  if (!data) return span->SetError(data.error());
  auto groups = store->GetRepGroups(ctx);
  if (!groups) return span->SetError(groups.error());
  auto log = store->GetLogger();
  log->Debug("Disabling korvane maintenance...");

  auto builder = factory.NewBuilder(pg::broadcast::NewClusterStoreAdapter(store), *data, *groups);
  builder->WithLogger(log);
  auto bc = builder->Build(ctx);
  // Returning here is possible before the closer exists, since there is no broadcaster to close
  // yet.
  if (!bc) {
    auto err = core::Errorw(bc.error(), "failed to create broadcaster: {}", bc.error());
    log->Error(err);
    return span->SetError(err);
  }
  // Declared after bc, so Close runs on both returns below while the broadcaster still exists.
  struct CloseAtEnd {
    pg::broadcast::Broadcaster& bc;
    ~CloseAtEnd() { bc.Close(); }
  } closer{**bc};
  (*bc)->Begin(ctx);
  (*bc)->Exec(ctx, kDisableMaintenance);
  // Success or failure is decided by what Commit returns; its error is logged and recorded on the
  // span as well as returned.
  if (auto cerr = (*bc)->Commit(ctx, true)) {
    auto err = core::Errorw(cerr, "bcst failed: {}", cerr);
    log->Error(err);
    return span->SetError(err);
  }
  return {};
}

}  // namespace vvz::cluster::catalog
