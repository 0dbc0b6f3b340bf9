/*
 * Sets up the start command of a shard and runs it. exec opens a span and enters ClusterWork,
 * whose callback builds a start case from the store and the shard name, passes the options on and
 * executes it. No approval is asked for.
 */
#include "cmd/vivevezazo/cmd/shard/start.h"

#include "cmd/cluster_work.h"
#include "internal/cases/shard/start/start.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::shard {

CommandStart::CommandStart(::vvz::cmd::CommonSettingsShard settings)
    : srcCommand_(::vvz::cmd::NewCommand("start", "Starts cluster shard")),
      cfg_(settings.Common->Config),
      log_(settings.Common->Logger),
      shard_(settings.ShardName) {
  srcCommand_->add_flag("--no-wait", noWait, "don't wait for the shard to start");
  srcCommand_->add_option("-n,--node", node, "hostname or IP of node to start");
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandStart::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  auto err = ::vvz::cmd::ClusterWork(sctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
    auto [wctx, wspan] = tracing::Start(c);
    tracing::SpanEnd wend(wspan);
    namespace start = cases::shard::start;
    // A missing shard name is not refused here: it reaches NewCase as an empty string, and a
    // failed result must be caught before the case is dereferenced below.
    auto sc = start::NewCase(start::NewClusterView(s), shard_ ? *shard_ : std::string());
    if (!sc) return wspan->SetError(sc.error());
    (*sc)->WithLogger(log_).WithNoWait(noWait);
    // Without --node the case is not narrowed to one host and covers the shard.
    if (!node.empty()) (*sc)->WithNode(node);
    if (auto e = (*sc)->Exec(wctx)) {
      // The failure is both logged here and returned, so it also reaches the outer span through
      // ClusterWork's result.
      log_->Errorw("start shard failed", "error", e);
      return wspan->SetError(e);
    }
    return core::Error();
  });
  return span->SetError(err);
}

std::shared_ptr<CommandStart> NewCommandStart(::vvz::cmd::CommonSettingsShard settings) {
  return std::make_shared<CommandStart>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::shard
