#pragma once
// The supervisor of one long-lived program, for hosts without a service
// manager (the simulated hosts of the tests and of the demo): it keeps the
// program running as the node daemon's systemd unit does on a real host
// (Restart=always, KillMode=process).
//
// A program that ends, whatever its exit status or signal, is started
// again after a pause; the pause doubles, up to a limit, while the program
// keeps ending soon after its start, and is back to its base once a run
// lasted. SIGTERM, SIGINT and SIGQUIT are passed on to the program and the
// supervisor ends with it, with its exit status (128 + signal for a
// signal); SIGHUP is passed on. The program gets SIGKILL should the
// supervisor die, so a killed supervisor leaves no program behind; what the
// program started itself (PostgreSQL servers) is left alone.
//
//   supervise::Options o{.argv = {"/opt/zelto/vrk-17/bin/rezaradi"}};
//   return supervise::Run(o, *log);

#include <string>
#include <vector>

#include "internal/core/duration.h"
#include "internal/logger/logger.h"

namespace vvz::supervise {

struct Options {
  std::vector<std::string> argv;            // the program (searched in PATH) and its arguments
  core::Duration pause = core::Second;      // before the program is started again
  core::Duration maxPause = core::Second * 30;
  core::Duration steady = core::Second * 10;  // a run this long sets the pause back to its base
};

// Runs the program until the supervisor is told to stop; the exit status
// to end with. A program that cannot be executed at the first start ends
// the supervisor with 127; later it is tried again like one that ended.
int Run(const Options& options, logger::Logger& log);

}  // namespace vvz::supervise
