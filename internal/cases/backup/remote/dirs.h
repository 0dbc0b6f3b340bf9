#pragma once
// The check that external directories to back up exist on a group's host:
// each directory of the ":"-separated list must be absolute, and "ls -ld"
// of it (one quoted word) must succeed there.

#include <functional>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/exec/command.h"
#include "internal/logger/logger.h"

namespace vvz::cases::backup::remote {

inline const core::Error ErrExternalDirNotPath = core::Sentinel("external directory is not path");
inline const core::Error ErrExternalDirMissing = core::Sentinel("external directory does not exist");

// Makes the remote command of a shell line on the host.
using RemoteCommandFunc = std::function<core::Result<exec::CommandPtr>(const std::string& line)>;

// Stops at the first directory that fails: "%w: %s" over
// ErrExternalDirNotPath before any connection, the command's own error when
// it cannot be made, "%w: %w" over ErrExternalDirMissing when it fails.
core::Error ValidateDirs(const std::string& dirs, const logger::LoggerPtr& log, const RemoteCommandFunc& make);

}  // namespace vvz::cases::backup::remote
