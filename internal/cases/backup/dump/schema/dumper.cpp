/*
 * Makes and replays a replication group's SQL dump by running pg_dumpall, pg_dump and psql as
 * child processes. CreateDump connects once just to learn the connection settings, then has both
 * tools write one after the other into a single open file, with a bridging piece of SQL between
 * them, and uploads the result if an S3 client is set. RestoreFromDump first makes sure the dump
 * can be had, fetching it to a temporary file when it lies in S3, and only then lets replay drop
 * the user objects and run psql. Both find the dump by group and file name, so a restore needs the
 * backup id the dump was made with.
 */
#include "internal/cases/backup/dump/schema/dumper.h"

#include <fcntl.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "internal/core/strings.h"

#include "internal/cases/backup/remote/ssh.h"
#include "internal/global/global.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/connstr.h"
#include "internal/pg/quote.h"
#include "internal/tracing/span.h"

namespace vvz::cases::backup::dump::schema {
namespace remote = cases::backup::remote;
namespace {

// Stands between the schema and the rows in the dump. Rows left in these tables could clash with
// the loaded ones, and such a unique_violation is among the codes a replay tolerates, so the load
// could fail unnoticed. The leading newline is split off in CreateDump.
constexpr std::string_view kDeletes =
    "\n"
    "DELETE FROM korvane.subparts;\n"
    "DELETE FROM korvane.parts;\n"
    "DELETE FROM korvane.sharded_tables;\n"
    "DELETE FROM korvane.global_tables;\n"
    "DELETE FROM korvane.sequence;\n"
    "\n";

// Objects that survive the clean-up (the extension's, the zelto_ tables)
// or are shared by the installation (roles, databases) are met again:
// duplicate_database, duplicate_schema, duplicate_table, duplicate_object,
// duplicate_alias, duplicate_function, a second primary key
// (invalid_table_definition) and rows already there (unique_violation).
const std::set<std::string> kDuplicateCodes = {"42P04", "42P06", "42P07", "42710", "42712", "42723", "42P16", "23505"};

// Names come back schema-qualified and quoted, ready to be put into a DROP statement as they are.
// The catalogue views queried here and below show only the database the connection is in.
constexpr const char* kViewsQuery =
    "SELECT CONCAT(quote_ident(table_schema), '.', quote_ident(table_name)) FROM\n"
    "information_schema.tables\n"
    "WHERE\n"
    "( table_schema NOT IN ('korvane', 'korvane_internal', 'information_schema') ) AND\n"
    "(table_schema NOT LIKE 'pg_%') AND\n"
    "table_type = 'VIEW' AND\n"
    "(table_name NOT LIKE 'zelto_%')\n"
    "ORDER BY table_schema, table_name";

// Takes every table type other than VIEW, so each listed relation falls under either this query or
// the one above.
constexpr const char* kTablesQuery =
    "SELECT CONCAT(quote_ident(table_schema), '.', quote_ident(table_name)) FROM\n"
    "information_schema.tables\n"
    "WHERE\n"
    "( table_schema NOT IN ('korvane', 'korvane_internal', 'information_schema') ) AND\n"
    "(table_schema NOT LIKE 'pg_%') AND\n"
    "table_type != 'VIEW' AND\n"
    "(table_name NOT LIKE 'zelto_%')\n"
    "ORDER BY table_schema, table_name";

constexpr const char* kSequencesQuery =
    "SELECT CONCAT(quote_ident(sequence_schema)::VARCHAR,'.',quote_ident(sequence_name)::VARCHAR)\n"
    "FROM information_schema.sequences\n"
    "WHERE\n"
    "( sequence_schema NOT IN ('korvane', 'korvane_internal', 'information_schema') ) AND\n"
    "(sequence_schema NOT LIKE 'pg_%') AND\n"
    "(sequence_name NOT LIKE 'zelto_%')\n"
    "ORDER BY sequence_schema, sequence_name";

// Standard output of a tool into the dump file.
class FileSink final : public exec::Writer {
 public:
  explicit FileSink(adapter::os::File& f) : f_(f) {}
  // Writes at the file's current position, which is how the output of a second tool lands after
  // that of the first.
  core::Error Write(std::string_view data) override { return f_.Write(data).second; }

