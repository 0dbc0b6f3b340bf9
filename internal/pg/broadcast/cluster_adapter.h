#pragma once
// The cluster store as the broadcaster's store.

#include <memory>

#include "internal/cluster/store.h"
#include "internal/pg/broadcast/store.h"

namespace vvz::pg::broadcast {

// A null store gives null, which NewBroadcaster refuses.
ClusterStorePtr NewClusterStoreAdapter(std::shared_ptr<cluster::ClusterStore> store);

}  // namespace vvz::pg::broadcast
