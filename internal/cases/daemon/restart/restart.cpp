/*
 * Sends restart requests to the daemons in list order and follows each accepted one with a wait
 * run in a task group. Exec notes a node's boot UUID, sends the request and starts waitNode, which
 * polls until the node reports OK under another UUID. All waits share one context: a refused
 * request cancels it, which ends the waits already started and leaves later nodes unasked. The
 * waits return no error of their own, so Exec learns from the context whether they were cut short.
 */
#include "internal/cases/daemon/restart/restart.h"

#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/core/task_group.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::daemon::restart {

namespace {
constexpr std::string_view kStatusOK = "OK";
}  // namespace

Case::Case(RezaradiClientPtr client, std::string clusterName, std::vector<std::string> nodes)
    : log_(logger::silent::New()),
      client_(std::move(client)),
      nodes_(std::move(nodes)),
      clusterName_(std::move(clusterName)) {}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}
Case& Case::WithRestartAll(bool all) {
  all_ = all;
  return *this;
}
Case& Case::WithClock(core::Clock* clock) {
  // Null goes back to the real clock, so clock_ is never null.
  clock_ = clock ? clock : &core::RealClock();
  return *this;
}

core::Result<CasePtr> NewCase(RezaradiClientPtr client, std::string clusterName, std::vector<std::string> nodes) {
  if (!client) return core::Fail(core::New("invalid client"));
  if (clusterName.empty()) return core::Fail(core::New("invalid cluster name"));
  if (nodes.empty()) return core::Fail(core::New("no nodes"));
  return std::make_shared<Case>(std::move(client), std::move(clusterName), std::move(nodes));
}

void Case::waitNode(const core::Context& parent, const std::string& node, const std::string& bootUUID) const {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"node", node}});
  // The first poll comes a while after the request: a daemon needs that
  // long to end its process. A context that ends meanwhile ends the wait
  // at the ticker below, with its error.
  (void)clock_->Sleep(ctx, std::chrono::seconds(2));
  auto ticker = clock_->NewTicker(std::chrono::seconds(1));
  for (;;) {
    if (auto err = ticker->Wait(ctx)) {
      log_->Errorw("restart node error", "error", err, "node", node);
      span->SetError(core::Errorw(err, "restart node {} failed: {}", core::Quote(node), err));
      return;
    }
    auto info = client_->GetStatus(ctx, node, clusterName_);
    // Status alone is not enough, since the old process may still answer OK after the request. If
    // the first read gave an empty UUID, an OK answer with any other UUID ends the wait.
    if (info.Status == kStatusOK && info.BootUUID != bootUUID) {
      log_->Infof("nodes {} korvaned successfully restarted", node);
      return;
    }
  }
}

core::Error Case::Exec(const core::Context& parent) {
  auto [sctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto [ctx, cancel] = core::WithCancel(sctx);
  core::Error failed;
  {
    core::TaskGroup waits(ctx);
    for (const auto& node : nodes_) {
      // Must be read before the request: afterwards the new process might answer, and the wait
      // would look for a change that had already happened.
      const std::string boot = client_->GetStatus(ctx, node, clusterName_).BootUUID;
      if (auto err = client_->Restart(ctx, node, all_)) {
        failed = core::Errorw(err, "send restart command to {} error: {}", node, err);
        log_->Error(failed.Text());
        cancel();
        break;
      }
      log_->Infof("send restart command to {}", node);
      // node and boot are captured by value because boot ends with this loop pass, while the task
      // may run on.
      waits.Go([this, node, boot](const core::Context& c) {
        waitNode(c, node, boot);
        return core::Error();
      });
    }
    if (!failed) log_->Info("wait for all daemons restart");
    (void)waits.Wait();
  }
  // Comes before the context check so the caller sees the refused request and not the cancellation
  // it caused.
  if (failed) return span->SetError(failed);
  // Read before cancel(), after which a finished run would look cancelled too.
  if (auto err = ctx.Err()) {
    cancel();
    return span->SetError(err);
  }
  cancel();
  return {};
}

}  // namespace vvz::cases::daemon::restart