 private:
  adapter::os::File& f_;
};

// The database argument of the tools: where to connect, without
// credentials, with the extension's DDL broadcast off.
std::string DatabaseArg(const pg::connect::Config& params) {
  pg::ConnParams p{{"host", params.Host}, {"port", std::to_string(params.Port)}, {"user", params.User},
                   {"dbname", params.Database.empty() ? "postgres" : params.Database}};
  if (!params.SSLMode.empty()) p["sslmode"] = params.SSLMode;
  // The options part sets the parameter for the tool's whole session from its start, so no
  // statement in the dump has to do it.
  return pg::ConnStringWithoutCredentials(p) + " options='-c korvane.broadcast_ddl=off'";
}

std::string Tool(const char* name) { return std::string(global::KorvaneBinPath()) + "/" + name; }

// Drops what the query names; the number of drops that succeeded.
int DropEach(const core::Context& ctx, pg::connect::Connect& conn, const logger::LoggerPtr& log, const char* query,
             const char* statement) {
  std::vector<std::string> names;
  // A failed query counts as nothing dropped, so it can't keep the caller's loop going.
  if (auto err = conn.Select(ctx, names, query)) {
    log->Debugw("clean-up query failed", "error", err);
    return 0;
  }
  int dropped = 0;
  for (const auto& name : names) {
    auto sql = fmt::format(fmt::runtime(statement), name);
    // A failed drop is expected and passed over: the object may still be needed by another, or may
    // already have gone with an earlier CASCADE, since the names were read beforehand. It isn't
    // counted.
    if (conn.Exec(ctx, sql)) continue;
    log->Debug(sql);
    ++dropped;
  }
  return dropped;
}

void ClearUserObjects(const core::Context& ctx, pg::connect::Connect& conn, const logger::LoggerPtr& log) {
  // Views are dropped without CASCADE, so one pass may not be enough. If view b reads view a, DROP
  // VIEW a fails in the first pass while b goes; the second pass drops a, and the third drops
  // nothing and ends the loop. Each repeat needs at least one successful drop, so objects that
  // can't be dropped don't keep it running.
  for (;;) {
    int dropped = DropEach(ctx, conn, log, kViewsQuery, "DROP VIEW {}");
    dropped += DropEach(ctx, conn, log, kTablesQuery, "DROP TABLE {} CASCADE");
    dropped += DropEach(ctx, conn, log, kSequencesQuery, "DROP SEQUENCE {}");
    if (dropped == 0 || ctx.Err()) return;
  }
}

}  // namespace

// One directory per group, so that dumps of several groups running at once neither share a file
// nor delete each other's directory.
std::string Dumper::TempDir(const std::string& group) const { return tempBase_ + "/schema_dumps-" + group; }

Dumper& Dumper::WithTempDir(std::string base) {
  tempBase_ = std::move(base);
  return *this;
}

std::string FirstUnexpectedError(const std::string& psql_output) {
  std::istringstream in(psql_output);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("ERROR:");
    if (at == std::string::npos) continue;
    // Searched from the ERROR mark onwards, so the same words earlier in the line, in a file name
    // for instance, don't hide a real error.
    if (line.find("already exists", at) != std::string::npos) continue;
    // With VERBOSITY=VERBOSE the error's code follows: "ERROR:  42P07: ...".
    auto code = core::TrimSpace(std::string_view(line).substr(at + 6));
    code = code.substr(0, code.find(':'));
    if (kDuplicateCodes.contains(std::string(code))) continue;
    return line;
  }
  return {};
}

core::Result<std::unique_ptr<Dumper>> NewDumper(std::string backup_path, std::shared_ptr<ClusterStore> cs,
                                                exec::CommandFactoryPtr factory, adapter::os::ManagerPtr fs) {
  if (backup_path.empty()) return core::Fail(core::Errorw(ErrInvalidParam, "backup path not set: {}", ErrInvalidParam));
  if (!cs) return core::Fail(core::Errorw(ErrInvalidParam, "cluster store not set: {}", ErrInvalidParam));
  if (!factory) return core::Fail(core::Errorw(ErrInvalidParam, "command factory not set: {}", ErrInvalidParam));
  // The constructor is private and open only to this friend function, which std::make_unique is
  // not.
  std::unique_ptr<Dumper> d(new Dumper());
  // A silent logger from the start means log_ can be used without a null check; WithLogger ignores
  // a null one.
  d->log_ = logger::silent::New();
  d->backupPath_ = std::move(backup_path);
  d->cs_ = std::move(cs);
  d->factory_ = std::move(factory);
  // A null file manager is allowed, unlike the three arguments above, and is replaced by the
  // default one.
  d->fileManager_ = fs ? std::move(fs) : adapter::os::NewManager();
  const char* tmp = std::getenv("TMPDIR");
  d->tempBase_ = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return d;
}

