#pragma once
// The keeper's view of the cluster store: the operations it relies on, in
// the cluster store's own terms. The daemon hands every keeper the same
// store; ClusterStoreView puts the cluster store behind this view.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/cluster/store.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/keeper/repair/repair.h"

namespace vvz::keeper {

using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::keeper::Endpoint;
using entities::keeper::KeeperInfo;
using entities::shard::ShardData;
using entities::store::KVPair;

class Store : public repair::Store {
 public:
  // Stamps "updated"; writes only when the document is unchanged since
  // previous was read (only when absent without previous), with the lease
  // of keeper status documents.
  virtual core::Result<KVPair> AtomicPutKeeperInfo(const core::Context& ctx, const RepGroup& group,
                                                   std::string_view keeper, KeeperInfo& info,
                                                   const std::optional<KVPair>& previous) = 0;
  virtual core::Error DeleteKeeperInfo(const core::Context& ctx, const RepGroup& group, std::string_view keeper) = 0;
  virtual pg::connect::ConnectorPtr GetConnector() = 0;
  // An absent document gives "no data".
  virtual core::Result<std::pair<KeeperInfo, KVPair>> GetKeeperInfo(const core::Context& ctx, const RepGroup& group,
                                                                    std::string_view keeper) = 0;
  virtual core::Result<Endpoint> GetMaster(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  // Stamps "updated" and writes unconditionally, without a lease.
  virtual core::Error PutKeeperInfo(const core::Context& ctx, const RepGroup& group, std::string_view keeper,
                                    KeeperInfo& info) = 0;
};
using StorePtr = std::shared_ptr<Store>;

class ClusterStoreView final : public Store {
 public:
  explicit ClusterStoreView(std::shared_ptr<cluster::ClusterStore> cs) : cs_(std::move(cs)) {}

  core::Result<KVPair> AtomicPutKeeperInfo(const core::Context& ctx, const RepGroup& group, std::string_view keeper,
                                           KeeperInfo& info, const std::optional<KVPair>& previous) override {
    return cs_->AtomicPutKeeperInfo(ctx, group, keeper, info, previous);
  }
  core::Result<KVPair> AtomicPutShardData(const core::Context& ctx, const RepGroup& group, const ShardData& data,
                                          const std::optional<KVPair>& previous) override {
    return cs_->AtomicPutShardData(ctx, group, data, previous);
  }
  core::Error DeleteKeeperInfo(const core::Context& ctx, const RepGroup& group, std::string_view keeper) override {
    return cs_->DeleteKeeperInfo(ctx, group, keeper);
  }
  pg::connect::ConnectorPtr GetConnector() override { return cs_->GetConnector(); }
  core::Result<std::pair<KeeperInfo, KVPair>> GetKeeperInfo(const core::Context& ctx, const RepGroup& group,
                                                            std::string_view keeper) override {
    return cs_->GetKeeperInfo(ctx, group, keeper);
  }
  core::Result<Endpoint> GetMaster(const core::Context& ctx, const RepGroup& group) override {
    return cs_->GetMaster(ctx, group);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return cs_->GetRepGroups(ctx); }
  core::Result<std::pair<ShardData, KVPair>> GetShardData(const core::Context& ctx, const RepGroup& group) override {
    return cs_->GetShardData(ctx, group);
  }
  core::Error PutKeeperInfo(const core::Context& ctx, const RepGroup& group, std::string_view keeper,
                            KeeperInfo& info) override {
    return cs_->PutKeeperInfo(ctx, group, keeper, info);
  }

 private:
  std::shared_ptr<cluster::ClusterStore> cs_;
};

}  // namespace vvz::keeper
