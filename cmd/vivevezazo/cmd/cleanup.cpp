/*
 * Registers the cleanup command and runs it through ClusterWork. exec first checks that a failed
 * operation was named, then clusterWork clears up after a rebalance and, for a failed node
 * operation, goes on to the replication groups. The flag fields are bound to the command line in
 * the constructor and read when the handler runs.
 */
#include "cmd/vivevezazo/cmd/cleanup.h"

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/rebalance.h"
#include "internal/cases/cleanup/cluster_store.h"
#include "internal/cases/node/rm/cluster_store.h"

namespace vvz::cmd::vivevezazo::cmd {

CommandCleanup::CommandCleanup(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config),
      log_(settings->Logger),
      srcCommand_(::vvz::cmd::NewCommand("cleanup", "Cleanup korvane cluster state after unsuccessful operations")) {
  srcCommand_->add_flag("-p,--processrepgroups", processRepGroups,
                        "execute possibly destructive cleanup of incomplete replication groups instead of just "
                        "reporting about them");
  srcCommand_->add_flag("--after-rebalance", afterRebalance, "cleanup after failed rebalance");
  srcCommand_->add_flag("--after-node-operation", afterNodeOperation, "cleanup after failed node operation");
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandCleanup::exec(const core::Context& ctx) {
  // One flag is enough; with both set the run is the same as with --after-node-operation alone.
  if (!afterRebalance && !afterNodeOperation) {
    return core::New("expected --after-rebalance or --after-node-operation flag");
  }
  return ::vvz::cmd::ClusterWork(ctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
    return clusterWork(c, s);
  });
}

core::Error CommandCleanup::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store) const {
  auto service = NewRebalanceService(store, log_);
  if (!service) return core::Errorw(service.error(), "init rebalance service error: {}", service.error());
  // Runs for either flag, and an error here ends the run before the replication groups are looked
  // at.
  if (auto err = (*service)->RebalanceCleanup(ctx)) return err;
  if (!afterNodeOperation) return {};
  auto remover = cases::cleanup::NewRemoveAdapter(store, cases::node::rm::NewSwitchoverView(store, log_));
  auto c = cases::cleanup::NewCase(cases::cleanup::NewClusterView(store), remover);
  // Without -p this passes true and the case only reports. A run with --after-rebalance alone has
  // returned above, so -p changes nothing there.
  c->WithLogger(log_).WithReportOnly(!processRepGroups);
  return c->Exec(ctx);
}

std::shared_ptr<CommandCleanup> NewCommandCleanup(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandCleanup>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd
