#pragma once
// What the broadcaster needs of the cluster store: the cluster document,
// the groups, a connection to a group's primary and the coordinator
// transaction of a two-phase commit. The cluster store implements it
// through NewClusterStoreAdapter (cluster_adapter.h).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/pg/connect/connect.h"

namespace vvz::pg::broadcast {

using ClusterData = entities::cluster::ClusterData;
using RepGroup = entities::cluster::RepGroup;
using RepGroups = entities::cluster::RepGroups;
// An open coordinator transaction; its owner ends it and then closes it.
using CoordinatorTx = std::shared_ptr<connect::TinyTx>;

class ClusterStore {
 public:
  virtual ~ClusterStore() = default;

  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  // A connection to the group's primary; the data is only read, so any
  // number of workers may share it.
  virtual core::Result<connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                          const ClusterData& data,
                                                          const std::vector<connect::Option>& options) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  // An open coordinator transaction and the global transaction identifier
  // obtained inside it.
  virtual core::Result<std::pair<CoordinatorTx, std::string>> GetTwophaseGID(const core::Context& ctx) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

}  // namespace vvz::pg::broadcast
