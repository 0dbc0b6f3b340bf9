#include "internal/keeper/pgmanager/manager.h"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "internal/executables/executables.h"
#include "internal/keeper/pgmanager/tee.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::keeper::pgmanager {
namespace {

constexpr auto kPollPeriod = core::Millisecond * 500;

// The statement of the checkpoint step; the mode query alone is the same
// without its final semicolon.
#define VVZ_PRE_PROMOTE_MODE_QUERY              \
  "SELECT CASE\n"                               \
  "           WHEN EXISTS\n"                    \
  "                  (SELECT setting\n"         \
  "                   FROM pg_catalog.pg_settings\n" \
  "                   WHERE name = 'korvane.pre_promote_mode'\n" \
  "                     AND setting = 'on') THEN TRUE\n" \
  "           ELSE FALSE\n"                     \
  "       END AS mode"
const char* kPrePromoteModeQuery = VVZ_PRE_PROMOTE_MODE_QUERY ";";
const char* kPrePromoteModeOnlyQuery = VVZ_PRE_PROMOTE_MODE_QUERY;
#undef VVZ_PRE_PROMOTE_MODE_QUERY

std::string PgCtl() { return executables::Path("pg_ctl"); }

// The line velha's rewind puts after its pid in the server's pid file.
constexpr std::string_view kVelhaLockMarker = "velhactl rewind";
// The status line of the pid file of a server that shuts down.
constexpr int kPidFileStatusLine = 8;
constexpr std::string_view kStatusStopping = "stopping";

// A process that runs: a zombie (ended, not yet reaped) does not.
bool Alive(long pid) {
  if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

RecoveryOptions NewRecoveryOptions() { return RecoveryOptions{RecoveryModeNone, ParameterMap{}}; }

core::Result<std::shared_ptr<Manager>> Manager::New(const std::string& data_dir, ConnectInfoPtr connect_info,
                                                    adapter::os::ManagerPtr osm,
                                                    exec::CommandFactoryPtr exec_factory,
                                                    pg::connect::ConnectorPtr connector, std::vector<User> users) {
  if (data_dir.empty()) return core::Fail(ErrInvalidDataDir);
  if (!connect_info) return core::Fail(ErrInvalidConnectInfo);
  if (!connector) return core::Fail(ErrInvalidConnector);
  if (!osm) return core::Fail(ErrInvalidOSManager);
  if (!exec_factory) return core::Fail(ErrInvalidExecFactory);
  std::error_code ec;
  auto abs = std::filesystem::absolute(data_dir, ec);
  if (ec) {
    auto cause = core::New(ec.message());
    return core::Fail(
        core::Errorw(cause, "cannot get absolute datadir path for {}: {}", core::Quote(data_dir), cause));
  }
  std::string dir = abs.lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  std::shared_ptr<Manager> m(new Manager());
  m->dataDir_ = dir == "/" ? "/postgres" : dir + "/postgres";
  m->osm_ = std::move(osm);
  m->log_ = logger::silent::New();
  m->connector_ = std::move(connector);
  m->velhaSessions_ = pg::connect::Pool::New(m->connector_->NoLogger());
  m->connectInfo_ = std::move(connect_info);
  m->users_ = std::move(users);
  m->execFactory_ = std::move(exec_factory);
  return m;
}

Manager& Manager::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Manager& Manager::WithDisablePgHBAWrite(bool disable) {
  std::lock_guard lock(mu_);
  disablePgHBAWrite_ = disable;
  return *this;
}

Manager& Manager::WithClock(core::Clock* clock) {
  clock_ = clock ? clock : &core::RealClock();
  return *this;
}

core::Result<pg::connect::ConnectPtr> Manager::connect(const core::Context& ctx, const ConnParams& params) {
  return connector_->Connect(ctx, params.ConnString());
}

// ---- process control ----

core::Result<bool> Manager::IsStarted(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto cmd = execFactory_->NewCommand(sctx, PgCtl(), {"status", "-D", dataDir_, "-o", kSocketDirOption});
  if (!cmd) return core::Fail(span->SetError(cmd.error()));
  auto [output, err] = (*cmd)->CombinedOutput();
  if (!err) {
    // pg_ctl takes velha's lock for a server's.
    if (holder().kind == Holder::Velha) return false;
    span->AddAttrs({{"started", true}});
    return true;
  }
  if (core::As<exec::ExitError>(err) && !core::As<exec::ExitError>(err)->Signal()) {
    auto [status, status_err] = (*cmd)->ExitStatus();
    if (status_err) return core::Fail(span->SetError(status_err));
    if (status == 3) return false;
    if (status == 4) return core::Fail(span->SetError(ErrUnknownPostgresState));
  }
  return core::Fail(span->SetError(core::Errorw(err, "cannot get instance state: {}", err)));
}

Manager::Holder Manager::holder() const {
  auto text = osm_->ReadFile(path("postmaster.pid"));
  if (!text) return {};
  const auto lines = Lines(*text);
  Holder h;
  if (lines.empty()) return h;
  try {
    h.pid = std::stol(lines[0]);
  } catch (const std::exception&) {
    return {};
  }
  if (!Alive(h.pid)) return {};
  h.kind = lines.size() >= 2 && lines[1] == kVelhaLockMarker ? Holder::Velha : Holder::Server;
  return h;
}

std::optional<std::string> Manager::VelhaHold() const {
  const Holder h = holder();
  if (h.kind != Holder::Velha) return std::nullopt;
  std::string said;
  if (auto log = osm_->ReadFile(path("pg_velha/rewind.log"))) {
    auto lines = Lines(*log);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (!lines.empty()) said = lines.back();
  }
  return fmt::format("velhactl rewind (pid {}) rebuilds the instance from its group's leader{}{}", h.pid,
                     said.empty() ? "" : ": ", said);
}

bool Manager::ShutdownPending() const {
  auto text = osm_->ReadFile(path("postmaster.pid"));
  if (!text) return false;
  const auto lines = Lines(*text);
  return lines.size() >= kPidFileStatusLine && lines[kPidFileStatusLine - 1].starts_with(kStatusStopping) &&
         holder().kind == Holder::Server;
}

core::Error Manager::serverLeft(long pid) const {
  if (pid == 0) return {};
  const Holder h = holder();
  if (h.kind == Holder::Velha) return ErrHeldByVelha;
  if (h.kind != Holder::Server || h.pid != pid) return ErrServerGone;
  return {};
}

core::Error Manager::makeCheckpointIfPrimary(const core::Context& ctx) {
  auto conn = connect(ctx, connectInfo_->GetLocalSUConnParams());
  if (!conn) return conn.error();
  auto& c = **conn;
  bool in_recovery = true;
  if (auto err = c.QueryRow(ctx, "SELECT pg_is_in_recovery()").Scan(in_recovery)) {
    log_->Errorw("failed to to get pg_is_in_recovery()", "error", err);
    in_recovery = true;
  }
  if (!in_recovery) {
    bool pre_promote = false;
    if (auto err = c.QueryRow(ctx, kPrePromoteModeQuery).Scan(pre_promote)) {
      log_->Errorw("failed to get pre_promote_mode value", "error", err);
      pre_promote = false;
    }
    if (!pre_promote) {
      log_->Debug("making checkpoint");
      if (auto err = c.Exec(ctx, "CHECKPOINT")) log_->Errorw("failed to make checkpoint", "error", err);
    }
  }
  (void)c.Close(ctx);
  return {};
}

core::Error Manager::Stop(const core::Context& ctx, bool fast) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  log_->Info("stopping database");
  if (auto err = makeCheckpointIfPrimary(sctx)) log_->Warnw("failed to make checkpoint", "error", err);

  std::vector<std::string> args = {"stop", "-w", "-D", dataDir_, "-o", kSocketDirOption};
  if (fast) {
    args.emplace_back("-m");
    args.emplace_back("fast");
  }
  // The stop runs to its end whatever happens to the caller.
  auto cmd = execFactory_->NewCommand(core::Context::Background(), PgCtl(), std::move(args));
  if (!cmd) return span->SetError(cmd.error());
  log_->Debugw("execing command", "command", (*cmd)->String());
  TeeWriter out(exec::Stdout()), errw(exec::Stderr());
  (*cmd)->WithStdout(out).WithStderr(errw);
  if (auto err = (*cmd)->Run()) {
    return span->SetError(core::Errorw(err, "{} error: {}: stdout: {}, stderr: {}", PgCtl(), err, out.Captured(),
                                       errw.Captured()));
  }
  return {};
}

core::Error Manager::StopIfStarted(const core::Context& ctx, bool fast) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto started = IsStarted(sctx);
  if (!started) {
    if (core::Is(started.error(), ErrUnknownPostgresState)) return {};
    log_->Errorw("check postgresql instance is started error", "error", started.error());
    return span->SetError(started.error());
  }
  if (!*started) return {};
  if (auto err = Stop(sctx, fast)) {
    log_->Errorw("stop postgresql instance error", "error", err);
    return span->SetError(err);
  }
  started = IsStarted(sctx);
  if (!started) {
    log_->Errorw("check postgresql instance is started error", "error", started.error());
    return span->SetError(started.error());
  }
  if (*started) {
    log_->Error("postgresql is started");
    return span->SetError(ErrFailedToStop);
  }
  return {};
}

