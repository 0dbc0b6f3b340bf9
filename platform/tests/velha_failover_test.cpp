// Failover in velha groups of real PostgreSQL 15 nodes, with a keeper
// emulator restarting stopped servers and a write probe committing numbered
// rows on every node that takes writes. One table of faults of the leader:
// each ends with no acknowledged row missing on the nodes of the group and
// never two nodes acknowledging writes at the same time.
//  - killed outright (and kept down, a lost host): a follower is elected
//    and writable after the election timeout, its CANDIDATE_TO_LEADER
//    callback ran; the old leader, started again, comes up read-only and
//    follows the new leader;
//  - frozen for 20 s: fenced by its lease before a follower is elected;
//    once it goes on it steps down on the higher term and follows;
//  - its standbys' replication connections refused and ended: it turns
//    read-only within its lease and, still heard by its followers, is not
//    replaced; writable again once they stream;
//  - killed, one follower with a node priority: it stands no sooner than
//    its priority later (and wins only if the other lacks some of its WAL);
//  - killed, the first winner's CANDIDATE_TO_LEADER callback fails: it does
//    not promote, a later term elects a leader;
//  - killed and started again at once (the keeper's restart): it comes up
//    read-only and is elected again in the next term, no follower stands;
//  - in a group of two, killed: no quorum, no new leader; started again it
//    comes up read-only and an election in a new term re-forms the group.
// Also: a follower's vote rules, asked in trial rounds.

#include <gtest/gtest.h>

#include <chrono>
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

// The extension's defaults, in seconds.
constexpr int kLeaseSecs = 6;
constexpr int kElectionSecs = 10;

struct Group {
  std::vector<std::unique_ptr<VelhaNode>> nodes;
  std::vector<VelhaNode*> all;
};

std::string OwnRow(const VelhaNode& n, const std::string& cols) {
  return Value(n, fmt::format("SELECT {} FROM velha.status_v WHERE id = {}", cols, n.Id()));
}

// Leader 1 and members-1 followers, every commit waiting for one standby,
// a CANDIDATE_TO_LEADER callback that writes a line to the node's log.
void MakeGroup(int members, Group& g) {
  const GroupSecrets secrets = TestSecrets();
  for (int id = 1; id <= members; id++) {
    auto n = VelhaNode::Make(id, secrets);
    ASSERT_TRUE(n) << n.error().Text();
    g.all.push_back(n->get());
    g.nodes.push_back(std::move(*n));
  }
  VelhaNode& n1 = *g.all[0];
  ASSERT_FALSE(n1.InitLeader());
  ASSERT_FALSE(n1.Start());
  std::string last;
  ASSERT_TRUE(WaitFor(seconds(60), milliseconds(200),
                      [&](std::string& l) {
                        l = OwnRow(n1, "state");
                        return l == "LEADER_RW";
                      },
                      last))
      << last;
  ASSERT_EQ(Value(n1,
                  "CREATE TABLE probe (n bigint PRIMARY KEY, node int NOT NULL);"
                  "CREATE FUNCTION public.note_candidate() RETURNS void LANGUAGE plpgsql AS "
                  "$$ BEGIN RAISE LOG 'candidate callback ran on port %', current_setting('port'); END $$;"
                  "SELECT 'ok'",
                  "postgres"),
            "ok");
  ASSERT_EQ(Value(n1,
                  "SELECT velha.register_callback(event => 'CANDIDATE_TO_LEADER', func => 'public.note_candidate',"
                  " db => 'postgres', executor => 'postgres')"),
            "t");
  ASSERT_EQ(Value(n1, "SELECT velha.set_sync_standbys_min(1)"), "t");
  for (size_t i = 1; i < g.all.size(); i++) {
    ASSERT_FALSE(g.all[i]->AddFrom(n1));
    ASSERT_FALSE(g.all[i]->Start());
  }
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(200), [&](std::string& l) { return GroupFormed(1, g.all, l); },
                      last))
      << last;
}

void WaitAcks(const WriteProbe& probe, int node, size_t more) {
  const size_t before = probe.AckCount(node);
  std::string last;
  ASSERT_TRUE(WaitFor(seconds(20), milliseconds(20),
                      [&](std::string& l) {
                        l = std::to_string(probe.AckCount(node));
                        return probe.AckCount(node) >= before + more;
                      },
                      last))
      << "acks on node " << node << ": " << last;
}

