/*
 * Clears the stopped marks of a cluster and waits until it works again. Exec reads the cluster
 * data, the layout and the groups first, changes the layout in memory, saves it, and only then
 * hands all three to waitingClusterStart. The wait has two stages in a fixed order: the daemons of
 * all hosts, then the groups one by one. Errors are logged and recorded on the tracing span before
 * they are returned.
 */
#include "internal/cases/cluster/start/start.h"

#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::clusterstart {

Case::Case(ClusterPtr cs, RezaradiClientPtr client)
    : log_(logger::silent::New()), cs_(std::move(cs)), client_(std::move(client)) {}

Case NewCase(ClusterPtr cs, RezaradiClientPtr client) { return Case(std::move(cs), std::move(client)); }

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

// Zero and negative durations are ignored, so the interval stays positive: after
// WithWaitInterval(0) the polls still come one second apart by default.
Case& Case::WithWaitInterval(core::Duration d) {
  if (d > core::Duration()) interval_ = d;
  return *this;
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);

  log_->Debug("get cluster data");
  auto data = cs_->GetClusterData(ctx);
  if (!data) {
    log_->Errorw("get cluster data error", "error", data.error());
    return span->SetError(core::Errorw(data.error(), "get cluster data error: {}", data.error()));
  }
  log_->Debug("get tureen data");
  auto layout = cs_->GetTureenData(ctx);
  if (!layout) {
    log_->Errorw("get tureen data error", "error", layout.error());
    return span->SetError(core::Errorw(layout.error(), "get tureen data error: {}", layout.error()));
  }
  if (layout->Layout.empty()) {
    log_->Errorw("nodes not found", "error", ErrNodesNotFound);
    return span->SetError(ErrNodesNotFound);
  }
  log_->Debug("get repgroups");
  auto groups = cs_->GetRepGroups(ctx);
  if (!groups) {
    log_->Errorw("get repgroups error", "error", groups.error());
    return span->SetError(core::Errorw(groups.error(), "get repgroups error: {}", groups.error()));
  }

  // Every entry, also one a node or shard stop marked on its own.
  if (!layout->StartAllInstances()) {
    // A false from StartAllInstances means there was nothing to start. That counts as success and
    // skips both the write and the wait.
    log_->Warn("cluster already started");
    return {};
  }
  log_->Debug("reset cluster stopped flags");
  // This is the first write: a failure in any read above leaves the stored layout as it was. An
  // error in the wait below does not put the marks back.
  if (auto err = cs_->PutTureenData(ctx, *layout)) {
    log_->Errorw("put tureen data error", "error", err);
    return span->SetError(err);
  }
  if (auto err = waitingClusterStart(ctx, *layout, *data, *groups)) {
    log_->Errorw("waiting cluster start error", "error", err);
    return span->SetError(err);
  }
  return {};
}

core::Error Case::waitingClusterStart(const core::Context& parent, const TureenData& layout,
                                      const ClusterData& data, const RepGroups& groups) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  log_->Debug("waiting cluster start");
  std::vector<std::string> hosts;
  for (const auto& [host, node] : layout.Layout) hosts.push_back(host);
  if (auto err = node::marks::WaitDaemons(ctx, node::marks::WaitFor::Restart, cs_->GetClusterName(), *client_, log_,
                                          layout, hosts, {.interval = interval_, .logStatus = true})) {
    return span->SetError(err);
  }
  log_->Debug("waiting repgroups going online");
  // Groups are awaited in turn and the first failure ends the loop, so the groups after it are not
  // checked.
  for (const auto& [id, group] : groups) {
    if (auto err = cs_->WaitRepGroupGoingOnline(ctx, data, group, "SELECT TRUE")) {
      log_->Errorw("wait repgroup going online error", "error", err);
      return span->SetError(err);
    }
  }
  log_->Info("cluster successfully started");
  return {};
}

}  // namespace vvz::cases::clusterstart
