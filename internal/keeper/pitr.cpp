// Point-in-time restore of a group's leader: the data directory rebuilt by
// the shard's restore command, WAL replayed from the archive up to the
// target, the instance started as a group of one, and the restore settings
// removed from the shard document so that the other keepers of the group
// initialise anew from the restored leader.

#include <sys/stat.h>

#include <filesystem>

#include "internal/exec/quote.h"
#include "internal/keeper/keeper.h"
#include "internal/keeper/pitr.h"
#include "internal/tracing/span.h"

namespace vvz::keeper {
namespace {

using namespace entities::keeper;  // NOLINT: the state texts

// Selects the tool-specific steps of InitPITR: emptying tablespaces, completing the command with
// address and data directory, and creating tablespace directories.
constexpr const char* kRestoreModeTidekeep = "pg_tidekeep";

// Forwards each call unchanged to the instance manager. InitPITR sees only the InitPITRManager
// interface, so another implementation can take the manager's place.
class ManagerPITR final : public InitPITRManager {
 public:
  explicit ManagerPITR(pgmanager::ManagerPtr pgm) : pgm_(std::move(pgm)) {}
  core::Error RemoveAll(const core::Context& ctx) override { return pgm_->RemoveAll(ctx); }
  core::Error Restore(const core::Context& ctx, const std::string& command,
                      pgmanager::RestoreFailure on_failure) override {
    return pgm_->Restore(ctx, command, on_failure);
  }
  void SetParameters(pgmanager::Parameters parameters) override { pgm_->SetParameters(std::move(parameters)); }
  void SetRecoveryOptions(std::optional<pgmanager::RecoveryOptions> options) override {
    pgm_->SetRecoveryOptions(std::move(options));
  }
  core::Error StartTmpMerged(const core::Context& ctx) override { return pgm_->StartTmpMerged(ctx); }
  core::Error StopIfStarted(const core::Context& ctx, bool fast) override { return pgm_->StopIfStarted(ctx, fast); }
  core::Error WaitReady(const core::Context& ctx, core::Duration timeout) override {
    return pgm_->WaitReady(ctx, timeout);
  }
  core::Error WaitRecoveryDone(const core::Context& ctx, core::Duration timeout) override {
    return pgm_->WaitRecoveryDone(ctx, timeout);
  }

 private:
  pgmanager::ManagerPtr pgm_;
};

// The search resumes behind the inserted text, so a replacement may contain what is searched for:
// with "%" to "%%", "a%b" becomes "a%%b" and ends there. The searched text must not be empty,
// since an empty one is found at every position.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Empties the tablespace directories the instance itself uses, found
// through the links of its data directory, so that a restore of a full
// backup starts from empty ones. Only these directories are touched:
// never a path named by the backup. A directory that cannot be emptied is
// logged and left; the restore goes on.
void CleanTablespaces(adapter::os::Manager& osm, logger::Logger& log, const std::string& data_dir) {
  const std::string links = data_dir + "/pg_tblspc";
  auto entries = osm.ReadDir(links);
  if (!entries) {
    // A data directory without this subdirectory, such as one not yet created, has nothing to
    // empty and is not worth an error line.
    if (!osm.IsNotExist(entries.error())) log.Errorw("cleanup tablespace failed", "path", links, "error", entries.error());
    return;
  }
  // Normalised as text only, without resolving links, to be comparable with the link targets
  // below.
  const std::string own = std::filesystem::path(data_dir).lexically_normal().string();
  for (const auto& entry : *entries) {
    if (entry.Type() != S_IFLNK) continue;  // in-place tablespaces go with the data directory
    // With an error code read_symlink does not throw, so one bad link costs only its own
    // tablespace.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(links + "/" + entry.Name(), ec);
    if (ec) {
      log.Errorw("cleanup tablespace failed", "path", links + "/" + entry.Name(), "error", ec.message());
      continue;
    }
    // A normalised path may keep a trailing slash; it is cut so that "/srv/ts/" and "/srv/ts"
    // compare alike.
    std::string dir = target.lexically_normal().string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Relative targets, the root and anything in the data directory are passed over. The slash in
    // the prefix matters: with data in "/data/pg", "/data/pg/x" is skipped but "/data/pg2" is
    // still emptied.
    if (!target.is_absolute() || dir == "/" || dir == own || dir.starts_with(own + "/")) continue;
    auto content = osm.ReadDir(dir);
    if (!content) {
      if (!osm.IsNotExist(content.error())) log.Errorw("cleanup tablespace failed", "path", dir, "error", content.error());
      continue;
    }
    // Only the content goes; the directory itself stays, with its owner and mode.
    for (const auto& item : *content) {
      if (auto err = osm.RemoveAll(dir + "/" + item.Name())) {
        log.Errorw("cleanup tablespace failed", "path", dir + "/" + item.Name(), "error", err);
      }
    }
    log.Infow("tablespace directory emptied", "path", dir);
  }
}

}  // namespace

InitPITRManagerPtr ManagerInitPITR(pgmanager::ManagerPtr pgm) { return std::make_shared<ManagerPITR>(std::move(pgm)); }

pgmanager::RecoveryOptions createRecoveryOptions(pgmanager::RecoveryMode mode,
                                                 const std::optional<entities::shard::ArchiveRecoverySettings>& archive,
                                                 const std::optional<entities::shard::RecoveryTargetSettings>& target) {
  ParameterMap params;
  // With archive settings the restored server fetches WAL but archives none: archive_mode is off,
  // and the command is one that succeeds without doing anything.
  if (archive) {
    params["restore_command"] = archive->RestoreCommand;
    params["archive_command"] = "/bin/true";
    params["archive_mode"] = "off";
  }
  if (target) {
    const std::pair<const char*, const std::string*> fields[] = {
        {"recovery_target", &target->RecoveryTarget},
        {"recovery_target_lsn", &target->RecoveryTargetLsn},
        {"recovery_target_name", &target->RecoveryTargetName},
        {"recovery_target_time", &target->RecoveryTargetTime},
        {"recovery_target_xid", &target->RecoveryTargetXid},
        {"recovery_target_timeline", &target->RecoveryTargetTimeline},
    };
    // An empty text means the target is not set. PostgreSQL refuses more than one of the first
    // five targets at once; the timeline may accompany any of them. Nothing here checks this, so
    // the shard's settings must name one at most.
    for (const auto& [name, value] : fields) {
      if (!value->empty()) params[name] = *value;
    }
    // The server's default action is to pause at the target, which would keep it in recovery while
    // InitPITR waits for recovery to end.
    params["recovery_target_action"] = "promote";
    // Replay stops just before the target: with transaction 1000 as the target, that transaction
    // is not applied.
    params["recovery_target_inclusive"] = "false";
  }
  pgmanager::RecoveryOptions out;
  out.RecoveryMode = mode;
  out.RecoveryParameters = std::move(params);
  return out;
}

// Wraps the one instance manager in both interfaces and passes them to the overload below, which
// does the work.
core::Error Keeper::handlePITRState(const core::Context& ctx, ShardData& data, KeeperInfo& info) {
  auto pgm = this->pgm();
  auto restore = ManagerInitPITR(pgm);
  auto velha = ManagerVelhaGroup(pgm);
  return handlePITRState(ctx, data, info, *restore, *velha);
}

core::Error Keeper::handlePITRState(const core::Context& ctx, ShardData& data, KeeperInfo& info,
                                    InitPITRManager& pgm, VelhaGroup& velha) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const auto cfg = config();
  span->AddAttrs({{"repgroup", rg_.MarloName}, {"keeper", cfg->UID}});
  // Failed restores are counted across calls, and at the limit no further one is tried. The
  // counter returns to zero once InitPITR succeeds; failures in the steps after it are not
  // counted.
  if (recoveryCounter_.load() >= kRecoveryCounterLimit) {
    log_->Info(ErrRecoveryCounterLimit.Text());
    return span->SetError(ErrRecoveryCounterLimit);
  }
  if (auto err = InitPITR(sctx, data, pgm)) {
    recoveryCounter_.fetch_add(1);
    log_->Errorw("failed to initialize pitr", "error", err);
    return span->SetError(err);
  }
  recoveryCounter_.store(0);
  // Clears the request in the caller's copy before the parameters are computed from it; the stored
  // document is changed later by removePITRConfig.
  if (data.Cluster && data.Cluster->Spec) data.Cluster->Spec->PITRConfig.reset();
  info.State = KeeperStateNormal;
  pgm.SetParameters(CreatePGParameters(data));
  if (auto err = updateVelhaConfig(sctx, info, velha)) {
    log_->Errorw("failed to update velha config", "error", err);
    return span->SetError(err);
  }
  if (auto err = updateConfig(sctx, data)) {
    log_->Errorw("failed to update config", "error", err);
    return span->SetError(err);
  }
  // Comes after both configuration updates: if one of them fails, the stored document still holds
  // the restore settings.
  if (auto err = removePITRConfig(sctx)) {
    log_->Errorw("failed to remove pitr config", "error", err);
    return span->SetError(err);
  }
  // The normal state is published only after the restore settings are gone from the store.
  if (auto err = store_->PutKeeperInfo(sctx, rg_, cfg->UID, info)) {
    log_->Errorw("save keeper info failed", "error", err);
    return span->SetError(core::Errorw(err, "save keeper info failed: {}", err));
  }
  ResetErrors();
  return {};
}

