#pragma once
// Shard replica removal: one standby instance of a shard leaves one host.
// Refused for the shard's last keeper, its current primary and below the
// configured minimum of synchronous standbys; the layout entry goes, the
// daemon and the group's primary are waited for, and the node leaves the
// group's high-availability membership.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/cases/shard/replica/common/common.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/records.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/entities/keeper/keeper_info.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cases::shard::replica::rm {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::TureenData;
using KeeperStatus = entities::keeper::KeeperInfo;

inline const core::Error ErrInvalidParam = core::Sentinel("invalid param");
inline const core::Error ErrLastKeeper = core::Sentinel("unable to remove the last keeper in replication group");
inline const core::Error ErrNotReady = core::Sentinel("replication group not ready for node addition");

// The cluster store as the removal uses it.
class ClusterStore : public common::ConnectorGetter, public common::SlavesConnstrsGetter {
 public:
  virtual core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) = 0;
  virtual core::Result<RepGroup> GetRepGroup(const core::Context& ctx, const std::string& shard) = 0;
  virtual core::Result<std::vector<KeeperStatus>> GetKeepersInfo(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) = 0;
  virtual std::string GetClusterName() const = 0;
  virtual core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                        const std::vector<RepGroup>& groups) = 0;
  virtual core::Result<pg::connect::ConnectPtr> GetVelhaConnection(const core::Context& ctx, const RepGroup& group,
                                                                   const ClusterData& data) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// The node daemons as the removal uses them.
class Rezaradi {
 public:
  virtual ~Rezaradi() = default;
  virtual core::Error WaitRezaradiApplyConfig(const core::Context& ctx, std::string_view host,
                                              std::string_view clusterName, std::string_view configID,
                                              bool stopOnFailure) = 0;
};
using RezaradiPtr = std::shared_ptr<Rezaradi>;

class RmCase {
 public:
  RmCase(ClusterStorePtr store, RezaradiPtr client, std::string shard, std::string node);
  RmCase& WithLogger(logger::LoggerPtr log);
  RmCase& WithForce(bool force);
  RmCase& WithYes(bool yes);
  // The clock that judges the keepers' freshness (tests).
  RmCase& WithClock(const core::Clock* clock);
  // How long the standby check waits (15 s; tests shorten it).
  RmCase& WithStandbyCheckTimeout(core::Duration d);
  core::Error Exec(const core::Context& ctx);

 private:
  core::Error primaryCheck(const std::vector<KeeperStatus>& keepers, int uid);
  core::Error removeFromVelha(const core::Context& ctx, const RepGroup& group, const ClusterData& data, int uid);

  ClusterStorePtr clusterStore_;
  std::string shard_;
  std::string node_;
  bool force_ = false;
  bool yes_ = false;
  logger::LoggerPtr log_;
  RezaradiPtr rezaradiClient_;
  const core::Clock* clock_ = &core::RealClock();
  core::Duration standbyCheck_ = std::chrono::seconds(15);
};
using RmCasePtr = std::shared_ptr<RmCase>;

core::Result<RmCasePtr> NewRmCase(ClusterStorePtr store, RezaradiPtr client, std::string shard, std::string node);

}  // namespace vvz::cases::shard::replica::rm
