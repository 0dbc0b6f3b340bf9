// The extension upgrade against a real server: one database per group,
// korvane registered at 1.0 (whose library offers no version function)
// or at the installed version, and a group whose primary cannot be
// reached.

#include "internal/cases/upgrade/upgrade.h"

#include <gtest/gtest.h>

#include "internal/core/strings.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/connect/conn.h"
#include "internal/testsupport/postgres/postgres.h"
#include "internal/waiting/test_logger.h"

namespace vvz::cases::upgrade {
namespace {

namespace tpg = testsupport::postgres;

// Stands in for the cluster: each entry of dbs becomes a group, and the test edits the map between
// runs to change what the next Exec finds.
class Store final : public ClusterStore {
 public:
  const tpg::Server* pg = nullptr;
  std::map<int, std::string> dbs;  // group id to database; "" cannot be reached
  core::Result<ClusterData> GetClusterData(const core::Context&) override {
    ClusterData data;
    data.Spec.Users = {{.Name = "postgres", .Groups = std::vector<entities::cluster::UserGroup>{"su"}}};
    return data;
  }
  core::Result<RepGroups> GetRepGroups(const core::Context&) override {
    RepGroups groups;
    // The name carries the id so that GetConnection can find the database again: "rg3" loses its
    // first two characters and 3 is the key.
    for (const auto& [id, db] : dbs) groups[id].MarloName = "rg" + std::to_string(id);
    return groups;
  }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData&) override {
    const std::string& db = dbs.at(std::stoi(group.MarloName.substr(2)));
    // An empty database name leads to port 1 with a timeout of two seconds, so the connection
    // fails without a long wait.
    std::string connstr = db.empty() ? "host=127.0.0.1 port=1 connect_timeout=2" : pg->ConnString(db);
    return pg::connect::NewConnector(logger::silent::New())->Connect(ctx, connstr);
  }
};

class UpgradeTest : public ::testing::Test {
 protected:
  // Starts the server once for the whole suite. A start error is kept in error_ and raised by
  // SetUp, where a fatal failure keeps the test body from running and from using the empty
  // servers_.
  static void SetUpTestSuite() {
    auto s = tpg::Start();
    if (!s) {
      error_ = s.error().Text();
      return;
    }
    servers_ = std::move(*s);
  }
  static void TearDownTestSuite() { servers_.reset(); }
  void SetUp() override {
    if (!error_.empty()) FAIL() << error_;
  }
  static const tpg::Server& PG() { return servers_->At(0); }
  // Gives the error text when the query fails, so a failed comparison shows the reason. The trim
  // removes the line end that psql prints.
  static std::string Version(const std::string& db) {
    auto v = PG().Psql("select extversion from pg_extension where extname = 'korvane'", db);
    return v ? std::string(core::TrimSpace(*v)) : v.error().Text();
  }
  // An empty version installs the server's default one, and cascade brings in the extensions
  // korvane depends on. A failed ASSERT here leaves only this helper, not the calling test.
  static void CreateDB(const std::string& db, const std::string& version) {
    ASSERT_TRUE(PG().Psql("create database " + db));
    std::string sql = "create extension korvane cascade";
    if (!version.empty()) sql = "create extension korvane version '" + version + "' cascade";
    auto r = PG().Psql(sql, db);
    ASSERT_TRUE(r) << r.error().Text();
  }

  static inline std::unique_ptr<tpg::Servers> servers_;
  static inline std::string error_;
};

TEST_F(UpgradeTest, OldGroupsAreUpgradedAndAnUnreachableOneFailsTheRun) {
  CreateDB("old1", "1.0");
  CreateDB("current", "");
  CreateDB("old2", "1.0");
  const std::string latest = Version("current");
  // If the default version were 1.0, the old groups would match it without being upgraded and the
  // checks below would prove nothing.
  ASSERT_NE(latest, "1.0");

  auto store = std::make_shared<Store>();
  store->pg = &PG();
  // The unreachable group 3 sits before group 4, so old2 shows that the run continues past a
  // failure.
  store->dbs = {{1, "old1"}, {2, "current"}, {3, ""}, {4, "old2"}};
  auto log = std::make_shared<waiting::testing::RecordingLogger>("debug", true);
  // The names are out of order, which the constructor corrects, and not_installed_here is there to
  // be skipped.
  Case c(store, {"postgres_fdw", "korvane", "not_installed_here"});
  c.WithLogger(log);
  auto err = c.Exec(core::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "korvane upgrade failed");
  // The reachable groups were upgraded all the same.
  EXPECT_EQ(Version("old1"), latest);
  EXPECT_EQ(Version("old2"), latest);
  EXPECT_EQ(Version("current"), latest);

  // The case asks the store anew in each Exec, so the edited map takes effect. The fresh Case
  // starts with a failure count of zero, and all groups left are at the latest version by now.
  store->dbs.erase(3);
  Case again(store, {"postgres_fdw", "korvane"});
  again.WithLogger(log);
  EXPECT_FALSE(again.Exec(core::Context::Background()));

  // No groups means no workers and no connections, which counts as success.
  store->dbs.clear();
  Case none(store, {});
  EXPECT_FALSE(none.Exec(core::Context::Background()));
}

}  // namespace
}  // namespace vvz::cases::upgrade
