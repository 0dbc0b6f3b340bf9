/*
 * Adds nodes to one shard as followers, referees or referees with WAL. The constructor binds the
 * flags, and exec checks that there is a shard and at least one node before ClusterWork supplies
 * the store. The callback then turns the host lists into nodes with roles and hands them to the
 * add case. Two small adapters give that case its daemon client and its address check, so it
 * depends on interfaces rather than on the concrete classes.
 */
#include "cmd/vivevezazo/cmd/shard/add.h"

#include "cmd/cluster_work.h"
#include "internal/adapter/reseterrors/views.h"
#include "internal/adapter/resolver/resolver.h"
#include "internal/adapter/rezaradi/client.h"
#include "internal/cases/shard/replica/add/add.h"
#include "internal/cases/shard/replica/add/cluster_store.h"
#include "internal/docgen/docgen.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::shard {

namespace {

namespace add = cases::shard::replica::add;

constexpr const char* kLong =
    "Adding nodes to the shard is a two-phase process: \nthe korvanectl computes which daemons should run on the "
    "\nadding node and pushes this to etcd. Rezaradi daemon \non the target node that should be running reacts to "
    "this \nand starts those daemons. Vivevezazo waits for the \ninstance up and running. If something fails after "
    "nodes \nwere registered in etcd, the \"vivevezazo shard rm\" command \ncan be used to fix the incomplete "
    "configuration";

constexpr const char* kExample = R"md(Add a follower of shard **shard-2** on node **node5**:

```
$ vivevezazo --store-endpoints http://node1:2379,http://node2:2379,http://node3:2379 shard add --shard shard-2 -n node5
```

*Important*

The node must not be one of the cluster's nodes yet.
)md";

// Forwards the add case's daemon calls to the client unchanged. The shared pointer keeps the
// client alive for as long as the adapter is held.
class Daemons final : public add::Rezaradi {
 public:
  explicit Daemons(std::shared_ptr<adapter::rezaradi::Client> c) : c_(std::move(c)) {}
  entities::cluster::DaemonInfo GetStatus(const core::Context& ctx, std::string_view host,
                                          std::string_view cluster) override {
    return c_->GetStatus(ctx, host, cluster);
  }
  core::Error WaitRezaradiApplyConfig(const core::Context& ctx, std::string_view host, std::string_view cluster,
                                      std::string_view id, bool stop) override {
    return c_->WaitRezaradiApplyConfig(ctx, host, cluster, id, stop);
  }

 private:
  std::shared_ptr<adapter::rezaradi::Client> c_;
};

// Owns its resolver by value and returns the resolver's verdict on a host as it is.
class AddressCheck final : public add::Resolver {
 public:
  core::Error ValidateAddress(std::string_view host) const override { return resolver_.ValidateAddress(host); }

 private:
  adapter::resolver::Resolver resolver_ = adapter::resolver::New();
};

}  // namespace

CommandAdd::CommandAdd(::vvz::cmd::CommonSettingsShard settings)
    : srcCommand_(::vvz::cmd::NewCommand("add", "Add node to the shard")),
      cfg_(settings.Common->Config),
      log_(settings.Common->Logger),
      shard_(settings.ShardName) {
  srcCommand_->footer(kLong);
  docgen::Annotations(srcCommand_.get())[docgen::LongHelpKey()] = kLong;
  // The delimiter splits plainly at commas, so "-n node5,node6" gives two hosts. The two referee
  // flags below are split the same way.
  srcCommand_
      ->add_option("-n,--nodes", nodes,
                   "comma-separated list of hostnames or IPs of nodes to add to shard as default follower")
      ->delimiter(',');
  srcCommand_->add_flag("--no-wait", noWait, "don't wait for the shard to add");
  srcCommand_->add_option("-r,--referees", referees, "comma-separated list of hostnames or IPs of nodes to add to shard as referee")
      ->delimiter(',');
  srcCommand_
      ->add_option("-w,--referees-with-wal", refereesWithWal,
                   "comma-separated list of hostnames or IPs of nodes to add to shard as referee with wal")
      ->delimiter(',');
  docgen::SetFlagValueName(srcCommand_.get(), "nodes", "node_list");
  docgen::AddCommandExample(srcCommand_.get(), "Adding nodes to the shard", kExample);
  // The handler captures this, so the command object has to outlive the run.
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

core::Error CommandAdd::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({tracing::CommandAttr(::vvz::cmd::CommandPath(srcCommand_.get()))});
  // The name is read through the pointer only now, after parsing has filled the parent's string. A
  // null pointer counts as an empty name and ends in the same error.
  const std::string shard = shard_ ? *shard_ : std::string();
  if (shard.empty()) return span->SetError(core::New("no shard name specified"));
  // Any one of the three lists is enough: a call with just -r adds referees and no follower.
  if (nodes.empty() && referees.empty() && refereesWithWal.empty()) return span->SetError(core::New("nothing to add"));
  auto err = ::vvz::cmd::ClusterWork(sctx, cfg_, log_, [&](const core::Context& c, const cluster::ClusterStorePtr& s) {
    // An inner span covers the work done with the store. An error from here is set on it first and
    // then, once ClusterWork returns it, on the outer span too.
    auto [wctx, wspan] = tracing::Start(c);
    tracing::SpanEnd wend(wspan);
    // The client is built with a silent logger and gets the command's logger right after, so only
    // what it logs later reaches log_.
    auto client = std::make_shared<adapter::rezaradi::Client>(
        adapter::rezaradi::New(logger::silent::New(), adapter::reseterrors::ConfigView(s)));
    client->WithLogger(log_);
    std::string listed;
    for (const auto& n : nodes) listed += (listed.empty() ? "" : ",") + n;
    // The shard name itself is the attribute's key: for shard-2 with followers a and b, the entry
    // is shard-2 with the value "[a,b]".
    wspan->AddAttrs({{shard, "[" + listed + "]"}});
    std::vector<entities::cluster::Node> list;
    // The flag decides the role. "-n a,b -r c" gives a and b as followers, then c as a referee.
    // The lists are joined in this order and not compared, so a host named under two flags has two
    // entries.
    for (const auto& h : nodes) list.push_back(entities::cluster::NewDefaultNode(h, "follower"));
    for (const auto& h : referees) list.push_back(entities::cluster::NewDefaultNode(h, "referee"));
    for (const auto& h : refereesWithWal) list.push_back(entities::cluster::NewDefaultNode(h, "referee-with-wal"));
    // The case takes a list of shard and node pairs; this command passes exactly one, since
    // --shard names a single shard.
    auto ac = add::NewAddCase(add::NewClusterView(s), std::make_shared<Daemons>(client),
                              std::make_shared<AddressCheck>(), {add::ShardNodesPair{shard, list}});
    if (!ac) return wspan->SetError(ac.error());
    (*ac)->WithLogger(log_).WithNoWait(noWait);
    // An error object tests true when it holds a failure, so this branch is the failing one; it
    // logs the error and also returns it. The empty core::Error below means success.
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
