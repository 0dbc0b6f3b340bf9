#pragma once
// Prints the backup utility's settings of one instance of a backup
// repository: runs its show-config and passes the output through.

#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/exec/command.h"
#include "internal/exec/stream.h"
#include "internal/logger/logger.h"

namespace vvz::cases::backup::tidekeep::showconfig {

struct Case {
  exec::CommandFactoryPtr factory{};
  logger::LoggerPtr log{};
  std::string backupPath{};
  std::string shard{};
  std::string s3ConfigPath{};  // empty: no S3 arguments
  std::string format{};      // "text" (passed on as "plain") or "json"; empty for the utility's default
  bool noScaleUnits = false;
  // Where the utility's output goes; the standard output when null.
  exec::Writer* out = nullptr;

  // The utility's arguments.
  std::vector<std::string> Args() const;
  // Runs the utility; its error unchanged, logged with its standard error.
  core::Error Exec(const core::Context& ctx) const;
};

}  // namespace vvz::cases::backup::tidekeep::showconfig
