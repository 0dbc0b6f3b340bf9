// A former leader whose WAL diverged from the group's history, in a velha
// group of three real PostgreSQL 15 nodes.
//
// The leader is cut off from its followers (its walsenders stopped) and
// takes one write alone (synchronous_commit = local); it dies, the most
// advanced follower becomes leader on a new timeline, and the old leader
// comes back as a standby of it. Its WAL is no prefix of the new leader's
// history: with velha.autorewind it is rewound and streams from the new
// leader, its lone write gone and reported in its log; when the rewind
// cannot be done it is copied afresh from the leader (the replaced
// directory kept when velha.keep_replaced_data says so) and streams just
// the same; with autorewind off it stays in NODE_ERROR and the group's
// views show it. A write probe runs on every node throughout: no acknowledged row
// is lost, never two nodes acknowledge writes at once.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/keeper/velha_node.h"
#include "platform/tests/velha_group.h"
#include "platform/tests/velha_scenario.h"

namespace vvz::platformtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

using scenario::Value;
using scenario::WaitFor;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

core::Error WriteText(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << text;
  out.close();
  if (!out) return core::Errorf("write {}", path);
  return GiveToServerAccount(path);
}

// The state file of a stopped node rewritten as an election leaves it:
// leader and term changed, signed as the keeper signs it.
core::Error SetLeader(const VelhaNode& n, int leader, long term) {
  const std::string path = n.DataDir() + "/pg_velha/velha.state";
  const std::string text = ReadText(path);
  std::istringstream in(text.substr(0, text.find("crc=")));
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("leader_id=", 0) == 0) line = fmt::format("leader_id={}", leader);
    if (line.rfind("term=", 0) == 0) line = fmt::format("term={}", term);
    if (line.rfind("voted_for=", 0) == 0) line = fmt::format("voted_for={}", leader);
    out += line + "\n";
  }
  return WriteText(path, keeper::padVelhaData(keeper::signVelhaData(out)));
}

// Pids of the walsenders of a node.
std::vector<long> Walsenders(const VelhaNode& n) {
  std::vector<long> pids;
  std::istringstream in(Value(n, "SELECT coalesce(string_agg(pid::text, ' '), '') FROM pg_stat_replication",
                              "postgres"));
  long p;
  while (in >> p) pids.push_back(p);
  return pids;
}

std::string Events(const VelhaNode& n) {
  std::ifstream in(n.DataDir() + "/../server.log");
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find("velha") != std::string::npos || line.find("FATAL") != std::string::npos ||
        line.find("timeline") != std::string::npos)
      out += fmt::format("node {}: {}\n", n.Id(), line);
  }
  return out;
}

