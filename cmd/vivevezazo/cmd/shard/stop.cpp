/*
 * Sets up the stop command of a shard and runs it, with the same flow as start: a span, then
 * ClusterWork, then a case built from the store and the shard name. No approval is asked for, so
 * the stop begins as soon as the case is built.
 */
#include "cmd/vivevezazo/cmd/shard/stop.h"

#include "cmd/cluster_work.h"
#include "internal/cases/shard/stop/stop.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::shard {

CommandStop::CommandStop(::vvz::cmd::CommonSettingsShard settings)
    : srcCommand_(::vvz::cmd::NewCommand("stop", "Stops cluster shard")),
      cfg_(settings.Common->Config),
      log_(settings.Common->Logger),
      shard_(settings.ShardName) {
  srcCommand_->add_option("-n,--node", node, "hostname or IP of node to stop");
  // The callback keeps a bare this, so the command object must live as long as its parser command
  // can run.
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandStop::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  auto err = ::vvz::cmd::ClusterWork(sctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
    auto [wctx, wspan] = tracing::Start(c);
    tracing::SpanEnd wend(wspan);
    namespace stop = cases::shard::stop;
    auto sc = stop::NewCase(stop::NewClusterView(s), shard_ ? *shard_ : std::string());
    if (!sc) {
      // Building the case and executing it log different messages, which tells a stop that never
      // began from one that failed on the way.
      log_->Errorw("stop shard creation case failed", "error", sc.error());
      return wspan->SetError(sc.error());
    }
    (*sc)->WithLogger(log_);
    // An empty node means the option was not given, and the whole shard is stopped.
    if (!node.empty()) (*sc)->WithNode(node);
    if (auto e = (*sc)->Exec(wctx)) {
      log_->Errorw("stop shard failed", "error", e);
      return wspan->SetError(e);
    }
    return core::Error();
  });
  return span->SetError(err);
}

std::shared_ptr<CommandStop> NewCommandStop(::vvz::cmd::CommonSettingsShard settings) {
  return std::make_shared<CommandStop>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::shard
