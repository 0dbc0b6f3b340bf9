// script over the real broadcaster on a three-group test cluster.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/cases/forall/broadcast.h"
#include "internal/cases/script/script.h"
#include "internal/pg/broadcast/broadcasttest/harness.h"

namespace vvz::cases::script {
namespace {

// Adds to the cluster harness a way to build the script's broadcaster from the stored replication
// groups, either a chosen few or without any restriction.
class ScriptClusterTest : public pg::broadcast::broadcasttest::ClusterTest {
 protected:
  // A broadcaster over the chosen groups only.
  BroadcasterPtr Broadcaster(const std::vector<int>& ids) {
    auto stored = Store()->GetRepGroups(core::Context::Background());
    // ASSERT cannot be used in a function that returns a value, so a failed lookup is recorded
    // here and the helper goes on with an empty map.
    EXPECT_TRUE(stored) << stored.error().Text();
    RepGroups all = stored ? *stored : RepGroups{};
    std::vector<Option> opts;
    // With no ids the option is left out, and the broadcaster then covers all three groups, as the
    // second test shows.
    if (!ids.empty()) {
      RepGroups chosen;
      for (int id : ids) chosen[id] = all[id];
      opts.push_back(pg::broadcast::WithRepGroups(chosen));
    }
    auto bc = pg::broadcast::NewBroadcaster(core::Context::Background(), Store(), opts);
    EXPECT_TRUE(bc) << bc.error().Text();
    return forall::FromBroadcaster(bc ? *bc : nullptr);
  }
  using Option = pg::broadcast::Option;
  using RepGroups = pg::broadcast::RepGroups;
};

TEST_F(ScriptClusterTest, FileOnChosenGroupsWithoutTransaction) {
  auto path = ::testing::TempDir() + "/script_cluster_test.sql";
  {
    // The inner block closes the stream, so the whole text is in the file before Exec reads it.
    std::ofstream f(path);
    // The divisor is the server's own port minus the port of group 3, so it is zero on group 3.
    // Elsewhere the integer division gives 1, 0 or -1, and repeat with a count of zero or less is
    // an empty string, so the insert succeeds and adds one row.
    f << "-- schema first\n"
         "create table script_t (v text);\n"
         "insert into script_t values ('a;b'), ('--kept'); /* two rows */\n"
         "select v from script_t order by v;\n"
         "insert into script_t values (repeat('x', 1 / (current_setting('port')::int - "
      << Cluster().GroupByID(3).port << ")));\n"
         "select count(*) from script_t;\n";
  }
  // The ids are given as 3, 1, yet the output below must list group 1 first.
  auto bc = Broadcaster({3, 1});
  ASSERT_TRUE(bc);
  forall::CloseOnExit closer(bc);
  auto c = NewCase(bc);
  std::ostringstream out;
  (*c)->WithOutput(out).WithFile(path);
  auto err = (*c)->Exec(core::Context::Background());
  // Group 3 divides by zero in the fourth statement; the run reports it
  // after printing everything.
  ASSERT_TRUE(err);
  // Only the start is compared, because the rest is the server's own message.
  EXPECT_TRUE(err.Text().starts_with("script failed: repgroup 3: query error: ")) << err.Text();
  const std::string text = out.str();
  // Statements are printed without their comments and closing semicolons, while the ";" and "--"
  // inside the literals reach the table unchanged and come back in the rows.
  EXPECT_TRUE(text.starts_with("create table script_t (v text)\n"
                               "No data returned from node 1\nNo data returned from node 3\n"
                               "insert into script_t values ('a;b'), ('--kept')\n"
                               "No data returned from node 1\nNo data returned from node 3\n"
                               "select v from script_t order by v\n"
                               "Shard 1:\n[--kept]\n[a;b]\nShard 3:\n[--kept]\n[a;b]\n"))
      << text;
  // On group 3 the failure takes the place of the rows, as a single row holding its text. The
  // later count prints the same kind of row there, while group 1 goes on and counts 3.
  EXPECT_NE(text.find("No data returned from node 1\nShard 3:\n[repgroup 3: query error: "), std::string::npos) << text;
  EXPECT_NE(text.find("select count(*) from script_t\nShard 1:\n[3]\nShard 3:\n[repgroup 3: query error: "),
            std::string::npos)
      << text;
  // Each statement committed on its own: group 1 has all three rows, group
  // 3 the two of the statements before its failure, group 2 nothing at all.
  EXPECT_EQ(Psql(1, "select count(*) from script_t"), "3");
  EXPECT_EQ(Psql(3, "select count(*) from script_t"), "2");
  EXPECT_EQ(Psql(2, "select count(*) from pg_tables where tablename = 'script_t'"), "0");
}

// Runs a list instead of a file, with a failing entry in the middle. Entries are sent and printed
// trimmed, so " 2" appears in the output as "2".
TEST_F(ScriptClusterTest, StatementsOnEveryGroup) {
  auto bc = Broadcaster({});
  ASSERT_TRUE(bc);
  forall::CloseOnExit closer(bc);
  auto c = NewCase(bc);
  std::ostringstream out;
  (*c)->WithOutput(out).WithQueries({"select 1", " 2", "select current_setting('korvane.rgid', true) is not null"});
  auto err = (*c)->Exec(core::Context::Background());
  ASSERT_TRUE(err);
  // " 2" is no statement of its own: it fails on every group.
  EXPECT_NE(out.str().find("2\nShard 1:\n[repgroup 1: query error: "), std::string::npos) << out.str();
  // The statement before the failing one has a row from each of the three groups.
  EXPECT_TRUE(out.str().starts_with("select 1\nShard 1:\n[1]\nShard 2:\n[1]\nShard 3:\n[1]\n")) << out.str();
}

}  // namespace
}  // namespace vvz::cases::script