core::Error Manager::StartTmpMerged(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (auto err = writeConfs(sctx)) return span->SetError(err);
  return span->SetError(Start(sctx));
}

// ---- readiness ----

core::Error Manager::Ping(const ConnParams& params) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), requestTimeout_);
  auto conn = connect(ctx, params);
  if (!conn) {
    cancel();
    return conn.error();
  }
  auto err = (*conn)->Exec(ctx, "select 1");
  (void)(*conn)->Close(ctx);
  cancel();
  return err;
}

core::Error Manager::WaitReady(const core::Context& ctx, core::Duration timeout) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto [wctx, cancel] = timeout > core::Duration() ? core::WithTimeout(sctx, timeout) : core::WithCancel(sctx);
  auto ticker = clock_->NewTicker(kPollPeriod);
  const long server = holder().pid;
  for (;;) {
    if (auto err = ticker->Wait(wctx)) {
      cancel();
      log_->Errorw("wait ready", "error", err);
      return span->SetError(ErrTimeoutWaitingForDBReady);
    }
    if (auto err = serverLeft(server)) {
      cancel();
      log_->Errorw("wait ready", "error", err);
      return span->SetError(err);
    }
    if (!Ping(connectInfo_->GetLocalSUConnParams())) {
      cancel();
      log_->Info("db is ready");
      return {};
    }
  }
}

