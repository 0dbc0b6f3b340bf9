#pragma once
// What the restore engine needs of a restore strategy: everything that
// depends on where and how the backups are stored (the description, the
// store dump, the per-group data restore) goes through this interface, so
// the engine knows nothing of the backup utility.

#include <map>
#include <set>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/backup/backup_info.h"

namespace vvz::cases::backup::restore {

// Backup group name -> the group that receives its data (name and store
// prefix of the receiving group, host of its current primary).
using TargetGroups = std::map<std::string, entities::backup::RepGroup>;

class Strategy {
 public:
  virtual ~Strategy() = default;
  // Before anything is written: whether the backup can be restored into
  // the target groups (address of the tool's host, the description, the
  // targets), so that a restore refused for bad input changes nothing.
  virtual core::Error CheckRestoreCommand(const core::Context& ctx, const std::string& address,
                                          const entities::backup::BackupInfo& info, const TargetGroups& groups) = 0;
  // The cluster name recorded in the backup's store dump.
  virtual core::Result<std::string> DumpClusterName(const core::Context& ctx) = 0;
  virtual core::Result<entities::backup::BackupInfo> GetBackupInfo(const core::Context& ctx) = 0;
  // True when only one replication group is to be restored.
  virtual bool IsSingleShard() const = 0;
  // Puts the backup's store dump back into the metadata store.
  virtual core::Error RestoreClusterMetaData(const core::Context& ctx) = 0;
  // Starts the data restore of every target group (or of the one named
  // group): (address of the tool's host, the description, the targets,
  // the names of the receiving groups).
  virtual core::Error RunMarloInit(const core::Context& ctx, const std::string& address,
                                   const entities::backup::BackupInfo& info, const TargetGroups& groups,
                                   const std::set<std::string>& shard_names) = 0;
};

}  // namespace vvz::cases::backup::restore
