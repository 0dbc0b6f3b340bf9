#pragma once
// The cluster store as the replica cases use it.

#include "internal/cases/shard/replica/add/store.h"
#include "internal/cluster/store.h"

namespace vvz::cases::shard::replica::add {

// A null store gives null, which NewAddCase refuses.
ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store);

}  // namespace vvz::cases::shard::replica::add
