/*
 * Turns a comma-separated host list into a node addition. The constructor binds the flags and the
 * help text, exec checks and splits the list, and clusterWork builds the collaborators of the
 * addition case and runs it. exec does not call clusterWork itself: it passes it as a callback to
 * ClusterWork, which supplies the cluster store. The small adapters in the unnamed namespace fit
 * the daemon client and the address resolver to the interfaces of that case. Both stages pass
 * their failures through their own tracing span.
 */
#include "cmd/vivevezazo/cmd/nodes/add.h"

#include "cmd/cluster_work.h"
#include "internal/adapter/reseterrors/views.h"
#include "internal/adapter/resolver/resolver.h"
#include "internal/adapter/rezaradi/client.h"
#include "internal/cases/node/add/add.h"
#include "internal/cases/node/add/cluster_store.h"
#include "internal/cluster/rebalance/service.h"
#include "internal/core/format.h"
#include "internal/core/strings.h"
#include "internal/docgen/docgen.h"
#include "internal/exec/command.h"
#include "internal/pg/broadcast/builder.h"
#include "internal/pg/broadcast/cluster_adapter.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::nodes {

namespace {

constexpr const char* kLong =
    "Adding nodes to the cluster is a two-phase process: first tureen computes which\n"
    "\tdaemons should run on which nodes and pushes this to etcd. korvaned daemon who\n"
    "\tshould be running on each target node reacts to this and starts those daemons.\n"
    "\tTureen then waits for marlo instances to emerge, connects to them and performs\n"
    "\tinitialization.  If something failes after nodes were registered in etcd,\n"
    "\ttureen cleanup command can be used to fix incomplete repgroups configuration.\n"
    "\tUse tureen cleanup to find out proposed actions and tureen cleanup with\n"
    "\t\"--processrepgroups\" flag to actually perform them.";

constexpr const char* kExample = R"md(Add four nodes to the cluster:

```
$ vivevezazo --store-endpoints http://node1:2379,http://node2:2379,http://node3:2379 nodes add -n node4,node5,node6,node7
```

*Important*

The number of nodes being added must be a multiple of **Repfactor + 1**.
)md";

// The node-daemon client as node addition declares it.
class Daemons final : public cases::node::add::Rezaradi {
 public:
  explicit Daemons(std::shared_ptr<adapter::rezaradi::Client> client) : client_(std::move(client)) {}
  entities::cluster::DaemonInfo GetStatus(const core::Context& ctx, std::string_view host,
                                          std::string_view cluster) override {
    return client_->GetStatus(ctx, host, cluster);
  }
  core::Error WaitRezaradiApplyConfig(const core::Context& ctx, std::string_view host, std::string_view cluster,
                                      std::string_view id, bool stop) override {
    return client_->WaitRezaradiApplyConfig(ctx, host, cluster, id, stop);
  }

 private:
  std::shared_ptr<adapter::rezaradi::Client> client_;
};

// Owns its resolver by value, so it needs no setup and shares no state with the rest of the
// command.
class AddressCheck final : public cases::node::add::Resolver {
 public:
  core::Error ValidateAddress(std::string_view host) const override { return resolver_.ValidateAddress(host); }

 private:
  adapter::resolver::Resolver resolver_ = adapter::resolver::New();
};

// Cuts at each comma and keeps empty pieces. For "node4,node5" the first comma is at 5, so "node4"
// is pushed and the search resumes at 6; no further comma is found, so the rest, "node5", is
// pushed and the loop ends. Input without a comma gives one element, and the result is never
// empty.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t comma = s.find(',', at);
    out.push_back(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

}  // namespace

// The options write straight into this object's members and the Run callback captures this, so the
// object has to outlive the parsing and running of its command. cfg_ stays a pointer to the shared
// settings, which are therefore read when the command runs and not here.
CommandAdd::CommandAdd(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("add", "Add nodes to the cluster")),
      cfg_(settings->Config),
      log_(settings->Logger),
      paramStore_(settings->ParamStore) {
  srcCommand_->footer(kLong);
  // The same text is registered twice: the footer serves the command's help, the annotation serves
  // the documentation generator.
  docgen::Annotations(srcCommand_.get())[docgen::LongHelpKey()] = kLong;
  srcCommand_->add_option("-n,--nodes", nodesString, "comma-separated list of hostnames or IPs of nodes to add");
  srcCommand_->add_flag("--no-rebalance", norebalance, "Avoid running rebalance task after adding nodes.");
  docgen::SetFlagValueName(srcCommand_.get(), "nodes", "node_names");
  docgen::AddCommandExample(srcCommand_.get(), "Adding Nodes to the Cluster", kExample);
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandAdd::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  // Trimming comes before the empty check, so a missing flag and a value of blanks alone end in
  // the same error, before ClusterWork is called.
  const std::string value(core::TrimSpace(nodesString));
  if (value.empty()) return span->SetError(core::New("no nodes specified"));
  const auto nodes = Split(value);
  std::string shown;
  for (const auto& n : nodes) shown += (shown.empty() ? "" : ",") + n;
  span->AddAttrs({{"nodes", shown}, {"rebalance", !norebalance}});
  // The callback holds nodes by reference, which relies on ClusterWork running it before it
  // returns.
  auto err = ::vvz::cmd::ClusterWork(sctx, cfg_, log_, [this, &nodes](const core::Context& c,
                                                                      const cluster::ClusterStorePtr& s) {
    return clusterWork(c, s, nodes);
  });
  return span->SetError(err);
}

// Runs with the store that ClusterWork hands over. Everything built here is local to the call and
// is released when the addition ends.
core::Error CommandAdd::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                                    const std::vector<std::string>& nodes) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto client = std::make_shared<adapter::rezaradi::Client>(
      adapter::rezaradi::New(log_, adapter::reseterrors::ConfigView(store)));
  auto builder = std::make_shared<pg::broadcast::BaseBuilder>();
  builder->Cluster = pg::broadcast::NewClusterStoreAdapter(store);
  builder->WithLogger(log_);
  // The service is built even with --no-rebalance, so a failure here stops the command whatever
  // the flag says.
  auto service = cluster::rebalance::NewService(cluster::rebalance::StoreCluster(store), builder,
                                                {cluster::rebalance::WithLogger(log_)});
  if (!service) {
    log_->Errorw("create rebalance service", "error", service.error());
    return span->SetError(core::Errorw(service.error(), "create rebalance service error: {}", service.error()));
  }
  auto c = cases::node::add::NewCase(cases::node::add::NewClusterView(store), std::make_shared<Daemons>(client),
                                     std::make_shared<AddressCheck>(), exec::NewFactory(),
                                     pg::broadcast::NewBuilderFactory(), paramStore_);
  if (!c) return span->SetError(c.error());
  (*c)->WithLogger(log_).WithNodes(nodes);
  // The flag decides only whether the case receives a rebalance view; without one, the addition is
  // run with no rebalancer attached.
  if (!norebalance) (*c)->WithRebalance(cases::node::add::NewRebalanceView(*service));
  if (auto err = (*c)->Exec(sctx)) return span->SetError(core::Errorw(err, "failed to add nodes: {}", err));
  return {};
}

std::shared_ptr<CommandAdd> NewCommandAdd(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandAdd>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::nodes
