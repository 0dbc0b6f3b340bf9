/*
 * Deletes backups by running the backup utility once per replication group, then brings the stored
 * description into line with what the utility still lists. Exec reads the description through the
 * Strategy and takes one of two routes: a set backup id leads to deleteSpecifiedBackup, an empty
 * one to deleteWithRetention. Both run executeDelete for the groups as parallel tasks and wait for
 * them. If something was removed, the table from FetchActualBackupIDs goes to reconcileAndSave,
 * which edits the description in memory and writes it back. That listing has to follow the
 * deletions, because it decides which ids the description keeps.
 */
#include "internal/cases/backup/tidekeep/delete/delete.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <mutex>

#include "internal/adapter/os/errors.h"
#include "internal/adapter/tidekeep/tidekeep.h"
#include "internal/cases/backup/info/info.h"
#include "internal/core/task_group.h"
#include "internal/exec/stream.h"
#include "internal/executables/executables.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::backup::tidekeep::del {

namespace {

// The keys of the utility's listing that the reconciliation reads.
struct Backup {
  std::string ID;
  std::string BackupMode;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Backup::ID), json::Field("backup-mode", &Backup::BackupMode));
  }
};

// One element of the listing's top-level array. Its backups are folded into the table without the
// instance name, so the table does not tell instances apart.
struct Instance {
  std::string Name;
  std::vector<Backup> Backups;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("instance", &Instance::Name), json::Field("backups", &Instance::Backups));
  }
};

// A failed read and an absent description arrive differently from info::Read: the first is an
// error and is passed on, the second is a successful but empty result and becomes a not-exist
// error here.
class Description final : public Strategy {
 public:
  Description(adapter::os::ManagerPtr fs, adapter::s3::ObjectStorePtr s3, std::string path)
      : fs_(std::move(fs)), s3_(std::move(s3)), path_(std::move(path)) {}
  core::Result<BackupInfo> GetBackupInfo(const core::Context& ctx) override {
    auto stored = info::Read(ctx, *fs_, s3_.get(), path_);
    if (!stored) return core::Fail(stored.error());
    if (!*stored) {
      // The store that was read picks the error to wrap, so a caller can test for absence with
      // that store's own value.
      const core::Error& absent = s3_ ? adapter::s3::ErrObjectNotExist : adapter::os::ErrNotExist;
      return core::Fail(core::Errorw(absent, "backup info {}: {}", info::Path(path_), absent));
    }
    return std::move(**stored);
  }

 private:
  adapter::os::ManagerPtr fs_;
  adapter::s3::ObjectStorePtr s3_;
  std::string path_;
};

// Adds a slash only when a is non-empty and does not end in one: "/b" and "s1" give "/b/s1", and
// so do "/b/" and "s1". An empty a gives b alone, so a relative path does not turn absolute.
std::string Join(const std::string& a, const std::string& b) {
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace

std::shared_ptr<Strategy> DescriptionOf(adapter::os::ManagerPtr fs, adapter::s3::ObjectStorePtr s3,
                                        std::string backupPath) {
  return std::make_shared<Description>(std::move(fs), std::move(s3), std::move(backupPath));
}

// The parse has to consume the whole text: "22" gives 22, while "22x" stops at the x and fails the
// pointer check. Blanks, a leading plus sign and values outside the range of int fail too; "-5" is
// accepted.
core::Result<int> ParseDecimal(const std::string& text) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return core::Fail(core::Errorf("parsing {:?}: invalid syntax", text));
  }
  return v;
}

// The arguments are joined without quoting, so one that contains a blank reads as two. The process
// itself is started from the separate argument list, not from this text.
std::string CommandLine(const std::vector<std::string>& args) {
  return fmt::format("{} {}", executables::PgTidekeep(), fmt::join(args, " "));
}

// A command that cannot be built and one that fails while running are both logged here with the
// full command line, then returned for the caller to handle.
core::Error RunTidekeep(const core::Context& ctx, const exec::CommandFactory& factory,
                        const std::vector<std::string>& args, const logger::LoggerPtr& log) {
  const std::string shown = CommandLine(args);
  auto cmd = factory.NewCommand(ctx, executables::PgTidekeep(), args);
  if (!cmd) {
    log->Errorw("tidekeep command failed", "command", shown, "error", cmd.error());
    return cmd.error();
  }
  log->Debugw("run", "command", shown);
  (*cmd)->WithStdout(exec::Stdout()).WithStderr(exec::Stderr());
  if (auto err = (*cmd)->Run()) {
    log->Errorw("tidekeep command failed", "command", shown, "error", err);
    return err;
  }
  return {};
}

