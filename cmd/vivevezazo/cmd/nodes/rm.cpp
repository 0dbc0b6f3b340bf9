/*
 * Removes nodes from the cluster, or replaces one node with another, after the user has agreed.
 * Both exec methods follow the same path: open a tracing span, ask for confirmation, then let
 * ClusterWork supply a cluster store to a callback that wraps it in views, builds the case and
 * runs it. Nothing reaches the store before the confirmation. Errors go through the span on their
 * way out, whereas a refusal by the user ends the command without an error.
 */
#include "cmd/vivevezazo/cmd/nodes/rm.h"

#include "cmd/cluster_work.h"
#include "internal/adapter/reseterrors/views.h"
#include "internal/adapter/rezaradi/client.h"
#include "internal/cases/node/replace/cluster_store.h"
#include "internal/cases/node/rm/cluster_store.h"
#include "internal/docgen/docgen.h"
#include "internal/pg/broadcast/builder.h"
#include "internal/pg/broadcast/cluster_adapter.h"
#include "internal/terminal/terminal.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::nodes {

namespace {

constexpr const char* kRmLong =
    "Remove nodes from the cluster. Removes nodes from metadata and unregisters corresponding repgroups. Note that in "
    "case of placement policy, the whole repgroups containing given nodes will be removed, meaning that additional "
    "nodes might get removed.";

constexpr const char* kRmExample = R"md(Remove two nodes from the cluster:

```
$ vivevezazo --store-endpoints http://node1:2379,http://node2:2379,http://node3:2379 nodes rm -n node6,node7
```
)md";

// Asks the question unless approved; false when the answer is no.
core::Result<bool> Confirmed(bool yes, std::string_view question, const logger::LoggerPtr& log) {
  // Approval by flag returns before the terminal is touched, so a run with --yes never waits for
  // input.
  if (yes) return true;
  auto ok = terminal::PromtYesNo(question);
  // A prompt that fails is an error, kept apart from a plain no, which is logged and returned as
  // false.
  if (!ok) return core::Fail(ok.error());
  if (!*ok) log->Info("operation canceled");
  return *ok;
}

}  // namespace

CommandRm::CommandRm(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("rm", "Remove nodes from the cluster")),
      cfg_(settings->Config),
      log_(settings->Logger) {
  srcCommand_->footer(kRmLong);
  // The same text serves twice: as the footer of the command's help and as the long help for the
  // documentation generator.
  docgen::Annotations(srcCommand_.get())[docgen::LongHelpKey()] = kRmLong;
  srcCommand_->add_option("-n,--nodes", nodesString, "comma-separated list of hostnames or IPs of nodes to remove");
  srcCommand_->add_flag("-y,--yes", yes, "approve operation");
  docgen::SetFlagValueName(srcCommand_.get(), "nodes", "node_names");
  docgen::AddCommandExample(srcCommand_.get(), "Removing Nodes from the Cluster", kRmExample);
  // The callback uses this when the command runs, so the object has to live as long as the command
  // can be run.
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandRm::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  // Checked before the split, because the loop below would turn an empty string into one empty
  // name.
  if (nodesString.empty()) return span->SetError(core::New("no nodes specified"));
  std::vector<std::string> nodes;
  // For "node6,node7" the first comma is at 5, so characters 0 to 4 are stored and at becomes 6;
  // the next search finds no comma, the rest is stored and the loop ends.
  for (size_t at = 0;;) {
    const size_t comma = nodesString.find(',', at);
    nodes.push_back(nodesString.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  span->AddAttrs({{"nodes", nodesString}});
  auto ok = Confirmed(yes, "Do you really want to remove node from cluster?", log_);
  if (!ok) return span->SetError(ok.error());
  // An empty error means success, so a declined removal does not count as a failed command.
  if (!*ok) return {};
  auto err = ::vvz::cmd::ClusterWork(sctx, cfg_, log_, [&](const core::Context& c, const cluster::ClusterStorePtr& s) {
    namespace rm = cases::node::rm;
    // The builder gets its cluster adapter and logger before the rebalance service takes it; the
    // adapter, the service and the views below share the one store s.
    auto builder = std::make_shared<pg::broadcast::BaseBuilder>();
    builder->Cluster = pg::broadcast::NewClusterStoreAdapter(s);
    builder->WithLogger(log_);
    auto service = cluster::rebalance::NewService(cluster::rebalance::StoreCluster(s), builder,
                                                  {cluster::rebalance::WithLogger(log_)});
    if (!service) {
      // The cause is wrapped with context, and the log and the caller get the same wrapped error.
      auto e = core::Errorw(service.error(), "create rebalance service error: {}", service.error());
      log_->Error(e.Text());
      return e;
    }
    // *service may be read only after the check above. The case receives the cluster, rebalance
    // and switchover parts as separate views, plus the node names as split.
    auto rc = rm::NewCase(rm::NewClusterView(s), rm::NewRebalanceView(*service), pg::broadcast::NewBuilderFactory(),
                          rm::NewSwitchoverView(s, log_), nodes);
    if (!rc) return rc.error();
    (*rc)->WithLogger(log_);
    return (*rc)->Exec(c);
  });
  return span->SetError(err);
}

CommandReplace::CommandReplace(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand(
          "replace",
          "Replacing a failed node with another. It is possible to replace the current node only if there is no master "
          "on it.")),
      cfg_(settings->Config),
      log_(settings->Logger) {
  srcCommand_->add_option("--old", oldHost, "old node");
  srcCommand_->add_option("--new", newHost, "new node");
  srcCommand_->add_flag("-y,--yes", yes, "approve operation");
  srcCommand_->add_flag("--no-wait", noWait, "don't wait replicas become ready");
  docgen::SetFlagValueName(srcCommand_.get(), "old", "node");
  docgen::SetFlagValueName(srcCommand_.get(), "new", "node");
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandReplace::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  // The question comes before the host names are used: oldHost and newHost go unchanged to
  // NewCase, whose error is returned below.
  auto ok = Confirmed(yes, "Do you really want to replace node?", log_);
  if (!ok) return span->SetError(ok.error());
  if (!*ok) return {};
  auto err = ::vvz::cmd::ClusterWork(sctx, cfg_, log_, [&](const core::Context& c, const cluster::ClusterStorePtr& s) {
    namespace rp = cases::node::replace;
    // The client takes its configuration from a view over the store, which is why it is built
    // inside the callback and not in the constructor.
    auto client = std::make_shared<adapter::rezaradi::Client>(
        adapter::rezaradi::New(log_, adapter::reseterrors::ConfigView(s)));
    auto rc = rp::NewCase(rp::NewClusterView(s), rp::NewRezaradiView(client), oldHost, newHost);
    if (!rc) return rc.error();
    (*rc)->WithNoWait(noWait).WithLogger(log_);
    return (*rc)->Exec(c);
  });
  return span->SetError(err);
}

std::shared_ptr<CommandRm> NewCommandRm(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandRm>(settings);
}
std::shared_ptr<CommandReplace> NewCommandReplace(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandReplace>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::nodes
