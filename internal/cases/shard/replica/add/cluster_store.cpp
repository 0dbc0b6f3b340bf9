#include "internal/cases/shard/replica/add/cluster_store.h"

#include "internal/adapter/resolver/resolver.h"

namespace vvz::cases::shard::replica::add {

namespace {

class View final : public ClusterStore {
 public:
  explicit View(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  std::string GetClusterName() const override { return cs_->GetClusterName(); }
  core::Result<std::vector<entities::keeper::KeeperInfo>> GetKeepersInfo(const core::Context& ctx,
                                                                         const RepGroup& group) override {
    return cs_->GetKeepersInfo(ctx, group);
  }
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) override {
    return cs_->GetTureenAndClusterData(ctx);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return cs_->GetRepGroups(ctx); }
  core::Result<ShardData> GetShardData(const core::Context& ctx, const RepGroup& group) override {
    auto got = cs_->GetShardData(ctx, group);
    if (!got) return core::Fail(got.error());
    return std::move(got->first);
  }
  core::Result<std::vector<Endpoint>> GetSlaves(const core::Context& ctx, const RepGroup& group) override {
    return cs_->GetSlaves(ctx, group);
  }
  core::Error PutClusterData(const core::Context& ctx, const ClusterData& data) override {
    return cs_->PutClusterData(ctx, data);
  }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) override {
    return cs_->PutTureenData(ctx, layout);
  }
  core::Error WaitFollowersState(const core::Context& ctx, const ClusterData& data,
                                 const std::vector<RepGroup>& groups) override {
    return cs_->WaitFollowersState(ctx, data, groups);
  }
  core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                const std::vector<RepGroup>& groups) override {
    return cs_->WaitLeaderRWState(ctx, data, groups);
  }

 private:
  cluster::ClusterStorePtr cs_;
};

class Daemons final : public Rezaradi {
 public:
  explicit Daemons(std::shared_ptr<adapter::rezaradi::Client> client) : client_(std::move(client)) {}
  DaemonInfo GetStatus(const core::Context& ctx, std::string_view host, std::string_view cluster) override {
    return client_->GetStatus(ctx, host, cluster);
  }
  core::Error WaitRezaradiApplyConfig(const core::Context& ctx, std::string_view host, std::string_view cluster,
                                      std::string_view id, bool stop) override {
    return client_->WaitRezaradiApplyConfig(ctx, host, cluster, id, stop);
  }

 private:
  std::shared_ptr<adapter::rezaradi::Client> client_;
};

class AddressCheck final : public Resolver {
 public:
  core::Error ValidateAddress(std::string_view host) const override { return resolver_.ValidateAddress(host); }

 private:
  adapter::resolver::Resolver resolver_ = adapter::resolver::New();
};

}  // namespace

RezaradiPtr NewRezaradiView(std::shared_ptr<adapter::rezaradi::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<Daemons>(std::move(client));
}

ResolverPtr NewResolver() { return std::make_shared<AddressCheck>(); }

ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store) {
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace vvz::cases::shard::replica::add
