#pragma once
// A file system on another host, reached through the utility's agent
// ("pg_tidekeep agent") over SSH: one SSH session per concurrent user.

#include <string>

#include "platform/tools/tidekeep/fs.h"

namespace vvz::tidekeep {

struct RemoteAccess {
  std::string host, port, user, path;  // path: the directory of pg_tidekeep there
  std::string ssh_options;             // further words for ssh (-i key, -o ...)
};

FsPtr RemoteFs(const RemoteAccess& access);

// Serves the local file system on standard input and output until the
// input ends.
core::Error ServeAgent();

}  // namespace vvz::tidekeep
