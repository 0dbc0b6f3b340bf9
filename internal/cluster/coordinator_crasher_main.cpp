// A coordinator that dies between prepare and commit:
//   coordinator_crasher ENDPOINTS CLUSTER
// Opens the coordinator transaction, inserts the global transaction
// identifier into twophase_probe(gid) on every group and prepares there,
// prints the identifier on a line of its own and then waits to be killed.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/adapter/etcd/client.h"
#include "internal/adapter/etcd/etcd_v3_store.h"
#include "internal/adapter/etcd/retrier.h"
#include "internal/cluster/store.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/quote.h"

using namespace vvz;

namespace {

int Fail(const std::string& step, const core::Error& err) {
  std::fprintf(stderr, "%s: %s\n", step.c_str(), err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: coordinator_crasher ENDPOINTS CLUSTER\n");
    return 2;
  }
  auto ctx = core::Context::Background();
  adapter::etcd::ClientConfig config;
  config.Endpoints.push_back(argv[1]);
  auto client = adapter::etcd::Client::New(ctx, config);
  if (!client) return Fail("etcd client", client.error());
  auto retrier = adapter::etcd::NewStoreRetrier(core::Second * 2, core::Millisecond * 100, 3);
  auto store = adapter::etcd::NewEtcdV3Store(*client, argv[2], retrier, nullptr);
  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = argv[2];
  auto cs = cluster::NewClusterStore(info, logger::silent::New(), store);
  if (!cs) return Fail("cluster store", cs.error());

  auto coordinator = (*cs)->GetTwophaseGID(ctx);
  if (!coordinator) return Fail("coordinator", coordinator.error());
  const std::string& gid = coordinator->second;
  auto data = (*cs)->GetClusterData(ctx);
  if (!data) return Fail("cluster data", data.error());
  auto groups = (*cs)->GetRepGroups(ctx);
  if (!groups) return Fail("groups", groups.error());
  std::vector<pg::connect::ConnectPtr> keep;  // held open until the end
  for (const auto& [id, group] : *groups) {
    auto conn = (*cs)->GetSuConnection(ctx, group, *data);
    if (!conn) return Fail(group.MarloName, conn.error());
    auto tx = (*conn)->Begin(ctx);
    if (!tx) return Fail(group.MarloName, tx.error());
    if (auto err = (*tx)->Exec(ctx, "INSERT INTO twophase_probe(gid) VALUES (" + pg::QL(gid) + ")")) {
      return Fail(group.MarloName, err);
    }
    if (auto err = (*tx)->PrepareTransaction(ctx, gid)) return Fail(group.MarloName, err);
    keep.push_back(*conn);
  }
  std::printf("%s\n", gid.c_str());
  std::fflush(stdout);
  for (;;) pause();
}
