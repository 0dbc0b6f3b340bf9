// Bringing the instance up, restarting it, making it re-read its files,
// the restart decision, the recovery options and the server's version.

#include <fcntl.h>
#include <unistd.h>

#include "internal/adapter/os/atomic_write.h"
#include "internal/core/strings.h"
#include "internal/executables/executables.h"
#include "internal/exec/local.h"
#include "internal/keeper/pgmanager/manager.h"
#include "internal/keeper/pgmanager/versions.h"
#include "internal/tracing/span.h"

extern char** environ;

namespace vvz::keeper::pgmanager {
namespace {

std::string PgCtl() { return executables::Path("pg_ctl"); }

// Settings a start must never find in postgresql.auto.conf: they belong to
// the configuration the keeper writes.
constexpr const char* kAutoConfDropped[] = {
    "primary_conninfo =",     "primary_slot_name =",         "restore_command =",
    "recovery_target_lsn =",  "recovery_target_timeline =",  "recovery_target_action =",
};

// A password file line for every host, port and database of the user,
// colons and backslashes escaped.
std::string PassfileLine(const std::string& user, const std::string& password) {
  auto escape = [](const std::string& field) {
    std::string out;
    for (char c : field) {
      if (c == ':' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  };
  return "*:*:*:" + escape(user) + ":" + escape(password) + "\n";
}

// What of the daemon's environment the server keeps: how to find programs,
// the locale, the time zone, the home and temporary directories. Nothing
// else of it (the daemon's own settings and keys) reaches the server and
// every process it runs.
bool KeptForTheServer(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  for (std::string_view kept : {"PATH", "HOME", "LANG", "LANGUAGE", "TZ", "TMPDIR"}) {
    if (name == kept) return true;
  }
  return name.starts_with("LC_");
}

}  // namespace

std::string Manager::serverPassfile() const {
  const auto slash = dataDir_.rfind('/');
  return (slash == std::string::npos || slash == 0 ? std::string() : dataDir_.substr(0, slash)) + "/pgpass";
}

core::Error Manager::writeServerPassfiles(const User& su, const User& velha) {
  // The server's own connections (velha's callbacks as the superuser) find
  // the password here, outside the data directory, so that no copy of the
  // data directory carries the superuser's password.
  std::string lines;
  if (!su.Password.empty()) lines += PassfileLine(su.Name, su.Password);
  if (!velha.Password.empty()) lines += PassfileLine(velha.Name, velha.Password);
  if (auto err = adapter::os::WriteFileAtomic(*osm_, serverPassfile(), 0600, lines)) {
    return core::Errorw(err, "error writing the server's password file: {}", err);
  }
  // velha's connections to its peers read its own file, in the data
  // directory once velha runs there.
  if (velha.Password.empty()) return {};
  auto dir = osm_->Stat(path("pg_velha"));
  if (!dir || !dir->IsDir()) return {};
  if (auto err = adapter::os::WriteFileAtomic(*osm_, path("pg_velha/passfile"), 0600,
                                              PassfileLine(velha.Name, velha.Password))) {
    return core::Errorw(err, "error writing velha's password file: {}", err);
  }
  return {};
}

std::vector<std::string> Manager::serverEnvironment() const {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (KeptForTheServer(*e)) env.emplace_back(*e);
  }
  env.push_back("PGPASSFILE=" + serverPassfile());
  return env;
}

core::Error makeQueryError(std::string_view query, const core::Error& err) {
  if (err.Text().find("query:") != std::string::npos) return err;
  return core::Errorw(err, "query: {} error: {}", core::Quote(query), err);
}

void Manager::recordApplied(const Wanted& applied) {
  std::lock_guard lock(mu_);
  curParameters_ = applied.parameters;
  curHBA_ = applied.hba;
  curRecoveryOptions_ = applied.recovery.DeepCopy();
}

std::string Manager::explainStartFailure() const {
  auto info = osm_->Stat(dataDir_);
  if (!info) return ": " + info.error().Text();
  const auto& st = info->Sys();
  if (st.st_uid != ::geteuid()) {
    return fmt::format(": the data directory {} belongs to uid {}, the instance runs as uid {}", dataDir_, st.st_uid,
                       ::geteuid());
  }
  return "";
}

core::Error Manager::Start(const core::Context& ctx, const std::vector<std::string>& options) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  (void)sctx;
  if (auto err = cleanupPostgresqlAutoConf()) return span->SetError(err);
  auto velha = entities::cluster::GetUser(users_, entities::cluster::VelhaReplicationUser);
  if (!velha) return span->SetError(velha.error());
  auto su = entities::cluster::GetUserByGroup(users_, entities::cluster::UserGroupSU);
  if (!su) return span->SetError(su.error());
  log_->Info("starting database");

  std::string server_options = kSocketDirOption;
  for (const auto& o : options) server_options += " " + o;
  const std::string program = PgCtl();
  std::vector<std::string> args = {"start", "-D", dataDir_, "-w", "-o", server_options};
  std::string command_line = program;
  for (const auto& a : args) command_line += " " + a;

