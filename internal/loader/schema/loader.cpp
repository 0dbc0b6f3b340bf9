/*
 * Builds a migration ready to run and holds the helpers its other steps share. NewLoader applies
 * the options, creates the optimizer builder, then reads the migration file and checks it against
 * the source, so a Loader that is returned has a validated spec and an open source connection.
 * That connection lives until Close, which the owner must call. The helpers look up options, log
 * errors, open connections to groups and test for schemas.
 */
#include "internal/loader/schema/loader.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "internal/logger/silent/silent.h"

namespace vvz::loader::schema {

LoaderOption WithLogger(logger::LoggerPtr l) {
  return [l = std::move(l)](Loader& m) -> core::Error {
    // Refusing a null logger here lets the other methods use log without checking it.
    if (!l) return core::New("invalid loader");
    m.log = l;
    return {};
  };
}

core::Result<std::unique_ptr<Loader>> NewLoader(const core::Context& ctx, ClusterStorePtr cluster,
                                                const std::string& specFile, pg::connect::ConnectorPtr connector,
                                                const std::vector<LoaderOption>& options) {
  if (specFile.empty()) return core::Fail(core::New("invalid spec file"));
  if (!connector) return core::Fail(core::New("invalid connector"));
  std::unique_ptr<Loader> m(new Loader());
  m->cluster = std::move(cluster);
  m->connector = std::move(connector);
  m->specFile = specFile;
  // A silent logger comes first so that log is set even when no option gives one. The options may
  // replace it, and they run before the optimizer builder is created, which is handed the final
  // logger.
  m->log = logger::silent::New();
  for (const auto& opt : options) {
    if (auto err = opt(*m)) return core::Fail(err);
  }
  auto builder = optimizer::OptimizerBuilder::New(ctx, m->connector, m->cluster, m->log);
  if (!builder) return core::Fail(builder.error());
  m->optBuilder = std::move(*builder);
  if (auto err = m->loadSpecFile(ctx)) {
    // The check may fail after the source connection was opened. The caller gets no Loader to
    // close, so it is closed here.
    m->Close(ctx);
    return core::Fail(err);
  }
  return m;
}

Loader::~Loader() = default;

void Loader::Close(const core::Context& ctx) {
  // The first call uses up the flag even when no connection was opened; later calls do nothing. A
  // failure to close is only logged.
  std::call_once(once, [&] {
    if (!srcConn) return;
    if (auto err = srcConn->Close(ctx)) log->Errorf("close source database connection error: {}", err);
  });
}

bool Loader::checkOption(std::string_view name) const {
  const auto& o = spec.Migrate.Options;
  // The comparison is exact, so an option spelled in another case counts as not set.
  return std::find(o.begin(), o.end(), name) != o.end();
}

// Hands the error back unchanged, so a caller can log and return in one statement.
core::Error Loader::logged(core::Error err) {
  log->Errorf("{}", err);
  return err;
}

core::Error Loader::execLogged(const core::Context& ctx, pg::connect::Connect& conn, const std::string& sql,
                               const pg::connect::Args& args) {
  log->Debugf("SQL: {}", sql);
  return conn.Exec(ctx, sql, args);
}

// Asks the cluster store for the group's connect string and opens a connection with it. Both
// failures are logged here; on success the caller has to close the connection.
core::Result<pg::connect::ConnectPtr> Loader::makeConnect(const core::Context& ctx, const ClusterData& data,
                                                          const RepGroup& rg) {
  auto connstr = cluster->GetConnstr(ctx, rg, data);
  if (!connstr) {
    log->Errorw("unable to get connect string", "shard", rg.MarloName, "error", connstr.error());
    return core::Fail(connstr.error());
  }
  auto conn = connector->Connect(ctx, *connstr);
  if (!conn) {
    log->Errorf("unable to connect to database: {}", conn.error());
    return core::Fail(conn.error());
  }
  return conn;
}

// Absence is reported as the error ErrNotFound, never as a false value, so callers test the Result
// itself. One that treats absence differently from a failed query must compare the error with
// core::Is.
core::Result<bool> Loader::checkSchemaExists(const core::Context& ctx, pg::connect::Connect& conn,
                                             std::string_view side, const std::string& name) {
  int64_t count = 0;
  auto err = conn.QueryRow(ctx, "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = $1", {name})
                 .Scan(count);
  if (err) {
    log->Errorf("check {} schema {} error: {}", side, name, err);
    return core::Fail(core::Errorw(err, "check {} schema {} error: {}", side, name, err));
  }
  if (count == 0) {
    log->Debugf("{} schema {} not found", side, name);
    return core::Fail(ErrNotFound);
  }
  log->Debugf("{} schema {} found", side, name);
  return true;
}

core::Error Loader::loadSpecFile(const core::Context& ctx) {
  std::ifstream in(specFile, std::ios::binary);
  if (!in) {
    log->Errorf("open spec file {} error: {}", specFile, std::strerror(errno));
    return core::New("invalid spec file");
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    log->Errorf("open spec file {} error: {}", specFile, "read failed");
    return core::New("invalid spec file");
  }
  // The suffix test is case-sensitive: "migrate.json" is decoded as JSON, while "migrate.yml" and
  // "migrate.JSON" are not.
  auto decoded = DecodeSpec(text.str(), specFile.ends_with(".json"));
  if (!decoded) {
    log->Errorf("decode spec file {} error: {}", specFile, decoded.error());
    return decoded.error();
  }
  // Stored before the check because validateSpec works on the member and fills in defaults there.
  spec = std::move(*decoded);
  if (auto err = validateSpec(ctx)) return err;
  log->Debug("load spec file success");
  return {};
}

}  // namespace vvz::loader::schema
