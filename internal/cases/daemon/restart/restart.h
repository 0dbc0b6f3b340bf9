#pragma once
// Daemon restart: each node daemon of a list is asked to restart, one
// after the other, and waited for until it answers again as a new process
// (a new boot UUID).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/records.h"
#include "internal/logger/logger.h"

namespace vvz::cases::daemon::restart {

using entities::cluster::DaemonInfo;

// The node-daemon client as the restart uses it.
class RezaradiClient {
 public:
  virtual ~RezaradiClient() = default;
  virtual DaemonInfo GetStatus(const core::Context& ctx, std::string_view node, std::string_view clusterName) = 0;
  virtual core::Error Restart(const core::Context& ctx, std::string_view node, bool all) = 0;
};
using RezaradiClientPtr = std::shared_ptr<RezaradiClient>;

class Case {
 public:
  Case(RezaradiClientPtr client, std::string clusterName, std::vector<std::string> nodes);
  // A null logger keeps the current one.
  Case& WithLogger(logger::LoggerPtr log);
  Case& WithRestartAll(bool all);
  // The clock of the pauses between polls (tests).
  Case& WithClock(core::Clock* clock);
  core::Error Exec(const core::Context& ctx);

 private:
  void waitNode(const core::Context& ctx, const std::string& node, const std::string& bootUUID) const;

  logger::LoggerPtr log_;
  RezaradiClientPtr client_;
  std::vector<std::string> nodes_;
  std::string clusterName_;
  bool all_ = false;
  core::Clock* clock_ = &core::RealClock();
};
using CasePtr = std::shared_ptr<Case>;

core::Result<CasePtr> NewCase(RezaradiClientPtr client, std::string clusterName, std::vector<std::string> nodes);

}  // namespace vvz::cases::daemon::restart
