#pragma once
// The command's store view over the cluster store.

#include "internal/cases/syncpoint/syncpoint.h"
#include "internal/cluster/store.h"

namespace vvz::cases::syncpoint {

// Empty for an empty store.
ClusterStorePtr FromClusterStore(cluster::ClusterStorePtr store);

}  // namespace vvz::cases::syncpoint
