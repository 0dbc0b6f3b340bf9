/*
 * Declares the restart command with its flags and carries out its action. exec opens a span and
 * hands clusterWork to ClusterWork, which calls it back with a store for the cluster. clusterWork
 * asks for approval unless --yes was given, then runs the restart case over that store and a
 * daemon client. The flags are bound to fields of the object, so parsing has to be done before
 * exec reads them.
 */
#include "cmd/vivevezazo/cmd/restart.h"

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/nodes/views.h"
#include "internal/cases/cluster/restart/restart.h"
#include "internal/terminal/terminal.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd {

CommandRestart::CommandRestart(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("restart", "Restart cluster")),
      cfg_(settings->Config),
      log_(settings->Logger) {
  srcCommand_->add_flag("-y,--yes", yes, "approve restart");
  srcCommand_->add_flag("--no-wait", noWait, "don't wait for replicas to be ready");
  srcCommand_->add_option("-m,--message", message, "the reason for restarting the cluster")->required();
  // The callback holds a bare this, so the object must live as long as its command can run; the
  // root keeps it in groups_.
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandRestart::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get())),
                  {"nowait", noWait ? "true" : "false"},
                  {"yes", yes ? "true" : "false"}});
  return span->SetError(::vvz::cmd::ClusterWork(
      sctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) { return clusterWork(c, s); }));
}

core::Error CommandRestart::clusterWork(const core::Context& parent, const cluster::ClusterStorePtr& store) const {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // Asked with the metadata lock held: a "no" is a success, recorded as one.
  if (!yes) {
    auto ok = terminal::PromtYesNo("Do you really want to restart the cluster?");
    // A prompt that fails marks this span as failed; a plain "no" returns ErrNothingDone without
    // touching it.
    if (!ok) return span->SetError(ok.error());
    if (!*ok) return ::vvz::cmd::ErrNothingDone;
  }
  auto c = cases::clusterrestart::NewCase(cases::clusterrestart::NewClusterView(store),
                                          nodes::NewDaemonClient(store, log_), noWait);
  c.WithLogger(log_);
  if (auto err = c.Exec(ctx)) {
    log_->Errorw("restart cluster failed", "error", err);
    return span->SetError(err);
  }
  return {};
}

std::shared_ptr<CommandRestart> NewCommandRestart(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandRestart>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd
