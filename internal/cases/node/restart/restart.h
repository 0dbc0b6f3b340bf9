#pragma once
// Node restart: the hosts' daemons restart together with everything they
// run, then every instance of the hosts loses its stopped mark and the
// daemons are waited for until they run all of them.

#include <memory>
#include <string>
#include <vector>

#include "internal/cases/node/marks/marks.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/logger/logger.h"

namespace vvz::cases::node::restart {

using marks::ClusterStore;
using marks::ClusterStorePtr;
using marks::RezaradiClient;
using marks::RezaradiClientPtr;

// Restarts the daemons and waits until they are back.
class RestartExecutor {
 public:
  virtual ~RestartExecutor() = default;
  virtual core::Error Exec(const core::Context& ctx) = 0;
};
using RestartExecutorPtr = std::shared_ptr<RestartExecutor>;

class Case {
 public:
  Case(ClusterStorePtr store, RezaradiClientPtr client, RestartExecutorPtr restarter, std::vector<std::string> nodes);
  Case& WithLogger(logger::LoggerPtr log);
  Case& WithNoWait(bool noWait);
  Case& WithWaitInterval(core::Duration d);
  core::Error Exec(const core::Context& ctx);

 private:
  ClusterStorePtr cs_;
  RezaradiClientPtr client_;
  RestartExecutorPtr restartExecutor_;
  logger::LoggerPtr log_;
  std::vector<std::string> nodes_;
  bool noWait_ = false;
  core::Duration interval_ = std::chrono::seconds(1);
};
using CasePtr = std::shared_ptr<Case>;

core::Result<CasePtr> NewCase(ClusterStorePtr store, RezaradiClientPtr client, RestartExecutorPtr restarter,
                              std::vector<std::string> nodes);

}  // namespace vvz::cases::node::restart
