#pragma once
// Texts of system error numbers and signals, safe on any thread (the libc
// forms strerror and strsignal share a static buffer). The first letter is
// lower case, as error texts of this tree are.

#include <string>

namespace vvz::core {

// "no such file or directory" for ENOENT.
std::string ErrnoText(int err);
// "killed" for SIGKILL; "signal N" for a number the system does not know.
std::string SignalText(int sig);

}  // namespace vvz::core
