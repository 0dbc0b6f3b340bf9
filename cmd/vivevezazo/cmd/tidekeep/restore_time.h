#pragma once
// Pieces of "tidekeep restore": the recovery time, the SSH port and the
// validation of a backup's groups before the restore.

#include <string>
#include <string_view>

#include "internal/cluster/store.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/entities/backup/backup_info.h"
#include "internal/entities/backup/tidekeep.h"
#include "internal/exec/command.h"
#include "internal/logger/logger.h"

namespace vvz::cmd::vivevezazo::cmd::tidekeep {

// "YYYY-MM-DD hh:mm:ss" with an optional fraction of a second, in UTC;
// "parse recovery-target-time error. input: %s, correct format:
// 'yyyy-mm-dd hh:mm:ss'" otherwise.
core::Result<core::Time> ParseRecoveryTargetTime(std::string_view text);
// "YYYY-MM-DD hh:mm:ss +0000 UTC", the fraction of a second after the
// seconds when asked for and there is one.
std::string FormatUTC(const core::Time& t, bool fraction = false);
// A decimal port number.
core::Result<int> ParsePort(const std::string& text);

// The backup utility's validation of the backup of every group of the
// description, one group after another: on this host for a repository of
// this host ("remote"), else over SSH on the host of the group's primary.
// "backup validate: %s" with the last failing group's text.
core::Error ValidateGroups(const core::Context& ctx, cluster::ClusterStore& store,
                           const entities::backup::BackupInfo& info, const entities::backup::TidekeepArgs& args,
                           const exec::CommandFactory& factory, const logger::LoggerPtr& log);

}  // namespace vvz::cmd::vivevezazo::cmd::tidekeep
