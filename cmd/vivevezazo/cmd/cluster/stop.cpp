/*
 * Puts a yes/no question in front of the stop case. The constructor binds the flags to public
 * fields, and exec reads them once parsing is done. ClusterWork supplies the store, from which
 * both the case's cluster view and its daemon client are built.
 */
#include "cmd/vivevezazo/cmd/cluster/stop.h"

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/nodes/views.h"
#include "internal/cases/cluster/stop/stop.h"
#include "internal/terminal/terminal.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::clustercmd {

CommandStop::CommandStop(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("stop", "Stop cluster instances")),
      cfg_(settings->Config),
      log_(settings->Logger) {
  srcCommand_->add_flag("-y,--yes", yes, "approve operation");
  srcCommand_->add_option("-m,--message", message, "the reason for stop the cluster")->required();
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandStop::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  if (!yes) {
    // The question comes before ClusterWork, so a refusal or a failed prompt leaves the cluster
    // work unstarted.
    auto ok = terminal::PromtYesNo("Do you really want to stop a cluster?");
    if (!ok) return span->SetError(ok.error());
    // Declining is a normal outcome: the empty error returned here reports success, unlike a
    // failed prompt.
    if (!*ok) {
      log_->Info("operation canceled");
      return {};
    }
  }
  auto err = ::vvz::cmd::ClusterWork(sctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
    auto sc = cases::clusterstop::NewCase(cases::clusterstop::NewClusterView(s), nodes::NewDaemonClient(s, log_));
    sc.WithLogger(log_);
    return sc.Exec(c);
  });
  return span->SetError(err);
}

std::shared_ptr<CommandStop> NewCommandStop(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandStop>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::clustercmd
