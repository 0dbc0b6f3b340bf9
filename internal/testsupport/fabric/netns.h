#pragma once
// Network namespaces seen from the test process: which processes live in
// one, and running code of the test itself inside one (a thread's network
// namespace decides where the sockets it opens belong).

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace vvz::testsupport::fabric {

// The processes whose network namespace is the one of the file (for
// instance /run/netns/NAME); zombies are not counted.
core::Result<std::vector<pid_t>> ProcessesIn(const std::string& ns_file);

// Runs fn on a new thread that has entered the network namespace of the
// file, and waits for it. Threads that fn starts inherit the namespace.
core::Error RunInNetwork(const std::string& ns_file, const std::function<void()>& fn);

// Enters the network namespace of the file on the calling thread.
core::Error EnterNetwork(const std::string& ns_file);

}  // namespace vvz::testsupport::fabric
