#pragma once
// The node daemon's root command and its life: the store settings from
// the environment and the defaults file, the metrics, the signal task, the
// store probe and the event loop.
//
// The daemon has no flags. Its store settings and log settings come from
// the same sources as the control tool's global flags: the "VRK_*"
// variables of the environment, then the "rezaradi-*.env" defaults file.
// Unlike the control tool, the daemon takes its cluster name from the
// defaults file too: that file is the daemon's own configuration.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/entities/store/store.h"
#include "internal/logger/logger.h"
#include "internal/metrics/meter.h"
#include "internal/rezaradi/node_state.h"

namespace vvz::cmd::rezaradi {

namespace core_ = ::vvz::rezaradi;

inline constexpr const char* kVersion = "17.5.1";

struct Settings {
  entities::store::ClusterStoreConnInfo Store;
  std::string LogLevel = "info";
  std::string LogFormat = "text";
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the settings: variables first, then the defaults file of dir.
core::Result<Settings> LoadSettings(const std::string& defaultsDir, const EnvLookup& env = {});

struct DaemonOptions {
  core_::KeeperFactory Keepers;
  std::string DefaultsDir;  // empty: the installation's
  EnvLookup Env;            // empty: the process environment
};

// The root command: parses (help, version, positional arguments ignored),
// checks the cluster name, runs NodeMain; the exit status.
int Execute(int argc, const char* const* argv, DaemonOptions options);

// The metrics of the daemon: the observed "uptime" and "keepers" gauges
// and the three instruments the node state updates.
core::Result<core_::RezaradiMetrics> RegisterMetrics(metrics::Meter& meter, core::Time start,
                                                     std::shared_ptr<core_::Manager> mgr);

// The store probe: every 2 seconds one read of the layout document.
class StoreProbe {
 public:
  StoreProbe(core_::NodeState& state, core::Clock& clock, logger::LoggerPtr log);
  // Ticks until ctx ends.
  void Run(const core::Context& ctx);
  // One probe.
  void Tack(const core::Context& ctx);

 private:
  core_::NodeState& state_;
  core::Clock& clock_;
  logger::LoggerPtr log_;
  core::Time lastSuccess_;
  bool failing_ = false;
};

// The daemon's life after the command line: returns once the root context
// has ended, or on a start-up failure.
core::Error NodeMain(const Settings& settings, const logger::LoggerPtr& log, const DaemonOptions& options);

}  // namespace vvz::cmd::rezaradi
