// The shard and node commands as the real binary runs them against a test
// cluster (real etcd, real PostgreSQL groups with the stand-in of the
// high-availability extension's SQL face): what each refuses before the
// store is touched, the frame's rules for a stopped cluster, and the
// changes they make.

#include <gtest/gtest.h>

#include "cmd/vivevezazo/cmd/process_helper.h"
#include "internal/testsupport/cluster/cluster.h"

namespace vvz {
namespace {

using clitest::Child;
using clitest::Outcome;

const std::string kTool = VIVEVEZAZO_PATH;

class MembershipCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = testsupport::cluster::Start(testsupport::cluster::NewOptions().WithGroups(2).WithName("members"));
    if (!c) {
      start_error_ = c.error().Text();
      return;
    }
    cluster_ = std::move(*c);
  }
  static void TearDownTestSuite() { cluster_.reset(); }
  void SetUp() override { ASSERT_TRUE(cluster_) << "test cluster: " << start_error_; }

  static Outcome Run(std::vector<std::string> rest, const std::string& input = "") {
    std::vector<std::string> a{kTool};
    a.insert(a.end(), rest.begin(), rest.end());
    std::string endpoints;
    for (const auto& e : cluster_->StoreEndpoints()) endpoints += (endpoints.empty() ? "" : ",") + e;
    a.push_back("--store-endpoints=" + endpoints);
    a.push_back("--cluster-name=members");
    Child c(a, {});
    if (!input.empty()) c.Write(input);
    c.CloseStdin();
    auto r = c.Wait();
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
    return r;
  }
  // The test cluster runs no node daemons: a command that changed something
  // ends with its work done and recorded, and the keepers' error reset that
  // follows it failed.
  static void ExpectDoneWithoutDaemons(const Outcome& r, const std::string& done) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(done + " succeeded, but resetting the keepers' errors failed"), std::string::npos) << r.err;
  }
  static std::string Velha(int group, const std::string& sql) {
    auto out = cluster_->GroupByID(group).server->Psql(sql, "velha_db");
    EXPECT_TRUE(out) << sql << ": " << (out ? "" : out.error().Text());
    std::string s = out ? *out : "<error>";
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The number of commands the history holds: a refusal before the frame
  // records none.
  static size_t HistoryLines() {
    auto h = Run({"history"});
    size_t n = 0;
    for (char ch : h.out) n += ch == '\n';
    return n;
  }

  static inline std::unique_ptr<testsupport::cluster::Cluster> cluster_;
  static inline std::string start_error_;
};

TEST_F(MembershipCommandsTest, RefusedBeforeTheFrame) {
  const size_t before = HistoryLines();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"shard", "switch", "-y"}, "shard name expected"},
           {{"shard", "rm", "-y", "-n", "h"}, "no shard name specified"},
           {{"shard", "rm", "-y", "--shard", "shard-1"}, "no node name specified"},
           {{"shard", "add", "-n", "h"}, "no shard name specified"},
           {{"shard", "add", "-s", "shard-1"}, "nothing to add"},
           {{"nodes", "stop", "-n", "  "}, "no nodes specified"},
           {{"nodes", "start", "-n", "a,b,a"}, "Check specified flag argument: --nodes"},
           {{"nodes", "restart", "-n", "a,b,a"}, "Check specified flag argument: --nodes"},
           {{"cleanup", "-p"}, "expected --after-rebalance or --after-node-operation flag"},
       }) {
    SCOPED_TRACE(c.err);
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Answered no.
  auto no = Run({"shard", "switch", "-s", "shard-1"}, "n\n");
  EXPECT_EQ(no.status, 0) << no.err;
  EXPECT_NE(no.err.find("operation canceled"), std::string::npos) << no.err;
  EXPECT_EQ(HistoryLines(), before);
}

TEST_F(MembershipCommandsTest, ShardSwitch) {
  const std::string primary = cluster_->GroupByID(1).host;
  Velha(1, "delete from velha.requests");
  // The current primary: nothing to do.
  auto same = Run({"shard", "switch", "-y", "-s", "shard-1", "--new-primary", primary});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.err.find(primary + " is already master"), std::string::npos) << same.err;
  // No follower at all, or the named one is not a follower of the group.
  auto none = Run({"shard", "switch", "-y", "-s", "shard-1"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("not ready to switch standbys not found"), std::string::npos) << none.err;
  auto other = Run({"shard", "switch", "-y", "-s", "shard-1", "--new-primary", "127.0.0.99"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("new master unavailable to switch"), std::string::npos) << other.err;
  auto unknown = Run({"shard", "switch", "-y", "-s", "shard-7"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(Velha(1, "select count(*) from velha.requests"), "0");
}

TEST_F(MembershipCommandsTest, NodesStopAndStartChangeTheMarks) {
  const std::string h1 = cluster_->GroupByID(1).host, h2 = cluster_->GroupByID(2).host;
  auto missing = Run({"nodes", "stop", "--no-wait", "-n", h1 + ", " + h2});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("node \" " + h2 + "\" not found in cluster"), std::string::npos) << missing.err;

  auto stop = Run({"nodes", "stop", "--no-wait", "-n", " " + h1 + "," + h2});
  ASSERT_EQ(stop.status, 0) << stop.err;
  // Every instance is stopped now: stop is refused, start is allowed.
  auto again = Run({"nodes", "stop", "--no-wait", "-n", h1});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("cluster is stopped"), std::string::npos) << again.err;
  auto start = Run({"nodes", "start", "--no-wait", "-n", h1});
  ExpectDoneWithoutDaemons(start, "start");
  // h1 runs again; h2's instance is still marked.
  auto start2 = Run({"nodes", "start", "--no-wait", "-n", h1});
  EXPECT_EQ(start2.status, 0) << start2.err;
  EXPECT_NE(start2.err.find("none of the specified nodes are stopped"), std::string::npos) << start2.err;
  auto start3 = Run({"nodes", "start", "--no-wait", "-n", h2});
  ExpectDoneWithoutDaemons(start3, "start");
}

}  // namespace
}  // namespace vvz
