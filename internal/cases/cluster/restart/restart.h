#pragma once
// Cluster restart: every node daemon restarts with all its services so
// that the primaries come back before the standbys. The standbys are
// marked stopped in the layout, the daemons restarted and waited for, the
// marks cleared (a restarted primary needs its standbys' votes to lead
// again), the primaries awaited, and last every standby awaited until it
// runs in recovery. Primaries and standbys are told apart by
// keeper: a layout entry is a primary's when its group's current primary
// is that entry's keeper, whatever names or addresses the hosts go by.
//
//   auto c = clusterrestart::NewCase(clusterrestart::NewClusterView(store), daemons, noWait);
//   c.WithLogger(log);
//   auto err = c.Exec(ctx);

#include <memory>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "internal/cases/daemon/restart/restart.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/entities/keeper/keeper_info.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cluster {
class ClusterStore;
}

namespace vvz::cases::clusterrestart {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;
using entities::keeper::Endpoint;

// The cluster store as the restart uses it.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual std::string GetClusterName() const = 0;
  virtual core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData& data) = 0;
  virtual pg::connect::ConnectorPtr GetConnector() const = 0;
  // The group's current primary, with its keeper.
  virtual core::Result<Endpoint> GetMaster(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Result<TureenData> GetTureenData(const core::Context& ctx) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  // The group's live standbys, with their keepers.
  virtual core::Result<std::vector<Endpoint>> GetSlaves(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

using RezaradiClient = daemon::restart::RezaradiClient;
using RezaradiClientPtr = daemon::restart::RezaradiClientPtr;

// One primary: its group's name and its keeper ("keeper_N"), and where it
// listens (for the log).
struct Master {
  std::string Shard;
  std::string KeeperID;
  std::string Host;
  std::string Port;
  bool operator<(const Master& o) const {
    return std::tie(Shard, KeeperID) < std::tie(o.Shard, o.KeeperID);
  }
};
using Masters = std::set<Master>;

// Whether the layout entry of the shard is one of the primaries.
bool IsMaster(const Masters& masters, const entities::cluster::KeeperInfo& entry);

// The pauses between polls (tests shorten them).
struct Intervals {
  core::Duration masters = std::chrono::seconds(3);
  core::Duration replicas = std::chrono::seconds(1);
};

class Case {
 public:
  Case(ClusterStorePtr cs, RezaradiClientPtr client, bool noWait);
  Case& WithLogger(logger::LoggerPtr log);
  Case& WithIntervals(Intervals intervals);
  core::Error Exec(const core::Context& ctx);

  // Until every standby entry of the group (not a primary's, not a
  // referee) is a live standby of the group that answers as in recovery.
  core::Error WaitReplicas(const core::Context& ctx, const Masters& masters, const TureenData& layout,
                           const RepGroup& group, const ClusterData& data) const;

 private:
  core::Result<Masters> findMasters(const core::Context& ctx, const RepGroups& groups) const;
  core::Error restartDaemons(const core::Context& ctx, const std::vector<std::string>& hosts) const;
  core::Error waitMasters(const core::Context& ctx, const RepGroups& groups, const ClusterData& data) const;

  ClusterStorePtr cs_;
  RezaradiClientPtr client_;
  bool noWait_;
  logger::LoggerPtr log_;
  Intervals intervals_;
};

Case NewCase(ClusterStorePtr cs, RezaradiClientPtr client, bool noWait);

// The cluster store as the restart's view; null for a null store.
ClusterStorePtr NewClusterView(std::shared_ptr<::vvz::cluster::ClusterStore> store);

}  // namespace vvz::cases::clusterrestart
