/*
 * Marks every instance of a cluster as stopped and waits until the daemons have followed. Exec
 * reads the layout, asks the store whether the cluster is stopped already, sets the marks in its
 * own copy, saves that copy and then polls the daemons of all hosts in it. Unlike the start, it
 * needs neither cluster data nor groups, since the daemons' answers alone decide when it is done.
 * View, at the end, ties the case to the real store.
 */
#include "internal/cases/cluster/stop/stop.h"

#include "internal/cluster/store.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::clusterstop {

Case::Case(ClusterPtr cs, RezaradiClientPtr client)
    : log_(logger::silent::New()), cs_(std::move(cs)), client_(std::move(client)) {}

Case NewCase(ClusterPtr cs, RezaradiClientPtr client) { return Case(std::move(cs), std::move(client)); }

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

// Only a positive duration replaces the default of one second, so the polling never runs without a
// pause.
Case& Case::WithWaitInterval(core::Duration d) {
  if (d > core::Duration()) interval_ = d;
  return *this;
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);

  auto layout = cs_->GetTureenData(ctx);
  if (!layout) {
    log_->Errorw("get tureen data error", "error", layout.error());
    return span->SetError(core::Errorw(layout.error(), "get tureen data error: {}", layout.error()));
  }
  // An empty layout is an error here, not a stopped cluster: with no hosts there would be nothing
  // to mark or to wait for.
  if (layout->Layout.empty()) {
    log_->Errorw("nodes not found", "error", ErrNodesNotFound);
    return span->SetError(ErrNodesNotFound);
  }
  auto stopped = cs_->IsClusterStopped(ctx);
  if (!stopped) {
    log_->Errorw("is cluster stopped error", "error", stopped.error());
    return span->SetError(stopped.error());
  }
  // Stopping twice is not an error: the second run warns and returns success without writing or
  // waiting.
  if (*stopped) {
    log_->Warn("cluster already stopped");
    return {};
  }
  log_->Debug("set cluster stop flags");
  // This changes only the local copy. The save has to follow before the wait, or the daemons would
  // be polled for a stop that the store does not show.
  layout->StopAllInstances();
  log_->Debug("save tureen data");
  if (auto err = cs_->PutTureenData(ctx, *layout)) {
    log_->Errorw("put tureen data error", "error", err);
    return span->SetError(err);
  }

  log_->Debug("wait for the cluster to be stopped");
  std::vector<std::string> hosts;
  for (const auto& [host, node] : layout->Layout) hosts.push_back(host);
  // The same saved layout is passed on with its hosts, so the wait covers exactly the nodes that
  // were just marked.
  if (auto err = node::marks::WaitDaemons(ctx, node::marks::WaitFor::Stop, cs_->GetClusterName(), *client_, log_,
                                          *layout, hosts, {.interval = interval_, .logStatus = true})) {
    return span->SetError(err);
  }
  log_->Info("cluster was successfully stopped");
  return {};
}

namespace {

class View final : public Cluster {
 public:
  explicit View(::vvz::cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  std::string GetClusterName() const override { return s_->GetClusterName(); }
  core::Result<TureenData> GetTureenData(const core::Context& ctx) override { return s_->GetTureenData(ctx); }
  core::Result<bool> IsClusterStopped(const core::Context& ctx) override { return s_->IsClusterStopped(ctx); }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) override {
    return s_->PutTureenData(ctx, layout);
  }

 private:
  ::vvz::cluster::ClusterStorePtr s_;
};

}  // namespace

// Null is passed through here because View uses its store without a check.
ClusterPtr NewClusterView(std::shared_ptr<::vvz::cluster::ClusterStore> store) {
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace vvz::cases::clusterstop
