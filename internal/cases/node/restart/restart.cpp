/*
 * Runs a node restart in one pass over a single copy of the layout: read it, check the hosts
 * against it, restart the daemons, edit it, store it and wait on it. NewCase refuses an empty host
 * list, and the With methods adjust the case before Exec. An error at one step ends the run, so
 * later steps do not happen.
 */
#include "internal/cases/node/restart/restart.h"

#include "internal/logger/silent/silent.h"

namespace vvz::cases::node::restart {

Case::Case(ClusterStorePtr store, RezaradiClientPtr client, RestartExecutorPtr restarter,
           std::vector<std::string> nodes)
    : cs_(std::move(store)),
      client_(std::move(client)),
      restartExecutor_(std::move(restarter)),
      log_(logger::silent::New()),
      nodes_(std::move(nodes)) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}
Case& Case::WithNoWait(bool noWait) {
  noWait_ = noWait;
  return *this;
}
Case& Case::WithWaitInterval(core::Duration d) {
  // Zero and negative intervals are ignored, so the one second default stays.
  if (d > core::Duration()) interval_ = d;
  return *this;
}

core::Result<CasePtr> NewCase(ClusterStorePtr store, RezaradiClientPtr client, RestartExecutorPtr restarter,
                              std::vector<std::string> nodes) {
  if (nodes.empty()) return core::Fail(core::New("node list is empty"));
  return std::make_shared<Case>(std::move(store), std::move(client), std::move(restarter), std::move(nodes));
}

core::Error Case::Exec(const core::Context& ctx) {
  auto layout = cs_->GetTureenData(ctx);
  if (!layout) return layout.error();
  // Checked before the restart, so a failure here leaves the daemons untouched.
  if (auto err = layout->CheckNodesInCluster(ctx, nodes_)) return err;
  if (auto err = restartExecutor_->Exec(ctx)) return err;
  bool changed = false;
  // The call stands left of the || so that it runs for each host; with changed first, the loop
  // would stop editing after the first change.
  for (const auto& host : nodes_) changed = layout->StartNodeInstances(host, log_) || changed;
  if (changed) {
    if (auto err = cs_->PutTureenData(ctx, *layout)) {
      // The daemons have restarted already, but the marked instances would
      // stay stopped and the start wait below would never end: the failure
      // is the command's result.
      log_->Errorw("failed to put tureen data", "error", err);
      return core::Errorw(err, "failed to put tureen data: {}", err);
    }
  }
  if (noWait_) return {};
  return marks::Wait(ctx, marks::WaitFor::Restart, *cs_, *client_, log_, *layout, nodes_, interval_);
}

}  // namespace vvz::cases::node::restart
