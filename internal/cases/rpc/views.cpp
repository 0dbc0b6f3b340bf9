/*
 * Adapts the cluster store and the node-daemon client to the two narrow interfaces the remote-call
 * case works with. Calls are passed on unchanged, and the client's own error values are translated
 * into the case's two questions, whether a result is still pending and whether the queue was full.
 * Each view shares ownership of what it wraps.
 */
#include "internal/cases/rpc/views.h"

namespace vvz::cases::rpc {

namespace {

class Store final : public ClusterStore {
 public:
  explicit Store(cluster::ClusterStorePtr s) : s_(std::move(s)) {}
  core::Result<TureenData> GetTureenData(const core::Context& ctx) override { return s_->GetTureenData(ctx); }

 private:
  cluster::ClusterStorePtr s_;
};

class Daemons final : public Client {
 public:
  explicit Daemons(std::shared_ptr<adapter::rezaradi::Client> c) : c_(std::move(c)) {}
  core::Result<std::string> MethodCall(const core::Context& ctx, std::string_view node, std::string_view method,
                                       const json::ordered_json& params) override {
    return c_->MethodCall(ctx, node, method, params);
  }
  core::Result<DataRPC> MethodCallStatus(const core::Context& ctx, std::string_view node,
                                         std::string_view id) override {
    return c_->MethodCallStatus(ctx, node, id);
  }
  // The case keeps polling on this error alone, so it must match what the client returns for a
  // command without a result.
  bool IsPending(const core::Error& err) const override {
    return core::Is(err, adapter::rezaradi::ErrCommandNotFound);
  }
  bool IsQueueFull(const core::Error& err) const override {
    return core::Is(err, adapter::rezaradi::ErrCommandQueueFull);
  }

 private:
  std::shared_ptr<adapter::rezaradi::Client> c_;
};

}  // namespace

ClusterStorePtr StoreView(cluster::ClusterStorePtr store) {
  // Null has to stay null: a view around a null store would pass NewCase's check and fail only
  // when the layout is read.
  if (!store) return nullptr;
  return std::make_shared<Store>(std::move(store));
}

ClientPtr ClientView(std::shared_ptr<adapter::rezaradi::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<Daemons>(std::move(client));
}

}  // namespace vvz::cases::rpc
