#pragma once
// The cluster store and the node-daemon client as node replacement's views.

#include "internal/adapter/rezaradi/client.h"
#include "internal/cases/node/replace/replace.h"
#include "internal/cluster/store.h"

namespace vvz::cases::node::replace {

ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store);
RezaradiClientPtr NewRezaradiView(std::shared_ptr<adapter::rezaradi::Client> client);

}  // namespace vvz::cases::node::replace
