/*
 * Changes the log level and format of running daemons. A call with neither option ends before the
 * span is started and the cluster store is asked for. Otherwise the set case gets views of the
 * store and the client, both values and the node list, and its error passes through the inner and
 * the outer span.
 */
#include <iostream>

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/daemon/client.h"
#include "cmd/vivevezazo/cmd/daemon/daemon.h"
#include "internal/cases/daemon/set/set.h"
#include "internal/cases/rpc/views.h"
#include "pkg/dto/rezaradi/rezaradi.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::daemon {

CommandSetParams::CommandSetParams(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("set", "Set korvane daemon logging parameters")), settings_(settings) {
  srcCommand_->add_option("--session-log-level", localLogLevel, "set log level (e.g. debug, info, warn, error)");
  srcCommand_->add_option("--session-log-format", localLogFormat, "set log format (e.g. text, json)");
  srcCommand_->add_option("-n,--session-log-nodes", nodes, kNodesHelp)->delimiter(',');
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandSetParams::exec(const core::Context& ctx) {
  auto log = settings_->Logger;
  log->Debugf("log level: {}, log format: {}", localLogLevel, localLogFormat);
  // One option is enough: with only the format given as "json", the level goes to the case as an
  // empty string. With neither, the help goes to standard output and the error makes the command
  // fail.
  if (localLogLevel.empty() && localLogFormat.empty()) {
    std::cout << srcCommand_->help();
    return core::New("neither --session-log-level nor --session-log-format given");
  }
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  auto err = ::vvz::cmd::ClusterWork(
      sctx, settings_->Config, log, [&](const core::Context& c, const cluster::ClusterStorePtr& s) {
        auto [wctx, wspan] = tracing::Start(c);
        tracing::SpanEnd wend(wspan);
        // The client gets no logger; the command's own goes to the case below.
        auto client = NewClient(s, nullptr);
        // An empty node list is passed on as it is, not refused as in restart: the hosts test runs
        // set without -n and expects the new level on every host.
        auto sc = cases::daemon::set::NewCase(
            cases::rpc::StoreView(s), cases::rpc::ClientView(client), std::string(dto::rezaradi::kMethodSetLogParams),
            cases::daemon::set::Params{.LogLevel = localLogLevel, .LogFormat = localLogFormat}, nodes);
        sc->WithLogger(log);
        return wspan->SetError(sc->Exec(wctx));
      });
  return span->SetError(err);
}

}  // namespace vvz::cmd::vivevezazo::cmd::daemon
