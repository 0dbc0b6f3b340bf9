// Filling the data directory from a backup by a configured shell command,
// and waiting for the recovery that follows to end.
//
// The commands run through "/bin/sh -c"; the paths the manager splices
// into them are quoted for that shell, so a data directory holding blanks
// or shell characters stays one word.

#include "internal/core/secret.h"
#include "internal/exec/quote.h"
#include "internal/keeper/pgmanager/manager.h"
#include "internal/keeper/pgmanager/tee.h"
#include "internal/keeper/pgmanager/versions.h"
#include "internal/tracing/span.h"

namespace vvz::keeper::pgmanager {
namespace {

inline constexpr const char* kShell = "/bin/sh";

}  // namespace

std::string Manager::RestoreCommandLine(std::string_view command) const {
  return expand(command, exec::ShellQuote(dataDir_));
}

core::Error Manager::removeAfterFailedRestore(core::Error first) {
  if (auto rm = osm_->RemoveAll(dataDir_)) return core::Join({first, rm});
  return first;
}

core::Error Manager::Restore(const core::Context& ctx, const std::string& command, RestoreFailure on_failure) {
  const bool remove = on_failure == RestoreFailure::RemoveDataDir;
  auto fail = [&](core::Error err) { return remove ? removeAfterFailedRestore(std::move(err)) : err; };
  const std::string line = RestoreCommandLine(command);
  // The command may carry credentials (of the backup storage, of a
  // server): they are masked wherever the command is shown.
  const std::string shown = core::MaskSecrets(line);
  if (auto err = osm_->MkdirAll(dataDir_, 0700)) {
    return fail(core::Errorw(err, "cannot create data dir '{}': {}", dataDir_, err));
  }
  auto cmd = execFactory_->NewCommand(ctx, kShell, {"-c", line});
  if (!cmd) return fail(core::Errorw(cmd.error(), "error running DataRestoreCommand '{}': {}: stdout: , stderr: ", shown,
                                     cmd.error()));
  log_->Debugw("execing command", "command", shown);
  TeeWriter out(exec::Stdout()), errw(exec::Stderr());
  (*cmd)->WithStdout(out).WithStderr(errw);
  if (auto err = (*cmd)->Run()) {
    out.Flush();
    errw.Flush();
    return fail(core::Errorw(err, "error running DataRestoreCommand '{}': {}: stdout: {}, stderr: {}", shown, err,
                             out.Captured(), errw.Captured()));
  }
  return {};
}

core::Error Manager::RestoreTablespace(const std::string& command, const std::string& name,
                                       const std::string& target) {
  // "%n" and "%t" in one pass; the values are quoted for the shell.
  std::string line;
  for (size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '%' && i + 1 < command.size() && (command[i + 1] == 'n' || command[i + 1] == 't')) {
      line += exec::ShellQuote(command[i + 1] == 'n' ? name : target);
      ++i;
      continue;
    }
    line.push_back(command[i]);
  }
  const std::string shown = core::MaskSecrets(line);
  auto cmd = execFactory_->NewCommand(core::Context::Background(), kShell, {"-c", line});
  if (!cmd) return removeAfterFailedRestore(core::Errorw(
      cmd.error(), "error running TablespaceRestoreCommand '{}': {}: stdout: , stderr: ", shown, cmd.error()));
  log_->Debugw("execing cmd", "command", shown);
  TeeWriter out(exec::Stdout()), errw(exec::Stderr());
  (*cmd)->WithStdout(out).WithStderr(errw);
  if (auto err = (*cmd)->Run()) {
    return removeAfterFailedRestore(core::Errorw(err,
                                                 "error running TablespaceRestoreCommand '{}': {}: stdout: {}, "
                                                 "stderr: {}",
                                                 shown, err, out.Captured(), errw.Captured()));
  }
  return {};
}

core::Error Manager::WaitRecoveryDone(const core::Context& ctx, core::Duration timeout) {
  const core::Time start = clock_->Now();
  for (;;) {
    if (timeout > core::Duration() && clock_->Now().Sub(start) >= timeout) {
      return ErrTimeoutWaitingForRecovery;
    }
    auto exists = FileExists(*osm_, path("recovery.signal"));
    if (!exists) return exists.error();
    if (!*exists && !GetIsInRecovery()) return {};
    // The keeper's run ending ends the wait too.
    if (auto err = clock_->Sleep(ctx, core::Second)) return err;
  }
}

bool Manager::GetIsInRecovery() {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), requestTimeout_);
  bool in_recovery = true;
  auto conn = connect(ctx, connectInfo_->GetLocalSUConnParams());
  core::Error err = conn ? core::Error() : conn.error();
  if (conn) {
    err = (*conn)->QueryRow(ctx, "SELECT pg_is_in_recovery()").Scan(in_recovery);
    (void)(*conn)->Close(ctx);
  }
  cancel();
  if (err) {
    log_->Infof("cannot get recovery status: {}, considering instance being still in recovery", err);
    return true;
  }
  if (in_recovery) {
    log_->Debug("instance is still in recovery");
    return true;
  }
  return false;
}

}  // namespace vvz::keeper::pgmanager
