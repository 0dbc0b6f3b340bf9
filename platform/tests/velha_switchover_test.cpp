// Planned switchover and the leader's lease in a velha group of three real
// PostgreSQL 15 nodes.
//
// Switchover:
// with a keeper emulator restarting stopped servers and a write probe
// committing numbered rows on every node that takes writes: each handover
// makes the chosen follower writable, brings the old leader back as its
// standby on the new timeline, loses no acknowledged row and never has two
// nodes acknowledging writes at once.
// Lease: a leader that hears too few members refuses writes and answers no
// commit before an election could run out, and writes again once it hears
// them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <fstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "platform/tests/velha_group.h"
#include "platform/tests/velha_scenario.h"

namespace vvz::platformtest {
namespace {

using namespace scenario;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The extension's lease, in seconds.
constexpr int VELHA_TEST_LEASE_SECS = 6;

// The timeline a node writes on (leader) or receives (follower).
std::string Timeline(const VelhaNode& n, bool leader) {
  return leader ? Value(n, "SELECT ('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::int",
                        "postgres")
                : Value(n, "SELECT received_tli FROM pg_stat_wal_receiver", "postgres");
}

TEST(VelhaSwitchoverTest, HandsOverBackAndForthWithoutLosingAcknowledgedRows) {
  const GroupSecrets secrets = TestSecrets();
  std::vector<std::unique_ptr<VelhaNode>> nodes;
  for (int id = 1; id <= 3; id++) {
    auto n = VelhaNode::Make(id, secrets);
    ASSERT_TRUE(n) << n.error().Text();
    nodes.push_back(std::move(*n));
  }
  VelhaNode& n1 = *nodes[0];
  std::vector<VelhaNode*> all = {nodes[0].get(), nodes[1].get(), nodes[2].get()};
  ASSERT_FALSE(n1.InitLeader());
  ASSERT_FALSE(n1.Start());
  std::string last;
  ASSERT_TRUE(WaitFor(seconds(60), milliseconds(200),
                      [&](std::string& l) {
                        l = Value(n1, "SELECT state FROM velha.status_v WHERE id = 1");
                        return l == "LEADER_RW";
                      },
                      last))
      << last;
  // The probe's table, the callback the offered node runs (it writes a
  // line to its own log: a standby can write nothing else), and a callback
  // that refuses, registered only for one case below.
  ASSERT_EQ(Value(n1,
                  "CREATE TABLE probe (n bigint PRIMARY KEY, node int NOT NULL);"
                  "CREATE FUNCTION public.note_offered() RETURNS void LANGUAGE plpgsql AS "
                  "$$ BEGIN RAISE LOG 'offered callback ran on port %', current_setting('port'); END $$;"
                  "CREATE FUNCTION public.refuse_offer() RETURNS void LANGUAGE plpgsql AS "
                  "$$ BEGIN RAISE EXCEPTION 'not today'; END $$;"
                  "SELECT 'ok'",
                  "postgres"),
            "ok");
  ASSERT_EQ(Value(n1,
                  "SELECT velha.register_callback(event => 'OFFERED_TO_LEADER', func => 'public.note_offered',"
                  " db => 'postgres', executor => 'postgres')"),
            "t");
  // Every commit waits for one standby.
  ASSERT_EQ(Value(n1, "SELECT velha.set_sync_standbys_min(1)"), "t");
  for (int i = 1; i < 3; i++) {
    ASSERT_FALSE(all[i]->AddFrom(n1));
    ASSERT_FALSE(all[i]->Start());
  }
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(200), [&](std::string& l) { return GroupFormed(1, all, l); },
                      last))
      << last;

  // Refused before anything happens.
  struct Refusal {
    int on;
    std::string call, answer;
  };
  for (const auto& r : std::vector<Refusal>{{2, "velha.set_leader(3)", "f"},   // not the leader
                                            {1, "velha.set_leader(9)", "f"},   // no such member
                                            {1, "velha.set_leader(1)", "t"}}) {  // already leader
    EXPECT_EQ(Value(*all[r.on - 1], "SELECT " + r.call), r.answer) << "node " << r.on << ": " << r.call;
  }

