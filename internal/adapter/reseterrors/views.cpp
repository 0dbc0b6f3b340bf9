/*
 * Fits the cluster store and the daemon client to the narrow interfaces the keeper-error reset is
 * written against, and runs that reset in one call. The adapters are plain forwarders: they share
 * ownership of what they wrap and pass arguments, results and errors through unchanged.
 * ResetKeeperErrors wires them together, using one store twice: as the reset's view of the cluster
 * and as the source of the client's HTTP settings.
 */
#include "internal/adapter/reseterrors/views.h"

#include "internal/logger/silent/silent.h"

namespace vvz::adapter::reseterrors {
namespace {

class Store final : public Cluster {
 public:
  explicit Store(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  core::Result<KVPair> AtomicPutKeeperInfo(const core::Context& ctx, const RepGroup& group, std::string_view keeper,
                                           KeeperInfo& info, const std::optional<KVPair>& previous) override {
    return cs_->AtomicPutKeeperInfo(ctx, group, keeper, info, previous);
  }
  core::Result<std::pair<KeeperInfo, KVPair>> GetKeeperInfo(const core::Context& ctx, const RepGroup& group,
                                                            std::string_view keeper) override {
    return cs_->GetKeeperInfo(ctx, group, keeper);
  }
  core::Result<TureenData> GetTureenData(const core::Context& ctx) override { return cs_->GetTureenData(ctx); }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return cs_->GetRepGroups(ctx); }

 private:
  cluster::ClusterStorePtr cs_;
};

class Daemons final : public RezaradiClient {
 public:
  explicit Daemons(std::shared_ptr<rezaradi::Client> client) : client_(std::move(client)) {}
  core::Error ResetErrors(const core::Context& ctx, std::string_view node) override {
    return client_->ResetErrors(ctx, node);
  }

 private:
  std::shared_ptr<rezaradi::Client> client_;
};

// The daemons' HTTP settings come from the cluster document.
class StoreConfig final : public rezaradi::ConfigGetter {
 public:
  explicit StoreConfig(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context& ctx) override {
    return cs_->GetClusterData(ctx);
  }

 private:
  cluster::ClusterStorePtr cs_;
};

}  // namespace

// cs must be set: the view calls through it without a check.
ClusterPtr StoreView(cluster::ClusterStorePtr cs) { return std::make_shared<Store>(std::move(cs)); }
RezaradiClientPtr DaemonView(std::shared_ptr<rezaradi::Client> client) {
  return std::make_shared<Daemons>(std::move(client));
}
rezaradi::ConfigGetterPtr ConfigView(cluster::ClusterStorePtr cs) { return std::make_shared<StoreConfig>(std::move(cs)); }

// A failure is both logged and returned, so a caller that logs it too reports it twice.
core::Error ResetKeeperErrors(const core::Context& ctx, const cluster::ClusterStorePtr& cs, logger::LoggerPtr log) {
  // Has to come first, since log goes to the client and the reset and is dereferenced below on
  // failure.
  if (!log) log = logger::silent::New();
  // Held by shared_ptr because DaemonView keeps a share. The client asks ConfigView for the
  // settings again for each URL it builds, so nothing is read at this point.
  auto client = std::make_shared<rezaradi::Client>(rezaradi::New(log, ConfigView(cs)));
  auto err = New(StoreView(cs), DaemonView(client)).WithLogger(log).ResetKeeperErrors(ctx);
  if (err) log->Errorw("reset keeper errors", "error", err);
  return err;
}

}  // namespace vvz::adapter::reseterrors
