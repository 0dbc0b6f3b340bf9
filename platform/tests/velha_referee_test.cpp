// Referees in a velha group of real PostgreSQL 15 nodes: a leader, a
// follower, a referee with WAL and a plain referee.
//
// Referees are servers of their own without the group's data; the group's
// users reach them as any member; every node shows them as "REFEREE". The
// referee with WAL receives the leader's WAL synchronously and acknowledges
// commits in place of a stopped follower; the plain one acknowledges none.
// Neither can be handed the leadership; in a switchover they follow the new
// leader, the referee with WAL receiving from it. A write probe runs through
// the switchover: no acknowledged row lost, never two writable nodes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "platform/tests/velha_group.h"
#include "platform/tests/velha_scenario.h"

namespace vvz::platformtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

using scenario::Value;
using scenario::WaitFor;

// The group as every node should show it: "1|LEADER_RW|true|ACTIVE,...".
std::string Formed(int leader) {
  std::string a = fmt::format("{}|{}|true|ACTIVE", 1, leader == 1 ? "LEADER_RW" : "FOLLOWER");
  std::string b = fmt::format("{}|{}|true|ACTIVE", 2, leader == 2 ? "LEADER_RW" : "FOLLOWER");
  return a + "," + b + ",3|REFEREE|true|ACTIVE,4|REFEREE|true|ACTIVE";
}

bool GroupFormed(int leader, const std::vector<VelhaNode*>& all, std::string& last) {
  for (VelhaNode* n : all) {
    auto s = StatusSummary(*n);
    last = fmt::format("node {}: {}", n->Id(), s ? *s : s.error().Text());
    if (!s || *s != Formed(leader)) return false;
    if (Value(*n, "SELECT string_agg(DISTINCT leader_id::text, ',') FROM velha.status_v") != std::to_string(leader)) {
      last += " (leader ids differ)";
      return false;
    }
  }
  return true;
}

// A commit on the leader answered within the time, or why not.
std::string Commit(const VelhaNode& leader, long n, int within_s) {
  auto s = leader.Connect("postgres");
  if (!s) return s.error().Text();
  if (auto err = (*s)->Exec(fmt::format("SET statement_timeout = '{}s'", within_s))) return err.Text();
  auto err = (*s)->Exec(fmt::format("INSERT INTO probe VALUES ({}, {})", n, leader.Id()));
  return err ? err.Text() : "ok";
}