  KeeperEmulator keeper(all);
  WriteProbe probe({all[0], all[1], all[2]});

  struct Step {
    int target;
    bool refused_by_callback;  // the target's callback fails: the leader stays
  };
  int leader = 1;
  std::vector<double> times;
  for (const Step& step : std::vector<Step>{{2, false}, {1, false}, {3, true}, {3, false}, {2, false}, {1, false}}) {
    SCOPED_TRACE(fmt::format("switchover from {} to {}", leader, step.target));
    VelhaNode& from = *all[leader - 1];
    VelhaNode& to = *all[step.target - 1];
    ASSERT_TRUE(WaitFor(seconds(30), milliseconds(200), [&](std::string& l) { return GroupFormed(leader, all, l); },
                        last))
        << last;
    // The probe writes on the leader before each handover.
    const size_t before = probe.AckCount(leader);
    ASSERT_TRUE(WaitFor(seconds(10), milliseconds(20),
                        [&](std::string& l) {
                          l = std::to_string(probe.AckCount(leader));
                          return probe.AckCount(leader) >= before + 20;
                        },
                        last))
        << "acks on the leader: " << last;
    if (step.refused_by_callback) {
      ASSERT_EQ(Value(from,
                      "SELECT velha.register_callback(event => 'OFFERED_TO_LEADER', func => 'public.refuse_offer',"
                      " db => 'postgres', executor => 'postgres')"),
                "t");
      ASSERT_TRUE(WaitFor(seconds(10), milliseconds(100),
                          [&](std::string& l) {
                            l = Value(to, "SELECT count(*) FROM velha.callbacks");
                            return l == "2";
                          },
                          last))
          << last;
    }
    // The target streams from the leader: a loaded machine may still be
    // connecting it after the group formed.
    ASSERT_TRUE(WaitFor(seconds(20), milliseconds(100),
                        [&](std::string& l) {
                          l = Value(from,
                                    fmt::format("SELECT count(*) FROM pg_replication_slots s JOIN pg_stat_replication r "
                                                "ON r.pid = s.active_pid WHERE s.slot_name = 'velha_node_{}' "
                                                "AND r.state = 'streaming'",
                                                step.target),
                                    "postgres");
                          return l == "1";
                        },
                        last))
        << last;
    const std::string term_before = Value(from, fmt::format("SELECT term FROM velha.status_v WHERE id = {}", leader));
    const auto asked = Clock::now();
    // A second request while the first is under way is refused.
    ASSERT_EQ(Value(from, fmt::format("SELECT velha.set_leader({})::text || '|' || velha.set_leader({})::text",
                                      step.target, 6 - leader - step.target)),
              "true|false")
        << from.LogText();
    if (step.refused_by_callback) {
      // The leader fences for the offer, then takes writes again.
      EXPECT_TRUE(WaitFor(seconds(30), milliseconds(50),
                          [&](std::string&) { return from.LogContains("did not take the leadership"); }, last))
          << from.LogText();
      const size_t acks = probe.AckCount(leader);
      EXPECT_TRUE(WaitFor(seconds(30), milliseconds(50),
                          [&](std::string& l) {
                            l = std::to_string(probe.AckCount(leader));
                            return probe.AckCount(leader) >= acks + 20;
                          },
                          last))
          << last;
      EXPECT_EQ(Value(from, fmt::format("SELECT state || '|' || term FROM velha.status_v WHERE id = {}", leader)),
                "LEADER_RW|" + term_before);
      EXPECT_EQ(Value(from, "DELETE FROM velha.callbacks WHERE func = 'public.refuse_offer' RETURNING 'gone'"),
                "gone");
      continue;
    }
    ASSERT_TRUE(WaitFor(seconds(20), milliseconds(20),
                        [&](std::string& l) {
                          l = Value(to, fmt::format("SELECT state FROM velha.status_v WHERE id = {}", step.target));
                          return l == "LEADER_RW";
                        },
                        last))
        << last << "\n" << Events(to) << "\n" << Events(from);
    times.push_back(std::chrono::duration<double>(Clock::now() - asked).count());
    // The new leader's term is the next one, also on disk; its callback ran.
    EXPECT_EQ(Value(to, fmt::format("SELECT term FROM velha.status_v WHERE id = {}", step.target)),
              std::to_string(std::stoi(term_before) + 1));
    EXPECT_TRUE(to.LogContains(fmt::format("offered callback ran on port {}", to.Port())));
    // The old leader comes back as a standby of the new one.
    EXPECT_TRUE(WaitFor(seconds(30), milliseconds(200),
                        [&](std::string& l) { return GroupFormed(step.target, all, l); }, last))
        << last << "\n" << from.LogText();
    EXPECT_EQ(Timeline(from, false), Timeline(to, true));
    // The new leader has the slots its followers stream from; the old one
    // keeps none that would hold its WAL.
    std::string slots;
    for (VelhaNode* n : all) {
      if (n != &to) slots += fmt::format("{}velha_node_{}:true", slots.empty() ? "" : ",", n->Id());
    }
    EXPECT_EQ(Value(to, "SELECT string_agg(slot_name || ':' || active, ',' ORDER BY slot_name) FROM pg_replication_slots",
                    "postgres"),
              slots);
    EXPECT_TRUE(WaitFor(seconds(10), milliseconds(200),
                        [&](std::string& l) {
                          l = Value(from, "SELECT count(*) FROM pg_replication_slots", "postgres");
                          return l == "0";
                        },
                        last))
        << "slots left on node " << from.Id() << ": " << last;
    leader = step.target;
  }
  probe.Stop();

