#pragma once
// The cluster store as the re-initialisation's view.

#include "internal/cases/shard/replicas/reinit/case.h"
#include "internal/cluster/store.h"

namespace vvz::cases::shard::replicas::reinit {

// Null for a null store.
ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store);

}  // namespace vvz::cases::shard::replicas::reinit
