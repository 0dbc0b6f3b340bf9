#pragma once
// The cluster store as the replica cases use it.

#include "internal/adapter/rezaradi/client.h"
#include "internal/cases/shard/replica/add/store.h"
#include "internal/cluster/store.h"

namespace vvz::cases::shard::replica::add {

// A null store gives null, which NewAddCase refuses.
ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store);
// The node-daemon client and the address check as the case declares them.
RezaradiPtr NewRezaradiView(std::shared_ptr<adapter::rezaradi::Client> client);
ResolverPtr NewResolver();

}  // namespace vvz::cases::shard::replica::add
