#pragma once
// The case's views over the cluster store and the node-daemon client.

#include <memory>

#include "internal/adapter/rezaradi/client.h"
#include "internal/cases/rpc/rpc.h"
#include "internal/cluster/store.h"

namespace vvz::cases::rpc {

// Null for a null store.
ClusterStorePtr StoreView(cluster::ClusterStorePtr store);
// Null for a null client.
ClientPtr ClientView(std::shared_ptr<adapter::rezaradi::Client> client);

}  // namespace vvz::cases::rpc
