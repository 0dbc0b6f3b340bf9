#pragma once
// psql: an interactive psql session on the current primary of one
// replication group, as the cluster's administrator. The tool connects once
// itself to prove the credentials, then starts the installation's psql with
// a credential-free connection string; the password (or the client
// certificate settings) reach psql only through its environment.

#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/exec/command.h"
#include "internal/exec/stream.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"
#include "internal/pg/connstr.h"

namespace vvz::cases::psql {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;

// What the command needs of the cluster store.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual pg::connect::ConnectorPtr GetConnector() = 0;
  // The administrator's parameters of the group's current primary.
  virtual core::Result<pg::ConnParams> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                     const ClusterData& data) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// The entries handed to psql for the credentials of an open connection:
// PGPASSWORD, or PGSSLCERT, PGSSLKEY, PGSSLROOTCERT and PGSSLMODE when the
// connection uses a client certificate. Each "NAME=VALUE".
std::vector<std::string> Envs(const pg::connect::Config& config);

// The child's environment: the user's own (so that the pager, readline and
// the locale work), without any inherited credential variable, followed by
// the credential entries.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& credentials);

// The tool's own environment as "NAME=VALUE" entries.
std::vector<std::string> ProcessEnvironment();

class Case {
 public:
  Case(ClusterStorePtr store, exec::CommandFactoryPtr factory);

  Case& WithLogger(logger::LoggerPtr log);
  // The group to open the session on; any group when empty.
  Case& WithShardName(std::string name);
  // The psql program (default: psql in the directory of server tools).
  Case& WithProgram(std::string path);
  // The environment psql starts from (default: the tool's own).
  Case& WithEnvironment(std::vector<std::string> env);
  // psql's standard streams (default: the tool's own).
  Case& WithStreams(exec::Reader& in, exec::Writer& out, exec::Writer& err);

  core::Error Exec(const core::Context& ctx);

 private:
  core::Result<pg::ConnParams> getConnStrMap(const core::Context& ctx, const RepGroups& groups);

  ClusterStorePtr store_;
  exec::CommandFactoryPtr factory_;
  logger::LoggerPtr log_;
  std::string shard_;
  std::string program_;
  std::optional<std::vector<std::string>> env_;
  exec::Reader* in_;
  exec::Writer* out_;
  exec::Writer* err_;
};
using CasePtr = std::shared_ptr<Case>;

// Refuses a missing store ("cluster store is not set") or command factory
// ("command factory is not set").
core::Result<CasePtr> NewCase(ClusterStorePtr store, exec::CommandFactoryPtr factory);

}  // namespace vvz::cases::psql
