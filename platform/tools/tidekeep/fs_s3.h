#pragma once
// The backup catalog in a bucket of an object store ("--s3 minio
// --s3-config-file F"): the bucket and its access come from the S3 settings
// file; the backup path is the prefix of the catalog's objects.

#include <string>

#include "internal/core/context.h"
#include "platform/tools/tidekeep/fs.h"

namespace vvz::tidekeep {

// Every call of the file system runs within ctx.
core::Result<FsPtr> S3Fs(const core::Context& ctx, const std::string& flavour, const std::string& config_file);

}  // namespace vvz::tidekeep