Dumper& Dumper::WithBackupID(const std::string& id) {
  // The id "B1" gives "B1.sql"; without an id the name stays "dump.sql".
  if (!id.empty()) fileName_ = id + ".sql";
  return *this;
}

Dumper& Dumper::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Dumper& Dumper::WithS3Client(std::shared_ptr<S3Client> client) {
  if (client) s3Client_ = std::move(client);
  return *this;
}

std::string Dumper::DumpPath(const std::string& group) const {
  // Serves as a path on disk or, with an S3 client set, as the object's name.
  return backupPath_ + "/schema_dumps/" + group + "/" + fileName_;
}

core::Error Dumper::runTool(const core::Context& ctx, const pg::connect::Config& params, const char* tool,
                            std::vector<std::string> args, adapter::os::File& out) {
  auto cmd = factory_->NewCommand(ctx, Tool(tool), std::move(args));
  if (!cmd) return cmd.error();
  FileSink sink(out);
  // The tool's messages on standard error are dropped, so they can't mix with the SQL; a failure
  // shows only in the error that Run returns.
  exec::DiscardWriter discard;
  (*cmd)->WithEnvs(remote::AccessEnvEntries(params)).WithStdout(sink).WithStderr(discard);
  return (*cmd)->Run();
}

core::Error Dumper::CreateDump(const core::Context& ctx, const DumpInfo& group) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", group.MarloName}});
  auto conn = cs_->GetConnector()->Connect(sctx, group.ConnStr);
  if (!conn) return span->SetError(conn.error());
  // The settings are copied so that the connection can be closed before the tools open their own.
  const auto params = (*conn)->Config();
  (void)(*conn)->Close(sctx);

  const std::string dir = s3Client_ ? TempDir(group.MarloName) : backupPath_ + "/schema_dumps/" + group.MarloName;
  if (auto err = fileManager_->MkdirAll(dir, 0700)) return span->SetError(err);
  const std::string path = dir + "/" + fileName_;
  // O_TRUNC replaces an earlier dump with the same name, including one cut short by a failure.
  auto file = fileManager_->OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (!file) return span->SetError(file.error());
  const std::string db = DatabaseArg(params);
  if (auto err = runTool(sctx, params, "pg_dumpall", {"--no-password", "--dbname", db, "--schema-only"}, **file)) {
    (void)(*file)->Close();
    // The "output" in this message is the path of the partly written file, not text from the tool.
    auto e = core::Errorw(err, "pg_dumpall: {}, output: {}", err, path);
    log_->Error(e.Text());
    return span->SetError(e);
  }
  // pg_dumpall ends connected to the last database it dumped: the rows of
  // the metadata tables belong to the group's own database.
  const std::string reconnect = fmt::format("\\connect {}\n", pg::QI(params.Database.empty() ? "postgres" : params.Database));
  // The newline goes first so that \connect starts a line of its own after whatever pg_dumpall
  // wrote last. For a database appdb the file continues with an empty line or line end, the
  // \connect to appdb, then the five DELETEs, which must run in that database.
  if (auto err = (*file)->Write(std::string(kDeletes.substr(0, 1)) + reconnect + std::string(kDeletes.substr(1))).second) {
    (void)(*file)->Close();
    return span->SetError(err);
  }
  if (auto err = runTool(sctx, params, "pg_dump", {"--no-password", "--dbname", db, "--data-only", "--schema", "korvane"},
                         **file)) {
    (void)(*file)->Close();
    auto e = core::Errorw(err, "pg_dump: {}, output: {}", err, path);
    log_->Error(e.Text());
    return span->SetError(e);
  }
  // Close is checked because a write error may surface only here, and an incomplete dump would
  // otherwise pass as a good one.
  if (auto err = (*file)->Close()) return span->SetError(err);
  if (!s3Client_) return {};

  auto content = fileManager_->ReadFile(path);
  if (!content) return span->SetError(content.error());
  adapter::s3::StringReader body(*content);
  if (auto err = s3Client_->PutObject(sctx, DumpPath(group.MarloName), body, -1)) return span->SetError(err);
  // The dump is already uploaded, so a directory that can't be removed is only logged and doesn't
  // fail the backup.
  if (auto err = fileManager_->RemoveAll(dir)) log_->Warnw("failed to delete temporary directory", "error", err);
  return {};
}

