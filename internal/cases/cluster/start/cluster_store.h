#pragma once
// The cluster store as the start's view.

#include "internal/cases/cluster/start/start.h"
#include "internal/cluster/store.h"

namespace vvz::cases::clusterstart {

// A null store gives null.
ClusterPtr NewClusterView(::vvz::cluster::ClusterStorePtr store);

}  // namespace vvz::cases::clusterstart
