/*
 * Runs the reinit of a shard's replicas from the command line. The constructor binds the flags to
 * fields, and exec checks the shard name, asks for approval, and then does the work inside
 * ClusterWork, which supplies the store. Errors from either stage pass through a tracing span on
 * their way back to the caller.
 */
#include <fmt/format.h>

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/shard/replicas/replicas.h"
#include "internal/adapter/reseterrors/views.h"
#include "internal/adapter/rezaradi/client.h"
#include "internal/cases/rpc/views.h"
#include "internal/cases/shard/replicas/reinit/case.h"
#include "internal/cases/shard/replicas/reinit/cluster_store.h"
#include "internal/cases/shard/replicas/reinit/rpc_client_adapter.h"
#include "internal/terminal/terminal.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::shard::replicas {

namespace reinit = cases::shard::replicas::reinit;

CommandReinit::CommandReinit(::vvz::cmd::CommonSettingsShard settings)
    : srcCommand_(::vvz::cmd::NewCommand("reinit", "reinit shard replicas")), settings_(settings) {
  srcCommand_->add_flag("-y,--yes", yes, "approve operation");
  srcCommand_->add_flag("--no-wait", noWait, "don't wait for replicas become ready");
  srcCommand_->add_option("-n,--node", node, "reinit replica only on specific node");
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandReinit::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  auto log = settings_.Common->Logger;
  const std::string shard = settings_.ShardName ? *settings_.ShardName : std::string();
  // Checked before the prompt, so nobody is asked to approve an operation that names no shard.
  if (shard.empty()) return span->SetError(core::New("no shard name specified"));
  span->AddAttrs({{"shard", shard}, {"node", node}});
  if (!yes) {
    auto ok = terminal::PromtYesNo(fmt::format("Do you really want to reinit replicas on replication group {}?", shard));
    if (!ok) return span->SetError(ok.error());
    // A failed prompt is returned as an error above, while an answer of no ends the command with
    // success and leaves the cluster work unstarted.
    if (!*ok) {
      log->Info("operation canceled");
      return {};
    }
  }
  auto err = ::vvz::cmd::ClusterWork(
      sctx, settings_.Common->Config, log, [&](const core::Context& c, const cluster::ClusterStorePtr& s) {
        auto [wctx, wspan] = tracing::Start(c);
        tracing::SpanEnd wend(wspan);
        // The client takes its configuration from the store, so it can be built only here, where
        // ClusterWork has handed one over.
        auto client = std::make_shared<adapter::rezaradi::Client>(
            adapter::rezaradi::New(log, adapter::reseterrors::ConfigView(s)));
        auto rc = reinit::NewReinitClient(cases::rpc::StoreView(s), cases::rpc::ClientView(client), shard);
        if (!rc) return wspan->SetError(rc.error());
        (*rc)->WithLogger(log);
        auto rcase = reinit::NewCase(reinit::NewClusterView(s), *rc, shard);
        if (!rcase) return wspan->SetError(rcase.error());
        // With no node given the case keeps its own default and the filter is not set.
        if (!node.empty()) (*rcase)->WithNode(node);
        (*rcase)->WithLogger(log).WithNoWait(noWait);
        return wspan->SetError((*rcase)->Exec(wctx));
      });
  return span->SetError(err);
}

}  // namespace vvz::cmd::vivevezazo::cmd::shard::replicas
