#pragma once
// Reading and writing the backup description "backup_info" at the root of a
// backup repository: a file for the storage types "remote" and "mount", an
// object for "S3". The previous content is kept as "backup_info.backup"
// before every rewrite, and a local file is replaced by a temporary file and
// a rename, so a failed write never leaves a half-written description.
//
//   auto old = info::Read(ctx, *fs, s3, backupPath);   // nullopt: none yet
//   entities::backup::AddRun(desc, ...);
//   if (auto err = info::Write(ctx, *fs, s3, backupPath, desc, log)) ...

#include <optional>
#include <string>

#include "internal/adapter/os/manager.h"
#include "internal/adapter/s3/client.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/backup/backup_info.h"
#include "internal/entities/backup/backup_run.h"
#include "internal/logger/logger.h"

namespace vvz::cases::backup::info {

using entities::backup::BackupInfo;

// <backup path>/backup_info
std::string Path(const std::string& backup_path);

// The description as stored; nullopt when there is none. A description
// that cannot be read, is not valid JSON or has another format version is
// an error: writing over it would lose the backups it lists.
core::Result<std::optional<BackupInfo>> Read(const core::Context& ctx, adapter::os::Manager& fs,
                                             adapter::s3::ObjectStore* s3, const std::string& backup_path);

// The encoded document: one blank of indentation per level; a file's text
// ends with a newline, an object's does not.
std::string Encode(const BackupInfo& info, bool for_object);

// Saves the stored description as the backup copy (when there is one) and
// writes the new one, mode 0600.
core::Error Write(const core::Context& ctx, adapter::os::Manager& fs, adapter::s3::ObjectStore* s3,
                  const std::string& backup_path, const BackupInfo& info, const logger::LoggerPtr& log);

}  // namespace vvz::cases::backup::info