core::Error Dumper::RestoreFromDump(const core::Context& ctx, const DumpInfo& group) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", group.MarloName}});
  auto conn = cs_->GetConnector()->Connect(sctx, group.ConnStr);
  if (!conn) return span->SetError(conn.error());
  // Closes the connection on every way out. It is declared after the connection and the span, so
  // it runs before either of them ends.
  struct Closer {
    const core::Context& ctx;
    pg::connect::Connect& c;
    ~Closer() { (void)c.Close(ctx); }
  } closer{sctx, **conn};

  const std::string path = DumpPath(group.MarloName);
  std::string file = path;
  if (s3Client_) {
    // The whole object is fetched before anything is dropped: a missing dump leaves the group as
    // it was.
    auto bytes = s3Client_->GetFullObject(sctx, path);
    if (!bytes) {
      return span->SetError(core::Errorw(bytes.error(), "failed to get dump from object {} storage: {}", path,
                                         bytes.error()));
    }
    const std::string dir = TempDir(group.MarloName);
    if (auto err = fileManager_->MkdirAll(dir, 0700)) return span->SetError(err);
    file = dir + "/" + fileName_;
    struct Cleanup {
      Dumper& d;
      std::string dir, file;
      ~Cleanup() {
        if (auto err = d.fileManager_->RemoveAll(dir)) d.log_->Errorf("failed to delete temporary files {}: {}", file, err);
      }
    } cleanup{*this, dir, file};
    if (auto err = fileManager_->WriteFile(file, *bytes, 0600)) {
      return span->SetError(core::Errorw(err, "failed to write dump to temporary file {}: {}", file, err));
    }
    // The returned value is computed before cleanup's destructor runs, so psql has finished with
    // the temporary file by the time it is removed.
    return span->SetError(replay(sctx, **conn, group, file));
  }
  // Opened only to find out whether it can be read. replay starts by dropping tables, so a missing
  // or unreadable file has to stop the restore before that.
  auto probe = fileManager_->Open(file);
  if (!probe) return span->SetError(probe.error());
  (void)(*probe)->Close();
  return span->SetError(replay(sctx, **conn, group, file));
}

core::Error Dumper::replay(const core::Context& ctx, pg::connect::Connect& conn, const DumpInfo& group,
                           const std::string& file) {
  // Must come before psql: a user table still in place would make its CREATE fail as a tolerated
  // duplicate and keep its old definition. The clean-up reports no errors; what it couldn't drop
  // shows up, if at all, in psql's output.
  ClearUserObjects(ctx, conn, log_->With("rg", group.MarloName));
  const auto params = conn.Config();
  // VERBOSE makes psql print the error codes that FirstUnexpectedError looks for.
  auto cmd = factory_->NewCommand(
      ctx, Tool("psql"), {"-v", "VERBOSITY=VERBOSE", "--no-password", "--dbname", DatabaseArg(params), "-f", file});
  if (!cmd) return cmd.error();
  (*cmd)->WithEnvs(remote::AccessEnvEntries(params));
  // Standard error is captured together with standard output because psql reports failed
  // statements there.
  auto [output, err] = (*cmd)->CombinedOutput();
  if (err) {
    auto e = core::Errorw(err, "psql schema restore: {}, output: {}", err, output);
    log_->Error(e.Text());
    return e;
  }
  // psql goes on past failing statements: a statement that failed for
  // another reason than an object that is already there fails the restore.
  if (auto line = FirstUnexpectedError(output); !line.empty()) {
    auto e = core::Errorf("psql schema restore: {}", line);
    log_->Error(e.Text());
    return e;
  }
  // Runs after psql has loaded the metadata rows, on the connection opened before the replay. A
  // failure is logged and the restore still counts as successful.
  if (auto e = conn.Exec(ctx, "SELECT korvane.restamp_oids()")) {
    log_->Errorw("SELECT korvane.restamp_oids()", "shard", group.MarloName, "error", e);
  }
  return {};
}

std::shared_ptr<S3Client> S3ClientOf(std::shared_ptr<adapter::s3::ObjectStore> client) {
  struct View final : S3Client {
    explicit View(std::shared_ptr<adapter::s3::ObjectStore> c) : c_(std::move(c)) {}
    core::Result<std::string> GetFullObject(const core::Context& ctx, const std::string& name) override {
      return c_->GetFullObject(ctx, name);
    }
    core::Error PutObject(const core::Context& ctx, const std::string& name, adapter::s3::Reader& body,
                          int64_t size) override {
      return c_->PutObject(ctx, name, body, size);
    }
    std::shared_ptr<adapter::s3::ObjectStore> c_;
  };
  // A null client gives a null view, which WithS3Client ignores, so the dumper goes on working
  // with files.
  return client ? std::make_shared<View>(std::move(client)) : nullptr;
}

}  // namespace vvz::cases::backup::dump::schema
