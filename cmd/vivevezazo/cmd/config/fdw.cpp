/*
 * Provides the "fdw" command, which runs the fdw update case against the cluster. The constructor
 * takes what it needs from the common settings and registers exec as the callback. exec asks for
 * confirmation unless -y was given, then hands ClusterWork a callback that receives the store.
 * Errors pass through the tracing span on their way out.
 */
#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/config/update.h"
#include "internal/cases/update/fdw/fdw.h"
#include "internal/cases/update/update.h"
#include "internal/terminal/terminal.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::config {

CommandFDW::CommandFDW(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("fdw", "update fdw options")),
      cfg_(settings->Config),
      log_(settings->Logger),
      paramProvider_(settings->ParamStore) {
  srcCommand_->add_flag("-y,--yes", yes_, "approve operation");
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandFDW::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  if (!yes_) {
    auto ok = terminal::PromtYesNo("Continue upgrade?");
    if (!ok) return span->SetError(ok.error());
    // Declining is logged and reported as success, before any work on the cluster begins.
    if (!*ok) {
      log_->Info("operation canceled");
      return {};
    }
  }
  return span->SetError(::vvz::cmd::ClusterWork(
      sctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
        // The case is a local built for each run, as it needs the store that ClusterWork supplies.
        cases::update::fdw::Case fdwCase(cases::update::NewClusterView(s), paramProvider_);
        fdwCase.WithLogger(log_);
        return fdwCase.Exec(c);
      }));
}

std::shared_ptr<CommandFDW> NewCommandFDW(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandFDW>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::config