  auto path = exec::LookPath(program);
  if (!path) return span->SetError(core::Errorw(path.error(), "{} error: {}", command_line, path.error()));
  // Started directly, not through the factory, and not bound to the
  // caller: a cancelled step must not kill the server it is starting.
  // argv[0] is the full path, so pg_ctl finds the server program beside it
  // even with no PATH in its environment.
  exec::LocalCommand cmd(core::Context::Background(), *path, *path, std::move(args));
  // No password in the server's environment: every backend would inherit
  // it, and every connection the server opens without one would use it.
  // The passwords go into files only the server's account reads.
  if (auto err = writeServerPassfiles(*su, *velha)) {
    return span->SetError(core::Errorw(err, "{}{}", err, explainStartFailure()));
  }
  log_->Debugw("execing command", "command", command_line);
  cmd.WithEnvs(serverEnvironment());
  // The server keeps pg_ctl's standard output for good: it goes nowhere.
  // pg_ctl's own messages on standard error explain a failure.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) {
    return span->SetError(core::Errorf("{} error: open /dev/null: {}", command_line, adapter::os::ErrnoText(errno)));
  }
  exec::FdWriter out(devnull);
  exec::BufferWriter errw;
  cmd.WithStdout(out).WithStderr(errw);
  auto err = cmd.Run();
  ::close(devnull);
  if (err) {
    std::string detail(core::TrimRight(errw.String(), "\n\r "));
    if (!detail.empty()) detail = ": " + detail;
    return span->SetError(
        core::Errorw(err, "{} error: {}{}{}", command_line, err, detail, explainStartFailure()));
  }
  log_->Info("database started successfully");
  recordApplied(wanted());
  return {};
}

core::Error Manager::Restart(const core::Context& ctx, bool fast) {
  log_->Info("restarting database");
  if (auto err = StopIfStarted(ctx, fast)) return err;
  return Start(ctx);
}

core::Error Manager::Reload(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  log_->Info("reloading database configuration");
  std::lock_guard write_lock(writeMu_);
  const Wanted w = wanted();
  if (auto err = writeConfsLocked(sctx, w)) return err;
  auto [rctx, cancel] = core::WithTimeout(sctx, requestTimeout_);
  struct Cancel {
    core::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};
  auto cmd = execFactory_->NewCommand(rctx, PgCtl(), {"reload", "-D", dataDir_, "-o", kSocketDirOption});
  if (!cmd) return cmd.error();
  log_->Debugw("execing command", "command", (*cmd)->String());
  exec::BufferWriter out, errw;
  (*cmd)->WithStdout(out).WithStderr(errw);
  if (auto err = (*cmd)->Run()) {
    return core::Errorw(err, "{} error: {}: stdout: {}, stderr: {}", PgCtl(), err, out.String(), errw.String());
  }
  recordApplied(w);
  return {};
}

core::Error Manager::disableCSNVisibility(const core::Context& ctx, pg::connect::Connect& conn) {
  static constexpr std::string_view kStatement = "SET enable_csn_visibility to off";
  if (auto err = conn.Exec(ctx, kStatement)) return makeQueryError(kStatement, err);
  return {};
}

core::Result<bool> Manager::pendingRestart(const core::Context& ctx, pg::connect::Connect& conn) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  static constexpr std::string_view kQuery = "select name from pg_settings where pending_restart;";
  auto rows = conn.Query(sctx, kQuery);
  if (!rows) return core::Fail(span->SetError(makeQueryError(kQuery, rows.error())));
  std::vector<std::string> names;
  while ((*rows)->Next()) {
    std::string name;
    if (auto err = (*rows)->Scan(name)) {
      (*rows)->Close();
      return core::Fail(span->SetError(makeQueryError(kQuery, err)));
    }
    names.push_back(std::move(name));
  }
  auto err = (*rows)->Err();
  (*rows)->Close();
  if (err) return core::Fail(span->SetError(makeQueryError(kQuery, err)));
  const bool required = !names.empty();
  if (required) {
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ",") + n;
    span->AddAttrs({{"params", list}});
    log_->Infow("server restart required", "params", list);
  }
  span->AddAttrs({{"isRestartRequired", required}});
  return required;
}

core::Result<bool> Manager::IsRestartRequired(const core::Context& ctx, const std::vector<std::string>& changed,
                                              bool referee) {
  (void)changed;
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto [qctx, cancel] = core::WithTimeout(sctx, requestTimeout_);
  struct Cancel {
    core::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};
  auto params = referee ? connectInfo_->GetLocalVelhaConnParams() : connectInfo_->GetLocalSUConnParams();
  auto conn = connect(qctx, params);
  if (!conn) return core::Fail(span->SetError(conn.error()));
  auto& c = **conn;
  if (!referee) {
    if (auto err = disableCSNVisibility(qctx, c)) {
      (void)c.Close(qctx);
      return core::Fail(span->SetError(err));
    }
  }
  auto required = pendingRestart(qctx, c);
  (void)c.Close(qctx);
  if (!required) return core::Fail(span->SetError(required.error()));
  if (!referee) span->AddAttrs({{"restartRequired", *required}});
  return *required;
}

