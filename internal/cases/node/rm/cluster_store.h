#pragma once
// The cluster store, the rebalance service and the switchover as node
// removal's views.

#include "internal/cases/node/rm/rm.h"
#include "internal/cases/shard/switchover/cluster_store.h"
#include "internal/cluster/rebalance/service.h"
#include "internal/cluster/store.h"

namespace vvz::cases::node::rm {

ClusterPtr NewClusterView(cluster::ClusterStorePtr store);
RebalanceServicePtr NewRebalanceView(cluster::rebalance::ServicePtr service);
// Each call builds and runs one shard switchover over the store.
SwitchoverPtr NewSwitchoverView(cluster::ClusterStorePtr store, logger::LoggerPtr log);

}  // namespace vvz::cases::node::rm
