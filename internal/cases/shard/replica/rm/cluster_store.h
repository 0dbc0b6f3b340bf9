#pragma once
// The cluster store and the node-daemon client as the replica removal's
// views.

#include "internal/adapter/rezaradi/client.h"
#include "internal/cases/shard/replica/rm/rm.h"
#include "internal/cluster/store.h"

namespace vvz::cases::shard::replica::rm {

// A null store gives null, which NewRmCase refuses.
ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store);
RezaradiPtr NewRezaradiView(std::shared_ptr<adapter::rezaradi::Client> client);

}  // namespace vvz::cases::shard::replica::rm