TEST(VelhaRefereeTest, RefereesVoteHoldNoDataAndTheOneWithWalAcknowledgesCommits) {
  GroupSecrets secrets;
  secrets.su_password = "su-" + std::to_string(::getpid()) + "-pw'x";
  secrets.repl_password = "repl:" + std::to_string(::getpid()) + "'pw";
  std::vector<std::unique_ptr<VelhaNode>> nodes;
  for (int id = 1; id <= 4; ++id) {
    auto n = VelhaNode::Make(id, secrets);
    ASSERT_TRUE(n) << n.error().Text();
    nodes.push_back(std::move(*n));
  }
  VelhaNode &one = *nodes[0], &two = *nodes[1], &wal = *nodes[2], &ref = *nodes[3];
  ASSERT_FALSE(one.InitLeader());
  ASSERT_FALSE(one.Start());
  std::string last;
  ASSERT_TRUE(WaitFor(seconds(60), milliseconds(200),
                      [&](std::string& l) {
                        l = Value(one, "SELECT state FROM velha.status_v WHERE id = 1");
                        return l == "LEADER_RW";
                      },
                      last))
      << last;
  ASSERT_EQ(Value(one, "CREATE TABLE probe (n bigint PRIMARY KEY, node int); SELECT 'ok'", "postgres"), "ok");
  ASSERT_FALSE(two.AddFrom(one));
  if (auto err = wal.AddFrom(one, {"--mode", "referee_with_wal"})) FAIL() << err.Text();
  ASSERT_FALSE(ref.AddFrom(one, {"--mode", "referee"}));
  for (VelhaNode* r : {&wal, &ref}) EXPECT_FALSE(std::filesystem::exists(r->DataDir() + "/standby.signal"));
  for (VelhaNode* n : {&two, &wal, &ref}) ASSERT_FALSE(n->Start());
  std::vector<VelhaNode*> all = {&one, &two, &wal, &ref};
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(250), [&](std::string& l) { return GroupFormed(1, all, l); }, last))
      << last << "\n" << wal.LogText();

  for (VelhaNode* r : {&wal, &ref}) {
    SCOPED_TRACE(fmt::format("referee {}", r->Id()));
    EXPECT_EQ(Value(*r, "SELECT pg_is_in_recovery()::text", "postgres"), "false");
    EXPECT_EQ(Value(*r, "SELECT coalesce(to_regclass('probe')::text, 'none')", "postgres"), "none");
    EXPECT_NE(Value(*r, "SELECT system_identifier::text FROM pg_control_system()", "postgres"),
              Value(one, "SELECT system_identifier::text FROM pg_control_system()", "postgres"));
    EXPECT_EQ(Value(*r, fmt::format("SELECT id || '/' || nquorum FROM velha.config()")),
              fmt::format("{}/2", r->Id()));
    // The group's replication user logs in with its own password.
    auto s = r->ConnectAs("velha_replication_user", secrets.repl_password);
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  }
  // Referees are never handed the leadership.
  EXPECT_EQ(Value(one, "SELECT velha.set_leader(3)"), "f");
  EXPECT_EQ(Value(one, "SELECT velha.set_leader(4)"), "f");

  // One synchronous standby: the follower or the referee with WAL.
  ASSERT_EQ(Value(one, "SELECT velha.set_sync_standbys_min(1)"), "t");
  ASSERT_TRUE(WaitFor(seconds(10), milliseconds(100),
                      [&](std::string& l) {
                        l = Value(one, "SHOW synchronous_standby_names", "postgres");
                        return l == "ANY 1 (velha_node_2, velha_node_3)";
                      },
                      last))
      << last;
  ASSERT_FALSE(two.Stop());
  EXPECT_EQ(Commit(one, 2000000001, 15), "ok");
  EXPECT_EQ(Value(one, "SELECT string_agg(application_name || ':' || sync_state, ',') FROM pg_stat_replication",
                  "postgres"),
            "velha_node_3:quorum");
  EXPECT_EQ(Value(one, "SELECT state FROM velha.status_v WHERE id = 1"), "LEADER_RW");
  // It keeps only the newest segments of what it received.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(Value(one, fmt::format("INSERT INTO probe VALUES ({}, 1); SELECT 'ok' FROM pg_switch_wal()",
                                     2000000100 + i),
                    "postgres"),
              "ok");
  }
  auto segments = [&] {
    int count = 0;
    for (const auto& e : std::filesystem::directory_iterator(wal.DataDir() + "/pg_velha/wal"))
      count += e.path().filename().string().size() == 24;
    return count;
  };
  EXPECT_TRUE(WaitFor(seconds(10), milliseconds(200),
                      [&](std::string& l) {
                        l = std::to_string(segments());
                        return segments() <= 4;
                      },
                      last))
      << last;
  // The plain referee acknowledges nothing: with the referee with WAL down
  // too, a commit waits until it is back.
  ASSERT_FALSE(wal.Stop());
  std::atomic<bool> answered{false};
  std::string waited;
  std::thread commit([&] {
    waited = Commit(one, 2000000002, 0);
    answered = true;
  });
  EXPECT_TRUE(WaitFor(seconds(10), milliseconds(100),
                      [&](std::string& l) {
                        l = Value(one, "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'", "postgres");
                        return l == "1";
                      },
                      last))
      << last;
  std::this_thread::sleep_for(seconds(2));
  EXPECT_FALSE(answered.load());
  // Back, it acknowledges the waiting commit. A commit still waiting after
  // that is cancelled, so that the case fails with the referee's log
  // instead of waiting for ever.
  const auto started = wal.Start();
  const bool acknowledged = WaitFor(seconds(60), milliseconds(100),
                                    [&](std::string& l) {
                                      l = Value(one,
                                                "SELECT coalesce(string_agg(application_name || ':' || state || ':' "
                                                "|| sync_state, ','), 'none') FROM pg_stat_replication",
                                                "postgres");
                                      return answered.load();
                                    },
                                    last);
  if (!acknowledged)
    (void)Value(one, "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep'", "postgres");
  commit.join();
  ASSERT_FALSE(started) << started.Text();
  ASSERT_TRUE(acknowledged) << "replication: " << last << "\n" << wal.LogText();
  EXPECT_EQ(waited, "ok");
  ASSERT_FALSE(two.Start());
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(250), [&](std::string& l) { return GroupFormed(1, all, l); }, last))
      << last;

  // A switchover under the write probe: the referees follow the new leader,
  // the one with WAL receiving from it.
  {
    KeeperEmulator keeper(all);
    WriteProbe probe({&one, &two});
    ASSERT_TRUE(WaitFor(seconds(20), milliseconds(100),
                        [&](std::string& l) {
                          l = std::to_string(probe.AckCount(1));
                          return probe.AckCount(1) >= 20;
                        },
                        last));
    // Refused while the follower catches up after its restart; asked again.
    ASSERT_TRUE(WaitFor(seconds(15), milliseconds(500),
                        [&](std::string& l) {
                          l = Value(one, "SELECT velha.set_leader(2)");
                          return l == "t";
                        },
                        last))
        << last << "\n" << one.LogText();
    ASSERT_TRUE(WaitFor(seconds(60), milliseconds(250), [&](std::string& l) { return GroupFormed(2, all, l); }, last))
        << last << "\n" << one.LogText();
    ASSERT_TRUE(WaitFor(seconds(20), milliseconds(100),
                        [&](std::string& l) {
                          l = std::to_string(probe.AckCount(2));
                          return probe.AckCount(2) >= 20;
                        },
                        last));
    probe.Stop();
    EXPECT_EQ(probe.TwoWritable(), "");
    std::string list;
    for (const auto& a : probe.Acks()) list += (list.empty() ? "" : ",") + std::to_string(a.n);
    for (VelhaNode* n : {&one, &two}) {
      EXPECT_TRUE(WaitFor(seconds(30), milliseconds(200),
                          [&](std::string& l) {
                            l = Value(*n,
                                      fmt::format("SELECT count(*) FROM unnest(ARRAY[{}]::bigint[]) a(n) "
                                                  "WHERE NOT EXISTS (SELECT 1 FROM probe p WHERE p.n = a.n)",
                                                  list),
                                      "postgres");
                            return l == "0";
                          },
                          last))
          << "acknowledged rows missing on node " << n->Id() << ": " << last;
    }
  }
  ASSERT_FALSE(one.Stop());
  EXPECT_EQ(Commit(two, 2000000003, 15), "ok");
  EXPECT_EQ(Value(two, "SELECT string_agg(application_name || ':' || sync_state, ',') FROM pg_stat_replication",
                  "postgres"),
            "velha_node_3:quorum");
  EXPECT_TRUE(wal.LogContains("velha: receiving WAL from node 2"));
}


