#pragma once
// The migration of `load --schema`: reads a migration file, inspects the
// source database it names, prepares schemas, extensions, sequences and
// tables in the cluster, loads every table through the loader engine with
// routing by hash partition bounds, then creates indexes, foreign keys,
// roles, ownership and grants, and reports the tables that had problems.
//
//   auto m = NewLoader(ctx, store, "migrate.yml", pool, {WithLogger(log)});
//   if (!m) return m.error();              // bad file or source: nothing created
//   auto err = (*m)->Run(ctx);
//   (*m)->Close(ctx);

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/loader/optimizer/optimizer.h"
#include "internal/loader/reader/postgres/reader.h"
#include "internal/loader/schema/spec.h"
#include "internal/loader/store.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::loader::schema {

// The migration's view of the cluster store: the engine's and the router's.
using ClusterStore = loader::ClusterStore;
using ClusterStorePtr = loader::ClusterStorePtr;

inline const core::Error ErrNotFound = core::Sentinel("not found");
inline const core::Error ErrPrimaryKeyNotFound = core::Sentinel("primary key not found");

// One table to create and load.
struct TableLoad {
  std::string Name;    // the destination, schema and name quoted as identifiers
  std::string Query;   // its CREATE TABLE statement
  std::string Source;  // the file's source, empty for the table of the same name
  int SourceType = kSourceTable;
  int Priority = 0;
};

// One sequence of a migrated source schema.
struct sequence {
  std::string name, schema, dataType;
  int64_t increment = 0;
  int64_t currentValue = 0;  // the last value the source handed out
};

// One column of a source relation.
struct columnInfo {
  std::string attrName;
  bool attrNotNul = false;
  std::string attrType;
  std::string attrDefault;
  std::string attrUdtType;
};

class Loader;
using LoaderOption = std::function<core::Error(Loader&)>;
LoaderOption WithLogger(logger::LoggerPtr log);

// Reads and checks the file and inspects the source; nothing is created in
// the cluster yet.
core::Result<std::unique_ptr<Loader>> NewLoader(const core::Context& ctx, ClusterStorePtr cluster,
                                                const std::string& specFile, pg::connect::ConnectorPtr connector,
                                                const std::vector<LoaderOption>& options = {});

class Loader {
 public:
  ~Loader();
  core::Error Run(const core::Context& ctx);
  // Closes the source connection, once.
  void Close(const core::Context& ctx);

  // What the inspection found.
  const Spec& GetSpec() const { return spec; }
  const std::map<std::string, TableLoad>& CreateTables() const { return createTables; }
  const std::map<std::string, std::string>& ProblemTables() const { return problemTables; }
  const std::map<std::string, std::vector<optimizer::KeyField>>& RoutingKeys() const { return rgOptimizeTable; }
  const std::vector<sequence>& Sequences() const { return createSequences; }

 private:
  friend core::Result<std::unique_ptr<Loader>> NewLoader(const core::Context&, ClusterStorePtr, const std::string&,
                                                         pg::connect::ConnectorPtr,
                                                         const std::vector<LoaderOption>&);
  friend LoaderOption WithLogger(logger::LoggerPtr log);
  Loader() = default;

  // The shared operations.
  bool checkOption(std::string_view name) const;
  core::Result<pg::connect::ConnectPtr> makeConnect(const core::Context& ctx, const ClusterData& data,
                                                    const RepGroup& rg);
  core::Result<bool> checkSchemaExists(const core::Context& ctx, pg::connect::Connect& conn, std::string_view side,
                                       const std::string& name);
  core::Error logged(core::Error err);
  // Runs one statement on a cluster connection, logged first.
  core::Error execLogged(const core::Context& ctx, pg::connect::Connect& conn, const std::string& sql,
                         const pg::connect::Args& args = {});

  // The file and the source (inspect.cpp).
  core::Error loadSpecFile(const core::Context& ctx);
  core::Error validateSpec(const core::Context& ctx);
  core::Error checkSchema(const core::Context& ctx, Schema& s);
  core::Result<std::vector<std::string>> listNames(const core::Context& ctx, const std::string& schema,
                                                   std::string_view what, std::string_view sql);
  core::Error readExtensions(const core::Context& ctx);
  core::Error readSequences(const core::Context& ctx, const std::string& schema);
  core::Error findSourceType(const core::Context& ctx, Table& t);
  core::Error addTable(const core::Context& ctx, const Schema& s, Table& t);

