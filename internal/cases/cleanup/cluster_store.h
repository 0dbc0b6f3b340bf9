#pragma once
// The cluster store as the cleanup's view, and the node remover it hands
// the hosts of groups that never became ready.

#include <memory>

#include "internal/cases/cleanup/cleanup.h"
#include "internal/cases/node/rm/rm.h"
#include "internal/cluster/store.h"

namespace vvz::cases::cleanup {

ClusterStorePtr NewClusterView(cluster::ClusterStorePtr store);

// Removes hosts with the node-removal operation over a rebalance service
// of its own; everything but the switchover logs to the adapter's logger
// (silent unless one is given).
class RemoveAdapter final : public NodeRemover {
 public:
  RemoveAdapter(cluster::ClusterStorePtr store, node::rm::SwitchoverPtr switchover);
  RemoveAdapter& WithLogger(logger::LoggerPtr log);
  core::Error RemoveNodes(const core::Context& ctx, const std::vector<std::string>& hosts) override;

 private:
  cluster::ClusterStorePtr cs_;
  logger::LoggerPtr log_;
  node::rm::SwitchoverPtr switchover_;
};

std::shared_ptr<RemoveAdapter> NewRemoveAdapter(cluster::ClusterStorePtr store, node::rm::SwitchoverPtr switchover);

}  // namespace vvz::cases::cleanup