// Rebuilds the instance in a fixed order: stop, clear, restore, replay to the target, stop, adapt
// the node files, start again. On success the instance is left running. The caller must pass data
// whose Cluster and Spec are set, as both are dereferenced here.
core::Error Keeper::InitPITR(const core::Context& ctx, const ShardData& data, InitPITRManager& pgm) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const auto cfg = config();
  const auto& spec = *data.Cluster->Spec;
  const entities::shard::PITRConfig pitr = spec.PITRConfig.value_or(entities::shard::PITRConfig{});
  // Used for two separate waits, the recovery and the final readiness, so together they may take
  // up to twice this time.
  const core::Duration timeout = spec.SyncTimeout.value_or(core::Duration());
  const std::string data_dir = this->pgm()->DataDir();
  // Logs the failure, puts the message in front of its cause and records it on the span, so that
  // each step can return in one line.
  auto fail = [&](const char* message, const core::Error& err) {
    log_->Errorw(message, "error", err);
    return span->SetError(core::Errorw(err, "{}: {}", message, err));
  };

  log_->Info("restoring the database cluster");
  // Saved before anything is destroyed and replaced only after the last step, so a failure or
  // crash in between leaves the mark in place.
  DBLocalState initializing;
  initializing.Initializing = true;
  if (auto err = saveDBLocalState(initializing)) return fail("save db local state error", err);
  pgm.SetParameters(CreatePGParameters(data));
  if (auto err = pgm.StopIfStarted(sctx, true)) return fail("failed to stop pg instance", err);
  if (!pitr.DoNotRemovePgdata) {
    // Must precede the removal of the data directory, because the links that lead to the
    // tablespaces are inside it.
    if (pitr.RestoreMode == kRestoreModeTidekeep) CleanTablespaces(*osm_, *log_, data_dir);
    if (auto err = pgm.RemoveAll(sctx)) return fail("failed to remove the postgres data dir", err);
  }

  // In other modes the command is passed on as configured. In this one "fetch --host {{address}}"
  // with the address "node1" becomes "fetch --host node1 -D" followed by the quoted data
  // directory.
  std::string command = pitr.DataRestoreCommand;
  if (pitr.RestoreMode == kRestoreModeTidekeep) {
    // The data directory becomes one shell word; its percent signs are
    // doubled so that the placeholder expansion gives them back unchanged.
    command = fmt::format("{} -D {}", ReplaceAll(command, "{{address}}", cfg->Address),
                          ReplaceAll(exec::ShellQuote(data_dir), "%", "%%"));
  }
  log_->Info("executing DataRestoreCommand");
  // The same flag decides what happens on failure: a directory that was to be kept before the
  // restore is also kept when the command fails.
  const auto on_failure =
      pitr.DoNotRemovePgdata ? pgmanager::RestoreFailure::KeepDataDir : pgmanager::RestoreFailure::RemoveDataDir;
  if (auto err = pgm.Restore(sctx, command, on_failure)) {
    return fail("failed to restore postgres database cluster", err);
  }

  // A backup of a node the high-availability extension runs holds its
  // standby.signal; with it the server would replay in standby mode, which
  // ignores recovery.signal and leaves it behind when the target is reached,
  // and the recovery wait would never end. The restore's recovery is an
  // archive recovery to the target.
  const std::string standby_signal = data_dir + "/standby.signal";
  // Has to happen between the restore, which may bring the file, and the first start, which would
  // act on it.
  if (auto st = osm_->Stat(standby_signal); st) {
    log_->Info("removing standby.signal of the restored backup");
    if (auto err = osm_->Remove(standby_signal)) return fail("failed to remove standby.signal", err);
  }

  if (pitr.RestoreMode == kRestoreModeTidekeep && !pitr.RgTablespaces.empty()) {
    log_->Debugw("creation of tablespace directories", "new_dirs", json::Encode(pitr.RgTablespaces));
    for (const auto& [shard, spaces] : pitr.RgTablespaces) {
      // The settings list tablespaces for several groups; only those under this keeper's own group
      // name are created on this host.
      if (shard != rg_.MarloName) continue;
      for (const auto& space : spaces) {
        if (auto err = osm_->MkdirAll(space.Path, 0700)) {
          log_->Errorw("failed to create tablespace dir", "tablespaceDir", space.Path, "error", err);
          return span->SetError(core::Errorw(err, "failed to create tablespace dir: {}", err));
        }
      }
    }
  }

  // These options apply to the first start only. They are cleared once recovery is done, so the
  // second start runs without restore command or target.
  pgm.SetRecoveryOptions(
      createRecoveryOptions(pgmanager::RecoveryModeRecovery, pitr.ArchiveRecoverySettings, pitr.RecoveryTargetSettings));
  if (auto err = pgm.StartTmpMerged(sctx)) return fail("failed to start instance", err);
  log_->Infof("waiting for recovery to be completed with timeout = {}", timeout);
  if (auto err = pgm.WaitRecoveryDone(sctx, timeout)) return fail("recovery not finished", err);
  log_->Info("recovery completed");
  pgm.SetRecoveryOptions(std::nullopt);
  // The instance is down while its node files are rewritten, and the next start reads them in
  // their new form.
  if (auto err = pgm.StopIfStarted(sctx, true)) return fail("failed to stop pg instance", err);

  // The restored node files describe the node the backup was taken of;
  // they are made to describe this node as a group of one.
  VelhaNodeFiles files(osm_, log_, data_dir);
  if (auto err = files.WriteVelhaConf(*cfg)) return span->SetError(err);
  if (auto err = files.UpdateVelhaState(*cfg)) return span->SetError(err);
  if (auto err = files.PreprocessPgVelhaConf(*cfg)) return span->SetError(err);

  if (auto err = pgm.StartTmpMerged(sctx)) return fail("failed to start instance", err);
  if (auto err = pgm.WaitReady(sctx, timeout)) return fail("timeout waiting for instance to be ready", err);
  // A default state replaces the saved one and so takes back the initializing mark, now that the
  // instance answers.
  if (auto err = saveDBLocalState(DBLocalState{})) return fail("save db local state error", err);
  return {};
}

// Reads the shard document, drops the restore settings and writes it back, in up to five attempts
// without a pause between them.
core::Error Keeper::removePITRConfig(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"repgroup", rg_.MarloName}, {"keeper", config()->UID}});
  core::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Read anew in each attempt: after a failed put the document may have been changed by someone
    // else, and writing an old copy back would undo that change.
    auto got = store_->GetShardData(sctx, rg_);
    if (!got) {
      last = got.error();
      log_->Errorw("get cluster data error", "error", last);
      continue;
    }
    auto [data, pair] = std::move(*got);
    if (data.Cluster && data.Cluster->Spec) data.Cluster->Spec->PITRConfig.reset();
    // The pair that came with the document goes back with it, tying the write to the state that
    // was read.
    auto put = store_->AtomicPutShardData(sctx, rg_, data, pair);
    if (put) {
      log_->Debug("reset keeper pitr config success");
      return {};
    }
    last = put.error();
    log_->Errorw("remove keeper pitr config error", "error", last);
  }
  // Reached only when all five attempts failed, so it holds the error of the last one.
  return span->SetError(last);
}

}  // namespace vvz::keeper
