#pragma once
// The cluster store as node addition's Cluster.

#include "internal/cases/node/add/store.h"
#include "internal/cluster/store.h"

namespace vvz::cases::node::add {

// A null store gives null, which NewCase refuses.
ClusterPtr NewClusterView(cluster::ClusterStorePtr store);

}  // namespace vvz::cases::node::add
