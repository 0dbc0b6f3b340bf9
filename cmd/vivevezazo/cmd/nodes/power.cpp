/*
 * Runs one shared flow behind three subcommands that start, stop or restart the given cluster
 * nodes. The constructor picks the wording by PowerOp and binds the flags to fields, which exec
 * reads once the command runs. exec parses the host list before it calls ClusterWork, so a bad
 * list ends the command before any cluster work. Inside the callback, one daemon client and one
 * marks store are built over the same cluster store and handed to the case that matches the
 * operation.
 */
#include "cmd/vivevezazo/cmd/nodes/power.h"

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/nodes/views.h"
#include "internal/cases/daemon/restart/restart.h"
#include "internal/cases/node/restart/restart.h"
#include "internal/cases/node/start/start.h"
#include "internal/cases/node/stop/stop.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::nodes {

namespace {

struct Texts {
  const char* use;
  const char* shortHelp;
  const char* verb;
  const char* failed;
};

// Restart leaves the switch for the final return, so a value comes back on every path.
Texts TextsOf(PowerOp op) {
  switch (op) {
    case PowerOp::Start:
      return {"start", "Starts cluster node", "start", "nodes start failed"};
    case PowerOp::Stop:
      return {"stop", "Stops cluster nodes", "stop", "nodes stop failed"};
    case PowerOp::Restart:
      break;
  }
  return {"restart", "Restarts cluster node", "restart", "nodes restart failed"};
}

// The daemon restart as node restart's executor.
class Restarter final : public cases::node::restart::RestartExecutor {
 public:
  explicit Restarter(cases::daemon::restart::CasePtr c) : c_(std::move(c)) {}
  core::Error Exec(const core::Context& ctx) override { return c_->Exec(ctx); }

 private:
  cases::daemon::restart::CasePtr c_;
};

}  // namespace

CommandPower::CommandPower(::vvz::cmd::CommonSettings* settings, PowerOp op)
    : op_(op),
      srcCommand_(::vvz::cmd::NewCommand(TextsOf(op).use, TextsOf(op).shortHelp)),
      cfg_(settings->Config),
      log_(settings->Logger) {
  const Texts t = TextsOf(op);
  srcCommand_->add_option("-n,--nodes", nodesString,
                          std::string("comma-separated list of hostnames or IPs of nodes to ") + t.verb);
  srcCommand_->add_flag("--no-wait", noWait, std::string("don't wait for the node to ") + t.verb);
  // The callback holds a plain this while Command() shares srcCommand_ with callers, so this
  // object must outlive any run of the command.
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandPower::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  auto nodes = ParseNodes(nodesString, log_);
  if (!nodes) return span->SetError(nodes.error());
  auto err = ::vvz::cmd::ClusterWork(sctx, cfg_, log_, [&](const core::Context& c, const cluster::ClusterStorePtr& s) {
    auto client = NewDaemonClient(s, log_);
    auto store = std::make_shared<MarksStore>(s);
    core::Error e;
    switch (op_) {
      case PowerOp::Start: {
        auto sc = cases::node::start::NewCase(store, client, *nodes);
        // A case that cannot be built returns from the callback at once and so skips the log line
        // after the switch, which covers errors of Exec.
        if (!sc) return sc.error();
        (*sc)->WithLogger(log_).WithNoWait(noWait);
        e = (*sc)->Exec(c);
        // Success without any change becomes ErrNothingDone, also returned past the log line
        // below.
        if (!e && !(*sc)->Changed()) return ::vvz::cmd::ErrNothingDone;
        break;
      }
      case PowerOp::Stop: {
        auto sc = cases::node::stop::NewCase(store, client, *nodes);
        if (!sc) return sc.error();
        (*sc)->WithLogger(log_).WithNoWait(noWait);
        e = (*sc)->Exec(c);
        if (!e && !(*sc)->Changed()) return ::vvz::cmd::ErrNothingDone;
        break;
      }
      case PowerOp::Restart: {
        // Built first because the node restart takes it as its executor, wrapped in Restarter;
        // both get the same client and node list.
        auto dr = cases::daemon::restart::NewCase(client, s->GetClusterName(), *nodes);
        if (!dr) return dr.error();
        (*dr)->WithLogger(log_).WithRestartAll(true);
        auto sc = cases::node::restart::NewCase(store, client, std::make_shared<Restarter>(*dr), *nodes);
        if (!sc) return sc.error();
        (*sc)->WithLogger(log_).WithNoWait(noWait);
        // Unlike the two cases above, Changed is not consulted here: an Exec without error is
        // plain success.
        e = (*sc)->Exec(c);
        break;
      }
    }
    if (e) log_->Errorw(TextsOf(op_).failed, "error", e);
    return e;
  });
  return span->SetError(err);
}

std::shared_ptr<CommandPower> NewCommandStart(::vvz::cmd::CommonSettings* s) {
  return std::make_shared<CommandPower>(s, PowerOp::Start);
}
std::shared_ptr<CommandPower> NewCommandStop(::vvz::cmd::CommonSettings* s) {
  return std::make_shared<CommandPower>(s, PowerOp::Stop);
}
std::shared_ptr<CommandPower> NewCommandRestart(::vvz::cmd::CommonSettings* s) {
  return std::make_shared<CommandPower>(s, PowerOp::Restart);
}

}  // namespace vvz::cmd::vivevezazo::cmd::nodes
