#pragma once
// Removing backups from the repository: one cluster backup by its id, or
// whatever the retention options select (expired backups deleted or merged,
// WAL that no backup needs removed), with the backup utility on every
// replication group's instance. Afterwards the backup description is
// brought into line with the catalog: ids the utility no longer lists go
// with their schema dumps and store dumps, and the mode of every remaining
// id is refreshed from the listing.
//
//   auto c = del::NewCase(del::DescriptionOf(fs, s3, path), path);
//   (*c)->WithBackupId("S44WE8").WithLogger(log);
//   if (auto err = (*c)->Exec(ctx)) ...

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/adapter/os/manager.h"
#include "internal/adapter/s3/client.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/backup/backup_info.h"
#include "internal/exec/command.h"
#include "internal/logger/logger.h"

namespace vvz::cases::backup::tidekeep::del {

using entities::backup::BackupInfo;

// Reads the backup description.
class Strategy {
 public:
  virtual ~Strategy() = default;
  virtual core::Result<BackupInfo> GetBackupInfo(const core::Context& ctx) = 0;
};

// The description at the repository's root, from the object store when s3
// is given, else from the file system; a repository without one fails
// wrapping the store's not-exist error.
std::shared_ptr<Strategy> DescriptionOf(adapter::os::ManagerPtr fs, adapter::s3::ObjectStorePtr s3,
                                        std::string backupPath);

// Backup id to backup mode, over every instance the utility lists.
using ActualIDs = std::map<std::string, std::string>;

// How the listing and the reconciliation reach the catalog.
struct Catalog {
  exec::CommandFactoryPtr factory{};
  adapter::os::ManagerPtr fs{};
  adapter::s3::ObjectStorePtr s3{};  // null: the repository is on a file system
  std::string backupPath{};
  std::string s3ConfigPath{};  // handed to the utility with s3
  int maxTasks = 0;
  std::string groupKey = "shard";  // the key of a group's log lines
};

// The utility's listing of every group's instance, folded into one table.
core::Result<ActualIDs> FetchActualBackupIDs(const core::Context& ctx, const Catalog& catalog,
                                             const BackupInfo& info, const logger::LoggerPtr& log);
// Drops from every group the ids the table lacks (with their schema dumps
// and, then, their store dumps) and takes the table's mode for the others.
void NormalizeBackupInfo(const core::Context& ctx, const Catalog& catalog, BackupInfo& info, const ActualIDs& actual,
                         const logger::LoggerPtr& log);
// A whole decimal integer ("22"); else "parsing \"ssh\": invalid syntax".
core::Result<int> ParseDecimal(const std::string& text);
// The utility's path, a blank and the arguments joined by blanks.
std::string CommandLine(const std::vector<std::string>& args);
// Runs the utility locally with the tool's own output; logs "tidekeep
// command failed" on failure.
core::Error RunTidekeep(const core::Context& ctx, const exec::CommandFactory& factory,
                        const std::vector<std::string>& args, const logger::LoggerPtr& log);

// The settings that the deletion and the merge share: the factory of the
// utility's commands, the most groups worked on at once, the utility's own
// parallelism and the logger.
template <class Self>
class UtilityRun {
 public:
  Self& WithCommandFactory(exec::CommandFactoryPtr factory) {
    if (factory) cmdFactory_ = std::move(factory);
    return self();
  }
  // Taken when above 0.
  Self& WithMaxTasks(int v) {
    if (v > 0) maxTasks_ = v;
    return self();
  }
  // Taken when above 1.
  Self& WithJobs(int v) {
    if (v > 1) jobs_ = v;
    return self();
  }
  Self& WithLogger(logger::LoggerPtr log) {
    if (log) log_ = std::move(log);
    return self();
  }

 protected:
  Self& self() { return static_cast<Self&>(*this); }

  logger::LoggerPtr log_;
  exec::CommandFactoryPtr cmdFactory_;
  int maxTasks_ = 0;
  int jobs_ = 1;
};

class Case : public UtilityRun<Case> {
 public:
  Case& WithBackupId(std::string id);
  Case& WithS3Client(adapter::s3::ObjectStorePtr s3);
  Case& WithS3ConfigPath(std::string path);
  Case& WithDeleteWal(bool on);
  Case& WithDeleteExpired(bool on);
  Case& WithMergeExpired(bool on);
  // Negative values leave the option out.
  Case& WithRetentionRedundancy(int v);
  Case& WithRetentionWindow(int v);
  Case& WithWalDepth(int v);

  core::Error Exec(const core::Context& ctx);

  // The utility's delete arguments for one group.
  std::vector<std::string> DeleteArgs(const std::string& group) const;

 private:
  friend core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<Strategy>, std::string);
  Case() = default;

  core::Error deleteSpecifiedBackup(const core::Context& ctx, BackupInfo& info);
  core::Error deleteWithRetention(const core::Context& ctx, BackupInfo& info);
  core::Error executeDelete(const core::Context& ctx, const std::string& group, const logger::LoggerPtr& log);
  core::Error reconcileAndSave(const core::Context& ctx, BackupInfo& info, const ActualIDs& actual);
  Catalog catalog() const;

  std::shared_ptr<Strategy> strategy_;
  adapter::os::ManagerPtr osMng_;
  adapter::s3::ObjectStorePtr s3Client_;
  std::string backupPath_;
  std::string s3ConfigPath_;
  std::string backupID_;
  std::optional<int> retentionRedundancy_;
  std::optional<int> retentionWindow_;
  std::optional<int> walDepth_;
  bool deleteWal_ = false;
  bool deleteExpired_ = false;
  bool mergeExpired_ = false;
};

// "invalid value of backup path" for an empty path.
core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<Strategy> strategy, std::string backupPath);

}  // namespace vvz::cases::backup::tidekeep::del
