#include "internal/cases/node/start/start.h"

#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::node::start {

Case::Case(ClusterStorePtr store, RezaradiClientPtr client, std::vector<std::string> nodes)
    : cs_(std::move(store)), client_(std::move(client)), log_(logger::silent::New()), nodes_(std::move(nodes)) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}
Case& Case::WithNoWait(bool noWait) {
  noWait_ = noWait;
  return *this;
}
Case& Case::WithWaitInterval(core::Duration d) {
  if (d > core::Duration()) interval_ = d;
  return *this;
}

core::Result<CasePtr> NewCase(ClusterStorePtr store, RezaradiClientPtr client, std::vector<std::string> nodes) {
  if (nodes.empty()) return core::Fail(core::New("node list is empty"));
  return std::make_shared<Case>(std::move(store), std::move(client), std::move(nodes));
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto layout = cs_->GetTureenData(ctx);
  if (!layout) return span->SetError(layout.error());
  if (auto err = layout->CheckNodesInCluster(ctx, nodes_)) return span->SetError(err);
  bool changed = false;
  for (const auto& host : nodes_) changed = layout->StartNodeInstances(host, log_) || changed;
  if (!changed) {
    log_->Warn("none of the specified nodes are stopped");
    return {};
  }
  if (auto err = cs_->PutTureenData(ctx, *layout)) {
    log_->Errorw("put tureen data", "error", err);
    return span->SetError(err);
  }
  if (noWait_) return {};
  return span->SetError(marks::Wait(ctx, marks::WaitFor::Start, *cs_, *client_, log_, *layout, nodes_, interval_));
}

}  // namespace vvz::cases::node::start