  // Every acknowledged row is on the last leader and on its followers.
  ASSERT_EQ(probe.TwoWritable(), "");
  const auto acks = probe.Acks();
  ASSERT_FALSE(acks.empty());
  std::string acked = "{";
  for (const auto& a : acks) acked += (acked.size() > 1 ? "," : "") + std::to_string(a.n);
  acked += "}";
  for (VelhaNode* n : all) {
    std::string rows;
    EXPECT_TRUE(WaitFor(seconds(20), milliseconds(200),
                        [&](std::string& l) {
                          l = Value(*n, fmt::format("SELECT count(*) FROM probe WHERE n = ANY('{}'::bigint[])", acked),
                                    "postgres");
                          rows = l;
                          return l == std::to_string(acks.size());
                        },
                        last))
        << "node " << n->Id() << " has " << rows << " of " << acks.size() << " acknowledged rows";
  }
  std::set<int> writers;
  for (const auto& a : acks) writers.insert(a.node);
  EXPECT_EQ(writers.size(), 3u);
  std::string line;
  for (double t : times) line += fmt::format(" {:.2f}", t);
  std::cout << "switchover seconds (call to new leader writable):" << line << "\n";
}

}  // namespace
}  // namespace vvz::platformtest

namespace vvz::platformtest {
namespace {

using namespace scenario;

// A leader that hears too few members stops taking writes within its lease,
// well before an election timeout, and takes them again once it hears them.
TEST(VelhaLeaseTest, ALeaderCutOffFromItsGroupRefusesWritesUntilItHearsItAgain) {
  const GroupSecrets secrets = TestSecrets();
  std::vector<std::unique_ptr<VelhaNode>> nodes;
  for (int id = 1; id <= 3; id++) {
    auto n = VelhaNode::Make(id, secrets);
    ASSERT_TRUE(n) << n.error().Text();
    nodes.push_back(std::move(*n));
  }
  VelhaNode& n1 = *nodes[0];
  VelhaNode& n2 = *nodes[1];
  VelhaNode& n3 = *nodes[2];
  std::vector<VelhaNode*> all = {&n1, &n2, &n3};
  ASSERT_FALSE(n1.InitLeader());  // nquorum 2, minnodes 1: two of three members make the lease
  ASSERT_FALSE(n1.Start());
  std::string last;
  ASSERT_TRUE(WaitFor(seconds(60), milliseconds(200),
                      [&](std::string& l) {
                        l = Value(n1, "SELECT state FROM velha.status_v WHERE id = 1");
                        return l == "LEADER_RW";
                      },
                      last))
      << last;
  ASSERT_EQ(Value(n1, "CREATE TABLE probe (n bigint PRIMARY KEY, node int NOT NULL); SELECT 'ok'", "postgres"), "ok");
  for (VelhaNode* n : {&n2, &n3}) {
    ASSERT_FALSE(n->AddFrom(n1));
    ASSERT_FALSE(n->Start());
  }
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(200), [&](std::string& l) { return GroupFormed(1, all, l); }, last))
      << last;
  WriteProbe probe({&n1});
  const auto state_of_1 = [&] { return Value(n1, "SELECT state FROM velha.status_v WHERE id = 1"); };

