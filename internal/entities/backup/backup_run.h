#pragma once
// One cluster-wide backup run as the backup description records it: the
// run's id and its entry in "backup_info".

#include <map>
#include <string>

#include "internal/core/time.h"
#include "internal/entities/backup/backup_info.h"

namespace vvz::entities::backup {

// The id of a cluster-wide backup: the start instant's Unix seconds in base
// 36 with upper-case letters (2025-01-01T00:00:00Z gives SPDUO0).
std::string BackupIDOf(const core::Time& start);

// Adds one run to the description: every group of the run gets an entry
// under the backup id (a group the description does not know yet is added
// with the run's record), the store dump of the id is listed, the
// specification and recovery time become the run's. The top-level fields of
// groups already described stay those of the run that first wrote them.
void AddRun(BackupInfo& info, const std::map<std::string, RepGroupInfo>& run, const std::string& backup_id,
            const std::string& backup_mode, const core::Time& start, const ClusterSpec& spec,
            const std::string& store_dump_path);

}  // namespace vvz::entities::backup
