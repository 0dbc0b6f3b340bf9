#pragma once
// The benchmark cases' store view over the cluster store.

#include "internal/cases/bench/cases.h"
#include "internal/cluster/store.h"

namespace vvz::cases::bench {

// Empty for an empty store.
ClusterStorePtr FromClusterStore(cluster::ClusterStorePtr store);

}  // namespace vvz::cases::bench
