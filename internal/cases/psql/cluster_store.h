#pragma once
// The psql store view over the cluster store.

#include "internal/cases/psql/psql.h"
#include "internal/cluster/store.h"

namespace vvz::cases::psql {

ClusterStorePtr FromClusterStore(cluster::ClusterStorePtr store);

}  // namespace vvz::cases::psql
