#pragma once
// Node start: the layout marks of every instance of the given hosts are
// cleared, the layout is saved and the hosts' daemons are waited for.

#include <memory>
#include <string>
#include <vector>

#include "internal/cases/node/marks/marks.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/logger/logger.h"

namespace vvz::cases::node::start {

using marks::ClusterStore;
using marks::ClusterStorePtr;
using marks::RezaradiClient;
using marks::RezaradiClientPtr;

class Case {
 public:
  Case(ClusterStorePtr store, RezaradiClientPtr client, std::vector<std::string> nodes);
  Case& WithLogger(logger::LoggerPtr log);
  Case& WithNoWait(bool noWait);
  // The pause between two polls of the wait (tests shorten it).
  Case& WithWaitInterval(core::Duration d);
  core::Error Exec(const core::Context& ctx);
  // After Exec: some instance's mark was changed.
  bool Changed() const { return changed_; }

 private:
  ClusterStorePtr cs_;
  RezaradiClientPtr client_;
  logger::LoggerPtr log_;
  std::vector<std::string> nodes_;
  bool noWait_ = false;
  core::Duration interval_ = std::chrono::seconds(1);
  bool changed_ = false;
};
using CasePtr = std::shared_ptr<Case>;

core::Result<CasePtr> NewCase(ClusterStorePtr store, RezaradiClientPtr client, std::vector<std::string> nodes);

}  // namespace vvz::cases::node::start
