#pragma once
// The cluster store as initialisation uses it.

#include "internal/cases/cluster/init/store.h"
#include "internal/cluster/store.h"

namespace vvz::cases::clusterinit {

// A null store gives null.
ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store);

}  // namespace vvz::cases::clusterinit
