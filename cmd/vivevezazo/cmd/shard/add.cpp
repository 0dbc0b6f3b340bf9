#include "cmd/vivevezazo/cmd/shard/add.h"

#include "cmd/cluster_work.h"
#include "internal/adapter/reseterrors/views.h"
#include "internal/adapter/rezaradi/client.h"
#include "internal/cases/shard/replica/add/add.h"
#include "internal/cases/shard/replica/add/cluster_store.h"
#include "internal/docgen/docgen.h"
#include "internal/entities/keeper/states.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::shard {

namespace {

constexpr const char* kLong =
    "Adding nodes to the shard is a two-phase process: \n"
    "the korvanectl computes which daemons should run on the \n"
    "adding node and pushes this to etcd. Rezaradi daemon \n"
    "on the target node that should be running reacts to this \n"
    "and starts those daemons. Vivevezazo waits for the \n"
    "instance up and running. If something fails after nodes \n"
    "were registered in etcd, the \"vivevezazo shard rm\" command \n"
    "can be used to fix the incomplete configuration";

constexpr const char* kExample = R"md(Add a follower of shard **shard-2** on node **node5**:

```
$ vivevezazo --store-endpoints http://node1:2379,http://node2:2379,http://node3:2379 shard add --shard shard-2 -n node5
```

*Important*

The node must not hold an instance of the shard yet.
)md";

std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

CommandAdd::CommandAdd(::vvz::cmd::CommonSettingsShard settings)
    : srcCommand_(::vvz::cmd::NewCommand("add", "Add node to the shard")),
      cfg_(settings.Common->Config),
      log_(settings.Common->Logger),
      shard_(settings.ShardName) {
  srcCommand_->footer(kLong);
  docgen::Annotations(srcCommand_.get())[docgen::LongHelpKey()] = kLong;
  srcCommand_
      ->add_option("-n,--nodes", nodes,
                   "comma-separated list of hostnames or IPs of nodes to add to shard as default follower")
      ->delimiter(',');
  srcCommand_->add_flag("--no-wait", noWait, "don't wait for the shard to add");
  srcCommand_
      ->add_option("-r,--referees", referees, "comma-separated list of hostnames or IPs of nodes to add to shard as referee")
      ->delimiter(',');
  srcCommand_
      ->add_option("-w,--referees-with-wal", refereesWithWal,
                   "comma-separated list of hostnames or IPs of nodes to add to shard as referee with wal")
      ->delimiter(',');
  docgen::SetFlagValueName(srcCommand_.get(), "nodes", "node_list");
  docgen::AddCommandExample(srcCommand_.get(), "Adding nodes to the shard", kExample);
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandAdd::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  const std::string shard = shard_ ? *shard_ : std::string();
  if (shard.empty()) return span->SetError(core::New("no shard name specified"));
  if (nodes.empty() && referees.empty() && refereesWithWal.empty()) return span->SetError(core::New("nothing to add"));
  auto err = ::vvz::cmd::ClusterWork(sctx, cfg_, log_, [&](const core::Context& c, const cluster::ClusterStorePtr& s) {
    auto [wctx, wspan] = tracing::Start(c);
    tracing::SpanEnd wend(wspan);
    namespace add = cases::shard::replica::add;
    auto client = std::make_shared<adapter::rezaradi::Client>(
        adapter::rezaradi::New(log_, adapter::reseterrors::ConfigView(s)));
    wspan->AddAttrs({{shard, Join(nodes)}});
    std::vector<entities::cluster::Node> list;
    for (const auto& n : nodes) list.push_back(entities::cluster::NewDefaultNode(n, entities::keeper::RoleFollower));
    for (const auto& n : referees) list.push_back(entities::cluster::NewDefaultNode(n, entities::keeper::RoleReferee));
    for (const auto& n : refereesWithWal) {
      list.push_back(entities::cluster::NewDefaultNode(n, entities::keeper::RoleRefereeWithWal));
    }
    auto ac = add::NewAddCase(add::NewClusterView(s), add::NewRezaradiView(client), add::NewResolver(),
                              {{shard, std::move(list)}});
    if (!ac) return wspan->SetError(ac.error());
    (*ac)->WithLogger(log_).WithNoWait(noWait);
    if (auto e = (*ac)->Exec(wctx)) {
      log_->Errorw("shard add case error", "error", e);
      return wspan->SetError(e);
    }
    return core::Error();
  });
  return span->SetError(err);
}

std::shared_ptr<CommandAdd> NewCommandAdd(::vvz::cmd::CommonSettingsShard settings) {
  return std::make_shared<CommandAdd>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::shard
