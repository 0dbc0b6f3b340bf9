/*
 * Starts the test cluster and opens the cluster store on its endpoints when a suite begins, and
 * keeps both in static members that the suite's tests share. A startup step that fails leaves its
 * text in startError_ and store_ null, and SetUp then fails each test with that text. Psql and
 * Store rely on a startup that succeeded.
 */
#include "internal/pg/broadcast/broadcasttest/harness.h"

#include "internal/adapter/etcd/connect.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/broadcast/cluster_adapter.h"

namespace vvz::pg::broadcast::broadcasttest {

void ClusterTest::SetUpTestSuite() {
  auto started = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(3).WithName("bcast"));
  if (!started) {
    startError_ = started.error().Text();
    return;
  }
  cluster_ = std::move(*started);

  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = cluster_->Name();
  for (const auto& e : cluster_->StoreEndpoints()) {
    // The comma goes in only before a later endpoint, so a and b become "a,b" with none trailing.
    if (!info.StoreConnInfo.Endpoints.empty()) info.StoreConnInfo.Endpoints += ",";
    info.StoreConnInfo.Endpoints += e;
  }
  auto log = logger::silent::New();
  auto raw = adapter::etcd::NewStoreFromConnInfo(core::Context::Background(), info, log);
  if (!raw) {
    startError_ = "store: " + raw.error().Text();
    return;
  }
  auto cs = cluster::NewClusterStore(info, log, *raw);
  if (!cs) {
    startError_ = "cluster store: " + cs.error().Text();
    return;
  }
  store_ = *cs;
}

void ClusterTest::TearDownTestSuite() {
  // The store is closed while the cluster it was opened on still exists. After a failed startup
  // either pointer may be null.
  if (store_) (void)store_->Close();
  store_.reset();
  cluster_.reset();
}

void ClusterTest::SetUp() {
  ASSERT_TRUE(cluster_ && store_) << "test cluster: " << startError_;
}

ClusterStorePtr ClusterTest::Store() { return NewClusterStoreAdapter(store_); }

std::string ClusterTest::Psql(int groupID, const std::string& sql) {
  auto out = cluster_->GroupByID(groupID).server->Psql(sql);
  EXPECT_TRUE(out) << "shard-" << groupID << ": " << sql << ": " << (out ? "" : out.error().Text());
  // EXPECT_TRUE does not leave the function, so a failed call has to return before the result is
  // dereferenced.
  if (!out) return "<error>";
  std::string s = *out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace vvz::pg::broadcast::broadcasttest
