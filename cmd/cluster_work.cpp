/*
 * Runs one command's work against the cluster store inside a fixed frame. ClusterWork finds the
 * command in the context, turns it into a path and looks that path up in the lists to decide
 * whether a stopped cluster, the metadata lock, the history entry and a follow-up matter to it.
 * The guards declared on the way undo their steps on return in reverse order, so the lock is
 * released before the store is closed, and the store is closed before the work's context is
 * cancelled. The follow-ups are process-wide functions behind one mutex.
 */
#include "cmd/cluster_work.h"

#include <unistd.h>

#include <exception>
#include <mutex>

#include "cmd/audit.h"
#include "cmd/command.h"
#include "cmd/signal.h"
#include "internal/adapter/etcd/command_line.h"
#include "internal/adapter/etcd/connect.h"
#include "internal/adapter/etcd/errors.h"
#include "internal/core/time.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cmd {
namespace {

// Puts the root's name in front so that the entries equal what CommandPath returns: "nodes add"
// becomes "vivevezazo nodes add".
std::set<std::string> Paths(std::initializer_list<const char*> names) {
  std::set<std::string> out;
  for (const char* n : names) out.insert(std::string("vivevezazo ") + n);
  return out;
}

std::mutex g_followUpMu;
FollowUp g_schemaDump, g_resetErrors;

// Copies the function under the mutex, so a follow-up that runs for seconds does not hold it and a
// setter may replace it meanwhile.
FollowUp Get(const FollowUp& f) {
  std::lock_guard lock(g_followUpMu);
  return f;
}

// At most three calls with two pauses between them, about two seconds of waiting on top of the
// calls.
constexpr int kFollowUpAttempts = 3;
constexpr auto kFollowUpPause = core::Second;

// A follow-up is tried again a few times: daemons that answer late (a
// loaded host) must not fail a command whose work is done.
core::Error RunFollowUp(const FollowUp& f, const core::Context& ctx, const cluster::ClusterStorePtr& store,
                        const logger::LoggerPtr& log) {
  core::Error err;
  for (int attempt = 1; attempt <= kFollowUpAttempts; ++attempt) {
    err = f(ctx, store, log);
    // Success, a cancelled context or the last attempt ends the loop before the pause; the caller
    // gets the outcome of the latest attempt.
    if (!err || ctx.Err() || attempt == kFollowUpAttempts) break;
    log->Infow("follow-up failed, trying again", "attempt", attempt, "error", err);
    if (ctx.Sleep(kFollowUpPause)) break;
  }
  return err;
}

std::string HostName() {
  // One byte less is offered than the zeroed buffer holds, so a cut name still ends in a null
  // byte.
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

// The local time to the second, without zone: 2006-01-02T15:04:05.
std::string HistoryTime() {
  auto f = core::Time::Now().Fields();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// Rethrows the stored exception to learn its type; what is neither a std::exception nor a string
// has no text to show.
std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

const std::set<std::string>& StoppedClusterCommands() {
  // "store locks" stands for the store group's "lock" command.
  static const auto list = Paths({"cluster start", "cluster topology", "config generate", "config get",
                                  "config update", "config rollback", "config revisions", "restart", "set",
                                  "store get", "store keys", "store lock", "store dump", "store restore", "tidekeep",
                                  "tidekeep restore", "tidekeep show", "tidekeep show-config", "recover",
                                  "nodes start", "nodes restart", "shard start", "script", "daemon check",
                                  "daemon restart", "daemon set", "history", "init"});
  return list;
}

const std::set<std::string>& NoLockCommands() {
  static const auto list =
      Paths({"cluster topology", "config generate", "getconnstr", "forall", "history", "load", "store get",
             "store keys", "store lock", "store dump", "status", "tidekeep show", "tidekeep show-config",
             "config revisions", "psql", "daemon check", "daemon restart", "daemon set", "bench run"});
  return list;
}

const std::set<std::string>& NoHistoryCommands() {
  static const auto list =
      Paths({"cluster topology", "config generate", "config get", "config verify", "config revisions",
             "tidekeep show", "tidekeep show-config", "getconnstr", "store get", "store keys", "status",
             "status transactions", "tables sharded list", "tables sharded info", "daemon check", "history",
             "config params get"});
  return list;
}

const std::set<std::string>& ResetErrorsCommands() {
  static const auto list =
      Paths({"nodes add", "nodes rm", "nodes start", "shard add", "shard rm", "shard switch", "shard start",
             "config update", "set", "tidekeep restore", "tidekeep archive-command add", "restart", "cluster start",
             "init"});
  return list;
}

const std::set<std::string>& SchemaDumpCommands() {
  static const auto list = Paths({"shard add", "shard rm", "nodes add", "nodes rm", "nodes replace", "rebalance"});
  return list;
}

void SetSchemaDump(FollowUp dump) {
  std::lock_guard lock(g_followUpMu);
  g_schemaDump = std::move(dump);
}

void SetResetErrors(FollowUp reset) {
  std::lock_guard lock(g_followUpMu);
  g_resetErrors = std::move(reset);
}

// The words are joined as recorded, without the quoting of the audit line. Error holds only a
// marker, so the history tells that a run failed but not why.
cluster::CommandResult MakeCommandResult(const core::Error& err) {
  cluster::CommandResult r;
  const auto args = adapter::etcd::RecordedCommandLine();
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) r.Command += ' ';
    r.Command += args[i];
  }
  r.Time = HistoryTime();
  r.Host = HostName();
  auto user = CurrentUser();
  r.User = user ? *user : "unknown";
  if (err) r.Error = "ERROR";
  return r;
}

core::Error AddCommandToHistory(const core::Context& ctx, cluster::ClusterStore& store, const core::Error& err) {
  return store.AddCommandResult(ctx, MakeCommandResult(err));
}

core::Result<cluster::StorePtr> CreateEtcdClient(const core::Context& ctx,
                                                 const entities::store::ClusterStoreConnInfo* cfg,
                                                 logger::LoggerPtr log) {
  auto store = adapter::etcd::NewStoreFromConnInfo(ctx, *cfg, std::move(log));
  if (!store) return core::Fail(store.error());
  return cluster::StorePtr(*store);
}

core::Error ClusterWork(const core::Context& ctx, const entities::store::ClusterStoreConnInfo* cfg,
                        logger::LoggerPtr log, const WorkFunc& work) {
  if (!log) log = logger::silent::New();
  auto [frameCtx, span] = tracing::Start(ctx);
  tracing::SpanEnd spanEnd(span);

  // Comes before the first use of cfg, since without a path no list can be consulted.
  auto command = CommandFromContext(frameCtx);
  if (!command) return command.error();
  const std::string path = CommandPath(*command);
  span->AddAttrs({{"command", path}});

  // Signals cancel only workCtx, which the lock wait and the work use. The history entry, the
  // follow-ups and the unlock run under frameCtx, so a signal does not cut them off.
  auto [workCtx, cancelWork] = core::WithCancel(frameCtx);
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancelWork};

  // The handler captures copies, so it refers to no locals of this call if a signal comes after
  // the return.
  SignalHandler([log, cancel = cancelWork] {
    log->Warn("received term signal");
    cancel();
  }).Start();

  auto adapter = CreateEtcdClient(frameCtx, cfg, log);
  if (!adapter) return span->SetError(adapter.error());
  struct Close {
    cluster::StorePtr s;
    ~Close() { s->Close(); }
  } closeOnReturn{*adapter};

  auto store = cluster::NewClusterStore(*cfg, log, *adapter);
  if (!store) return span->SetError(store.error());

  // Checked before the lock, so a refused command neither waits nor leaves a history entry.
  auto stopped = (*store)->IsClusterStopped(frameCtx);
  if (!stopped) return span->SetError(stopped.error());
  if (*stopped && !StoppedClusterCommands().contains(path)) return span->SetError(ErrClusterStopped);

  // Starts empty: an exempt command, or one that fails to get the lock, releases nothing. The lock
  // stays held through the history entry and the follow-up.
  struct Unlock {
    adapter::etcd::LockPtr lock;
    core::Context ctx;
    ~Unlock() {
      if (lock) lock->Unlock(ctx);
    }
  } unlockOnReturn{nullptr, frameCtx};
  if (!NoLockCommands().contains(path)) {
    log->Debug("Waiting for metadata lock...");
    auto lock = (*adapter)->TryMetaLock(workCtx);
    // Trying first lets the wait be announced; any other error falls through to the check below.
    // If the holder's record cannot be read, "unknown" is logged and the wait goes on.
    if (!lock && core::Is(lock.error(), adapter::etcd::ErrLockAlreadyAcquired)) {
      // Say whose lock is waited for: a command that was killed keeps it
      // until its store session expires.
      auto holder = (*adapter)->GetMetaLockInfo(workCtx);
      log->Warnw("waiting for the metadata lock held by another command; the lock of a command that was killed "
                 "is released when its store session expires",
                 "command", holder ? holder->Command : std::string("unknown"), "host",
                 holder ? holder->Host : std::string("unknown"), "session timeout s", cfg->SessionTimeout);
      lock = (*adapter)->MetaLock(workCtx);
    }
    if (!lock) return span->SetErrorf(lock.error(), "failed to get metadata lock: {}", lock.error());
    unlockOnReturn.lock = *lock;
  }

  const bool recorded = !NoHistoryCommands().contains(path);
  // Covers the follow-ups as well as the work: a fault in a follow-up adds a second history entry,
  // "ERROR", after the work's success.
  try {
    core::Error err = work(workCtx, *store);
    const bool nothingDone = core::Is(err, ErrNothingDone);
    // Cleared before recording, so that the history shows a success.
    if (nothingDone) err = {};
    if (recorded) {
      // A failed history write is only logged and does not change the command's result.
      if (auto herr = AddCommandToHistory(frameCtx, **store, err)) {
        log->Errorw("failed to update command history", "error", herr);
      }
    }
    if (err) return span->SetError(err);
    if (nothingDone) return {};
    // The work is done and recorded; a follow-up that fails every attempt
    // still fails the command, saying what was done (the caller logs it).
    const std::string done = path.substr(path.find(' ') + 1);
    // The dump takes precedence: a path on both lists, such as "nodes add", gets no reset, even
    // when no dump is set.
    if (SchemaDumpCommands().contains(path)) {
      if (auto dump = Get(g_schemaDump)) {
        if (auto derr = RunFollowUp(dump, frameCtx, *store, log)) {
          // For "vivevezazo nodes add" done is "nodes add", the part after the first blank.
          return span->SetError(
              core::Errorw(derr, "{} succeeded, but dumping the korvane schema failed: {}", done, derr));
        }
      }
    } else if (ResetErrorsCommands().contains(path)) {
      if (auto reset = Get(g_resetErrors)) {
        if (auto rerr = RunFollowUp(reset, frameCtx, *store, log)) {
          return span->SetError(
              core::Errorw(rerr, "{} succeeded, but resetting the keepers' errors failed: {}", done, rerr));
        }
      }
    }
    return {};
  } catch (...) {
    std::string what = FaultText(std::current_exception());
    log->StackTrace("error");
    log->Error(what);
    core::Error err = core::Errorf("panic={}", what);
    if (recorded) {
      if (auto herr = AddCommandToHistory(frameCtx, **store, err)) {
        log->Errorw("failed to update command history", "error", herr);
      }
    }
    return err;
  }
}

}  // namespace vvz::cmd