// The follower that became LEADER_RW (0 when none did in time).
int WaitNewLeader(const Group& g, Clock::duration within) {
  int found = 0;
  std::string last;
  WaitFor(within, milliseconds(50),
          [&](std::string&) {
            for (size_t i = 1; i < g.all.size(); i++) {
              if (OwnRow(*g.all[i], "state") == "LEADER_RW") found = g.all[i]->Id();
            }
            return found != 0;
          },
          last);
  return found;
}

// The old leader comes up (or is) read-only and takes the new leader and
// term; it streams from it once its WAL is known to be a prefix of the new
// leader's, else it reports NODE_ERROR and streams from no one (a rewind's
// work). Whether it follows.
bool OldLeaderFollows(const Group& g, VelhaNode& old, int leader, const std::string& term) {
  std::string last;
  EXPECT_TRUE(WaitFor(seconds(40), milliseconds(100),
                      [&](std::string& l) {
                        l = Value(old, "SELECT pg_is_in_recovery()", "postgres") + "|" +
                            OwnRow(old, "leader_id || '|' || term");
                        return l == fmt::format("t|{}|{}", leader, term);
                      },
                      last))
      << last << "\n"
      << Events(old);
  bool diverged = false;
  if (WaitFor(seconds(30), milliseconds(200),
              [&](std::string& l) {
                diverged = OwnRow(old, "state") == "NODE_ERROR";
                return diverged || GroupFormed(leader, g.all, l);
              },
              last) &&
      !diverged)
    return true;
  // WAL the new leader never had: it follows no one and says so.
  EXPECT_TRUE(diverged) << "node " << old.Id() << " neither follows nor reports its divergence: " << last << "\n"
                        << Events(old);
  EXPECT_TRUE(old.LogContains("it needs a rewind")) << Events(old);
  EXPECT_EQ(Value(old, "SELECT count(*) FROM pg_stat_wal_receiver", "postgres"), "0");
  std::cout << "node " << old.Id() << " wrote WAL the new leader never had; it waits for a rewind\n";
  return false;
}

enum class Fault { kKillLeader, kFreezeLeader, kCutReplication, kRestartLeader };

