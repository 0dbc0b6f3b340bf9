#pragma once
// Shard switchover: the primary role of one replication group moves to a
// healthy follower through the group's high-availability extension, and
// the operation waits until the group has a writable leader again and
// checks that it is the chosen one. The metadata store is only read.
//
//   auto c = switchover::New(store, "shard-1");
//   (*c)->WithLogger(log).WithNewMaster("10.0.0.2");
//   auto err = (*c)->Exec(ctx);

#include <memory>
#include <string>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/entities/keeper/keeper_info.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cases::shard::switchover {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::keeper::Endpoint;
using entities::keeper::KeeperInfo;

inline const core::Error ErrShardNotSet = core::Sentinel("shard is not set");
inline const core::Error ErrInvalidShardName = core::Sentinel("invalid shard name");
inline const core::Error ErrNewMasterUnavailable = core::Sentinel("new master unavailable to switch");
inline const core::Error ErrNoStandbys = core::Sentinel("not ready to switch standbys not found");

// The cluster store as the switchover uses it.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<pg::connect::ConnectPtr> GetVelhaConnection(const core::Context& ctx, const RepGroup& group,
                                                                   const ClusterData& data) = 0;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual std::string GetClusterName() const = 0;
  virtual core::Result<std::vector<KeeperInfo>> GetKeepersInfo(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Result<Endpoint> GetMaster(const core::Context& ctx, const RepGroup& group) = 0;
  // A group with an empty MarloName stands for "no such group".
  virtual core::Result<RepGroup> GetRepGroup(const core::Context& ctx, const std::string& shard) = 0;
  virtual core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& data,
                                        const std::vector<RepGroup>& groups) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

class Case {
 public:
  Case(ClusterStorePtr store, std::string shard);
  // A null logger keeps the silent one.
  Case& WithLogger(logger::LoggerPtr log);
  // An empty host keeps the automatic choice.
  Case& WithNewMaster(std::string host);
  core::Error Exec(const core::Context& ctx);
  // After a successful Exec: the named instance was the primary already.
  bool AlreadyPrimary() const { return alreadyPrimary_; }

 private:
  // The group's leader after the wait is the chosen keeper's instance.
  core::Error checkLeader(const core::Context& ctx, pg::connect::Connect& conn, const KeeperInfo& chosen,
                          const Endpoint& old, const std::vector<KeeperInfo>& keepers);

  ClusterStorePtr store_;
  logger::LoggerPtr log_;
  std::string shard_;
  std::string newMaster_;
  bool alreadyPrimary_ = false;
};
using CasePtr = std::shared_ptr<Case>;

// ErrShardNotSet for an empty shard.
core::Result<CasePtr> New(ClusterStorePtr store, std::string shard);

// The keeper to promote, in the documents' order: with a host, the healthy
// follower listening on it; without one, the first healthy follower. A
// keeper whose status document is stale is never chosen: its instance may
// be gone or frozen since (for a named host, the error says so).
core::Result<KeeperInfo> PickKeeper(const std::vector<KeeperInfo>& keepers, const std::string& host,
                                    const core::Clock& clock = core::RealClock());

}  // namespace vvz::cases::shard::switchover