// Leader, follower and referee: the leader dies, the follower is elected
// with the referee's vote; the referee never stands itself.
TEST(VelhaRefereeTest, WhenTheLeaderDiesTheFollowerIsElectedWithTheRefereesVote) {
  const GroupSecrets secrets = scenario::TestSecrets();
  std::vector<std::unique_ptr<VelhaNode>> nodes;
  for (int id = 1; id <= 3; ++id) {
    auto n = VelhaNode::Make(id, secrets);
    ASSERT_TRUE(n) << n.error().Text();
    nodes.push_back(std::move(*n));
  }
  VelhaNode &one = *nodes[0], &two = *nodes[1], &ref = *nodes[2];
  ASSERT_FALSE(one.InitLeader());
  ASSERT_FALSE(one.Start());
  std::string last;
  ASSERT_TRUE(WaitFor(seconds(60), milliseconds(200),
                      [&](std::string& l) {
                        l = Value(one, "SELECT state FROM velha.status_v WHERE id = 1");
                        return l == "LEADER_RW";
                      },
                      last))
      << last;
  ASSERT_EQ(Value(one, "CREATE TABLE probe (n bigint PRIMARY KEY, node int); SELECT 'ok'", "postgres"), "ok");
  ASSERT_EQ(Value(one, "SELECT velha.set_sync_standbys_min(1)"), "t");
  ASSERT_FALSE(two.AddFrom(one));
  ASSERT_FALSE(ref.AddFrom(one, {"--mode", "referee"}));
  ASSERT_FALSE(two.Start());
  ASSERT_FALSE(ref.Start());
  const std::string formed = "1|LEADER_RW|true|ACTIVE,2|FOLLOWER|true|ACTIVE,3|REFEREE|true|ACTIVE";
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(250),
                      [&](std::string& l) {
                        for (VelhaNode* n : {&one, &two, &ref}) {
                          auto s = StatusSummary(*n);
                          l = fmt::format("node {}: {}", n->Id(), s ? *s : s.error().Text());
                          if (!s || *s != formed) return false;
                        }
                        return true;
                      },
                      last))
      << last;

  KeeperEmulator keeper({&one, &two, &ref});
  WriteProbe probe({&one, &two});
  ASSERT_TRUE(WaitFor(seconds(20), milliseconds(50), [&](std::string&) { return probe.AckCount(1) >= 20; }, last));
  ASSERT_FALSE(one.Kill());
  ASSERT_TRUE(WaitFor(seconds(45), milliseconds(100),
                      [&](std::string& l) {
                        l = Value(two, "SELECT state FROM velha.status_v WHERE id = 2") + " / " +
                            Value(ref, "SELECT leader_id || ' ' || state FROM velha.status_v WHERE id = 3");
                        return l == "LEADER_RW / 2 REFEREE";
                      },
                      last))
      << last << "\n" << scenario::Events(two) << scenario::Events(ref);
  EXPECT_TRUE(ref.LogContains("velha: voted for node 2")) << scenario::Events(ref);
  EXPECT_FALSE(ref.LogContains("standing for")) << scenario::Events(ref);
  // The old leader comes back as a follower of the new one.
  ASSERT_FALSE(one.Start());
  ASSERT_TRUE(WaitFor(seconds(60), milliseconds(250),
                      [&](std::string& l) {
                        l = Value(one, "SELECT leader_id || ' ' || state FROM velha.status_v WHERE id = 1");
                        return l == "2 FOLLOWER";
                      },
                      last))
      << last << "\n" << scenario::Events(one);
  // Its commits wait for a synchronous standby (the referee is none): the
  // old leader, back as its follower, acknowledges them.
  const size_t before = probe.AckCount(2);
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(50), [&](std::string&) { return probe.AckCount(2) >= before + 20; },
                      last))
      << scenario::Events(two);
  probe.Stop();
  EXPECT_EQ(probe.TwoWritable(), "");
  for (VelhaNode* n : {&one, &two}) {
    EXPECT_TRUE(WaitFor(seconds(30), milliseconds(200),
                        [&](std::string& l) {
                          l = scenario::MissingAcked(*n, probe.Acks());
                          return l.empty();
                        },
                        last))
        << "node " << n->Id() << ": " << last;
  }
  EXPECT_EQ(Value(ref, "SELECT state FROM velha.status_v WHERE id = 3"), "REFEREE");
}

}  // namespace
}  // namespace vvz::platformtest
