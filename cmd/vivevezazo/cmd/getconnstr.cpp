/*
 * Prints a connection string for the cluster on standard output. The callback registered by the
 * constructor enters ClusterWork, which supplies the store, and from there clusterWork, where the
 * getconnstr case makes the text out of that store. The flags are read only when the case is
 * configured, so parsing has already set them by then.
 */
#include "cmd/vivevezazo/cmd/getconnstr.h"

#include <iostream>
#include <ostream>

#include "cmd/cluster_work.h"
#include "internal/cases/getconnstr/cluster_store.h"
#include "internal/cases/getconnstr/getconnstr.h"
#include "internal/docgen/docgen.h"

namespace vvz::cmd::vivevezazo::cmd {

namespace {

constexpr const char* kLong =
    "Get connection string of the cluster. It reshuffles hosts on every call, which is useful because currently "
    "libpq always tries multiple endpoints sequentially, but for distributing workload clients should connect to "
    "different endpoints.";

constexpr const char* kExample = R"md(Get a connection string that lists the primaries of every replication group:

```
$ vivevezazo getconnstr --store-endpoints http://etcd1:2379,http://etcd2:2379
dbname=postgres host=node2,node1 password=secret port=5432,5432 user=postgres
```
)md";

}  // namespace

// Options and callback refer to this object directly, so it has to stay alive until srcCommand_
// has been parsed and run.
CommandGetConnStr::CommandGetConnStr(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config),
      log_(settings->Logger),
      srcCommand_(::vvz::cmd::NewCommand("getconnstr",
                                         "Get connection string of the cluster with reshuffling hosts on every call")) {
  srcCommand_->footer(kLong);
  srcCommand_->add_flag("--uri", uriFormat, "get connect uri");
  srcCommand_->add_flag("--all", all, "get connection string contains replicas");
  docgen::AddCommandExample(srcCommand_.get(), "Getting the Cluster Connection String", kExample);
  srcCommand_->Run([this](const core::Context& ctx) {
    return ::vvz::cmd::ClusterWork(ctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
      return clusterWork(c, s, std::cout);
    });
  });
}

// The stream is a parameter so that a caller can collect the text somewhere other than std::cout.
core::Error CommandGetConnStr::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                                           std::ostream& out) const {
  auto c = cases::getconnstr::NewCase(cases::getconnstr::FromClusterStore(store));
  if (!c) return c.error();
  (*c)->WithAll(all).WithURI(uriFormat);
  // The whole text exists before the first write, which is what keeps out untouched when the case
  // fails.
  auto text = (*c)->Exec(ctx);
  if (!text) return text.error();
  out << *text << '\n';
  out.flush();
  return {};
}

std::shared_ptr<CommandGetConnStr> NewCommandGetConnStr(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandGetConnStr>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd
