#pragma once
// The daemons' log settings: "set.log.params" with a level and a format
// sent to the daemons of the chosen layout hosts (all of them by default),
// each of which applies them to its own logger for the rest of its run.

#include <memory>
#include <string>
#include <vector>

#include "internal/cases/rpc/rpc.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/json/descriptor.h"
#include "internal/logger/logger.h"

namespace vvz::cases::daemon::set {

struct Params {
  std::string LogLevel;
  std::string LogFormat;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("LogLevel", &Params::LogLevel), json::Field("LogFormat", &Params::LogFormat));
  }
};

// A daemon applies the settings at once; one that has not answered within
// this long is reported as failed.
inline constexpr core::Duration kCallLimit = std::chrono::minutes(1);

class Case {
 public:
  Case(rpc::ClusterStorePtr store, rpc::ClientPtr client, std::string method, Params params,
       std::vector<std::string> nodes);
  // An absent logger keeps the current one.
  Case& WithLogger(logger::LoggerPtr log);
  // The pause between two polls of a daemon (tests).
  Case& WithPollInterval(core::Duration interval);
  core::Error Exec(const core::Context& ctx);

 private:
  rpc::ClusterStorePtr store_;
  rpc::ClientPtr client_;
  std::string method_;
  Params params_;
  std::vector<std::string> nodes_;
  logger::LoggerPtr log_;
  core::Duration interval_;
};
using CasePtr = std::shared_ptr<Case>;

CasePtr NewCase(rpc::ClusterStorePtr store, rpc::ClientPtr client, std::string method, Params params,
                std::vector<std::string> nodes);

}  // namespace vvz::cases::daemon::set
