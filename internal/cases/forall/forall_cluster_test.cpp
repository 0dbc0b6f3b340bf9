// forall over the real broadcaster on a three-group test cluster.

#include <gtest/gtest.h>

#include <sstream>

#include "internal/cases/forall/broadcast.h"
#include "internal/cases/forall/forall.h"
#include "internal/pg/broadcast/broadcasttest/harness.h"

namespace vvz::cases::forall {
namespace {

class ForallClusterTest : public pg::broadcast::broadcasttest::ClusterTest {
 protected:
  // Table t with one row per group; on group 2 a check makes inserts fail.
  void MakeTable(const std::string& t) {
    for (int id = 1; id <= 3; ++id) Psql(id, "create table " + t + " (v int)");
    Psql(2, "alter table " + t + " add constraint only_negative check (v < 0)");
  }
  std::string Count(int id, const std::string& t) { return Psql(id, "select count(*) from " + t); }

  core::Error Run(const std::vector<std::string>& sqls, bool twophase, std::string& out) {
    auto b = std::make_shared<pg::broadcast::BaseBuilder>();
    b->Cluster = Store();
    auto c = NewCase(FromBuilder(b));
    std::ostringstream os;
    (*c)->WithOutput(os);
    auto err = (*c)->Exec(core::Context::Background(), sqls, twophase);
    out = os.str();
    return err;
  }
};

TEST_F(ForallClusterTest, OneFailingGroup) {
  struct TestCase {
    bool twophase;
    std::string table;
    std::vector<std::string> counts;  // rows afterwards on groups 1..3
  };
  for (const auto& tc : std::vector<TestCase>{{false, "forall_plain", {"1", "0", "1"}},
                                              {true, "forall_twophase", {"0", "0", "0"}}}) {
    MakeTable(tc.table);
    std::string out;
    auto err = Run({"insert into " + tc.table + " values (1)", "select count(*) from " + tc.table}, tc.twophase, out);
    ASSERT_TRUE(err) << tc.table;
    EXPECT_TRUE(err.Text().starts_with("broadcaster commit failed: repgroup 2: ")) << err.Text();
    EXPECT_NE(err.Text().find("only_negative"), std::string::npos) << err.Text();
    // Every group's output is there; group 2 shows its failure for both
    // statements, the others their own results.
    EXPECT_TRUE(out.starts_with("SQL: insert into " + tc.table + " values (1)\n"
                                "No data returned from node 1\n"
                                "Node 2 says:\n[repgroup 2: "))
        << out;
    EXPECT_NE(out.find("No data returned from node 3\nSQL: select count(*) from " + tc.table +
                       "\nNode 1 says:\n[1]\nNode 2 says:\n[repgroup 2: "),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("Node 3 says:\n[1]\n")) << out;
    for (int id = 1; id <= 3; ++id) EXPECT_EQ(Count(id, tc.table), tc.counts[id - 1]) << tc.table << " group " << id;
    for (int id = 1; id <= 3; ++id) EXPECT_EQ(Psql(id, "select count(*) from pg_prepared_xacts"), "0");
  }
}

TEST_F(ForallClusterTest, TwoPhaseCommitsEverywhere) {
  for (int id = 1; id <= 3; ++id) Psql(id, "create table forall_ok (v int)");
  std::string out;
  auto err = Run({"insert into forall_ok values (1), (2)", "select v, v * 10, null from forall_ok order by v"}, true,
                 out);
  ASSERT_FALSE(err) << err.Text();
  std::string rows = "[1 10 <nil>]\n[2 20 <nil>]\n";
  EXPECT_EQ(out,
            "SQL: insert into forall_ok values (1), (2)\n"
            "No data returned from node 1\nNo data returned from node 2\nNo data returned from node 3\n"
            "SQL: select v, v * 10, null from forall_ok order by v\n"
            "Node 1 says:\n" + rows + "Node 2 says:\n" + rows + "Node 3 says:\n" + rows);
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(Count(id, "forall_ok"), "2");
}

}  // namespace
}  // namespace vvz::cases::forall
