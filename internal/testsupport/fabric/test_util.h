#pragma once
// Small helpers of the fabric's own tests.

#include <optional>
#include <string>
#include <vector>

#include "internal/testsupport/fabric/fabric.h"
#include "internal/testsupport/fabric/spawn.h"

namespace vvz::testsupport::fabric {

// True when a TCP connection from inside the network namespace of host
// `from` (0: the router) to address:port is accepted within timeout_ms.
bool Connects(const Fabric& f, int from, const std::string& address, int port, int timeout_ms);

// Connects from the test process to 127.0.0.1:port and returns what the
// peer sends first (up to n bytes, within two seconds), after sending send.
std::string Exchange(int port, const std::string& send, size_t n);

// Runs the fabric script on this machine (as the account, when given) and
// returns its exit code and its output and error output together.
struct ScriptResult {
  int code = -1;
  std::string output;
};
ScriptResult RunScript(const std::vector<std::string>& args, const std::optional<Credentials>& as = std::nullopt);

// The network namespace names and mount points that mention the fabric's
// name, as the machine lists them.
std::string Leftovers(const std::string& name);

}  // namespace vvz::testsupport::fabric