  // One member gone: the leader and the other still make the lease.
  ASSERT_FALSE(n3.Stop());
  const auto one_down = Clock::now();
  const size_t acks_one_down = probe.AckCount(1);
  while (Clock::now() - one_down < seconds(VELHA_TEST_LEASE_SECS + 3)) {
    ASSERT_EQ(state_of_1(), "LEADER_RW");
    std::this_thread::sleep_for(milliseconds(250));
  }
  EXPECT_GT(probe.AckCount(1), acks_one_down + 20);

  // Both gone: read-only within the lease, and nothing is answered.
  ASSERT_FALSE(n2.Kill());
  const auto cut_off = Clock::now();
  ASSERT_TRUE(WaitFor(seconds(20), milliseconds(50),
                      [&](std::string& l) {
                        l = state_of_1();
                        return l == "LEADER_RO";
                      },
                      last))
      << last << "\n" << Events(n1);
  const auto fenced_after = Clock::now() - cut_off;
  // Before any election timeout (ten seconds at the least) could run out.
  EXPECT_LT(fenced_after, seconds(VELHA_TEST_LEASE_SECS + 3));
  // The state says so first; the settings follow with the reload.
  EXPECT_TRUE(WaitFor(seconds(5), milliseconds(50),
                      [&](std::string& l) {
                        l = Value(n1, "SELECT current_setting('default_transaction_read_only') || '|' || "
                                      "current_setting('synchronous_standby_names')",
                                  "postgres");
                        return l == "on|ANY 1 (velha_fence)";
                      },
                      last))
      << last;
  const auto fenced_at = Clock::now();
  // A session that insists on writing is refused at its commit.
  const std::string forced =
      Value(n1, "SET statement_timeout = 0; BEGIN READ WRITE; INSERT INTO probe VALUES (-1, 1); COMMIT; SELECT 'ok'",
            "postgres");
  EXPECT_NE(forced.find("holds no lease"), std::string::npos) << forced;
  const auto before_restart = Clock::now();
  for (const auto& a : probe.Acks()) {
    EXPECT_FALSE(a.sent > fenced_at && a.answered < before_restart) << "row " << a.n << " answered while fenced";
  }

  // Heard again: writable again, and the waiting commit is answered.
  ASSERT_FALSE(n2.Start());
  ASSERT_FALSE(n3.Start());
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(100),
                      [&](std::string& l) {
                        l = state_of_1();
                        return l == "LEADER_RW";
                      },
                      last))
      << last << "\n" << Events(n1);
  EXPECT_EQ(Value(n1, "SELECT count(*) FROM probe WHERE n = -1", "postgres"), "0") << "the refused row is nowhere";
  const size_t acks_back = probe.AckCount(1);
  EXPECT_TRUE(WaitFor(seconds(10), milliseconds(50),
                      [&](std::string&) { return probe.AckCount(1) > acks_back + 20; }, last));
  probe.Stop();
  const auto acks = probe.Acks();
  std::string acked = "{";
  for (const auto& a : acks) acked += (acked.size() > 1 ? "," : "") + std::to_string(a.n);
  acked += "}";
  for (VelhaNode* n : all) {
    EXPECT_TRUE(WaitFor(seconds(20), milliseconds(200),
                        [&](std::string& l) {
                          l = Value(*n, fmt::format("SELECT count(*) FROM probe WHERE n = ANY('{}'::bigint[])", acked),
                                    "postgres");
                          return l == std::to_string(acks.size());
                        },
                        last))
        << "node " << n->Id() << ": " << last << " of " << acks.size();
  }
}

}  // namespace
}  // namespace vvz::platformtest
