#pragma once
// The cluster store and the rebalance service as node addition uses them.

#include "internal/cases/node/add/store.h"
#include "internal/cluster/rebalance/service.h"
#include "internal/cluster/store.h"

namespace vvz::cases::node::add {

// A null store gives null, which NewCase refuses.
ClusterPtr NewClusterView(cluster::ClusterStorePtr store);
// The rebalance service as node addition's RebalanceService.
RebalanceServicePtr NewRebalanceView(cluster::rebalance::ServicePtr service);

}  // namespace vvz::cases::node::add
