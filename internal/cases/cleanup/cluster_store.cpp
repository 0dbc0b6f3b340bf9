/*
 * Connects the cleanup to the cluster store and to the node-removal operation. The view passes
 * each store call on unchanged, so the cleanup depends only on its own narrow interface. The
 * adapter assembles a rebalance service and a removal case over the same store for each call, runs
 * the case, and hands back its error.
 */
#include "internal/cases/cleanup/cluster_store.h"

#include "internal/cases/node/rm/cluster_store.h"
#include "internal/cluster/rebalance/service.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/broadcast/builder.h"
#include "internal/pg/broadcast/cluster_adapter.h"
#include "internal/tracing/span.h"

namespace vvz::cases::cleanup {

namespace {

class View final : public ClusterStore {
 public:
  explicit View(cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) override {
    return s_->GetTureenAndClusterData(ctx);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return s_->GetRepGroups(ctx); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data) override {
    return s_->GetConnection(ctx, group, data);
  }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) override {
    return s_->PutTureenData(ctx, layout);
  }
  core::Error PutRepGroups(const core::Context& ctx, const RepGroups& groups) override {
    return s_->PutRepGroups(ctx, groups);
  }

 private:
  cluster::ClusterStorePtr s_;
};

}  // namespace

// A null store gives a null view, so the caller can test the result instead of failing on the
// first forwarded call.
ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store) {
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

RemoveAdapter::RemoveAdapter(cluster::ClusterStorePtr store, node::rm::SwitchoverPtr switchover)
    : cs_(std::move(store)), log_(logger::silent::New()), switchover_(std::move(switchover)) {}

RemoveAdapter& RemoveAdapter::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

// The logger is read when this runs, so WithLogger takes effect only if called before it. Each
// failure is logged here, recorded on the span and returned.
core::Error RemoveAdapter::RemoveNodes(const core::Context& parent, const std::vector<std::string>& hosts) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // The builder gets its cluster access and logger before the service is created with it.
  auto builder = std::make_shared<pg::broadcast::BaseBuilder>();
  builder->Cluster = pg::broadcast::NewClusterStoreAdapter(cs_);
  builder->WithLogger(log_);
  auto service = cluster::rebalance::NewService(cluster::rebalance::StoreCluster(cs_), builder,
                                                {cluster::rebalance::WithLogger(log_)});
  if (!service) {
    auto err = core::Errorw(service.error(), "create rebalance service error: {}", service.error());
    log_->Error(err.Text());
    return span->SetError(err);
  }
  auto rc = node::rm::NewCase(node::rm::NewClusterView(cs_), node::rm::NewRebalanceView(*service),
                              pg::broadcast::NewBuilderFactory(), switchover_, hosts);
  // Creating the case can fail by itself, and then no removal is started.
  if (!rc) {
    log_->Errorw("create rm nodes case error", "error", rc.error());
    return span->SetError(rc.error());
  }
  (*rc)->WithLogger(log_);
  if (auto err = (*rc)->Exec(ctx)) {
    log_->Errorw("remove nodes failed", "error", err);
    return span->SetError(err);
  }
  return {};
}

std::shared_ptr<RemoveAdapter> NewRemoveAdapter(cluster::ClusterStorePtr store, node::rm::SwitchoverPtr switchover) {
  return std::make_shared<RemoveAdapter>(std::move(store), std::move(switchover));
}

}  // namespace vvz::cases::cleanup
