/*
 * Connects the rebalance command line to the cluster's rebalance service. Constructing the command
 * registers its flag, help text and a callback; when the callback runs, ClusterWork supplies the
 * store, and clusterWork builds a service over it and starts an even rebalance. An error from any
 * of these steps is returned as the command's result.
 */
#include "cmd/vivevezazo/cmd/rebalance.h"

#include "cmd/cluster_work.h"
#include "internal/docgen/docgen.h"
#include "internal/pg/broadcast/builder.h"
#include "internal/pg/broadcast/cluster_adapter.h"

namespace vvz::cmd::vivevezazo::cmd {
namespace {

constexpr const char* kShort =
    "Rebalance the data: moves partitions between replication groups until they are evenly distributed.";
constexpr const char* kLong =
    "Rebalance the data: moves partitions between replication groups until they are evenly distributed.  Based on "
    "logical replication and performed mostly seamlessly in background; each partition will be only shortly locked "
    "in the end to finally sync the data.";
constexpr const char* kExample = R"md(To rebalance the sharded tables of the cluster **cluster0**, run:

```
$ vivevezazo --cluster-name cluster0 --store-endpoints http://etcd1:2379,http://etcd2:2379,http://etcd3:2379 rebalance
```
)md";

}  // namespace

core::Result<cluster::rebalance::ServicePtr> NewRebalanceService(const cluster::ClusterStorePtr& store,
                                                                 logger::LoggerPtr log) {
  // Both halves work on the same store: the adapter gives it to the broadcast builder, and
  // StoreCluster gives it to the service.
  auto builder = std::make_shared<pg::broadcast::BaseBuilder>();
  builder->Cluster = pg::broadcast::NewClusterStoreAdapter(store);
  builder->Logger = log;
  return cluster::rebalance::NewService(cluster::rebalance::StoreCluster(store), builder,
                                        {cluster::rebalance::WithLogger(log)});
}

CommandRebalance::CommandRebalance(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config), log_(settings->Logger), srcCommand_(::vvz::cmd::NewCommand("rebalance", kShort)) {
  srcCommand_->footer(kLong);
  srcCommand_->add_flag("-f,--force", force, "force rebalance partition moved sharded tables");
  docgen::AddCommandExample(srcCommand_.get(), "Performing Rebalance", kExample);
  // Both lambdas capture this, so the command object must outlive the run, as must the config
  // behind cfg_.
  srcCommand_->Run([this](const core::Context& ctx) {
    return ::vvz::cmd::ClusterWork(ctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
      return clusterWork(c, s);
    });
  });
}

core::Error CommandRebalance::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store) const {
  auto svc = NewRebalanceService(store, log_);
  // The service is built before anything is written, so a failure here leaves the stored table
  // list untouched.
  if (!svc) return core::Errorw(svc.error(), "init rebalance service error: {}", svc.error());
  if (force) {
    log_->Info("enable rebalace for partition moved sharded tables");
    // Writes an empty list before the rebalance starts. If the write fails, no rebalance is
    // attempted; if the rebalance fails later, the list is not put back.
    if (auto err = store->PutPartMoveTables(ctx, {})) return err;
  }
  return (*svc)->EvenRebalance(ctx, true);
}

std::shared_ptr<CommandRebalance> NewCommandRebalance(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandRebalance>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd
