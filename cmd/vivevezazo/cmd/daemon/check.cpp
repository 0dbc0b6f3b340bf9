#include <iostream>

#include <fmt/format.h>

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/daemon/client.h"
#include "cmd/vivevezazo/cmd/daemon/daemon.h"
#include "internal/docgen/docgen.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::daemon {

CommandCheck::CommandCheck(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("check", "Check korvaned on nodes")), settings_(settings) {
  srcCommand_->add_option("-n,--nodes", nodes, kNodesHelp)->delimiter(',');
  docgen::SetFlagValueName(srcCommand_.get(), "nodes", "node_names");
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandCheck::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  auto log = settings_->Logger;
  auto err = ::vvz::cmd::ClusterWork(
      sctx, settings_->Config, log, [&](const core::Context& c, const cluster::ClusterStorePtr& s) {
        auto [wctx, wspan] = tracing::Start(c);
        tracing::SpanEnd wend(wspan);
        // The word of every item, in the given order. No token goes with
        // the status request, so any host may be asked (a new one before
        // it joins); an item that is no address gets "UNAVAILABLE".
        for (const auto& node : nodes) {
          auto [nctx, nspan] = tracing::Start(wctx);
          tracing::SpanEnd nend(nspan);
          nspan->AddAttrs({{"node", node}});
          auto client = NewClient(s, log);
          auto info = client->GetStatus(nctx, node, s->GetClusterName());
          std::cout << fmt::format("{} - {}\n", node, info.Status) << std::flush;
        }
        return core::Error();
      });
  return span->SetError(err);
}

}  // namespace vvz::cmd::vivevezazo::cmd::daemon