void Manager::SetRecoveryOptions(std::optional<RecoveryOptions> options) {
  std::lock_guard lock(mu_);
  recoveryOptions_ = options ? std::move(*options) : NewRecoveryOptions();
}

void Manager::UpdateCurRecoveryOptions() {
  std::lock_guard lock(mu_);
  curRecoveryOptions_ = recoveryOptions_.DeepCopy();
}

std::optional<RecoveryOptions> Manager::CurRecoveryOptions() const {
  std::lock_guard lock(mu_);
  return curRecoveryOptions_;
}

// The server program's identity as far as its version goes: a package
// upgrade replaces the file, which changes its inode or its change time.
std::string Manager::binaryIdentity(const std::string& program) const {
  auto info = osm_->Stat(program);
  if (!info) return {};
  const auto& st = info->Sys();
  return fmt::format("{}:{}:{}:{}.{}:{}", program, st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
                     st.st_size);
}

core::Result<std::pair<int, int>> Manager::BinaryVersion(const core::Context& ctx) {
  // Every publication asks; running the program each time is a process
  // start per keeper per step.
  const auto program = executables::Postgres();
  const auto identity = binaryIdentity(program);
  {
    std::lock_guard lock(versionMu_);
    if (!identity.empty() && identity == versionIdentity_) return version_;
  }
  auto version = readBinaryVersion(ctx, program);
  if (version && !identity.empty()) {
    std::lock_guard lock(versionMu_);
    versionIdentity_ = identity;
    version_ = *version;
  }
  return version;
}

core::Result<std::pair<int, int>> Manager::readBinaryVersion(const core::Context& ctx, const std::string& program) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->SetName("BinaryVersion");
  auto cmd = execFactory_->NewCommand(sctx, program, {"-V"});
  if (!cmd) return core::Fail(span->SetError(cmd.error()));
  log_->Debugw("execing command", "command", (*cmd)->String());
  auto [output, err] = (*cmd)->CombinedOutput();
  if (err) return core::Fail(span->SetError(core::Errorw(err, "error: {}", err)));
  auto version = ParseBinaryVersion(output);
  if (!version) return core::Fail(span->SetError(version.error()));
  span->AddAttrs({{"version", fmt::format("{}.{}", version->first, version->second)}});
  return *version;
}

core::Error Manager::writeConfs(const core::Context& ctx) {
  std::lock_guard write_lock(writeMu_);
  return writeConfsLocked(ctx, wanted());
}

core::Error Manager::writeConfsLocked(const core::Context& ctx, const Wanted& w) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->SetName("writeConfs");
  if (auto err = writeConf(sctx, w)) {
    return span->SetError(core::Errorw(err, "error writing {} file: {}", "postgresql.conf", err));
  }
  if (auto err = writeVelhaConf(w)) {
    return span->SetError(core::Errorw(err, "error writing {} file: {}", "postgresql.velha.conf", err));
  }
  bool write_hba = true;
  if (w.disablePgHBAWrite) {
    auto exists = FileExists(*osm_, path("pg_hba.conf"));
    write_hba = !exists || !*exists;
  }
  if (write_hba) {
    if (auto err = writePgHba(w)) {
      log_->Errorw("error writing pg_hba.conf file", "error", err);
      span->SetError(err);
    }
  }
  if (auto err = writeRecoverySignal(w)) {
    return span->SetError(core::Errorw(err, "error writing {} file: {}", "recovery.signal", err));
  }
  return {};
}

core::Error Manager::writeRecoverySignal() { return writeRecoverySignal(wanted()); }

core::Error Manager::writeRecoverySignal(const Wanted& w) {
  if (w.recovery.RecoveryMode != RecoveryModeRecovery) return {};
  log_->Info("writing recovery signal file");
  return adapter::os::WriteFileAtomic(*osm_, path("recovery.signal"), 0600, "");
}

core::Error Manager::cleanupPostgresqlAutoConf() {
  const std::string file = path("postgresql.auto.conf");
  auto exists = FileExists(*osm_, file);
  if (exists && !*exists) return {};
  auto content = osm_->ReadFile(file);
  if (!content) {
    return core::Errorw(content.error(), "error opening postgresql.auto.conf file: {}", content.error());
  }
  std::vector<std::string> kept;
  size_t start = 0;
  for (;;) {
    size_t nl = content->find('\n', start);
    std::string line = content->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    bool drop = false;
    for (const char* prefix : kAutoConfDropped) drop = drop || line.rfind(prefix, 0) == 0;
    if (!drop) kept.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += "\n";
    out += kept[i];
  }
  if (out == *content) return {};
  // The server's own writes of this file keep its mode; so do ours.
  adapter::os::FileMode mode = 0600;
  if (auto info = osm_->Stat(file)) mode = info->Mode() & 07777;
  if (auto err = adapter::os::WriteFileAtomic(*osm_, file, mode, out)) {
    return core::Errorw(err, "error writing postgresql.auto.conf file: {}", err);
  }
  return {};
}

}  // namespace vvz::keeper::pgmanager