struct Case {
  const char* name;
  bool autorewind;
  bool wal_log_hints;
  bool rewound;        // the old leader streams from the new one in the end
  const char* reason;  // in its log and its status otherwise
  bool copied = false;  // rebuilt by a fresh copy, the old directory kept
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class VelhaRejoinTest : public ::testing::TestWithParam<Case> {};

TEST_P(VelhaRejoinTest, DivergedFormerLeader) {
  const Case& c = GetParam();
  GroupSecrets secrets;
  secrets.su_password = "su-" + std::to_string(::getpid()) + "-pw'x";
  secrets.repl_password = "repl:" + std::to_string(::getpid()) + "'pw";
  std::vector<std::unique_ptr<VelhaNode>> nodes;
  for (int id = 1; id <= 3; ++id) {
    auto n = VelhaNode::Make(id, secrets);
    ASSERT_TRUE(n) << n.error().Text();
    nodes.push_back(std::move(*n));
  }
  VelhaNode& old = *nodes[0];
  ASSERT_FALSE(old.InitLeader());
  if (!c.wal_log_hints) {
    ASSERT_FALSE(WriteText(old.DataDir() + "/postgresql.conf", "wal_log_hints = off\n", true));
  }
  if (!c.autorewind) {
    ASSERT_FALSE(WriteText(old.DataDir() + "/postgresql.conf", "velha.autorewind = off\n", true));
  }
  if (c.copied) {
    ASSERT_FALSE(WriteText(old.DataDir() + "/postgresql.conf", "velha.keep_replaced_data = on\n", true));
  }
  ASSERT_FALSE(old.Start());
  std::string last;
  ASSERT_TRUE(WaitFor(seconds(60), milliseconds(200),
                      [&](std::string& l) {
                        l = Value(old, "SELECT state FROM velha.status_v WHERE id = 1");
                        return l == "LEADER_RW";
                      },
                      last))
      << last;
  ASSERT_EQ(Value(old, "CREATE TABLE probe (n bigint PRIMARY KEY, node int); SELECT 'ok'", "postgres"), "ok");
  for (int i = 1; i < 3; ++i) {
    ASSERT_FALSE(nodes[i]->AddFrom(old));
    ASSERT_FALSE(nodes[i]->Start());
  }
  ASSERT_EQ(Value(old, "SELECT velha.set_sync_standbys_min(1)"), "t");
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(200),
                      [&](std::string& l) {
                        auto s = StatusSummary(old);
                        l = s ? *s : s.error().Text();
                        return l == "1|LEADER_RW|true|ACTIVE,2|FOLLOWER|true|ACTIVE,3|FOLLOWER|true|ACTIVE" &&
                               Value(old, "SHOW synchronous_standby_names", "postgres") ==
                                   "ANY 1 (velha_node_2, velha_node_3)";
                      },
                      last))
      << last;

  std::vector<VelhaNode*> all = {nodes[0].get(), nodes[1].get(), nodes[2].get()};
  // The keeper emulator runs once the old leader is back: the steps of the
  // election below stop and start nodes themselves.
  std::unique_ptr<KeeperEmulator> keeper;
  WriteProbe probe({nodes[0].get(), nodes[1].get(), nodes[2].get()});
  ASSERT_TRUE(WaitFor(seconds(20), milliseconds(100),
                      [&](std::string& l) {
                        l = std::to_string(probe.AckCount(1));
                        return probe.AckCount(1) >= 20;
                      },
                      last));

  // Cut off: the walsenders stop, the probe's synchronous commits wait, and
  // one write commits locally only.
  const auto senders = Walsenders(old);
  ASSERT_EQ(senders.size(), 2u);
  for (long p : senders) ASSERT_EQ(::kill(static_cast<pid_t>(p), SIGSTOP), 0);
  const long lone = 1000000000;
  ASSERT_EQ(Value(old,
                  fmt::format("SET synchronous_commit = local; INSERT INTO probe VALUES ({}, 1); SELECT 'ok'", lone),
                  "postgres"),
            "ok");
  const long old_term = std::stol(Value(old, "SELECT term FROM velha.config()"));
  for (long p : senders) ::kill(static_cast<pid_t>(p), SIGKILL);
  ASSERT_FALSE(old.Kill());

  // The most advanced follower is elected; the other follows it.
  auto received = [&](const VelhaNode& n) {
    return Value(n, "SELECT pg_last_wal_receive_lsn() - '0/0'::pg_lsn", "postgres");
  };
  VelhaNode* winner = nodes[1].get();
  VelhaNode* other = nodes[2].get();
  if (std::stod(received(*other)) > std::stod(received(*winner))) std::swap(winner, other);
  ASSERT_FALSE(winner->Stop());
  ASSERT_FALSE(SetLeader(*winner, winner->Id(), old_term + 1));
  ASSERT_FALSE(winner->Start());
  ASSERT_EQ(Value(*winner, "SELECT pg_promote(true, 60)", "postgres"), "t");
  // Its members' slots, made at once (its worker would make them too).
  for (int id : {1, other->Id()})
    ASSERT_EQ(Value(*winner,
                    fmt::format("DO $$BEGIN PERFORM pg_create_physical_replication_slot('velha_node_{}', true); "
                                "EXCEPTION WHEN duplicate_object THEN NULL; END$$; SELECT 'ok'",
                                id),
                    "postgres"),
              "ok");
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(200),
                      [&](std::string& l) {
                        l = Value(*winner, fmt::format("SELECT state FROM velha.status_v WHERE id = {}", winner->Id())) +
                            " / " +
                            Value(*other, fmt::format("SELECT leader_id || ' ' || state FROM velha.status_v "
                                                      "WHERE id = {}", other->Id()));
                        return l == fmt::format("LEADER_RW / {} FOLLOWER", winner->Id());
                      },
                      last))
      << last << "\n" << Events(*winner) << Events(*other);

  // The old leader comes back as the new leader's standby.
  ASSERT_FALSE(SetLeader(old, winner->Id(), old_term + 1));
  ASSERT_FALSE(WriteText(old.DataDir() + "/standby.signal", ""));
  ASSERT_FALSE(old.Start());
  keeper = std::make_unique<KeeperEmulator>(all);

  const std::string want_old = c.rewound ? "FOLLOWER" : "NODE_ERROR";
  ASSERT_TRUE(WaitFor(seconds(90), milliseconds(250),
                      [&](std::string& l) {
                        l = Value(old, "SELECT state || ' ' || last_known_state FROM velha.status_v WHERE id = 1") +
                            " / " + Value(*winner, "SELECT state || ' ' || online FROM velha.status_v WHERE id = 1");
                        return l.rfind(want_old + " ", 0) == 0 &&
                               l.find("/ " + want_old + " true") != std::string::npos &&
                               old.LogContains(c.copied    ? "velha: copied afresh at"
                                               : c.rewound ? "velha: rewound at"
                                                           : c.reason);
                      },
                      last))
      << last << "\n" << Events(old) << ReadText(old.DataDir() + "/pg_velha/rewind.log");
  EXPECT_TRUE(old.LogContains("diverged: this node's WAL on timeline 1 runs to")) << Events(old);

  if (c.rewound) {
    EXPECT_TRUE(old.LogContains("velha: rewinding from node")) << Events(old);
    EXPECT_TRUE(old.LogContains(c.copied ? "velha: copied afresh at" : "velha: rewound at")) << Events(old);
    const std::string rewind_log = ReadText(old.DataDir() + "/pg_velha/rewind.log");
    EXPECT_NE(rewind_log.find("velhactl rewind: data directory locked"), std::string::npos) << rewind_log;
    EXPECT_NE(rewind_log.find("velhactl rewind: done"), std::string::npos) << rewind_log;
    EXPECT_FALSE(old.LogContains("rewind failed")) << Events(old);
    if (c.copied) {
      EXPECT_NE(rewind_log.find(c.reason), std::string::npos) << rewind_log;
      EXPECT_NE(rewind_log.find("copying the leader afresh"), std::string::npos) << rewind_log;
      // The replaced directory, kept beside the new one as the setting says.
      bool kept = false;
      for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(old.DataDir()).parent_path()))
        kept = kept || e.path().filename().string().rfind("data.velha-replaced-", 0) == 0;
      EXPECT_TRUE(kept);
    }
  } else {
    // It stays so, and says why.
    std::this_thread::sleep_for(seconds(6));
    // Its last good state: the leader it was, or the standby it started as
    // before its replay passed the point of divergence.
    const std::string now = Value(old, "SELECT state || ' ' || last_known_state FROM velha.status_v WHERE id = 1");
    EXPECT_TRUE(now == "NODE_ERROR LEADER_RW" || now == "NODE_ERROR FOLLOWER") << now;
    EXPECT_EQ(Value(*winner, "SELECT state FROM velha.status_v WHERE id = 1"), "NODE_ERROR");
    EXPECT_TRUE(old.LogContains(c.reason)) << Events(old);
    // The lone write is still there, and nowhere else.
    EXPECT_EQ(Value(old, fmt::format("SELECT count(*) FROM probe WHERE n = {}", lone), "postgres"), "1");
  }

  // Writes go on on the new leader; then the oracle.
  const size_t before = probe.AckCount(winner->Id());
  ASSERT_TRUE(WaitFor(seconds(20), milliseconds(100),
                      [&](std::string& l) {
                        l = std::to_string(probe.AckCount(winner->Id()));
                        return probe.AckCount(winner->Id()) >= before + 20;
                      },
                      last));
  probe.Stop();
  EXPECT_EQ(probe.TwoWritable(), "");
  std::string list;
  for (const auto& a : probe.Acks()) list += (list.empty() ? "" : ",") + std::to_string(a.n);
  std::vector<VelhaNode*> holders = {winner, other};
  if (c.rewound) holders.push_back(&old);
  for (VelhaNode* n : holders) {
    // Every acknowledged row arrives on every node that follows the history.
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
    // The old leader's lone write is on no node of the group's history.
    EXPECT_EQ(Value(*n, fmt::format("SELECT count(*) FROM probe WHERE n = {}", lone), "postgres"), "0")
        << "node " << n->Id();
  }
  if (c.rewound) {
    EXPECT_EQ(Value(old, "SELECT status FROM pg_stat_wal_receiver", "postgres"), "streaming");
    EXPECT_EQ(Value(old, "SELECT received_tli FROM pg_stat_wal_receiver", "postgres"), "2");
    // Its own files survived the rewind.
    EXPECT_NE(ReadText(old.DataDir() + "/postgresql.velha.conf").find("velha.id = 1"), std::string::npos);
    EXPECT_NE(ReadText(old.DataDir() + "/pg_velha/velha.state").find("node_id=1"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VelhaRejoinTest,
    ::testing::Values(Case{"Rewound", true, true, true, ""},
                      Case{"AutorewindOff", false, true, false, "velha.autorewind is off"},
                      Case{"RewindImpossibleCopiedAfresh", true, false, true,
                           "target server needs to use either data checksums or \"wal_log_hints = on\"", true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vvz::platformtest

namespace vvz::platformtest {
namespace {

// The same divergence made by a real failover: the leader's replication is
// cut, it takes one write alone, then it freezes past the election timeout;
// a follower is elected. Thawed, it steps down, is found diverged, rewound,
// and streams from the new leader.
TEST(VelhaRejoinAfterFailoverTest, ACutOffLeaderWithALoneWriteIsRewoundAndFollowsTheNewLeader) {
  const GroupSecrets secrets = scenario::TestSecrets();
  std::vector<std::unique_ptr<VelhaNode>> nodes;
  std::vector<VelhaNode*> all;
  for (int id = 1; id <= 3; ++id) {
    auto n = VelhaNode::Make(id, secrets);
    ASSERT_TRUE(n) << n.error().Text();
    all.push_back(n->get());
    nodes.push_back(std::move(*n));
  }
  VelhaNode& old = *all[0];
  ASSERT_FALSE(old.InitLeader());
  ASSERT_FALSE(old.Start());
  std::string last;
  ASSERT_TRUE(scenario::WaitFor(seconds(60), milliseconds(200),
                                [&](std::string& l) {
                                  l = scenario::Value(old, "SELECT state FROM velha.status_v WHERE id = 1");
                                  return l == "LEADER_RW";
                                },
                                last))
      << last;
  ASSERT_EQ(scenario::Value(old, "CREATE TABLE probe (n bigint PRIMARY KEY, node int); SELECT 'ok'", "postgres"),
            "ok");
  ASSERT_EQ(scenario::Value(old, "SELECT velha.set_sync_standbys_min(1)"), "t");
  for (int i = 1; i < 3; ++i) {
    ASSERT_FALSE(all[i]->AddFrom(old));
    ASSERT_FALSE(all[i]->Start());
  }
  ASSERT_TRUE(scenario::WaitFor(seconds(30), milliseconds(200),
                                [&](std::string& l) { return scenario::GroupFormed(1, all, l); }, last))
      << last;

  KeeperEmulator keeper(all);
  WriteProbe probe({all[0], all[1], all[2]});
  auto wait_acks = [&](int node, size_t more) {
    const size_t before = probe.AckCount(node);
    std::string l;
    return scenario::WaitFor(seconds(30), milliseconds(20), [&](std::string&) {
      return probe.AckCount(node) >= before + more;
    }, l);
  };
  ASSERT_TRUE(wait_acks(1, 20));

  ASSERT_FALSE(old.AllowReplication(false));
  const long lone = 1000000000;
  ASSERT_EQ(scenario::Value(old,
                            fmt::format("SET synchronous_commit = local; INSERT INTO probe VALUES ({}, 1); "
                                        "SELECT 'ok'",
                                        lone),
                            "postgres"),
            "ok");
  ASSERT_FALSE(old.Freeze());
  int leader = 0;
  scenario::WaitFor(seconds(45), milliseconds(100),
                    [&](std::string&) {
                      for (int i : {1, 2})
                        if (scenario::Value(*all[i], fmt::format("SELECT state FROM velha.status_v WHERE id = {}",
                                                                 i + 1)) == "LEADER_RW")
                          leader = i + 1;
                      return leader != 0;
                    },
                    last);
  ASSERT_NE(leader, 0) << scenario::Events(*all[1]) << scenario::Events(*all[2]);
  VelhaNode& nl = *all[leader - 1];
  ASSERT_TRUE(wait_acks(leader, 20));
  ASSERT_FALSE(old.Thaw());

  ASSERT_TRUE(scenario::WaitFor(seconds(90), milliseconds(250),
                                [&](std::string& l) {
                                  l = scenario::Value(old, "SELECT leader_id || ' ' || state FROM velha.status_v "
                                                           "WHERE id = 1");
                                  return l == fmt::format("{} FOLLOWER", leader) &&
                                         old.LogContains("velha: rewound at") &&
                                         scenario::Value(old, "SELECT status FROM pg_stat_wal_receiver",
                                                         "postgres") == "streaming";
                                },
                                last))
      << last << "\n"
      << scenario::Events(old) << ReadText(old.DataDir() + "/pg_velha/rewind.log");
  EXPECT_TRUE(old.LogContains("velha: rewinding from node")) << scenario::Events(old);
  ASSERT_TRUE(wait_acks(leader, 20));
  probe.Stop();
  EXPECT_EQ(probe.TwoWritable(), "");
  for (VelhaNode* n : all) {
    std::string missing;
    EXPECT_TRUE(scenario::WaitFor(seconds(30), milliseconds(200),
                                  [&](std::string& l) {
                                    l = scenario::MissingAcked(*n, probe.Acks());
                                    return l.empty();
                                  },
                                  last))
        << "node " << n->Id() << ": " << last;
    EXPECT_EQ(scenario::Value(*n, fmt::format("SELECT count(*) FROM probe WHERE n = {}", lone), "postgres"), "0")
        << "node " << n->Id();
  }
  EXPECT_EQ(scenario::Value(nl, "SELECT state FROM velha.status_v WHERE id = 1"), "FOLLOWER");
}

}  // namespace
}  // namespace vvz::platformtest
