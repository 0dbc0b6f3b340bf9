#pragma once
// Starting a child process the way a simulated host needs it: optionally
// inside given network, UTS and mount namespaces, under another account,
// in its own session or process group, with an explicit environment and
// explicit standard streams. Everything is prepared before the fork; the
// child makes system calls only, so this is safe from a threaded test.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vvz::testsupport::fabric {

struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The account's credentials with its supplementary groups.
core::Result<Credentials> LookUpAccount(const std::string& name);

struct SpawnSpec {
  std::string path;                   // program to execute (absolute)
  std::vector<std::string> argv;      // argv[0] included
  std::vector<std::string> env;       // the whole environment, "NAME=value"
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;  // -1: /dev/null
  std::string dir;                    // working directory ("" keeps the current one)
  int net_ns = -1, uts_ns = -1, mnt_ns = -1;  // namespace files to enter (-1: stay)
  std::optional<Credentials> credentials;      // drop to these before the exec
  bool new_session = false;           // setsid; otherwise a new process group
  bool die_with_parent = false;       // SIGKILL when the spawning thread ends
};

// Starts the child; fails with the step that went wrong ("enter the mount
// namespace: operation not permitted") when it could not be executed.
core::Result<pid_t> Spawn(const SpawnSpec& spec);

// Waits for the child to end, killing its process group when the context
// ends first. The exit code, or 128 plus the signal that ended it.
core::Result<int> WaitChild(const core::Context& ctx, pid_t pid);

// Exit status of a child that has ended, if it has (reaps it).
std::optional<int> ReapIfDone(pid_t pid);

// The first executable file named `name` in the colon-separated dirs, or
// `name` itself when it holds a slash.
std::optional<std::string> FindProgram(const std::string& name, const std::string& path_dirs);

}  // namespace vvz::testsupport::fabric
