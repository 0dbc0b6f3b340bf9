#pragma once
// Node removal: hosts leave a running cluster. Primaries on removed hosts
// move to surviving ones first; groups left with no instance on a
// surviving host are drained by the data mover and dropped from every
// remaining group in one two-phase transaction; the hosts leave the
// layout; their instances leave the surviving groups' high-availability
// membership.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/entities/keeper/keeper_info.h"
#include "internal/logger/logger.h"
#include "internal/pg/broadcast/builder.h"
#include "internal/pg/broadcast/store.h"

namespace vvz::cases::node::rm {

using entities::cluster::ClusterData;
using entities::cluster::NodeLayout;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;
using entities::keeper::Endpoint;

inline const core::Error ErrInvalidParam = core::Sentinel("invalid param");

// The cluster store as node removal uses it; it is also the store view of
// the broadcasters the group removal builds.
class Cluster : public pg::broadcast::ClusterStore {
 public:
  virtual core::Error DeleteNodeLogs(const core::Context& ctx, const std::string& node) = 0;
  virtual core::Error DeleteShardData(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Error DisableKorvaneMaintenance(const core::Context& ctx, pg::broadcast::BuilderFactory& factory) = 0;
  virtual core::Result<pg::connect::ConnectPtr> GetVelhaConnection(const core::Context& ctx, const RepGroup& group,
                                                                   const ClusterData& data) = 0;
  virtual core::Result<TureenData> GetTureenData(const core::Context& ctx) = 0;
  virtual core::Result<Endpoint> GetMaster(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Result<std::vector<Endpoint>> GetSlaves(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) = 0;
  virtual core::Error PutRepGroups(const core::Context& ctx, const RepGroups& groups) = 0;
  virtual core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                        const std::vector<RepGroup>& groups) = 0;
};
using ClusterPtr = std::shared_ptr<Cluster>;

// Moves one shard's primary to the instance on the given host.
class Switchover {
 public:
  virtual ~Switchover() = default;
  virtual core::Error Exec(const core::Context& ctx, const std::string& shard, const std::string& host) = 0;
};
using SwitchoverPtr = std::shared_ptr<Switchover>;

// Moves the data out of groups being removed.
class RebalanceService {
 public:
  virtual ~RebalanceService() = default;
  virtual core::Error MoveDataFromRGs(const core::Context& ctx, const std::vector<int>& rgids, bool takeLock) = 0;
};
using RebalanceServicePtr = std::shared_ptr<RebalanceService>;

class Case {
 public:
  Case(ClusterPtr cs, RebalanceServicePtr rebalance, pg::broadcast::BuilderFactoryPtr factory,
       SwitchoverPtr switchover, std::vector<std::string> nodes);
  Case& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx);

 private:
  using RemovalSet = std::map<std::string, NodeLayout>;
  core::Error switchoverRemovedNode(const core::Context& ctx, const RepGroup& group, const RemovalSet& removal);
  core::Error removeVelhaNodes(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                               const std::vector<int>& uids);
  core::Error rmRepGroups(const core::Context& ctx, const std::vector<std::string>& names, const ClusterData& data,
                          RepGroups groups);

  logger::LoggerPtr log_;
  ClusterPtr cs_;
  SwitchoverPtr switchover_;
  RebalanceServicePtr rebalanceService_;
  pg::broadcast::BuilderFactoryPtr builderFactory_;
  std::vector<std::string> nodes_;
};
using CasePtr = std::shared_ptr<Case>;

core::Result<CasePtr> NewCase(ClusterPtr cs, RebalanceServicePtr rebalance, pg::broadcast::BuilderFactoryPtr factory,
                              SwitchoverPtr switchover, std::vector<std::string> nodes);

}  // namespace vvz::cases::node::rm
