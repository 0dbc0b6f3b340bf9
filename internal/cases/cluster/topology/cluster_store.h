#pragma once
// The cluster store, the node-daemon client and the address check as the
// topology builder hands them on.

#include <memory>

#include "internal/adapter/rezaradi/client.h"
#include "internal/cases/cluster/topology/builder.h"
#include "internal/cluster/store.h"

namespace vvz::cases::inittopology {

// A null store gives null.
ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store);
RezaradiPtr NewRezaradiView(std::shared_ptr<adapter::rezaradi::Client> client);
ResolverPtr NewResolver();

}  // namespace vvz::cases::inittopology
