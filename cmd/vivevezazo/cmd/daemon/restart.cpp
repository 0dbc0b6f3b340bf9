/*
 * Restarts the daemons on the nodes given with -n. ClusterWork hands the callback a store, which
 * yields the client, the cluster name and the layout's hosts; the restart case is built and run
 * only after the items have passed the check against those hosts. One span covers the command and
 * an inner one the work, and an error from the work is set on both.
 */
#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/daemon/client.h"
#include "cmd/vivevezazo/cmd/daemon/daemon.h"
#include "cmd/vivevezazo/cmd/nodes/views.h"
#include "internal/cases/daemon/restart/restart.h"
#include "internal/docgen/docgen.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::daemon {

CommandRestart::CommandRestart(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("restart", "Restart korvaned daemons on selected nodes")),
      settings_(settings) {
  srcCommand_->add_option("-n,--nodes", nodes, kNodesHelp)->delimiter(',');
  docgen::SetFlagValueName(srcCommand_.get(), "nodes", "node_names");
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandRestart::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  auto log = settings_->Logger;
  auto err = ::vvz::cmd::ClusterWork(
      sctx, settings_->Config, log, [&](const core::Context& c, const cluster::ClusterStorePtr& s) {
        auto [wctx, wspan] = tracing::Start(c);
        tracing::SpanEnd wend(wspan);
        auto client = NewClient(s, log);
        const std::string cluster = s->GetClusterName();
        if (cluster.empty()) return wspan->SetError(core::New("invalid cluster name"));
        // An empty list is an error here and does not stand for all hosts; the check command, by
        // contrast, just prints nothing.
        if (nodes.empty()) return wspan->SetError(core::New("no nodes"));
        // The restart request carries a bearer token: it goes only to the
        // daemons of the cluster's own hosts.
        auto hosts = LayoutHosts(wctx, s);
        if (!hosts) return wspan->SetError(hosts.error());
        // The whole list is checked before the case exists: with one good item and one bad,
        // neither daemon is restarted.
        for (const auto& node : nodes)
          if (auto bad = CheckLayoutNode(*hosts, node)) return wspan->SetError(bad);
        // NewCase can fail too, so its result is tested before it is dereferenced.
        auto rc = cases::daemon::restart::NewCase(std::make_shared<nodes::DaemonClient>(client), cluster, nodes);
        if (!rc) return wspan->SetError(rc.error());
        (*rc)->WithLogger(log).WithRestartAll(false);
        return wspan->SetError((*rc)->Exec(wctx));
      });
  return span->SetError(err);
}

}  // namespace vvz::cmd::vivevezazo::cmd::daemon
