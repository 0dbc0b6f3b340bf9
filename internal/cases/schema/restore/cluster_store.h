#pragma once
// The restore's store view over the cluster store.

#include "internal/cases/schema/restore/restore.h"
#include "internal/cluster/store.h"

namespace vvz::cases::schema::restore {

// Null for a null store.
ClusterStorePtr FromClusterStore(cluster::ClusterStorePtr store);

}  // namespace vvz::cases::schema::restore
