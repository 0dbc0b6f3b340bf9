// The copy of a ready group's schema and catalogue into a new group with
// the server tools: pg_dumpall of the schema, its tablespace section
// replaced by the cluster's definitions, played in with psql; then
// pg_dump of the rows of the extension's schema, played in with psql.
// Passwords reach the tools through their environment only.

#include <cctype>

#include "internal/cases/node/add/add.h"
#include "internal/cases/node/add/restore_check.h"
#include "internal/core/format.h"
#include "internal/exec/stream.h"
#include "internal/tracing/span.h"

// The process environment of POSIX, an array of "NAME=value" strings ended by a null pointer. It
// is declared outside the namespace so that it names the C library's variable.
extern char** environ;

namespace vvz::cases::node::add {

namespace {

// The options that keep the statements played into a group on it.
constexpr const char* kNoBroadcast = " options='-c korvane.broadcast_ddl=off'";
// The high-availability extension's database belongs to each group: its
// keeper makes it, and its state is the group's own.
constexpr const char* kExcludeDatabase = "--exclude-database=velha_db";

// The key=value words of a connection string as ConnString writes them.
pg::ConnParams ParseConnString(std::string_view s) {
  // Reads words from left to right; a repeated key keeps its last value. For example, host=db1
  // password='a\'b c' gives host as db1 and password as a'b c.
  pg::ConnParams out;
  size_t i = 0;
  // The cast matters: std::isspace is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t eq = s.find('=', i);
    // Without a further '=' there is no complete word left, so trailing text is dropped and the
    // words read so far are returned.
    if (eq == std::string_view::npos) break;
    // The key runs up to the '=', so blanks before the sign are trimmed off the end: "port = 5432"
    // first gives "port " and then "port".
    std::string key(s.substr(i, eq - i));
    while (!key.empty() && space(key.back())) key.pop_back();
    i = eq + 1;
    while (i < s.size() && space(s[i])) ++i;
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      while (i < s.size() && s[i] != '\'') {
        // A backslash is skipped and the character after it is taken literally, which lets a quote
        // stand inside a quoted value. A backslash that ends the text has nothing to escape and is
        // kept.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
      // Steps over the closing quote. If the quote was never closed, i ends up one past the size,
      // which the loop conditions treat as the end.
      ++i;
    } else {
      // An unquoted value ends at the first blank that isn't escaped; it may be empty, as in
      // "user= " at the end of the text.
      while (i < s.size() && !space(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
    }
    out[key] = value;
  }
  return out;
}

// Parses the string, drops the password and writes the rest back. The result goes on a tool's
// command line, which other users of the machine can often see in a process listing.
std::string WithoutPassword(const std::string& connstr) {
  auto params = ParseConnString(connstr);
  params.erase("password");
  return pg::ConnString(params);
}

// The tool's own environment, plus the password when there is one.
std::vector<std::string> ToolEnvironment(const std::string& password, bool hasPassword) {
  std::vector<std::string> env;
  // The flag decides, not the text: an empty password with the flag set still yields a
  // "PGPASSWORD=" entry.
  if (!hasPassword) return env;  // inherited as it is
  // The test of e itself covers an environ that is null, as it can be after the environment has
  // been cleared.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.push_back("PGPASSWORD=" + password);
  return env;
}

// The standard error of a tool that ran and failed, else "<unknown>".
std::string FailureText(const core::Error& err, const exec::BufferWriter& stderrBuf) {
  // Only a tool that started and exited with a failure has standard error worth quoting; other
  // errors, such as a failed start, come without it.
  if (core::As<exec::ExitError>(err)) return stderrBuf.String();
  return "<unknown>";
}

}  // namespace

core::Error Case::rgDumpRestore(const core::Context& ctx, const ClusterData& data, const RepGroups& groups, int newID,
                                const std::string& destination) {
  // Picks a source group, fetches its connection string and password, then copies the schema and
  // after it the rows. A failure stops the run at that step, and nothing here undoes what has
  // already been restored into the destination.
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  // Logs the failure, records it on the span and returns it wrapped, so each step below can report
  // and leave in one statement.
  auto failed = [&](const char* what, const core::Error& err) {
    log_->Errorf("{}: {}", what, err);
    return span->SetError(core::Errorw(err, "{}: {}", what, err));
  };
  log_->Debugf("Loading schema into replication group rg {}", newID);
  // The first group of a cluster has nothing to copy from: with groups {1} and newID 1 this
  // succeeds at once, while {0, 1} goes on to look for a source.
  if (groups.size() == 1 && groups.contains(newID)) return {};
  auto source = getValidRGForDump(sctx, groups, data, newID);
  if (!source) return failed("failed to get valid existing replication group", source.error());
  log_->Debugf("Taking dump from rg {}", source->first);
  auto connstr = cluster_->GetConnstr(sctx, source->second, data);
  if (!connstr) return failed("failed to get connstr", connstr.error());
  auto password = cluster_->GetPassword(sctx, source->second, data);
  if (!password) return failed("failed to get password", password.error());
  // The schema has to come first, because the data dump holds rows only and needs its tables to
  // exist. Both steps use the source group's password for the dump and for the restore.
  if (auto err = dumpAndRestoreSchema(sctx, *connstr, destination, password->first, password->second))
    return failed("failed to dump and restore schema", err);
  if (auto err = dumpAndRestoreData(sctx, *connstr, destination, password->first, password->second))
    return failed("failed to dump and restore schema data", err);
  return {};
}

core::Result<std::pair<int, RepGroup>> Case::getValidRGForDump(const core::Context& ctx, const RepGroups& groups,
                                                                const ClusterData& data, int newID) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  // Takes the first group, in the map's order, that isn't the new one, is ready and reports its
  // schema valid. A group that fails one of these tests is skipped, but a failed connection ends
  // the search with an error.
  for (const auto& [id, g] : groups) {
    if (id == newID) {
      log_->Debugf("rgid {} is a new rgid", id);
      continue;
    }
    if (g.Status != entities::cluster::RepGroupStatusReady) {
      log_->Debugf("replication group {} status is not READY", id);
      continue;
    }
    auto conn = cluster_->GetConnection(sctx, g, data, {});
    if (!conn) return core::Fail(span->SetError(core::Errorw(conn.error(), "failed to get connstr: {}", conn.error())));
    bool valid = false;
    auto err = (*conn)->Get(sctx, valid, "select korvane.is_schema_valid_for_dump()");
    // The connection is closed before the answer is looked at, so no path below leaves it open.
    // Close gets a context of its own with a ten-second limit, and its outcome is ignored.
    auto [cctx, cancel] = core::Detached(sctx, std::chrono::seconds(10));
    (void)(*conn)->Close(cctx);
    cancel();
    if (err) {
      log_->Debugf("failed to check if replication group {} schema is valid for dumping: {}", id, err);
      continue;
    }
    if (!valid) {
      log_->Debugf("replication group {} schema seems to be invalid for dumping", id);
      continue;
    }
    return std::pair<int, RepGroup>{id, g};
  }
  // Reached when every group was skipped, and also when the map is empty.
  return core::Fail(span->SetError(ErrNoValidSource));
}

core::Error Case::dumpAndRestoreSchema(const core::Context& ctx, const std::string& source,
                                       const std::string& destination, const std::string& password,
                                       bool hasPassword) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  // With --no-password the tool never prompts, so a missing or refused password ends in an error
  // instead of a wait for input. The broadcast option starts with a blank, which keeps it apart
  // from the last word of the connection string.
  auto dumpCmd = commands_->NewCommand(sctx, tool("pg_dumpall"),
                                       {"--no-password", "--dbname", WithoutPassword(source) + kNoBroadcast,
                                        "--schema-only", kExcludeDatabase});
  if (!dumpCmd) return span->SetError(dumpCmd.error());
  exec::BufferWriter dumpOut, dumpErr;
  (*dumpCmd)->WithEnvs(ToolEnvironment(password, hasPassword)).WithStdout(dumpOut).WithStderr(dumpErr);
  if (auto err = (*dumpCmd)->Run()) {
    const std::string text = FailureText(err, dumpErr);
    log_->Errorf("pg_dumpall failed: {}, stderr: {}", err, text);
    return span->SetError(core::Errorw(err, "pg_dumpall failed: {}, stderr: {}", err, text));
  }
  // Done before psql is started, so a failure to rewrite the dump leaves the destination
  // untouched.
  auto dump = fixTableSpacesDefinitions(sctx, source, dumpOut.String());
  if (!dump) {
    log_->Errorf("failed to process schema dump: {}", dump.error());
    return span->SetError(core::Errorw(dump.error(), "failed to process schema dump: {}", dump.error()));
  }

