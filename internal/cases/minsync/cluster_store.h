#pragma once
// The adjustment's store view over the cluster store.

#include "internal/cases/minsync/minsync.h"
#include "internal/cluster/store.h"

namespace vvz::cases::minsync {

// Empty for an empty store.
ClusterStorePtr FromClusterStore(cluster::ClusterStorePtr store);

}  // namespace vvz::cases::minsync
