// The cluster commands as processes against a running test cluster (real
// etcd, one PostgreSQL primary per group, their keepers' status kept
// fresh): the topology report in its printed forms, and the answers "no"
// to the confirmations of `cluster stop` and `restart`.

#include <gtest/gtest.h>

#include "cmd/vivevezazo/cmd/process_helper.h"
#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/store.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/cluster/cluster.h"

namespace vvz {
namespace {

using clitest::Child;
using clitest::Outcome;
using entities::cluster::KeeperInfo;
using entities::cluster::NodeLayout;

// Runs the built command-line binary as a child process and checks its exit status, its printed
// output and what it leaves in the store. The suite brings up one cluster and one store
// connection, kept in static members that the tests share, while the layout is written anew before
// each test. Run points the binary at that same store, so a test can read through store_ what a
// command did or did not change. Command history carries over between tests, so it is compared by
// growth and not by absolute length.
const std::string kTool = VIVEVEZAZO_PATH;

// Uid 1 gets the initial role "leader" and any other uid "follower". An absent priority is the
// case the topology prints as "NOT SET".
KeeperInfo Entry(const std::string& shard, int uid, int port, std::optional<int> priority = std::nullopt,
                 bool stopped = false) {
  KeeperInfo k;
  k.Id = {shard, uid};
  k.PgPort = port;
  k.Priority = priority;
  k.Stopped = stopped;
  k.InitialRole = uid == 1 ? "leader" : "follower";
  return k;
}

class ClusterCommandsTest : public ::testing::Test {
 protected:
  // A failed step leaves its text in error_ and returns early. SetUp asserts that error_ is empty,
  // so each test then reports the cause instead of dereferencing a null store_.
  static void SetUpTestSuite() {
    auto c = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(2).WithName("clustercmd"));
    if (!c) {
      error_ = c.error().Text();
      return;
    }
    cluster_ = std::move(*c);
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_->Name();
    // Joins with commas and no leading one: "a" and "b" give "a,b". The result serves both this
    // connection and the flag that Run passes.
    for (const auto& e : cluster_->StoreEndpoints()) endpoints_ += (endpoints_.empty() ? "" : ",") + e;
    info.StoreConnInfo.Endpoints = endpoints_;
    auto log = logger::silent::New();
    auto raw = adapter::etcd::NewStoreFromConnInfo(core::Context::Background(), info, log);
    if (!raw) {
      error_ = raw.error().Text();
      return;
    }
    auto cs = ::vvz::cluster::NewClusterStore(info, log, *raw);
    if (!cs) {
      error_ = cs.error().Text();
      return;
    }
    store_ = *cs;
  }
  static void TearDownTestSuite() {
    // The store closes while its cluster still runs. It is null when the suite setup failed early.
    if (store_) (void)store_->Close();
    store_.reset();
    cluster_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    // Group 2 listed first; group 1's primary beside two instances on a
    // host without keepers, one stopped; ports that sort differently as
    // text and as numbers.
    auto layout = store_->GetTureenData(ctx_);
    ASSERT_TRUE(layout);
    // Only the layout is replaced; the rest of the document goes back as it was read.
    layout->Layout.clear();
    port1_ = cluster_->GroupByID(1).port;
    port2_ = cluster_->GroupByID(2).port;
    // The map is keyed by host, so the two groups need different hosts: with equal ones the next
    // assignment would replace this entry.
    layout->Layout[cluster_->GroupByID(2).host] = NodeLayout{{Entry("shard-2", 1, port2_)}};
    layout->Layout[cluster_->GroupByID(1).host] = NodeLayout{{Entry("shard-1", 1, port1_, 30)}};
    layout->Layout["node-x"] = NodeLayout{{Entry("shard-1", 2, 9000), Entry("shard-1", 3, 10000, std::nullopt, true)}};
    ASSERT_FALSE(store_->PutTureenData(ctx_, *layout));
  }

  // Stdin is closed even without input, so a command that prompts meets end of input instead of
  // waiting forever.
  static Outcome Run(std::vector<std::string> rest, const std::string& input = "") {
    std::vector<std::string> a{kTool};
    a.insert(a.end(), rest.begin(), rest.end());
    a.push_back("--store-endpoints=" + endpoints_);
    a.push_back("--cluster-name=" + cluster_->Name());
    Child c(a, {});
    if (!input.empty()) c.Write(input);
    c.CloseStdin();
    auto r = c.Wait();
    // A sanitizer may report on stderr and still let the process exit with 0, so the status alone
    // would not show it.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
    return r;
  }
  size_t HistoryLength() {
    auto h = store_->GetCommandHistory(ctx_);
    // A failed read counts as 0, the same as an empty history.
    return h ? h->first.size() : 0;
  }