// Runs one "show" per group in parallel and merges the answers. An id listed by several instances
// has a single entry, holding the mode that was merged last.
core::Result<ActualIDs> FetchActualBackupIDs(const core::Context& ctx, const Catalog& catalog,
                                             const BackupInfo& info, const logger::LoggerPtr& log) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  log->Info("fetch actual backup info");
  ActualIDs table;
  std::mutex mu;
  core::TaskGroup tasks(sctx, catalog.maxTasks > 0 ? static_cast<size_t>(catalog.maxTasks) : 0);
  for (const auto& [name, group] : info.ServerInfo) {
    // Captures by reference hold because Wait below runs before this function returns; the group's
    // name is copied, since the loop variable is gone by the time a task may run.
    tasks.Go([&, name = name](const core::Context& c) -> core::Error {
      auto glog = log->With(catalog.groupKey, name);
      std::vector<std::string> args{"show", "-B", catalog.backupPath, "--instance", name, "--format", "JSON"};
      if (catalog.s3) args.insert(args.end(), {"--s3", "minio", "--s3-config-file", catalog.s3ConfigPath});
      const std::string shown = CommandLine(args);
      auto cmd = catalog.factory->NewCommand(c, executables::PgTidekeep(), args);
      if (!cmd) {
        glog->Errorw("tidekeep command failed", "command", shown, "error", cmd.error());
        return cmd.error();
      }
      // Only standard output is captured for decoding; the error stream is passed through, so
      // messages written there cannot mix with the JSON.
      exec::BufferWriter out;
      (*cmd)->WithStdout(out).WithStderr(exec::Stderr());
      if (auto err = (*cmd)->Run()) {
        glog->Errorw("tidekeep command failed", "command", shown, "error", err);
        return err;
      }
      std::vector<Instance> listed;
      const std::string text = out.String();
      auto value = adapter::tidekeep::FirstValue(text);
      if (auto err = value ? json::Decode(*value, listed) : value.error()) {
        glog->Errorw("decode tidekeep show error", "error", err);
        return err;
      }
      // Taken only after the command has run and its output is decoded, so the groups' commands
      // overlap and just the merge is serialised.
      std::lock_guard lock(mu);
      for (const auto& instance : listed) {
        for (const auto& b : instance.Backups) table[b.ID] = b.BackupMode;
      }
      return {};
    });
  }
  // One failed group fails the whole listing: with a partial table NormalizeBackupInfo would drop
  // ids that still exist.
  if (auto err = tasks.Wait()) return core::Fail(span->SetError(err));
  return table;
}

// Changes info in place and does not save it; reconcileAndSave does that. Failures to remove a
// schema dump are only logged, so a leftover file does not keep a deleted backup in the
// description.
void NormalizeBackupInfo(const core::Context& ctx, const Catalog& catalog, BackupInfo& info, const ActualIDs& actual,
                         const logger::LoggerPtr& log) {
  for (auto& [name, group] : info.ServerInfo) {
    for (auto it = group.BackupIDs.begin(); it != group.BackupIDs.end();) {
      if (auto found = actual.find(it->first); found != actual.end()) {
        it->second.BackupMode = found->second;
        ++it;
        continue;
      }
      // With the backup path "/b", group "s1" and id "X" this is "/b/schema_dumps/s1/X.sql".
      const std::string dump = Join(Join(Join(catalog.backupPath, "schema_dumps"), name), it->first + ".sql");
      log->Debugw("deleting dump file", "name", dump);
      core::Error err;
      if (catalog.s3) {
        err = catalog.s3->RemoveObject(ctx, dump);
      } else if (err = catalog.fs->Remove(dump); err && catalog.fs->IsNotExist(err)) {
        err = {};
      }
      if (err) log->Warnw("failed to delete dump file", "shard", name, "backupID", it->first, "error", err);
      log->Debugw("deleting backup from backup_info", "shard", name, "backup_id", it->first);
      // erase returns the next element, which is why the loop header does not advance; the id is
      // used in the log lines above because it is gone after this.
      it = group.BackupIDs.erase(it);
    }
  }
  // Runs after the loop so that the store dumps are judged against the ids that remain.
  if (catalog.s3) {
    auto s3 = catalog.s3;
    entities::backup::FileRemoverAdapter remover(
        [s3](const core::Context& c, const std::string& prefix) { return s3->RemoveAll(c, prefix); });
    info.NormalizeStoreDumps(remover);
  } else {
    entities::backup::ManagerRemover remover(catalog.fs);
    info.NormalizeStoreDumps(remover);
  }
}

