/*
 * Assembles the cluster command group: three subcommands come from objects of their own, while
 * start is built and run here. Its handler opens a tracing span, then executes the start case
 * through ClusterWork, and the resulting error goes both to the span and to the caller.
 */
#include "cmd/vivevezazo/cmd/cluster/cluster.h"

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/nodes/views.h"
#include "internal/cases/cluster/start/cluster_store.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::clustercmd {

CommandCluster::CommandCluster(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("cluster", "Manage cluster info")),
      start_(::vvz::cmd::NewCommand("start", "Start cluster instances")),
      cfg_(settings->Config),
      log_(settings->Logger),
      repfactor_(NewCommandRepfactor(settings)),
      stop_(NewCommandStop(settings)),
      topology_(NewCommandTopology(settings)) {
  // The handler keeps a plain this, so the object must live until the command has run.
  start_->Run([this](const core::Context& ctx) { return start(ctx); });
  srcCommand_->add_subcommand(repfactor_->Command());
  srcCommand_->add_subcommand(start_);
  srcCommand_->add_subcommand(stop_->Command());
  srcCommand_->add_subcommand(topology_->Command());
}

core::Error CommandCluster::start(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  // Destroyed only after the return expression is evaluated, so SetError reaches the span first.
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(start_.get()))});
  // Passing sctx, not ctx, places the work under this span.
  auto err = ::vvz::cmd::ClusterWork(sctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
    auto sc = cases::clusterstart::NewCase(cases::clusterstart::NewClusterView(s), nodes::NewDaemonClient(s, log_));
    sc.WithLogger(log_);
    return sc.Exec(c);
  });
  return span->SetError(err);
}

std::shared_ptr<CommandCluster> NewCommandCluster(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandCluster>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::clustercmd