  int port1_ = 0, port2_ = 0;
  core::Context ctx_ = core::Context::Background();
  static inline std::string error_, endpoints_;
  static inline std::unique_ptr<testsupport::cluster::Cluster> cluster_;
  static inline ::vvz::cluster::ClusterStorePtr store_;
};

TEST_F(ClusterCommandsTest, TopologyInEachFormAndOrder) {
  const std::string h1 = cluster_->GroupByID(1).host, h2 = cluster_->GroupByID(2).host;
  const std::string p1 = std::to_string(port1_), p2 = std::to_string(port2_);
  // JSON: the groups in ascending id, rows by port as text ("10000" before
  // "9000"), empty fields left out (none here), one blank a level.
  auto json = Run({"cluster", "topology", "-f", "json", "-s", "port"});
  ASSERT_EQ(json.status, 0) << json.err;
  // Doubled braces are fmt's escape for one literal brace.
  auto row = [](const std::string& host, const std::string& port, const std::string& keeper,
                const std::string& status, const std::string& priority) {
    return fmt::format(
        "   {{\n    \"Host\": \"{}\",\n    \"Port\": \"{}\",\n    \"Keeper\": \"{}\",\n    \"Status\": \"{}\",\n"
        "    \"Priority\": \"{}\"\n   }}",
        host, port, keeper, status, priority);
  };
  // The whole output is compared, so blanks, key order and the missing final newline all count.
  // Group 1's port must sort as text between "10000" and "9000", as "35000" does.
  const std::string want = "[\n {\n  \"Title\": \"REPLICATION GROUP shard-1, RGID - 1\",\n  \"Messages\": [\n" +
                           row("node-x", "10000", "keeper_3", "STOPPED", "NOT SET") + ",\n" +
                           row(h1, p1, "keeper_1", "LEADER_RW", "30") + ",\n" +
                           row("node-x", "9000", "keeper_2", "UNKNOWN", "NOT SET") +
                           "\n  ]\n },\n {\n  \"Title\": \"REPLICATION GROUP shard-2, RGID - 2\",\n  \"Messages\": [\n" +
                           row(h2, p2, "keeper_1", "LEADER_RW", "NOT SET") + "\n  ]\n }\n]";
  EXPECT_EQ(json.out, want);

  // The text table: titles, then a header and one row per instance.
  auto text = Run({"cluster", "topology", "-f", "textTable", "-s", "keeper"});
  ASSERT_EQ(text.status, 0) << text.err;
  // Shard-2 has a keeper_1 too, but find returns the first match, which lies in shard-1's table
  // because that is printed first.
  const auto k1 = text.out.find("keeper_1"), k2 = text.out.find("keeper_2"), k3 = text.out.find("keeper_3");
  EXPECT_TRUE(k1 < k2 && k2 < k3) << text.out;
  EXPECT_NE(text.out.find("HOST"), std::string::npos) << text.out;
  EXPECT_LT(text.out.find("REPLICATION GROUP shard-1, RGID - 1"), text.out.find("REPLICATION GROUP shard-2"))
      << text.out;
  for (const char* format : {"table", "text"}) {
    auto r = Run({"cluster", "topology", "-f", format, "-s", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("STOPPED"), std::string::npos) << format << "\n" << r.out;
    EXPECT_NE(r.out.find("REPLICATION GROUP shard-2, RGID - 2"), std::string::npos) << format << "\n" << r.out;
  }
}

TEST_F(ClusterCommandsTest, AnsweringNoChangesNothing) {
  auto before = store_->GetTureenData(ctx_);
  ASSERT_TRUE(before);
  // Before the frame: no lock, no history entry.
  const size_t history = HistoryLength();
  auto stop = Run({"cluster", "stop", "-m", "maintenance"}, "n\n");
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_NE(stop.out.find("Do you really want to stop a cluster? [y/N]: "), std::string::npos) << stop.out;
  EXPECT_NE(stop.err.find("operation canceled"), std::string::npos) << stop.err;
  EXPECT_EQ(HistoryLength(), history);
  // Asked inside the frame: a "no" is a success that the history records.
  auto restart = Run({"restart", "-m", "maintenance"}, "no\n");
  EXPECT_EQ(restart.status, 0) << restart.err;
  EXPECT_NE(restart.out.find("Do you really want to restart the cluster? [y/N]: "), std::string::npos)
      << restart.out;
  auto h = store_->GetCommandHistory(ctx_);
  ASSERT_TRUE(h);
  // Fatal on a mismatch, because back() on an empty history would be undefined.
  ASSERT_EQ(h->first.size(), history + 1);
  EXPECT_NE(h->first.back().Command.find("restart -m maintenance"), std::string::npos) << h->first.back().Command;
  EXPECT_EQ(h->first.back().Error, "");
  auto after = store_->GetTureenData(ctx_);
  ASSERT_TRUE(after);
  // Compares the whole document, not just the stopped flags.
  EXPECT_EQ(*after, *before);
}

}  // namespace
}  // namespace vvz
