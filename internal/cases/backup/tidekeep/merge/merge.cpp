/*
 * Runs the utility's merge once for each replication group whose recorded backup ids contain the
 * requested one, then rewrites the backup description from what the catalog really holds. Exec
 * reads the description, starts one task per matching group and waits for them before it looks at
 * the catalog, since the catalog must be read after the merges have ended. A failed task ends the
 * run before the description is written. The tasks share the case's settings and the success
 * counter.
 */
#include "internal/cases/backup/tidekeep/merge/merge.h"

#include "internal/cases/backup/info/info.h"
#include "internal/core/task_group.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::backup::tidekeep::merge {

core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<Strategy> strategy, std::string backupPath,
                                            std::string backupID) {
  if (backupPath.empty()) return core::Fail(core::New("invalid value of backup path"));
  if (backupID.empty()) return core::Fail(core::New("invalid value of backup id"));
  std::unique_ptr<Case> c(new Case());
  c->strategy_ = std::move(strategy);
  c->backupPath_ = std::move(backupPath);
  c->backupID_ = std::move(backupID);
  c->osMng_ = adapter::os::NewManager();
  c->log_ = logger::silent::New();
  c->cmdFactory_ = exec::NewFactory();
  return c;
}

Case& Case::WithNoValidate(bool on) {
  noValidate_ = on;
  return *this;
}
Case& Case::WithNoSync(bool on) {
  noSync_ = on;
  return *this;
}

std::vector<std::string> Case::MergeArgs(const std::string& group) const {
  std::vector<std::string> a{"merge", "-B", backupPath_, "--instance", group, "-i", backupID_};
  // A zero or negative count leaves the option out; 4 adds "-j 4".
  if (jobs_ > 0) a.insert(a.end(), {"-j", std::to_string(jobs_)});
  if (noValidate_) a.push_back("--no-validate");
  if (noSync_) a.push_back("--no-sync");
  return a;
}

core::Error Case::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto info = strategy_->GetBackupInfo(sctx);
  if (!info) return span->SetError(info.error());
  // Reset here so that a second Exec on the same case does not count the groups of the first.
  processed_ = 0;
  {
    // A negative limit becomes 0 before the cast, which would otherwise turn it into a huge
    // unsigned number.
    core::TaskGroup tasks(sctx, maxTasks_ > 0 ? static_cast<size_t>(maxTasks_) : 0);
    for (const auto& [name, group] : info->ServerInfo) {
      if (!group.BackupIDs.contains(backupID_)) continue;
      tasks.Go([this, name = name](const core::Context& c) -> core::Error {
        auto log = log_->With("rg", name);
        if (auto err = del::RunTidekeep(c, *cmdFactory_, MergeArgs(name), log)) return err;
        log->Debugw("tidekeep merged", "backup_id", backupID_);
        // Reached only after a successful merge; the counter is atomic because tasks of several
        // groups may raise it at once.
        ++processed_;
        return {};
      });
    }
    if (auto err = tasks.Wait()) return span->SetError(err);
  }
  // No group held the id: this counts as success, and the description stays unwritten.
  if (processed_ == 0) {
    log_->Info("nothing to do");
    return {};
  }
  const del::Catalog catalog{.factory = cmdFactory_,
                             .fs = osMng_,
                             .backupPath = backupPath_,
                             .maxTasks = maxTasks_,
                             .groupKey = "rg"};
  auto actual = del::FetchActualBackupIDs(sctx, catalog, *info, log_);
  if (!actual) return span->SetError(actual.error());
  del::NormalizeBackupInfo(sctx, catalog, *info, *actual, log_);
  return span->SetError(info::Write(sctx, *osMng_, nullptr, backupPath_, *info, log_));
}

}  // namespace vvz::cases::backup::tidekeep::merge