// Starts with a silent logger, the local file system and a default command factory, which the With
// methods can partly replace. The strategy is not checked here and must not be null, since Exec
// calls it.
core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<Strategy> strategy, std::string backupPath) {
  if (backupPath.empty()) return core::Fail(core::New("invalid value of backup path"));
  std::unique_ptr<Case> c(new Case());
  c->strategy_ = std::move(strategy);
  c->backupPath_ = std::move(backupPath);
  c->osMng_ = adapter::os::NewManager();
  c->log_ = logger::silent::New();
  c->cmdFactory_ = exec::NewFactory();
  return c;
}

Case& Case::WithBackupId(std::string id) {
  backupID_ = std::move(id);
  return *this;
}
// A null store is ignored. A set one switches the listing, the deletion, the dump removal and the
// saving of the description to S3.
Case& Case::WithS3Client(adapter::s3::ObjectStorePtr s3) {
  if (s3) s3Client_ = std::move(s3);
  return *this;
}
Case& Case::WithS3ConfigPath(std::string path) {
  s3ConfigPath_ = std::move(path);
  return *this;
}
Case& Case::WithDeleteWal(bool on) {
  deleteWal_ = on;
  return *this;
}
Case& Case::WithDeleteExpired(bool on) {
  deleteExpired_ = on;
  return *this;
}
Case& Case::WithMergeExpired(bool on) {
  mergeExpired_ = on;
  return *this;
}
// Zero is a real value and is passed to the utility; a negative one leaves an earlier setting as
// it was. The two setters below behave alike.
Case& Case::WithRetentionRedundancy(int v) {
  if (v >= 0) retentionRedundancy_ = v;
  return *this;
}
Case& Case::WithRetentionWindow(int v) {
  if (v >= 0) retentionWindow_ = v;
  return *this;
}
Case& Case::WithWalDepth(int v) {
  if (v >= 0) walDepth_ = v;
  return *this;
}

Catalog Case::catalog() const {
  return Catalog{.factory = cmdFactory_,
                 .fs = osMng_,
                 .s3 = s3Client_,
                 .backupPath = backupPath_,
                 .s3ConfigPath = s3ConfigPath_,
                 .maxTasks = maxTasks_};
}

// A set id takes precedence: deleteWithRetention is then not run, though DeleteArgs still passes
// whatever retention options are set.
core::Error Case::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto info = strategy_->GetBackupInfo(sctx);
  if (!info) {
    log_->Errorw("get backup info", "error", info.error());
    return span->SetError(info.error());
  }
  if (!backupID_.empty()) {
    if (auto err = deleteSpecifiedBackup(sctx, *info)) {
      log_->Errorw("delete specified backup", "id", backupID_, "error", err);
      return span->SetError(err);
    }
    return {};
  }
  if (auto err = deleteWithRetention(sctx, *info)) {
    log_->Errorw("delete backups according retention policies", "error", err);
    return span->SetError(err);
  }
  return {};
}

