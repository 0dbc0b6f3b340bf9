#pragma once
// "replica.reinit": this node's standby of one shard is disabled (stopped,
// its store entries removed, its data purged), so that the next
// reconfiguration pass starts its keeper on an empty data directory and
// the keeper joins the group anew. An instance that leads its group is
// never touched.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/json/descriptor.h"
#include "internal/keeper/config.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"
#include "internal/rezaradi/service_manager.h"

namespace vvz::rezaradi::commands {

struct ReinitParams {
  std::string ShardName;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("ShardName", &ReinitParams::ShardName)); }
};

struct ReinitCmdResult {
  std::optional<std::vector<std::string>> Problems;
  std::optional<std::vector<std::string>> Done;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Problems", &ReinitCmdResult::Problems),
                           json::Field("Done", &ReinitCmdResult::Done));
  }
};

// The service manager's table, as the command reads it.
class ReinitServices {
 public:
  virtual ~ReinitServices() = default;
  // Sorted by name.
  virtual std::vector<ServiceInfo> GetServices() const = 0;
  virtual std::optional<keeper::Config> ServiceConfig(const std::string& name) const = 0;
};
using ReinitServicesPtr = std::shared_ptr<const ReinitServices>;
ReinitServicesPtr ReinitServicesOf(rezaradi::ManagerPtr manager);

// What the command asks of the node state.
class ReinitNode {
 public:
  virtual ~ReinitNode() = default;
  virtual core::Error DisableUnit(const core::Context& ctx, const ServiceInfo& info) = 0;
  virtual core::Result<std::string> CurrentAddress(const entities::cluster::TureenData& tureen) const = 0;
};
using ReinitNodePtr = std::shared_ptr<ReinitNode>;

// What the command reads of the cluster store.
class ReinitStore {
 public:
  virtual ~ReinitStore() = default;
  virtual core::Result<entities::cluster::TureenData> GetTureenData(const core::Context& ctx) = 0;
  virtual core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual core::Result<entities::cluster::RepGroup> GetRepGroup(const core::Context& ctx, std::string_view name) = 0;
  virtual core::Result<pg::connect::ConnectPtr> GetVelhaConnection(const core::Context& ctx,
                                                                   const entities::cluster::RepGroup& group,
                                                                   const entities::cluster::ClusterData& data) = 0;
};
using ReinitStorePtr = std::shared_ptr<ReinitStore>;

// Whether velha's view of a node makes it a standby: its current state is
// FOLLOWER or REFEREE, or, unless it now leads the group (a freshly
// promoted leader still shows its old last known state), its last known
// state is one of those.
bool IsStandby(const std::string& state, const std::string& last_known);

class ReinitCmd {
 public:
  ReinitCmd(logger::LoggerPtr log, ReinitNodePtr state, ReinitStorePtr cs, ReinitServicesPtr procMng)
      : log_(std::move(log)), state_(std::move(state)), cs_(std::move(cs)), procMng_(std::move(procMng)) {}

  std::pair<ReinitCmdResult, core::Error> Exec(const core::Context& ctx, const ReinitParams& params) const;

  // Whether this node's instance of the shard is a standby in velha's view.
  core::Result<bool> checkKeeperIsStandby(const core::Context& ctx, const std::string& shard,
                                          const std::string& address) const;

 private:
  core::Error reinitKeeper(const core::Context& ctx, const std::string& shard, const std::string& address,
                           const ServiceInfo& service) const;

  logger::LoggerPtr log_;
  ReinitNodePtr state_;
  ReinitStorePtr cs_;
  ReinitServicesPtr procMng_;
};

}  // namespace vvz::rezaradi::commands
