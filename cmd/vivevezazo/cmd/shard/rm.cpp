/*
 * Sets up the rm command of a shard and carries it out. The constructor binds the flags to fields
 * of the object, and exec checks them, asks for approval unless --yes was given, and then removes
 * the nodes one after another within a single ClusterWork call. The shard name is read through a
 * pointer when exec runs, not at construction, so it has to be filled in by then.
 */
#include "cmd/vivevezazo/cmd/shard/rm.h"

#include "cmd/cluster_work.h"
#include "internal/adapter/reseterrors/views.h"
#include "internal/adapter/rezaradi/client.h"
#include "internal/cases/shard/replica/rm/cluster_store.h"
#include "internal/docgen/docgen.h"
#include "internal/terminal/terminal.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::shard {

namespace {

constexpr const char* kExample = R"md(Remove the instance of shard **shard-2** on node **node5**:

```
$ vivevezazo --store-endpoints http://node1:2379,http://node2:2379,http://node3:2379 shard rm --shard shard-2 -n node5
```

*Important*

The node must be one of the cluster's nodes and hold an instance of the given shard.
)md";

}  // namespace

CommandRM::CommandRM(::vvz::cmd::CommonSettingsShard settings)
    : srcCommand_(::vvz::cmd::NewCommand("rm", "Remove node from the replication group")),
      cfg_(settings.Common->Config),
      log_(settings.Common->Logger),
      shard_(settings.ShardName) {
  srcCommand_->footer("Remove node from the replication group");
  docgen::Annotations(srcCommand_.get())[docgen::LongHelpKey()] = "Remove node from the replication group";
  // Parsing writes straight into the member, so the object must stay in place while the command is
  // in use. With the delimiter, "-n node5,node6" gives two entries.
  srcCommand_->add_option("-n,--nodes", nodes, "comma-separated list of hostnames or IPs of nodes to remove")
      ->delimiter(',');
  srcCommand_->add_flag("-f,--force", force, "force remove dead node");
  srcCommand_->add_flag("-y,--yes", yes, "approve operation");
  docgen::SetFlagValueName(srcCommand_.get(), "nodes", "node_list");
  docgen::AddCommandExample(srcCommand_.get(), "Removing node from the replication group", kExample);
  // The callback holds a bare this, while srcCommand_ can be shared through Command(): the object
  // has to outlive every run of the command.
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandRM::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  // A null pointer and an empty name are treated alike, and both are refused before the prompt.
  const std::string shard = shard_ ? *shard_ : std::string();
  if (shard.empty()) return span->SetError(core::New("no shard name specified"));
  if (nodes.empty()) return span->SetError(core::New("no node name specified"));
  if (!yes) {
    auto ok = terminal::PromtYesNo("Do you really want to remove replica from cluster?");
    if (!ok) return span->SetError(ok.error());
    if (!*ok) {
      // Declining is no error: the command ends successfully before ClusterWork is entered.
      log_->Info("operation canceled");
      return {};
    }
  }
  auto err = ::vvz::cmd::ClusterWork(sctx, cfg_, log_, [&](const core::Context& c, const cluster::ClusterStorePtr& s) {
    auto [wctx, wspan] = tracing::Start(c);
    tracing::SpanEnd wend(wspan);
    // One client, built on this store's configuration, serves all the nodes of the loop.
    auto client = std::make_shared<adapter::rezaradi::Client>(
        adapter::rezaradi::New(log_, adapter::reseterrors::ConfigView(s)));
    // Nodes are taken in the order given and the first failure ends the loop. With
    // node5,node6,node7 and an error at node6, the removal of node5 has already run and is not
    // undone here, and node7 is not tried.
    for (const auto& node : nodes) {
      namespace rm = cases::shard::replica::rm;
      auto rc = rm::NewRmCase(rm::NewClusterView(s), rm::NewRezaradiView(client), shard, node);
      if (!rc) return wspan->SetError(rc.error());
      (*rc)->WithLogger(log_).WithYes(yes).WithForce(force);
      if (auto e = (*rc)->Exec(wctx)) {
        return wspan->SetError(core::Errorw(e, "remove node {} error: {}", node, e));
      }
    }
    return core::Error();
  });
  // Reached on success too, so SetError has to hand an empty error back as it is.
  return span->SetError(err);
}

std::shared_ptr<CommandRM> NewCommandRM(::vvz::cmd::CommonSettingsShard settings) {
  return std::make_shared<CommandRM>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::shard
