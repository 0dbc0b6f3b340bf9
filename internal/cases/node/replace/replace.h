#pragma once
// Node replacement: a failed host's whole layout entry moves to a new
// host (a leader entry starts as a follower when its group still has a
// primary), and the failed instances that the high-availability extension
// reports as "UNKNOWN" leave their groups' membership. The old host must
// not be any group's primary.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/records.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/entities/keeper/keeper_info.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cases::node::replace {

using entities::cluster::ClusterData;
using entities::cluster::DaemonInfo;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using entities::cluster::TureenData;
using entities::keeper::Endpoint;

// Being inline, it is one object for all files that include this header. Exec builds its error for
// an old host outside the layout from it, with a text such as "h1 not found".
inline const core::Error ErrNotFound = core::Sentinel("not found");

class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<pg::connect::ConnectPtr> GetVelhaConnection(const core::Context& ctx, const RepGroup& group,
                                                                   const ClusterData& data) = 0;
  virtual std::string GetClusterName() const = 0;
  // Both documents come from one call, while Exec writes them back through two separate ones.
  virtual core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) = 0;
  virtual core::Result<Endpoint> GetMaster(const core::Context& ctx, const RepGroup& group) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  virtual core::Error PutClusterData(const core::Context& ctx, const ClusterData& data) = 0;
  virtual core::Error PutTureenData(const core::Context& ctx, const TureenData& layout) = 0;
  virtual core::Error WaitFollowersState(const core::Context& ctx, const ClusterData& data,
                                         const std::vector<RepGroup>& groups) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

class RezaradiClient {
 public:
  virtual ~RezaradiClient() = default;
  virtual DaemonInfo GetStatus(const core::Context& ctx, std::string_view host, std::string_view clusterName) = 0;
  // Exec passes the layout's ClusterUUID as configID and false for stopOnFailure.
  virtual core::Error WaitRezaradiApplyConfig(const core::Context& ctx, std::string_view host,
                                              std::string_view clusterName, std::string_view configID,
                                              bool stopOnFailure) = 0;
};
using RezaradiClientPtr = std::shared_ptr<RezaradiClient>;

// Holds the views, both host names and the options of one replacement. Exec changes none of these
// members.
class Case {
 public:
  // Checks nothing itself, so callers should go through NewCase; it is public because
  // std::make_shared needs access to it.
  Case(ClusterStorePtr store, RezaradiClientPtr client, std::string oldHost, std::string newHost);
  Case& WithNoWait(bool noWait);
  Case& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx);

 private:
  core::Error removeDisabledNode(const core::Context& ctx, const ClusterData& data, const RepGroup& group, int uid);

  ClusterStorePtr cs_;
  RezaradiClientPtr client_;
  std::string oldHost_;
  std::string newHost_;
  bool noWait_ = false;
  // Starts as the silent logger and is never replaced by null.
  logger::LoggerPtr log_;
};
using CasePtr = std::shared_ptr<Case>;

// Reports the first problem found, in the order store, old host, new host, client.
core::Result<CasePtr> NewCase(ClusterStorePtr store, RezaradiClientPtr client, std::string oldHost,
                              std::string newHost);

}  // namespace vvz::cases::node::replace
