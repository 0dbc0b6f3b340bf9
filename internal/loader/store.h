#pragma once
// What the loader needs of the cluster store: the cluster document, the
// replication groups and their primaries' connections.

#include <memory>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cluster {
class ClusterStore;
}

namespace vvz::loader {

using ClusterData = entities::cluster::ClusterData;
using RepGroup = entities::cluster::RepGroup;
using RepGroups = entities::cluster::RepGroups;

class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  // A connection to the group's primary; the caller closes it.
  virtual core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData& data) = 0;
  // The connection string of the group's primary.
  virtual core::Result<std::string> GetConnstr(const core::Context& ctx, const RepGroup& group,
                                               const ClusterData& data) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// The loader's view of the cluster store.
ClusterStorePtr FromClusterStore(std::shared_ptr<cluster::ClusterStore> store);

}  // namespace vvz::loader