core::Error Manager::WaitLeaderReady(const core::Context& ctx, int64_t node_id, core::Duration timeout) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto [wctx, cancel] = core::WithTimeout(sctx, timeout);
  auto ticker = clock_->NewTicker(kPollPeriod);
  const long server = holder().pid;
  for (;;) {
    // A time-out of 0 or less has passed already: no check at all.
    core::Error err = wctx.Err();
    if (!err) err = ticker->Wait(wctx);
    if (err) {
      cancel();
      log_->Errorw("wait leader ready", "error", err);
      return span->SetError(ErrTimeoutWaitingForDBReady);
    }
    if (auto gone = serverLeft(server)) {
      cancel();
      log_->Errorw("wait leader ready", "error", gone);
      return span->SetError(gone);
    }
    auto [pctx, pcancel] = core::WithTimeout(core::Context::Background(), requestTimeout_);
    auto status = GetVelhaStatus(pctx, node_id);
    pcancel();
    if (!status) {
      log_->Errorw("wait leader", "error", status.error());
      continue;
    }
    if (status->State == entities::keeper::StateLeaderRW) {
      cancel();
      log_->Info("leader switched to rw state");
      return {};
    }
  }
}

core::Error Manager::WaitRefereeReady(const core::Context& ctx, core::Duration timeout) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto [wctx, cancel] = core::WithTimeout(sctx, timeout);
  auto ticker = clock_->NewTicker(kPollPeriod);
  const long server = holder().pid;
  for (;;) {
    core::Error err = wctx.Err();
    if (!err) err = ticker->Wait(wctx);
    if (err) {
      cancel();
      log_->Errorw("wait referee ready", "error", err);
      return span->SetError(ErrTimeoutWaitingForDBReady);
    }
    if (auto gone = serverLeft(server)) {
      cancel();
      log_->Errorw("wait referee ready", "error", gone);
      return span->SetError(gone);
    }
    if (!Ping(connectInfo_->GetLocalVelhaConnParams())) {
      cancel();
      log_->Info("referee is ready");
      return {};
    }
  }
}

// ---- the high-availability extension ----

core::Result<InstantStatus> Manager::GetVelhaStatus(const core::Context& ctx, int64_t node_id) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"keeperID", node_id}});
  InstantStatus st;
  std::string state;
  auto err = onLocalVelha(sctx, [&](pg::connect::Connect& conn) {
    return conn
        .QueryRow(sctx, "SELECT id, leader_id, term, online, state, last_known_state from velha.status_v where id=$1",
                  {node_id})
        .Scan(st.ID, st.LeaderID, st.Term, st.Online, state, st.LastKnownState);
  });
  if (err) return core::Fail(span->SetError(err));
  st.State = entities::keeper::InstantState(state);
  return st;
}

core::Result<std::string> Manager::GetVelhaNodeError(const core::Context& ctx, int64_t node_id) {
  std::string why;
  auto err = onLocalVelha(ctx, [&](pg::connect::Connect& conn) {
    return conn.QueryRow(ctx, "SELECT coalesce(error, '') FROM velha.status_v WHERE id = $1", {node_id}).Scan(why);
  });
  if (err) return core::Fail(err);
  return why;
}

core::Result<bool> Manager::GetPrePromoteMode() {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), requestTimeout_);
  auto conn = connect(ctx, connectInfo_->GetLocalSUConnParams());
  if (!conn) {
    cancel();
    return core::Fail(conn.error());
  }
  bool mode = false;
  auto err = (*conn)->QueryRow(ctx, kPrePromoteModeOnlyQuery).Scan(mode);
  (void)(*conn)->Close(ctx);
  cancel();
  if (err) return core::Fail(err);
  return mode;
}

}  // namespace vvz::keeper::pgmanager
