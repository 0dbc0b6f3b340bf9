#pragma once
// The getconnstr store view over the cluster store.

#include "internal/cases/getconnstr/getconnstr.h"
#include "internal/cluster/store.h"

namespace vvz::cases::getconnstr {

ClusterStorePtr FromClusterStore(cluster::ClusterStorePtr store);

}  // namespace vvz::cases::getconnstr