// For the path "/b", group "s1" and id "S44WE8" with nothing else set, the result is: delete -B /b
// --instance s1 -i S44WE8 -j 1. The last pair appears because jobs_ starts at 1.
std::vector<std::string> Case::DeleteArgs(const std::string& group) const {
  std::vector<std::string> a{"delete", "-B", backupPath_, "--instance", group};
  if (!backupID_.empty()) a.insert(a.end(), {"-i", backupID_});
  if (deleteExpired_) a.push_back("--delete-expired");
  if (mergeExpired_) a.push_back("--merge-expired");
  if (deleteWal_) a.push_back("--delete-wal");
  // The optional separates "not set" from 0, so a depth of 0 still reaches the utility.
  if (walDepth_) a.insert(a.end(), {"--wal-depth", std::to_string(*walDepth_)});
  if (retentionRedundancy_) a.insert(a.end(), {"--retention-redundancy", std::to_string(*retentionRedundancy_)});
  if (retentionWindow_) a.insert(a.end(), {"--retention-window", std::to_string(*retentionWindow_)});
  if (s3Client_) a.insert(a.end(), {"--s3", "minio", "--s3-config-file", s3ConfigPath_});
  if (jobs_ > 0) a.insert(a.end(), {"-j", std::to_string(jobs_)});
  return a;
}

core::Error Case::executeDelete(const core::Context& ctx, const std::string& group, const logger::LoggerPtr& log) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (auto err = RunTidekeep(sctx, *cmdFactory_, DeleteArgs(group), log)) return span->SetError(err);
  if (!backupID_.empty()) log->Debugw("backup removed", "backup_id", backupID_);
  return {};
}

// Touches only the groups whose description holds the id. If a group fails, the function returns
// before the reconciliation and the stored description stays as it was.
core::Error Case::deleteSpecifiedBackup(const core::Context& ctx, BackupInfo& info) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  // Atomic because the tasks raise it concurrently; it is read only after Wait.
  std::atomic<int> deleted = 0;
  {
    core::TaskGroup tasks(sctx, maxTasks_ > 0 ? static_cast<size_t>(maxTasks_) : 0);
    for (const auto& [name, group] : info.ServerInfo) {
      if (!group.BackupIDs.contains(backupID_)) continue;
      tasks.Go([this, &deleted, name = name](const core::Context& c) -> core::Error {
        if (auto err = executeDelete(c, name, log_->With("shard", name))) return err;
        ++deleted;
        return {};
      });
    }
    if (auto err = tasks.Wait()) return span->SetError(err);
  }
  // Zero here means that no group holds the id, since a failed deletion has already returned. An
  // unknown id is therefore a success that changes nothing.
  if (deleted == 0) {
    log_->Debug("no need to change backup info");
    return {};
  }
  auto actual = FetchActualBackupIDs(sctx, catalog(), info, log_);
  if (!actual) return span->SetError(actual.error());
  return span->SetError(reconcileAndSave(sctx, info, *actual));
}

// The utility decides which backups go, so the effect is found by listing the catalog before and
// after. With A, B and C before and B and C after, the missing A triggers the save.
core::Error Case::deleteWithRetention(const core::Context& ctx, BackupInfo& info) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  // Must be taken before the first deletion; otherwise the comparison below would find no
  // difference.
  auto before = FetchActualBackupIDs(sctx, catalog(), info, log_);
  if (!before) return span->SetError(before.error());
  {
    core::TaskGroup tasks(sctx, maxTasks_ > 0 ? static_cast<size_t>(maxTasks_) : 0);
    for (const auto& [name, group] : info.ServerInfo) {
      tasks.Go([this, name = name](const core::Context& c) { return executeDelete(c, name, log_->With("shard", name)); });
    }
    if (auto err = tasks.Wait()) return span->SetError(err);
  }
  auto after = FetchActualBackupIDs(sctx, catalog(), info, log_);
  if (!after) return span->SetError(after.error());
  // The first lost id is enough, because the reconciliation works from the full later table and
  // handles the others as well.
  for (const auto& [id, mode] : *before) {
    if (!after->contains(id)) return span->SetError(reconcileAndSave(sctx, info, *after));
  }
  log_->Debug("no need to change backup info");
  return {};
}

// The description is written last, after the dumps have been dealt with, so the saved copy
// reflects the final set of ids and modes.
core::Error Case::reconcileAndSave(const core::Context& ctx, BackupInfo& info, const ActualIDs& actual) {
  NormalizeBackupInfo(ctx, catalog(), info, actual, log_);
  log_->Debugw("save backup info", "filename", info::Path(backupPath_));
  return info::Write(ctx, *osMng_, s3Client_.get(), backupPath_, info, log_);
}

}  // namespace vvz::cases::backup::tidekeep::del