  // The statements (statements.cpp).
  core::Result<std::string> makeCreateTableQuery(const core::Context& ctx, pg::connect::Connect& conn,
                                                 const std::string& schema, Table& t);
  core::Result<std::vector<columnInfo>> getTableColumns(const core::Context& ctx, pg::connect::Connect& conn,
                                                        const std::string& schema, const std::string& name);
  core::Result<std::vector<columnInfo>> getFunctionColumns(const core::Context& ctx, pg::connect::Connect& conn,
                                                           const std::string& schema, const std::string& name);
  core::Result<std::string> getPrimaryKey(const core::Context& ctx, pg::connect::Connect& conn,
                                          const std::string& schema, const std::string& name, const Table& t);
  core::Result<std::vector<std::string>> getCheckConstraints(const core::Context& ctx, pg::connect::Connect& conn,
                                                             const std::string& schema, const std::string& name);

  // The cluster side (destination.cpp, tables.cpp).
  core::Error prepareDestinationSchemas(const core::Context& ctx, pg::connect::Connect& master);
  core::Error prepareDestinationExtensions(const core::Context& ctx, const ClusterData& data, const RepGroups& rgs);
  core::Error prepareDestinationSequences(const core::Context& ctx, const ClusterData& data, const RepGroups& rgs);
  core::Error checkLocalTables(const core::Context& ctx, const RepGroups& rgs, const ClusterData& data);
  core::Error prepareDestinationTables(const core::Context& ctx, pg::connect::Connect& master,
                                       std::vector<TableLoad>& all, std::vector<TableLoad>& created);
  core::Error createIndexes(const core::Context& ctx, const ClusterData& data, const RepGroup& masterRG,
                            const std::vector<TableLoad>& created);
  core::Error createForeignKeys(const core::Context& ctx, pg::connect::Connect& master,
                                const std::vector<TableLoad>& created);
  core::Result<std::vector<std::string>> getCreateIndexes(const core::Context& ctx, const TableLoad& t);
  core::Result<std::vector<std::string>> getCreateForeignKeys(const core::Context& ctx, const TableLoad& t);
  core::Result<std::vector<std::string>> getPartitions(const core::Context& ctx, const std::string& table);

  // The data (run.cpp).
  core::Error loadTables(const core::Context& ctx, const std::vector<TableLoad>& all);
  core::Error loadTable(const core::Context& ctx, const std::string& source, const TableLoad& t);

  // Roles, ownership and grants (rights.cpp).
  core::Error copyRights(const core::Context& ctx, pg::connect::Connect& master, const ClusterData& data,
                         const RepGroups& rgs, const std::vector<TableLoad>& all);
  core::Error createRoles(const core::Context& ctx, const ClusterData& data, const RepGroups& rgs);
  core::Result<std::vector<std::string>> getCreateRoles(const core::Context& ctx);
  core::Error copyOwnership(const core::Context& ctx, pg::connect::Connect& master, const std::vector<TableLoad>& all);
  core::Result<std::vector<std::string>> getChangeOwnership(const core::Context& ctx,
                                                            const std::vector<TableLoad>& all);
  core::Error copyGrants(const core::Context& ctx, pg::connect::Connect& master, const ClusterData& data,
                         const RepGroups& rgs, const std::vector<TableLoad>& all);
  core::Result<std::vector<std::string>> getGrants(const core::Context& ctx, const std::vector<TableLoad>& all);
  core::Result<std::vector<std::string>> getColumnGrants(const core::Context& ctx, const std::vector<TableLoad>& all);
  core::Result<std::vector<std::string>> getMembers(const core::Context& ctx);
  // Runs the statements on every group's primary, the master's first.
  core::Error execEverywhere(const core::Context& ctx, const ClusterData& data, const RepGroups& rgs,
                             const std::vector<std::string>& statements, const std::function<bool(const std::string&, const core::Error&)>& onFailure);

  Spec spec;
  ClusterStorePtr cluster;
  pg::connect::ConnectorPtr connector;
  std::string specFile;
  std::map<std::string, TableLoad> createTables;
  std::vector<std::string> createExtensions;
  std::map<std::string, std::string> problemTables;
  std::map<std::string, std::vector<optimizer::KeyField>> rgOptimizeTable;
  std::vector<sequence> createSequences;
  std::unique_ptr<optimizer::OptimizerBuilder> optBuilder;
  reader::postgres::ConnectBuilder connectBuilder;
  pg::connect::ConnectPtr srcConn;
  logger::LoggerPtr log;
  std::once_flag once;
  int masterGroup = 0;
};

// The statement pieces that need no server.

// The key definition with the distribution columns in front; each
// distribution column quoted as an identifier.
std::string ModifyPrimaryKeyForDist(const std::string& key, const std::string& distributedBy);
// "PRIMARY KEY (...)" of a file's source_pk, each column quoted.
std::string PrimaryKeyOfList(const std::string& columns);
// The statement as it may be logged: the literal after PASSWORD masked.
std::string HideRoleCreationPassword(const std::string& statement);
// A source index definition made to create the index on table instead:
// the name after the first " ON " (and ONLY) following the index's name
// replaced. Nothing when the text is not an index definition.
std::optional<std::string> RewriteIndexTable(const std::string& definition, const std::string& table);

}  // namespace vvz::loader::schema