  // The VERBOSITY setting makes psql print the SQLSTATE code and further detail with each server
  // error, and that text is part of the output checked below.
  auto restoreCmd = commands_->NewCommand(
      sctx, tool("psql"),
      {"-v", "VERBOSITY=VERBOSE", "--no-password", "--dbname", WithoutPassword(destination) + kNoBroadcast});
  if (!restoreCmd) return span->SetError(restoreCmd.error());
  exec::StringReader in(std::move(*dump));
  (*restoreCmd)->WithEnvs(ToolEnvironment(password, hasPassword)).WithStdin(in);
  auto [output, err] = (*restoreCmd)->CombinedOutput();
  if (err) {
    log_->Errorf("psql schema restore failed: {}; stderr is {}", err, output);
    return span->SetError(core::Errorw(err, "psql schema restore failed: {}; stderr is {}", err, output));
  }
  // A zero exit status isn't enough: unless ON_ERROR_STOP is set, psql carries on after a failed
  // statement and still exits with zero. The combined output is therefore searched for errors as
  // well.
  auto [lines, verr] = ValidateRestore(output);
  if (verr) {
    PrintRestoreErrors(log_, lines);
    return span->SetError(ErrSchemaRestoreFailed);
  }
  return {};
}

core::Result<std::string> Case::fixTableSpacesDefinitions(const core::Context& ctx, const std::string& source,
                                                          const std::string& dump) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  // Passed to RewriteTablespaces as a function, so the source database is contacted only if that
  // function calls it.
  auto definitions = [&]() -> core::Result<std::optional<std::string>> {
    auto conn = cluster_->GetConnector()->Connect(sctx, source);
    if (!conn)
      return core::Fail(core::Errorw(conn.error(), "failed to connect to source database: {}", conn.error()));
    // NULL and the empty text both write nothing.
    std::string text;
    auto err = (*conn)->Get(sctx, text, "select coalesce(korvane.dump_tablespaces(), '')");
    auto [cctx, cancel] = core::Detached(sctx, std::chrono::seconds(10));
    (void)(*conn)->Close(cctx);
    cancel();
    if (err) return core::Fail(core::Errorw(err, "failed to get korvane tablespace definitions: {}", err));
    // On success the optional is always filled, even with an empty text; a failure travels as an
    // error and not as an empty optional.
    return std::optional<std::string>(text);
  };
  auto out = RewriteTablespaces(dump, definitions);
  if (!out) return core::Fail(span->SetError(out.error()));
  return out;
}