struct Scenario {
  const char* name;
  int members;
  Fault fault;
  bool new_leader;  // a follower takes over
  int priority2 = 0;  // velha.node_priority of node 2, seconds
  bool refuse3 = false;  // node 3's CANDIDATE_TO_LEADER callback fails
  int want_leader = 0;  // the follower that must take over (0: any)
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class VelhaFailoverTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(VelhaFailoverTest, NoAcknowledgedRowLostAndNeverTwoWritable) {
  const Scenario& sc = GetParam();
  Group g;
  MakeGroup(sc.members, g);
  if (HasFatalFailure()) return;
  VelhaNode& n1 = *g.all[0];
  KeeperEmulator keeper(g.all);
  WriteProbe probe(std::vector<const VelhaNode*>(g.all.begin(), g.all.end()));
  WaitAcks(probe, 1, 20);
  if (HasFatalFailure()) return;
  std::string last;
  if (sc.priority2 > 0) {
    auto s = g.all[1]->Connect("postgres");
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_FALSE((*s)->Exec(fmt::format("ALTER SYSTEM SET velha.node_priority = {}", sc.priority2)));
  }
  if (sc.refuse3) {
    // Refuses on node 3 for the next 25 s: its first win fails.
    ASSERT_EQ(Value(n1,
                    fmt::format("DO $d$ BEGIN EXECUTE format('CREATE FUNCTION public.refuse_on_3() RETURNS void "
                                "LANGUAGE plpgsql AS $f$ BEGIN IF current_setting(''port'') = %L AND "
                                "clock_timestamp() < %L::timestamptz THEN RAISE EXCEPTION ''not node 3 yet''; "
                                "END IF; END $f$', '{}', clock_timestamp() + interval '25 seconds'); END $d$;"
                                "SELECT 'ok'",
                                g.all[2]->Port()),
                    "postgres"),
              "ok");
    ASSERT_EQ(Value(n1,
                    "SELECT velha.register_callback(event => 'CANDIDATE_TO_LEADER', func => 'public.refuse_on_3',"
                    " db => 'postgres', executor => 'postgres')"),
              "t");
  }
  for (size_t i = 1; i < g.all.size(); i++) {
    ASSERT_TRUE(WaitFor(seconds(10), milliseconds(100),
                        [&](std::string& l) {
                          l = Value(*g.all[i], "SELECT pg_reload_conf()::text || '|' || "
                                               "current_setting('velha.node_priority') || '|' || "
                                               "(SELECT count(*) FROM velha.callbacks)");
                          const int prio = i == 1 ? sc.priority2 : 0;
                          return l == fmt::format("true|{}|{}", prio == 0 ? "0" : fmt::format("{}s", prio),
                                                  sc.refuse3 ? 2 : 1);
                        },
                        last))
        << last;
  }
  const std::string term_before = OwnRow(n1, "term");
  std::vector<VelhaNode*> group = g.all;  // the nodes that must hold every acknowledged row

  const auto t0 = Clock::now();
  switch (sc.fault) {
    case Fault::kKillLeader:
      ASSERT_FALSE(n1.Kill());  // and kept down: the keeper emulator starts only running nodes
      break;
    case Fault::kFreezeLeader:
      ASSERT_FALSE(n1.Freeze());
      break;
    case Fault::kCutReplication:
      break;
    case Fault::kRestartLeader:
      ASSERT_FALSE(n1.Kill());
      ASSERT_FALSE(n1.Start());  // as the keeper does, well within the election timeout
      break;
  }

  if (sc.new_leader) {
    const int leader = WaitNewLeader(g, seconds(2 * kElectionSecs + 25));
    ASSERT_NE(leader, 0) << Events(*g.all[1]) << Events(*g.all[2]);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    std::cout << fmt::format("{}: node {} writable after {:.2f} s\n", sc.name, leader, took);
    if (sc.want_leader != 0) {
      EXPECT_EQ(leader, sc.want_leader) << Events(*g.all[1]) << Events(*g.all[2]);
    }
    // The priority delays node 2's candidacy; it still wins when it holds
    // WAL node 3 lacks (then node 3 gets no vote from it).
    if (sc.priority2 > 0 && !sc.refuse3 && leader == 2) {
      EXPECT_GE(took, kElectionSecs + sc.priority2 - 1.0);
    }
    if (sc.refuse3) {
      // Node 3 stands first. When it wins, its callback fails and it does
      // not promote in that term: a later term has the leader. When node 2
      // holds WAL node 3 lacks, node 2 refuses it its vote and node 3 never
      // wins a round (a loaded machine can leave either follower ahead):
      // then node 2 must be the leader and node 3 never promoted.
      if (g.all[2]->LogContains("ended: the CANDIDATE_TO_LEADER callbacks did not succeed")) {
        EXPECT_GE(std::stol(OwnRow(*g.all[leader - 1], "term")), std::stol(term_before) + 2);
      } else {
        EXPECT_EQ(leader, 2) << Events(*g.all[2]);
        EXPECT_FALSE(g.all[2]->LogContains("promoting")) << Events(*g.all[2]);
        std::cout << sc.name << ": node 3 won no round (behind node 2); its callback was not reached\n";
      }
    }
    // Not before the old leader's lease ran out (the followers last heard it
    // up to a heartbeat before the fault).
    EXPECT_GE(took, kLeaseSecs + 1.0);
    VelhaNode& nl = *g.all[leader - 1];
    const std::string term = OwnRow(nl, "term");
    EXPECT_GT(std::stol(term), std::stol(term_before));
    EXPECT_TRUE(nl.LogContains(fmt::format("candidate callback ran on port {}", nl.Port())));
    WaitAcks(probe, leader, 20);
    if (sc.fault == Fault::kFreezeLeader) {
      std::this_thread::sleep_until(t0 + seconds(20));  // the fault itself: frozen for 20 s
      ASSERT_FALSE(n1.Thaw());
    } else {
      ASSERT_FALSE(n1.Start());
    }
    if (!OldLeaderFollows(g, n1, leader, term)) group.erase(group.begin());
    // No row of the old leader was written after the new one took writes.
    EXPECT_EQ(probe.AckedAfter(1, leader), "");
  } else if (sc.fault == Fault::kRestartLeader) {
    // Up read-only, then elected again at once: no follower stood.
    EXPECT_EQ(Value(n1, "SELECT pg_is_in_recovery()", "postgres"), "t");
    ASSERT_TRUE(WaitFor(seconds(20), milliseconds(100), [&](std::string& l) { return GroupFormed(1, g.all, l); },
                        last))
        << last << "\n"
        << Events(n1);
    std::cout << fmt::format("{}: node 1 writable again after {:.2f} s\n", sc.name,
                             std::chrono::duration<double>(Clock::now() - t0).count());
    EXPECT_EQ(std::stol(OwnRow(n1, "term")), std::stol(term_before) + 1);
    for (size_t i = 1; i < g.all.size(); i++) EXPECT_FALSE(g.all[i]->LogContains("standing for election"));
    WaitAcks(probe, 1, 20);
  } else if (sc.fault == Fault::kKillLeader) {
    // No quorum: the follower stays a follower well past the election timeout.
    while (Clock::now() - t0 < seconds(kElectionSecs + 6)) {
      ASSERT_EQ(Value(*g.all[1], "SELECT pg_is_in_recovery()", "postgres"), "t") << Events(*g.all[1]);
      std::this_thread::sleep_for(milliseconds(250));
    }
    EXPECT_EQ(OwnRow(*g.all[1], "state"), "FOLLOWER");
    // Started again, the old leader comes up read-only; with both back an
    // election in a new term makes one of them leader.
    ASSERT_FALSE(n1.Start());
    EXPECT_EQ(Value(n1, "SELECT pg_is_in_recovery()", "postgres"), "t");
    int leader = 0;
    ASSERT_TRUE(WaitFor(seconds(30), milliseconds(200),
                        [&](std::string& l) {
                          for (int id : {1, 2}) {
                            if (GroupFormed(id, g.all, l)) leader = id;
                          }
                          return leader != 0;
                        },
                        last))
        << last << "\n"
        << Events(n1) << Events(*g.all[1]);
    EXPECT_GT(std::stol(OwnRow(*g.all[leader - 1], "term")), std::stol(term_before));
    WaitAcks(probe, leader, 20);
  } else {
    // Its followers cannot stream from it: read-only within the lease, and
    // not replaced (they still hear it).
    ASSERT_FALSE(n1.AllowReplication(false));
    EXPECT_TRUE(WaitFor(seconds(kLeaseSecs + 3), milliseconds(50),
                        [&](std::string& l) {
                          l = OwnRow(n1, "state");
                          return l == "LEADER_RO";
                        },
                        last))
        << last << "\n"
        << Events(n1);
    const auto fenced = Clock::now();
    while (Clock::now() - t0 < seconds(kElectionSecs + 8)) {
      for (size_t i = 1; i < g.all.size(); i++) {
        EXPECT_EQ(Value(*g.all[i], "SELECT pg_is_in_recovery()::text || '|' || "
                                   "(SELECT string_agg(DISTINCT leader_id::text, ',') FROM velha.status_v)"),
                  "true|1");
      }
      std::this_thread::sleep_for(milliseconds(500));
    }
    EXPECT_EQ(OwnRow(n1, "state"), "LEADER_RO");
    const auto uncut = Clock::now();
    ASSERT_FALSE(n1.AllowReplication(true));
    // Nothing was answered while it was cut off.
    for (const auto& a : probe.Acks()) {
      EXPECT_FALSE(a.sent > fenced && a.answered < uncut) << "row " << a.n << " answered while fenced";
    }
    ASSERT_TRUE(WaitFor(seconds(30), milliseconds(200), [&](std::string& l) { return GroupFormed(1, g.all, l); },
                        last))
        << last << "\n"
        << Events(n1);
    EXPECT_EQ(OwnRow(n1, "term"), term_before);
    WaitAcks(probe, 1, 20);
  }
  probe.Stop();

  EXPECT_EQ(probe.TwoWritable(), "");
  ASSERT_FALSE(probe.Acks().empty());
  for (VelhaNode* n : group) EXPECT_EQ(MissingAcked(*n, probe.Acks()), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, VelhaFailoverTest,
                         ::testing::Values(Scenario{"KillLeader", 3, Fault::kKillLeader, true},
                                           Scenario{"FreezeLeaderFor20s", 3, Fault::kFreezeLeader, true},
                                           Scenario{"CutLeadersReplication", 3, Fault::kCutReplication, false},
                                           Scenario{"TwoNodesKillLeader", 2, Fault::kKillLeader, false},
                                           Scenario{"RestartLeader", 3, Fault::kRestartLeader, false},
                                           // Node 2 waits 20 s longer: node 3 stands first.
                                           Scenario{"KillLeaderPriorityDelays", 3, Fault::kKillLeader, true, 20},
                                           // Node 3 stands first, wins, its callback fails; a later
                                           // term elects node 2, or node 3 once its callback passes.
                                           Scenario{"KillLeaderCandidateCallbackFails", 3, Fault::kKillLeader, true, 3,
                                                    true}),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// A voter's rules, asked in trial rounds (nothing changes): one vote per
// term above its own, for a data member other than itself whose
// configuration and WAL are not behind, and only once its leader has been
// silent for the election timeout, unless the candidate is that leader.
TEST(VelhaVoteTest, AFollowerVotesOnlyByTheRules) {
  Group g;
  MakeGroup(3, g);
  if (HasFatalFailure()) return;
  VelhaNode& n1 = *g.all[0];
  VelhaNode& n2 = *g.all[1];
  const long term = std::stol(OwnRow(n2, "term"));
  const std::string ahead = "18446744073709551615";
  struct Ask {
    const VelhaNode* voter;
    int candidate;
    long term;
    int config_version;  // -1: the voter's own
    std::string lsn;
    std::string want;  // "t", or a part of the reason of a refusal
  };
  for (const Ask& a : std::vector<Ask>{
           {&n2, 3, term, -1, ahead, "is not above"},
           {&n2, 3, term + 1, -1, "0", "is behind"},
           {&n2, 3, term + 1, 0, ahead, "is older than"},
           {&n2, 3, term + 1, -1, ahead, "leader 1 was heard within the election timeout"},
           {&n2, 2, term + 1, -1, ahead, "no data member"},
           {&n2, 9, term + 1, -1, ahead, "no data member"},
           {&n2, 1, term + 1, -1, ahead, "t"},  // its leader, restarted
           {&n1, 2, term + 1, -1, ahead, "this node is a primary"},
       }) {
    const std::string sql = fmt::format(
        "SELECT CASE WHEN granted THEN 't' ELSE reason END FROM velha.rpc_vote({}, {}, {}, 1, '{}', true)",
        a.candidate, a.term, a.config_version < 0 ? "9223372036854775807" : std::to_string(a.config_version),
        a.lsn);
    const std::string got = Value(*a.voter, sql);
    if (a.want == "t") {
      EXPECT_EQ(got, "t") << sql;
    } else {
      EXPECT_NE(got.find(a.want), std::string::npos) << sql << ": " << got;
    }
  }
  // Nothing changed: same term, same leader everywhere.
  std::string last;
  EXPECT_TRUE(WaitFor(seconds(5), milliseconds(200), [&](std::string& l) { return GroupFormed(1, g.all, l); }, last))
      << last;
  EXPECT_EQ(OwnRow(n2, "term"), std::to_string(term));
  // Peers' calls are the replication user's.
  ASSERT_EQ(Value(n1, "CREATE ROLE plain_role LOGIN PASSWORD 'plain'; SELECT 'ok'"), "ok");
  auto s = n1.ConnectAs("plain_role", "plain");
  ASSERT_TRUE(s) << s.error().Text();
  for (const std::string sql : {"SELECT * FROM velha.rpc_vote(2, 99, 1, 1, '0', true)", "SELECT velha.rpc_candidate(5)",
                                "SELECT * FROM velha.rpc_timeline_end(1)"}) {
    EXPECT_TRUE((*s)->Exec(sql)) << sql;
    EXPECT_EQ((*s)->LastState(), "42501") << sql;
  }
  // The history a rejoining node asks for: the leader's WAL on its own
  // timeline, no end for one it never had, and a standby says it is one.
  EXPECT_EQ(Value(n1, "SELECT format('%s %s %s', leads, in_recovery, tli_end::numeric > 0) "
                      "FROM velha.rpc_timeline_end(1)"),
            "t f t");
  EXPECT_EQ(Value(n1, "SELECT coalesce(tli_end, 'none') FROM velha.rpc_timeline_end(7)"), "none");
  EXPECT_EQ(Value(n2, "SELECT format('%s %s', leads, in_recovery) FROM velha.rpc_timeline_end(1)"), "f t");
}

// For bench/velha_failover.sh: five groups of three, the leader of each
// killed under the write probe; the time to the new leader writable.
TEST(VelhaFailoverTimes, DISABLED_FiveKillsOfTheLeader) {
  std::string line;
  for (int run = 0; run < 5; run++) {
    Group g;
    MakeGroup(3, g);
    if (HasFatalFailure()) return;
    KeeperEmulator keeper(g.all);
    WriteProbe probe(std::vector<const VelhaNode*>(g.all.begin(), g.all.end()));
    WaitAcks(probe, 1, 20);
    if (HasFatalFailure()) return;
    const auto t0 = Clock::now();
    ASSERT_FALSE(g.all[0]->Kill());
    const int leader = WaitNewLeader(g, seconds(kElectionSecs + 25));
    ASSERT_NE(leader, 0);
    line += fmt::format(" {:.2f}", std::chrono::duration<double>(Clock::now() - t0).count());
    WaitAcks(probe, leader, 20);
    probe.Stop();
    EXPECT_EQ(probe.TwoWritable(), "");
    for (size_t i = 1; i < g.all.size(); i++) EXPECT_EQ(MissingAcked(*g.all[i], probe.Acks()), "");
  }
  std::cout << "failover seconds (kill -9 of the leader to new leader writable):" << line << "\n";
}

}  // namespace
}  // namespace vvz::platformtest
