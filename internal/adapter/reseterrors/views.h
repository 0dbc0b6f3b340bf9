#pragma once
// The reset's views of the cluster store and of the node-daemon client.

#include <memory>

#include "internal/adapter/reseterrors/reset_errors.h"
#include "internal/adapter/rezaradi/client.h"
#include "internal/cluster/store.h"

namespace vvz::adapter::reseterrors {

ClusterPtr StoreView(cluster::ClusterStorePtr cs);
RezaradiClientPtr DaemonView(std::shared_ptr<rezaradi::Client> client);

}  // namespace vvz::adapter::reseterrors
