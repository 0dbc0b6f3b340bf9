#pragma once
// The cluster store as the verification's view.

#include "internal/cases/schema/verify/verify.h"
#include "internal/cluster/store.h"

namespace vvz::cases::schema::verify {

// Null for a null store.
ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store);

}  // namespace vvz::cases::schema::verify
