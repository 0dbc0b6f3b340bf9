/*
 * Checks which host is taken from a connection string and what the store reports as recovery
 * information for a running cluster. The string cases need no server. The fixture tests share one
 * cluster and compare each reported entry with what the servers and the store say themselves, then
 * add a group that cannot be reached.
 */
#include "internal/cluster/recovery_info.h"

#include <gtest/gtest.h>

#include "internal/cluster/live_cluster_fixture.h"

namespace vvz::cluster {
namespace {

using testing::LiveClusterTest;

TEST(FirstConnstrHost, FirstOfTheHostsNamed) {
  struct Case {
    std::string connstr, host;
  };
  for (const auto& c : std::vector<Case>{
           {"dbname=postgres host=127.0.0.2 port=5432 user=postgres", "127.0.0.2"},
           {"host=h1,h2 port=1,2", "h1"},
           {"host='h 1' port=1", "h 1"},
           {"postgresql://u:p@db1:5432,db2:5433/x", "db1"},
           {"dbname=x", ""},
       }) {
    auto host = FirstConnstrHost(c.connstr);
    ASSERT_TRUE(host) << c.connstr << ": " << host.error().Text();
    EXPECT_EQ(*host, c.host) << c.connstr;
  }
  // A quote left open and a word without "=" are errors, unlike "dbname=x" above, which succeeds
  // with an empty host.
  EXPECT_FALSE(FirstConnstrHost("host='unterminated"));
  EXPECT_FALSE(FirstConnstrHost("nokey"));
}

class RecoveryInfoTest : public LiveClusterTest {
 protected:
  // GoogleTest runs this once for the suite, so a test that changes the stored groups must put
  // them back.
  static void SetUpTestSuite() { StartCluster(2, "recovery"); }
};

TEST_F(RecoveryInfoTest, EveryGroupsPrimaryAndDataDirectory) {
  auto info = cs_->GetRepGroupsRecoveryInfo(ctx_);
  ASSERT_TRUE(info) << info.error().Text();
  ASSERT_EQ(info->size(), cluster_->Groups().size());
  for (const auto& g : cluster_->Groups()) {
    SCOPED_TRACE(g.name);
    ASSERT_TRUE(info->contains(g.name));
    const auto& r = info->at(g.name);
    EXPECT_EQ(r.Id, g.id);
    EXPECT_EQ(r.MarloName, g.name);
    EXPECT_EQ(r.Host, g.host);
    auto dir = g.server->Psql("SHOW data_directory");
    ASSERT_TRUE(dir) << dir.error().Text();
    // Psql output is cut at its first newline; without one, find gives npos and the whole text is
    // compared.
    EXPECT_EQ(r.PgData, dir->substr(0, dir->find('\n')));
    auto connstr = cs_->GetSuConnstr(ctx_, groups_.at(g.id), data_);
    ASSERT_TRUE(connstr) << connstr.error().Text();
    EXPECT_EQ(r.ConnStr, *connstr);
    EXPECT_TRUE(r.RecoveryInfo.empty());
  }
}

TEST_F(RecoveryInfoTest, AnUnreachablePrimaryFailsTheWholeCallWithoutItsPassword) {
  // A third group whose keeper reports an instance nobody listens on.
  ASSERT_NO_FATAL_FAILURE(AddUnreachableGroup(3));

  auto info = cs_->GetRepGroupsRecoveryInfo(ctx_);
  // Writes groups_ back before info is checked: a failed ASSERT returns from the test and would
  // skip the restore.
  ASSERT_FALSE(cs_->PutRepGroups(ctx_, groups_));
  ASSERT_FALSE(info);
  const std::string text = info.error().Text();
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(text.rfind("failed to connect to ", 0), 0u) << text;
  EXPECT_NE(text.find("host=127.0.0.9"), std::string::npos) << text;
  EXPECT_NE(text.find("password=******"), std::string::npos) << text;
  EXPECT_EQ(text.find(cluster_->SuperuserPassword()), std::string::npos) << text;
}

}  // namespace
}  // namespace vvz::cluster
