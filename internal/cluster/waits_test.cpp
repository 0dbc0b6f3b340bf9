#include "internal/cluster/waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/cluster/live_cluster_fixture.h"
#include "internal/terminal/terminal.h"
#include "internal/testsupport/net/free_port.h"

namespace vvz::cluster {
namespace {

using namespace std::chrono_literals;
using testing::LiveClusterTest;
using testsupport::cluster::KeeperStatus;

class WaitsTest : public LiveClusterTest {
 protected:
  static void SetUpTestSuite() { StartCluster(2, "waits"); }
  void SetUp() override {
    LiveClusterTest::SetUp();
    if (HasFatalFailure()) return;
    cs_->WithWaitInterval(20ms);
    // The progress lines reach the logger only when standard output is
    // not a terminal.
    if (terminal::IsTerminal()) GTEST_SKIP() << "standard output is a terminal";
  }
  void TearDown() override {
    LiveClusterTest::TearDown();
    for (const auto& g : cluster_->Groups()) {
      EXPECT_FALSE(cluster_->SetKeeperStatus(g.id, KeeperStatus{}));
      Velha(g.id, "DELETE FROM velha.node_status WHERE id <> 1;"
                  "UPDATE velha.node_status SET online = true, state = 'LEADER_RW' WHERE id = 1");
    }
  }

  std::vector<RepGroup> All() const {
    std::vector<RepGroup> out;
    for (const auto& [id, g] : groups_) out.push_back(g);
    return out;
  }
  const RepGroup& Group(int id) const { return groups_.at(id); }

  // The wait under a deadline of its own.
  core::Error Within(core::Duration d, const std::function<core::Error(const core::Context&)>& wait) {
    auto [ctx, cancel] = core::WithTimeout(ctx_, d);
    auto err = wait(ctx);
    cancel();
    return err;
  }
};

TEST_F(WaitsTest, GoingOnlineByCheckQuery) {
  struct Case {
    std::string query;
    core::Error want;  // none: success; otherwise compared with Is
  };
  const std::string configCheck =
      "select bool_and(setting = '" + cluster_->ConfigUUID() +
      "') from pg_file_settings where name = 'korvane.config_uuid'";
  const std::vector<Case> cases = {
      {"", {}},
      {"SELECT TRUE", {}},
      {"select not bool_or(pending_restart) r from pg_settings", {}},
      {configCheck, {}},
      // Still the old configuration when the time is up.
      {"SELECT false", ErrConfigNotChanged},
      // A failing check query only keeps the wait going.
      {"SELECT 1/0", core::ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto err = Within(c.want ? core::Duration(4s) : core::Duration(20s), [&](const core::Context& ctx) {
      return cs_->WaitRepGroupGoingOnline(ctx, data_, Group(1), c.query);
    });
    if (!c.want) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(core::Is(err, c.want)) << err.Text();
    }
  }
  auto shown = log_->MessagesWith("Waiting for repgroup shard-1 going online: ");
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Waiting for repgroup shard-1 going online: apply configuration"),
            shown.end());
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Waiting for repgroup shard-1 going online: success"), shown.end());
}

TEST_F(WaitsTest, GoingOnlineOutlastsAMissingPrimary) {
  // The keeper reports a follower only: no primary, and the wait goes on
  // until the keeper reports a leader again.
  ASSERT_FALSE(cluster_->SetKeeperStatus(2, KeeperStatus{.state = "FOLLOWER", .last_known_state = "FOLLOWER"}));
  std::atomic<int> missing{0};
  log_->SetHook([&](const std::string& m) {
    if (m == "Waiting for repgroup shard-2 going online: master not found" && ++missing == 3) {
      EXPECT_FALSE(cluster_->SetKeeperStatus(2, KeeperStatus{}));
    }
  });
  auto err = Within(20s, [&](const core::Context& ctx) {
    return cs_->WaitRepGroupGoingOnline(ctx, data_, Group(2), "SELECT TRUE");
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_GE(missing.load(), 3);

  // An unhealthy leader counts as none; the caller's deadline ends the wait.
  ASSERT_FALSE(cluster_->SetKeeperStatus(2, KeeperStatus{.healthy = false}));
  err = Within(300ms, [&](const core::Context& ctx) { return cs_->WaitRepGroupGoingOnline(ctx, data_, Group(2), ""); });
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << err.Text();
}

TEST_F(WaitsTest, AStaleKeeperBeforeTheLeaderIsIgnored) {
  // keeper_0 sorts before the group's live leader keeper_1: a follower
  // whose document went stale a minute ago, last known as leader, at an
  // address nobody answers on.
  auto port = testsupport::net::FreePort();
  ASSERT_TRUE(port) << port.error().Text();
  const RepGroup& group = Group(1);
  auto live = raw_->Get(ctx_, cs_->KeeperInfoKey(group, "keeper_1"));
  ASSERT_TRUE(live && *live);
  auto doc = nlohmann::json::parse((*live)->Value);
  doc["id"] = 0;
  doc["uid"] = "keeper_0";
  doc["postgresState"]["listenAddress"] = "127.0.0.9";
  doc["postgresState"]["port"] = std::to_string(*port);
  doc["postgresState"]["state"] = "FOLLOWER";
  doc["postgresState"]["lastKnownState"] = "LEADER_RW";
  doc["updated"] = core::Time::Unix(std::time(nullptr) - 60).RFC3339();
  const std::string staleKey = cs_->KeeperInfoKey(group, "keeper_0");
  ASSERT_FALSE(raw_->Put(ctx_, staleKey, doc.dump()));

  auto err = Within(20s, [&](const core::Context& ctx) {
    return cs_->WaitRepGroupGoingOnline(ctx, data_, group, "SELECT TRUE");
  });
  EXPECT_FALSE(err) << err.Text();
  err = Within(20s, [&](const core::Context& ctx) { return cs_->WaitLeaderRWState(ctx, data_, {group}); });
  EXPECT_FALSE(err) << err.Text();

  // With no current leader the last known one is tried, and the wait goes
  // on while it does not answer.
  ASSERT_FALSE(cluster_->SetKeeperStatus(1, KeeperStatus{.state = "FOLLOWER", .last_known_state = "FOLLOWER"}));
  err = Within(500ms, [&](const core::Context& ctx) { return cs_->WaitRepGroupGoingOnline(ctx, data_, group, ""); });
  (void)raw_->Delete(ctx_, staleKey, false);
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << err.Text();
  bool refused = false;
  for (const auto& m : log_->MessagesWith("Waiting for repgroup shard-1 going online: ")) {
    refused = refused || m.find("127.0.0.9") != std::string::npos;
  }
  EXPECT_TRUE(refused) << "no connection attempt to the last known leader was shown";
}

TEST_F(WaitsTest, GoingOnlineEndsAtOnceWhenTheStoreFails) {
  // A keeper document that does not decode is a store failure, not a
  // missing primary.
  RepGroup broken{.Status = 1, .MarloName = "shard-77", .StorePrefix = cluster_->GroupsPrefix()};
  ASSERT_FALSE(raw_->Put(ctx_, cs_->KeeperInfoKey(broken, "keeper_1"), "{not json"));
  auto started = std::chrono::steady_clock::now();
  auto err = Within(20s, [&](const core::Context& ctx) { return cs_->WaitRepGroupGoingOnline(ctx, data_, broken, ""); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to check connstring of new rg: ", 0), 0u) << err.Text();
  EXPECT_FALSE(core::Is(err, ErrMasterNotFound));
  (void)raw_->Delete(ctx_, cs_->KeeperInfoKey(broken, "keeper_1"), false);
}

TEST_F(WaitsTest, FailedConnectionsForgetAPendingConfiguration) {
  // An admin user of its own, whose password the test can change: the
  // wait connects as the admin user.
  const std::string role = "wait_admin", password = "first-secret";
  auto created = cluster_->GroupByID(1).server->Psql("CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "'");
  ASSERT_TRUE(created) << created.error().Text();
  ClusterData data = data_;
  data.Spec.Users.push_back(entities::cluster::User{.Name = role,
                                                    .Groups = std::vector<entities::cluster::UserGroup>{"admin"},
                                                    .AuthMethod = "scram-sha-256",
                                                    .Password = password});

  // First the check answers false; then every connection fails: the
  // deadline error, not "config not changed".
  std::atomic<bool> broken{false};
  log_->SetHook([&](const std::string& m) {
    if (m == "Waiting for repgroup shard-1 going online: apply configuration" && !broken.exchange(true)) {
      auto out = cluster_->GroupByID(1).server->Psql("ALTER ROLE " + role + " PASSWORD 'changed'");
      EXPECT_TRUE(out) << out.error().Text();
    }
  });
  auto err = Within(8s, [&](const core::Context& ctx) {
    return cs_->WaitRepGroupGoingOnline(ctx, data, Group(1), "SELECT false");
  });
  EXPECT_TRUE(broken.load());
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << err.Text();
  EXPECT_FALSE(core::Is(err, ErrConfigNotChanged));
  (void)cluster_->GroupByID(1).server->Psql("DROP ROLE " + role);
}

TEST_F(WaitsTest, LeadersFinishOnTheEighthCheckInARow) {
  auto err = Within(30s, [&](const core::Context& ctx) { return cs_->WaitLeaderRWState(ctx, data_, All()); });
  ASSERT_FALSE(err) << err.Text();
  for (const auto& g : All()) {
    const std::string name = "Waiting for Velha leaders of " + g.MarloName + " to become online: ";
    std::vector<std::string> want(waits::kStablePasses, name + "waiting stabilization");
    want.push_back(name + "success");
    EXPECT_EQ(log_->MessagesWith(name), want);
  }
}

TEST_F(WaitsTest, AFailedLeaderCheckStartsTheCountAgain) {
  const std::string name = "Waiting for Velha leaders of shard-1 to become online: ";
  const std::string unexpected = name + "unexpected leader state: host=127.0.0.2, online=true, state=LEADER_RO";
  std::atomic<int> stable{0};
  log_->SetHook([&](const std::string& m) {
    // After the fifth good check the leader turns read-only for one pass.
    if (m == name + "waiting stabilization" && ++stable == 5) {
      Velha(1, "UPDATE velha.node_status SET state = 'LEADER_RO' WHERE id = 1");
    } else if (m == unexpected) {
      Velha(1, "UPDATE velha.node_status SET state = 'LEADER_RW' WHERE id = 1");
    }
  });
  auto err = Within(30s, [&](const core::Context& ctx) { return cs_->WaitLeaderRWState(ctx, data_, {Group(1)}); });
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> want(5, name + "waiting stabilization");
  want.push_back(unexpected);
  for (int i = 0; i < waits::kStablePasses; ++i) want.push_back(name + "waiting stabilization");
  want.push_back(name + "success");
  EXPECT_EQ(log_->MessagesWith(name), want);
}

TEST_F(WaitsTest, LeaderAndFollowerChecks) {
  struct Case {
    std::string setup;  // SQL run in velha_db of group 1 first
    std::string leader, followers;  // expected error texts ("" for none)
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"UPDATE velha.node_status SET online = false WHERE id = 1",
       "unexpected leader state: host=127.0.0.2, online=false, state=LEADER_RW", ""},
      {"UPDATE velha.node_status SET leader_id = 5",
       "query leader state error: no rows in result set", "unexpected follower state: host=127.0.0.2, id=1, online=true, state=LEADER_RW"},
      {"INSERT INTO velha.node_status (id, leader_id, online, state) VALUES (2, 1, true, 'FOLLOWER'), (3, 1, true, 'REFEREE')",
       "", ""},
      {"INSERT INTO velha.node_status (id, leader_id, online, state) VALUES (2, 1, false, 'FOLLOWER')", "",
       "unexpected follower state: host=127.0.0.2, id=2, online=false, state=FOLLOWER"},
      {"INSERT INTO velha.node_status (id, leader_id, online, state) VALUES (2, 1, true, 'FOLLOWER'), "
       "(4, 1, true, 'REFEREE_WITH_WAL')",
       "", "unexpected follower state: host=127.0.0.2, id=4, online=true, state=REFEREE_WITH_WAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    Velha(1, "DELETE FROM velha.node_status WHERE id <> 1;"
             "UPDATE velha.node_status SET online = true, state = 'LEADER_RW', leader_id = 1 WHERE id = 1");
    if (!c.setup.empty()) Velha(1, c.setup);
    auto conn = cs_->GetVelhaConnection(ctx_, Group(1), data_);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto leader = waits::CheckLeaderRWState(ctx_, **conn);
    EXPECT_EQ(leader ? leader.Text() : "", c.leader);
    auto followers = waits::CheckFollowersState(ctx_, **conn);
    EXPECT_EQ(followers ? followers.Text() : "", c.followers);
    (void)(*conn)->Close(ctx_);
  }
}

TEST_F(WaitsTest, FollowerWaits) {
  // No other node at all, and no group at all: success.
  auto err = Within(30s, [&](const core::Context& ctx) { return cs_->WaitFollowersState(ctx, data_, All()); });
  EXPECT_FALSE(err) << err.Text();
  err = Within(1s, [&](const core::Context& ctx) { return cs_->WaitFollowersState(ctx, data_, {}); });
  EXPECT_FALSE(err) << err.Text();
  err = Within(1s, [&](const core::Context& ctx) { return cs_->WaitLeaderRWState(ctx, data_, {}); });
  EXPECT_FALSE(err) << err.Text();

  // A follower that stays offline keeps the wait going until the caller's
  // deadline; once it is online the wait succeeds.
  Velha(2, "INSERT INTO velha.node_status (id, leader_id, online, state) VALUES (2, 1, false, 'FOLLOWER')");
  err = Within(400ms, [&](const core::Context& ctx) { return cs_->WaitFollowersState(ctx, data_, All()); });
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << err.Text();
  log_->SetHook([&](const std::string& m) {
    if (m.find("unexpected follower state: host=127.0.0.3, id=2, online=false") != std::string::npos) {
      Velha(2, "UPDATE velha.node_status SET online = true WHERE id = 2");
    }
  });
  err = Within(30s, [&](const core::Context& ctx) { return cs_->WaitFollowersState(ctx, data_, All()); });
  EXPECT_FALSE(err) << err.Text();

  // A cancelled caller ends the wait with the cancellation.
  auto [ctx, cancel] = core::WithCancel(ctx_);
  cancel();
  err = cs_->WaitFollowersState(ctx, data_, All());
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();
}

}  // namespace
}  // namespace vvz::cluster
