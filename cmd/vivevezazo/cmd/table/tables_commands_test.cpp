// The rebalance and "tables sharded" commands as the real binary runs them
// against three joined replication groups.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "cmd/vivevezazo/cmd/process_helper.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz {
namespace {

using clitest::Child;
using clitest::Outcome;
using platformtest::KorvaneClusterTest;

const std::string kTool = VIVEVEZAZO_PATH;

class TablesCommandsTest : public KorvaneClusterTest {
 protected:
  // Builds the full command line: the tool's path, the test's own arguments, then the connection
  // flags, which go last so that each case lists only what it is about.
  static std::vector<std::string> Args(std::vector<std::string> rest) {
    std::vector<std::string> a{kTool};
    a.insert(a.end(), rest.begin(), rest.end());
    std::string endpoints;
    // The comma goes in front of every endpoint but the first, so "a" and "b" become "a,b" with no
    // trailing comma.
    for (const auto& e : cluster_->StoreEndpoints()) endpoints += (endpoints.empty() ? "" : ",") + e;
    a.push_back("--store-endpoints=" + endpoints);
    a.push_back("--cluster-name=" + cluster_->Name());
    return a;
  }
  // Fails the test when stderr carries a sanitizer report, even if the exit status is the expected
  // one. The checks do not stop the test, and the outcome is passed on unchanged.
  static Outcome Checked(Outcome r) {
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
    return r;
  }
  static Outcome Run(std::vector<std::string> rest) { return RunAll({std::move(rest)}).front(); }
  // Runs the commands side by side: the start of the tool is most of the
  // time of one that only reads the store or refuses its flags.
  static std::vector<Outcome> RunAll(const std::vector<std::vector<std::string>>& commands) {
    // All children are started before the first Wait, and they are waited for in starting order,
    // so result i belongs to command i whichever process ends first.
    std::vector<std::unique_ptr<Child>> children;
    for (const auto& rest : commands) {
      children.push_back(std::make_unique<Child>(Args(rest), std::map<std::string, std::string>{}));
      children.back()->CloseStdin();
    }
    std::vector<Outcome> out;
    for (auto& c : children) out.push_back(Checked(c->Wait()));
    return out;
  }
  // Lists the group of each partition in partition order: "{2,2,3}" puts partitions 0 and 1 on
  // group 2 and partition 2 on group 3.
  static std::string Holders() {
    return Value(1, "select array_agg(rgid order by pnum)::text from korvane.parts where rel = 'ct'::regclass");
  }
};

TEST_F(TablesCommandsTest, InfoListPartmoveNorebalanceAndRebalance) {
  Exec(1, "CREATE TABLE ct (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 3)");
  Exec(1, "insert into ct select g, 'x' from generate_series(1, 300) g");
  // The layouts expected further down start from this one, so a mismatch ends the test here.
  ASSERT_EQ(Holders(), "{1,2,3}");

  auto reads = RunAll({{"tables", "sharded", "info", "-t", "public.ct"}, {"tables", "sharded", "list"}});
  const auto& info = reads[0];
  ASSERT_EQ(info.status, 0) << info.err;
  // rfind with position 0 is a prefix test: the output must begin with this text, while the rows
  // for partitions 1 and 2 are left open.
  EXPECT_EQ(info.out.rfind("Table public.ct\n\nPartitions:\n\nPartition    RgID     Shard                            Master\n"
                           "0            1        shard-1                          " + Group(1).host + ":" +
                               std::to_string(Group(1).port) + "\n",
                           0),
            0u)
      << info.out;
  EXPECT_EQ(reads[1].out, "Sharded tables:\n\npublic.ct\n");

  // Flags are tested in this order.
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  // Rows with several faults pin the order: the first has no table and a bad partition, yet the
  // table is what gets reported. The unqualified name "ct" is not found either.
  const std::vector<Bad> bad = {
      {{"tables", "sharded", "partmove", "-p", "-1"}, "invalid table name"},
      {{"tables", "sharded", "partmove", "-t", "public.ct", "-p", "-1"}, "invalid partition numbder"},
      {{"tables", "sharded", "partmove", "-t", "public.ct", "-p", "0"}, "invalid destination"},
      {{"tables", "sharded", "partmove", "-t", "public.ct", "-p", "0", "-s", "9"}, "invalid destination"},
      {{"tables", "sharded", "partmove", "-t", "ct", "-p", "0", "-s", "2"}, "table not found"},
      {{"tables", "sharded", "info"}, "invalid table name"},
      {{"tables", "sharded", "rebalance", "-t", "public.nope"}, "sharded table not found public.nope"},
  };
  std::vector<std::vector<std::string>> badArgs;
  for (const auto& b : bad) badArgs.push_back(b.args);
  const auto refused = RunAll(badArgs);
  for (size_t i = 0; i < bad.size(); ++i) {
    const auto& b = bad[i];
    const auto& r = refused[i];
    SCOPED_TRACE(b.err);
    EXPECT_EQ(r.status, 1);
    // Only part of stderr is compared, so the tool may print more around the message.
    EXPECT_NE(r.err.find(b.err), std::string::npos) << r.err;
  }

  // By shard name; the table is then placed by hand.
  auto moved = Run({"tables", "sharded", "partmove", "-t", "public.ct", "-p", "0", "-s", "shard-2"});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(Holders(), "{2,2,3}");
  // Moving a partition by hand is what put the table on this set.
  EXPECT_EQ(Run({"tables", "sharded", "norebalance"}).out, "public.ct\n");
  // The even rebalance leaves it alone.
  ASSERT_EQ(Run({"rebalance"}).status, 0);
  EXPECT_EQ(Holders(), "{2,2,3}");
  // Taken off the set without a run, then rebalanced by force.
  ASSERT_EQ(Run({"tables", "sharded", "rebalance", "-t", "public.ct", "--skip-run-rebalance"}).status, 0);
  EXPECT_EQ(Run({"tables", "sharded", "norebalance"}).out, "");
  EXPECT_EQ(Holders(), "{2,2,3}");
  // Partition 2 joins the others on group 2, so the forced run starts with all three partitions in
  // one place.
  ASSERT_EQ(Run({"tables", "sharded", "partmove", "-t", "public.ct", "-p", "2", "-s", "2"}).status, 0);
  auto forced = Run({"rebalance", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(Run({"tables", "sharded", "norebalance"}).out, "");
  auto h = Holders();
  // Each group must hold a partition again, but which one it holds is left open.
  for (const char* g : {"1", "2", "3"}) EXPECT_NE(h.find(g), std::string::npos) << h;
  // The 300 rows inserted at the start must have survived all the moves.
  EXPECT_EQ(SameEverywhere("select count(*) from ct"), "300");
}

}  // namespace
}  // namespace vvz
