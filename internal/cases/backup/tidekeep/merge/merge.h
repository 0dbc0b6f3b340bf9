#pragma once
// Merging one incremental cluster backup with the backups of its chain, in
// every replication group's instance that holds it, with the backup
// utility; then the backup description is brought into line with the
// catalog as the deletion does it. The repository must lie on a file system
// that the tool's host reaches.
//
//   auto c = merge::NewCase(del::DescriptionOf(fs, nullptr, path), path, "S44WE8");
//   (*c)->WithLogger(log);
//   if (auto err = (*c)->Exec(ctx)) ...

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/os/manager.h"
#include "internal/cases/backup/tidekeep/delete/delete.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/exec/command.h"
#include "internal/logger/logger.h"

namespace vvz::cases::backup::tidekeep::merge {

using Strategy = del::Strategy;

class Case : public del::UtilityRun<Case> {
 public:
  Case& WithNoValidate(bool on);
  Case& WithNoSync(bool on);

  core::Error Exec(const core::Context& ctx);

  // The utility's merge arguments for one group.
  std::vector<std::string> MergeArgs(const std::string& group) const;

 private:
  friend core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<Strategy>, std::string, std::string);
  Case() = default;

  std::shared_ptr<Strategy> strategy_;
  adapter::os::ManagerPtr osMng_;
  std::atomic<int> processed_ = 0;
  std::string backupPath_;
  std::string backupID_;
  bool noValidate_ = false;
  bool noSync_ = false;
};

// "invalid value of backup path", then "invalid value of backup id".
core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<Strategy> strategy, std::string backupPath,
                                            std::string backupID);

}  // namespace vvz::cases::backup::tidekeep::merge