core::Error Case::dumpAndRestoreData(const core::Context& ctx, const std::string& source,
                                     const std::string& destination, const std::string& password, bool hasPassword) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  // Dumps rows only, and only those of the korvane schema; the tables of other schemas arrive
  // without rows from the schema step.
  auto dumpCmd = commands_->NewCommand(
      sctx, tool("pg_dump"), {"--no-password", "--dbname", WithoutPassword(source), "--data-only", "--schema=korvane"});
  if (!dumpCmd) return span->SetError(dumpCmd.error());
  // The tool's standard error is thrown away here, so a failed dump is reported by the command's
  // error alone.
  exec::DiscardWriter discard;
  (*dumpCmd)->WithEnvs(ToolEnvironment(password, hasPassword)).WithStderr(discard);
  auto [data, derr] = (*dumpCmd)->Output();
  if (derr) return span->SetError(derr);

  auto restoreCmd = commands_->NewCommand(sctx, tool("psql"), {"--no-password", "--dbname", WithoutPassword(destination)});
  if (!restoreCmd) return span->SetError(restoreCmd.error());
  exec::StringReader in(std::move(data));
  (*restoreCmd)->WithEnvs(ToolEnvironment(password, hasPassword)).WithStdin(in);
  auto [output, err] = (*restoreCmd)->CombinedOutput();
  if (err) {
    log_->Errorf("psql data restore failed: {}; stderr is {}", err, output);
    return span->SetError(core::Errorw(err, "psql data restore failed: {}; stderr is {}", err, output));
  }
  // As with the schema, statements that failed show up only in psql's output, so a clean exit is
  // followed by the same check, with an error of its own for the data step.
  auto [lines, verr] = ValidateRestore(output);
  if (verr) {
    PrintRestoreErrors(log_, lines);
    return span->SetError(ErrDataRestoreFailed);
  }
  return {};
}

}  // namespace vvz::cases::node::add
