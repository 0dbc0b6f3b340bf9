/*
 * Declares the adapter through which the update engine works on the real cluster store. The engine
 * knows only the abstract ClusterStore of its own namespace, while the view holds the store of the
 * same name from the cluster namespace and answers each call through it. The view caches nothing,
 * so every read goes to the store again and calls need no particular order among themselves.
 */
#pragma once
// The cluster store as the update engine's store. Not final: a test may
// override one operation and keep the others.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cases/update/update.h"

namespace vvz::cases::update {

// Two classes named ClusterStore meet here: the base is the engine's interface, the member s_ the
// cluster's store. The full qualification from the global namespace keeps them apart.
class StoreView : public ClusterStore {
 public:
  // Does not check for null, and the methods use s_ without a test; NewClusterView does the check
  // before it constructs a view.
  explicit StoreView(std::shared_ptr<::vvz::cluster::ClusterStore> s) : s_(std::move(s)) {}

  core::Error CommitTx(const core::Context& ctx, const ClusterData& data, const CoordinatorTx& tx,
                       std::string_view gid) override;
  core::Result<std::string> FormRelationsOpt(const core::Context& ctx) override;
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override;
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data) override;
  // Narrower than the store's method of the same name, which returns a second value beside the
  // parameters.
  core::Result<pg::ConnParams> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                             const ClusterData& data) override;
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override;
  core::Result<std::pair<CoordinatorTx, std::string>> GetTwophaseGID(const core::Context& ctx) override;
  core::Error RollbackTx(const core::Context& ctx, const ClusterData& data, const CoordinatorTx& tx,
                         std::string_view gid) override;
  core::Result<KVPair> AtomicPutShardData(const core::Context& ctx, const RepGroup& group, const ShardData& data,
                                          const std::optional<KVPair>& previous) override;
  std::string GetClusterName() const override;
  core::Result<std::vector<KeeperInfo>> GetKeepersInfo(const core::Context& ctx, const RepGroup& group) override;
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) override;
  core::Result<std::pair<ShardData, KVPair>> GetShardData(const core::Context& ctx, const RepGroup& group) override;
  core::Result<ShardSpec> GetShardSpec(const core::Context& ctx, const RepGroup& group) override;
  core::Result<bool> HasNotStoppedInstances(const core::Context& ctx) override;
  core::Result<bool> HasStoppedInstances(const core::Context& ctx) override;
  core::Error PutClusterData(const core::Context& ctx, const ClusterData& data) override;
  core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) override;
  core::Error ShardUpdate(const core::Context& ctx, const ShardUpdateOpts& opts) override;
  // The interval, logger and indicator levels of the wait are fixed in the implementation; a
  // caller limits the time through ctx.
  core::Error WaitRepGroupGoingOnline(const core::Context& ctx, const ClusterData& data, const RepGroup& group,
                                      std::string_view checkQuery, const pg::connect::Args& args) override;

 private:
  // Shared ownership: the store lives at least as long as the view. This is the view's only state.
  std::shared_ptr<::vvz::cluster::ClusterStore> s_;
};

}  // namespace vvz::cases::update
