#pragma once
// The repository's retention policy applied after a successful backup:
// expired backups deleted or merged, and WAL that no backup needs removed,
// by the deletion case run without a backup id.
//
//   if (retention::Requested(opts))
//     if (auto err = retention::Apply(ctx, args, opts, s3, log)) ...

#include "internal/adapter/s3/client.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/backup/backup_info.h"
#include "internal/entities/backup/tidekeep.h"
#include "internal/logger/logger.h"

namespace vvz::cases::backup::tidekeep::retention {

// True when one of the three switches is set: the numeric options alone
// start nothing.
bool Requested(const entities::backup::RetentionOptions& opts);

// Runs the deletion case for the backup's repository with the options; the
// numeric options that are -1 are left out. s3 is used with the storage
// type "S3" (with the backup's S3 settings path).
core::Error Apply(const core::Context& ctx, const entities::backup::TidekeepArgs& args,
                  const entities::backup::RetentionOptions& opts, adapter::s3::ObjectStorePtr s3,
                  logger::LoggerPtr log);

}  // namespace vvz::cases::backup::tidekeep::retention
