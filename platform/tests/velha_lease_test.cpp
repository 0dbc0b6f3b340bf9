// The leader's lease in the commit path, and the worker's own conduct, in
// velha groups of three real PostgreSQL 15 nodes on loopback.
//
// Each race is held open on purpose, one side stopped in its window:
//  - a leader frozen past its lease, a new leader elected and writing, then
//    thawed with an INSERT waiting in its socket while its worker is still
//    held: the INSERT fails at its commit (no worker has fenced anything),
//    with and without synchronous standbys, writers on every node sending
//    throughout;
//  - a commit waiting for its synchronous standbys while the leader's
//    worker is held until the lease has run out, then let through by the
//    standby: the session ends without an answer, never with a success.
// And the worker: a slot dropped by hand is made again; an error in the
// worker (no slot free) is logged and the worker goes on; a smart shutdown
// of a follower finishes although its peers keep sessions on it.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/testsupport/postgres/postgres.h"
#include "internal/testsupport/postgres/process.h"
#include "platform/tests/velha_group.h"
#include "platform/tests/velha_scenario.h"

namespace vvz::platformtest {
namespace {

using namespace scenario;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Group {
  std::vector<std::unique_ptr<VelhaNode>> nodes;
  std::vector<VelhaNode*> all;
};

std::string OwnRow(const VelhaNode& n, const std::string& cols) {
  return Value(n, fmt::format("SELECT {} FROM velha.status_v WHERE id = {}", cols, n.Id()));
}

// Leader 1 and two followers, the leader's minimum of synchronous standbys
// as given; conf, when given, goes into node 1's settings before it starts.
void MakeGroup(int sync_min, Group& g, const std::string& conf = "") {
  const GroupSecrets secrets = TestSecrets();
  for (int id = 1; id <= 3; id++) {
    auto n = VelhaNode::Make(id, secrets);
    ASSERT_TRUE(n) << n.error().Text();
    g.all.push_back(n->get());
    g.nodes.push_back(std::move(*n));
  }
  VelhaNode& n1 = *g.all[0];
  ASSERT_FALSE(n1.InitLeader());
  if (!conf.empty()) {
    ASSERT_FALSE(n1.AppendConf(conf));
  }
  ASSERT_FALSE(n1.Start());
  std::string last;
  ASSERT_TRUE(WaitFor(seconds(60), milliseconds(200),
                      [&](std::string& l) {
                        l = OwnRow(n1, "state");
                        return l == "LEADER_RW";
                      },
                      last))
      << last;
  ASSERT_EQ(Value(n1, "CREATE TABLE probe (n bigint PRIMARY KEY, node int NOT NULL); SELECT 'ok'", "postgres"), "ok");
  ASSERT_EQ(Value(n1, fmt::format("SELECT velha.set_sync_standbys_min({})", sync_min)), "t");
  for (size_t i = 1; i < g.all.size(); i++) {
    ASSERT_FALSE(g.all[i]->AddFrom(n1));
    ASSERT_FALSE(g.all[i]->Start());
  }
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(200), [&](std::string& l) { return GroupFormed(1, g.all, l); },
                      last))
      << last;
}

// One statement sent on a session of its own and answered later: what the
// client saw in the end.
class Pending {
 public:
  enum class Outcome { kWaiting, kSuccess, kError, kConnectionLost };
  Pending(const VelhaNode& node, std::string sql) {
    conn_ = PQconnectdb(fmt::format("host=127.0.0.1 port={} dbname=postgres user=postgres password='{}' "
                                    "connect_timeout=5",
                                    node.Port(), TestSecretsPassword())
                            .c_str());
    ok_ = PQstatus(conn_) == CONNECTION_OK;
    sql_ = std::move(sql);
  }
  ~Pending() {
    if (thread_.joinable()) thread_.join();
    PQfinish(conn_);
  }
  bool Connected() const { return ok_; }
  // Runs a statement at once, in the foreground.
  bool Run(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const bool good = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return good;
  }
  void Send() {
    thread_ = std::thread([this] {
      PGresult* r = PQexec(conn_, sql_.c_str());
      std::lock_guard lock(mu_);
      const auto st = PQresultStatus(r);
      if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) outcome_ = Outcome::kSuccess;
      else if (PQstatus(conn_) != CONNECTION_OK) outcome_ = Outcome::kConnectionLost;
      else outcome_ = Outcome::kError;
      const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      sqlstate_ = state ? state : "";
      message_ = PQresultErrorMessage(r);
      PQclear(r);
    });
  }
  // Waits for the answer within the limit.
  Outcome Wait(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        if (outcome_ != Outcome::kWaiting) break;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    std::lock_guard lock(mu_);
    return outcome_;
  }
  std::string Said() {
    std::lock_guard lock(mu_);
    return fmt::format("sqlstate {}: {}", sqlstate_, message_);
  }
  std::string SqlState() {
    std::lock_guard lock(mu_);
    return sqlstate_;
  }
  int BackendPid() const { return PQbackendPID(conn_); }

 private:
  static std::string TestSecretsPassword() {
    std::string pw = TestSecrets().su_password, out;
    for (char c : pw) {
      if (c == '\'' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }
  PGconn* conn_ = nullptr;
  bool ok_ = false;
  std::string sql_;
  std::thread thread_;
  std::mutex mu_;
  Outcome outcome_ = Outcome::kWaiting;
  std::string sqlstate_, message_;
};

// A follower of the group that is LEADER_RW now (0: none within the time).
int NewLeader(const Group& g, Clock::duration within) {
  int found = 0;
  std::string last;
  WaitFor(within, milliseconds(100),
          [&](std::string&) {
            for (size_t i = 1; i < g.all.size(); i++) {
              if (OwnRow(*g.all[i], "state") == "LEADER_RW") found = g.all[i]->Id();
            }
            return found != 0;
          },
          last);
  return found;
}

// The server's clock now, as clock_timestamp() gives it (one machine's).
int64_t ServerClockUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct FrozenLeaderCase {
  const char* name;
  int sync_min;  // the leader's minimum of synchronous standbys
};

class VelhaFrozenLeaderTest : public ::testing::TestWithParam<FrozenLeaderCase> {};

// The leader frozen past its lease while writers on every node keep
// sending, a follower elected and writing, then the old leader's server
// thawed with its worker still held: its queued INSERT and everything its
// own writer sends fail at their commit, though nothing has fenced it.
TEST_P(VelhaFrozenLeaderTest, ItAcknowledgesNothingOnceANewLeaderWrites) {
  const bool sync = GetParam().sync_min > 0;
  Group g;
  MakeGroup(GetParam().sync_min, g);
  if (HasFatalFailure()) return;
  VelhaNode& n1 = *g.all[0];
  std::string last;
  if (sync) {
    ASSERT_TRUE(WaitFor(seconds(20), milliseconds(200),
                        [&](std::string& l) {
                          l = Value(n1, "SHOW synchronous_standby_names", "postgres");
                          return l == "ANY 1 (velha_node_2, velha_node_3)";
                        },
                        last))
        << last;
  }
  KeeperEmulator keeper(g.all);
  WriteProbe probe(std::vector<const VelhaNode*>(g.all.begin(), g.all.end()));
  Pending insert(n1, "INSERT INTO probe VALUES (1000001, 1)");
  ASSERT_TRUE(insert.Connected());
  ASSERT_TRUE(insert.Run("INSERT INTO probe VALUES (1000000, 1)")) << "the leader takes writes with its lease";
  ASSERT_TRUE(WaitFor(seconds(20), milliseconds(20), [&](std::string&) { return probe.AckCount(1) >= 5; }, last))
      << "the probe writes nothing on the leader";
  const long worker = n1.WorkerPid();
  ASSERT_GT(worker, 0);

  ASSERT_FALSE(n1.Freeze());
  const int64_t frozen_us = ServerClockUs();  // every process of the server stopped
  insert.Send();                              // waits in the frozen server's socket
  const int leader = NewLeader(g, seconds(45));
  ASSERT_NE(leader, 0) << Events(*g.all[1]) << Events(*g.all[2]);
  VelhaNode& nl = *g.all[leader - 1];
  ASSERT_TRUE(
      WaitFor(seconds(30), milliseconds(20), [&](std::string&) { return probe.AckCount(leader) >= 5; }, last))
      << "the new leader takes no writes\n"
      << Events(nl);

  // The server goes on, its worker does not: nothing has fenced the old
  // leader but the check in its commits. Its own writer, blocked in an
  // INSERT sent during the freeze, goes on sending while the worker is held.
  ASSERT_FALSE(n1.Thaw(worker));
  const auto outcome = insert.Wait(seconds(30));
  EXPECT_NE(outcome, Pending::Outcome::kSuccess) << "the old leader acknowledged a commit after its lease";
  EXPECT_EQ(outcome, Pending::Outcome::kError) << insert.Said();
  EXPECT_EQ(insert.SqlState(), "25006") << insert.Said();
  EXPECT_NE(insert.Said().find("holds no lease"), std::string::npos) << insert.Said();
  std::this_thread::sleep_for(seconds(2));
  ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGCONT), 0);

  // It steps down and follows; its refused row is nowhere.
  ASSERT_TRUE(WaitFor(seconds(90), milliseconds(250),
                      [&](std::string& l) {
                        l = Value(n1, "SELECT pg_is_in_recovery()", "postgres") + "|" + OwnRow(n1, "leader_id");
                        return l == fmt::format("t|{}", leader);
                      },
                      last))
      << last << "\n"
      << Events(n1);
  ASSERT_TRUE(
      WaitFor(seconds(30), milliseconds(20), [&](std::string&) { return probe.AckCount(leader) >= 10; }, last));
  probe.Stop();
  EXPECT_EQ(Value(nl, "SELECT count(*) FROM probe WHERE n = 1000001", "postgres"), "0");
  EXPECT_EQ(Value(nl, "SELECT count(*) FROM probe WHERE n = 1000000", "postgres"), "1");

  // The oracle: the old leader acknowledged no row written after its
  // freeze, so none after the new leader's first; no acknowledged row is
  // lost, except, without synchronous standbys, one the old leader wrote
  // before the freeze and had not streamed.
  const auto acks = probe.Acks();
  EXPECT_EQ(probe.AckedAfter(1, leader), "");
  std::vector<WriteProbe::Ack> kept;
  for (const auto& a : acks) {
    EXPECT_FALSE(a.node == 1 && a.server_us > frozen_us)
        << "row " << a.n << " written by the old leader " << a.server_us - frozen_us << " us after its freeze";
    if (sync || a.node != 1) kept.push_back(a);
  }
  EXPECT_EQ(MissingAcked(nl, kept), "");
  size_t unstreamed = 0;
  if (!sync) unstreamed = MissingAcked(nl, acks).empty() ? 0 : 1;
  std::cout << fmt::format("{}: node 1 -> node {}, {} acknowledgements, {} of node 1{}\n", GetParam().name, leader,
                           acks.size(), probe.AckCount(1),
                           unstreamed ? ", some of them acknowledged before the freeze and never streamed" : "");
}

INSTANTIATE_TEST_SUITE_P(Modes, VelhaFrozenLeaderTest,
                         ::testing::Values(FrozenLeaderCase{"Asynchronous", 0}, FrozenLeaderCase{"Synchronous", 1}),
                         [](const ::testing::TestParamInfo<FrozenLeaderCase>& info) { return info.param.name; });

TEST(VelhaLeaseTest, ACommitWhoseLeaseRanOutWhileItWaitedIsNeverAnswered) {
  Group g;
  MakeGroup(2, g);  // every commit waits for both followers
  if (HasFatalFailure()) return;
  VelhaNode& n1 = *g.all[0];
  VelhaNode& n3 = *g.all[2];
  std::string last;
  ASSERT_TRUE(WaitFor(seconds(20), milliseconds(200),
                      [&](std::string& l) {
                        l = Value(n1, "SHOW synchronous_standby_names", "postgres");
                        return l == "ANY 2 (velha_node_2, velha_node_3)";
                      },
                      last))
      << last;
  const std::string receiver = Value(n3, "SELECT pid FROM pg_stat_wal_receiver", "postgres");
  ASSERT_GT(std::atol(receiver.c_str()), 0) << receiver;
  const pid_t wr3 = static_cast<pid_t>(std::atol(receiver.c_str()));

  // The commit is written and waits for node 3.
  ASSERT_EQ(::kill(wr3, SIGSTOP), 0);
  Pending insert(n1, "INSERT INTO probe VALUES (3000000, 1)");
  ASSERT_TRUE(insert.Connected());
  insert.Send();
  ASSERT_TRUE(WaitFor(seconds(20), milliseconds(100),
                      [&](std::string& l) {
                        l = Value(n1, fmt::format("SELECT wait_event FROM pg_stat_activity WHERE pid = {}",
                                                  insert.BackendPid()),
                                  "postgres");
                        return l == "SyncRep";
                      },
                      last))
      << last;

  // The worker is held until the lease is gone: a local commit is refused.
  const long worker = n1.WorkerPid();
  ASSERT_GT(worker, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGSTOP), 0);
  Pending probe(n1, "");
  ASSERT_TRUE(probe.Connected());
  ASSERT_TRUE(probe.Run("SET synchronous_commit = local"));
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(200),
                      [&](std::string&) { return !probe.Run("BEGIN; SELECT txid_current(); COMMIT"); }, last))
      << "the lease did not run out";

  // Node 3 answers: the commit is done, and no answer goes out.
  ASSERT_EQ(::kill(wr3, SIGCONT), 0);
  const auto outcome = insert.Wait(seconds(30));
  EXPECT_NE(outcome, Pending::Outcome::kSuccess) << "a commit acknowledged after its lease ran out";
  EXPECT_EQ(outcome, Pending::Outcome::kConnectionLost) << insert.Said();
  EXPECT_TRUE(n1.LogContains("the lease of this leader ran out while a transaction's commit was written")) << Events(n1);
  ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGCONT), 0);

  // The group goes on, with one leader or another.
  KeeperEmulator keeper(g.all);
  int leader = 0;
  ASSERT_TRUE(WaitFor(seconds(60), milliseconds(250),
                      [&](std::string& l) {
                        for (VelhaNode* n : g.all) {
                          if (GroupFormed(n->Id(), g.all, l)) leader = n->Id();
                        }
                        return leader != 0;
                      },
                      last))
      << last;
}

// The leader's upkeep of its members' slots, its worker's recovery from an
// error, and a follower's smart shutdown, in one group.
TEST(VelhaWorkerTest, SlotsAreMadeAgainErrorsAreSurvivedAndASmartShutdownEnds) {
  Group g;
  // Room for the members' two slots only.
  MakeGroup(0, g, "max_replication_slots = 2");
  if (HasFatalFailure()) return;
  VelhaNode& n1 = *g.all[0];
  KeeperEmulator keeper(g.all);
  auto drop_slot = [&](int id) {
    std::string last;
    return WaitFor(seconds(10), milliseconds(50),
                   [&](std::string& l) {
                     l = Value(n1,
                               fmt::format("SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots "
                                           "WHERE slot_name = 'velha_node_{0}' AND active_pid IS NOT NULL; "
                                           "SELECT pg_drop_replication_slot('velha_node_{0}'); SELECT 'dropped'",
                                           id),
                               "postgres");
                     return l == "dropped";
                   },
                   last);
  };
  auto streams = [&](int id, std::string& l) {
    l = Value(n1,
              fmt::format("SELECT (SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'velha_node_{0}') || '|' "
                          "|| (SELECT count(*) FROM pg_stat_replication WHERE application_name = 'velha_node_{0}' "
                          "AND state = 'streaming')",
                          id),
              "postgres");
    return l == "1|1";
  };
  std::string last;

  // Dropped by hand: made again, and the standby streams once more.
  ASSERT_TRUE(drop_slot(2));
  const auto dropped = Clock::now();
  ASSERT_TRUE(WaitFor(seconds(15), milliseconds(100), [&](std::string& l) { return streams(2, l); }, last))
      << last << "\n"
      << Events(n1);
  std::cout << fmt::format("slot of node 2 made again and streaming after {:.1f} s\n",
                           std::chrono::duration<double>(Clock::now() - dropped).count());
  EXPECT_TRUE(n1.LogContains("the slot velha_node_2 of member 2 was missing; created it again")) << Events(n1);

  // No slot free to make it again: the worker's error is logged, and the
  // worker goes on (its views stay fresh) until the slot can be made.
  // The slot dropped and its place taken in one go (again, should the
  // worker have been quicker).
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(50),
                      [&](std::string& l) {
                        l = Value(n1,
                                  "SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots "
                                  "WHERE slot_name = 'velha_node_3' AND active_pid IS NOT NULL; "
                                  "SELECT pg_drop_replication_slot('velha_node_3'); "
                                  "SELECT 'ok' FROM pg_create_physical_replication_slot('filler')",
                                  "postgres");
                        return l == "ok";
                      },
                      last))
      << last;
  ASSERT_TRUE(WaitFor(seconds(15), milliseconds(200),
                      [&](std::string&) { return n1.LogContains("all replication slots are in use"); }, last))
      << Events(n1);
  const long worker = n1.WorkerPid();
  std::this_thread::sleep_for(seconds(6));  // longer than a view waits for a stale worker
  EXPECT_EQ(OwnRow(n1, "state"), "LEADER_RW");
  EXPECT_EQ(n1.WorkerPid(), worker) << "the worker was started again instead of going on";
  ASSERT_EQ(Value(n1, "SELECT 'ok' FROM pg_drop_replication_slot('filler')", "postgres"), "ok");
  ASSERT_TRUE(WaitFor(seconds(15), milliseconds(100), [&](std::string& l) { return streams(3, l); }, last))
      << last << "\n"
      << Events(n1);

  // A smart shutdown of a follower waits for every session, its peers'
  // heartbeats among them: they end, and so does the shutdown.
  VelhaNode& n3 = *g.all[2];
  ASSERT_GE(std::stoi(Value(n3, "SELECT count(*) FROM pg_stat_activity WHERE application_name LIKE 'velha_%'",
                            "postgres")),
            1)
      << "the peers keep sessions on node 3";
  const auto t0 = Clock::now();
  EXPECT_FALSE(n3.Stop("smart", 40));
  std::cout << fmt::format("smart shutdown of a follower took {:.1f} s\n",
                           std::chrono::duration<double>(Clock::now() - t0).count());
  EXPECT_TRUE(n3.LogContains("the server is shutting down; ending the")) << Events(n3);
  ASSERT_FALSE(n3.Start());
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(200), [&](std::string& l) { return GroupFormed(1, g.all, l); }, last))
      << last;
}

// pgbench's average latency of a single-row insert on a node, 1 client;
// -1 when it could not run.
double InsertLatencyMs(const VelhaNode& n, int seconds) {
  auto bin = testsupport::postgres::BinDir();
  if (!bin) return -1;
  const std::string script = n.DataDir() + "/../insert.sql";
  {
    std::ofstream out(script);
    out << "INSERT INTO bench_rows (v) VALUES (1);\n";
  }
  if (GiveToServerAccount(script)) return -1;
  testsupport::postgres::RunOptions ro;
  ro.as_postgres = true;
  ro.env["PGPASSWORD"] = TestSecrets().su_password;
  auto r = testsupport::postgres::Run({*bin + "/pgbench", "-n", "-c", "1", "-T", std::to_string(seconds), "-f", script,
                                       "-h", "127.0.0.1", "-p", std::to_string(n.Port()), "-U", "postgres", "postgres"},
                                      ro);
  if (!r || r->exit_code != 0) return -1;
  const auto at = r->out.find("latency average = ");
  if (at == std::string::npos) return -1;
  return std::stod(r->out.substr(at + 18));
}

// For bench/velha_lease.sh: pgbench's single-row insert latency, 1 client,
// 30 s a run, on the leader of an asynchronous group of three, with every
// commit checked against the lease and with the check turned off on the
// same server, in turns, so that both sides
// meet the same group, the same settings and the same load.
TEST(VelhaLeaseCost, DISABLED_InsertLatencyWithAndWithoutTheCheck) {
  Group g;
  MakeGroup(0, g);
  if (HasFatalFailure()) return;
  const VelhaNode& leader = *g.all[0];
  ASSERT_EQ(Value(leader, "CREATE TABLE bench_rows (id bigserial PRIMARY KEY, v int); SELECT 'ok'", "postgres"), "ok");
  // ALTER SYSTEM runs in no transaction block: a statement of its own.
  const auto check = [&](bool on) -> std::string {
    auto s = leader.Connect("postgres");
    if (!s) return s.error().Text();
    if (auto e = (*s)->Exec(fmt::format("ALTER SYSTEM SET velha.lease_check = {}", on ? "on" : "off"))) return e.Text();
    auto v = (*s)->Value("SELECT pg_reload_conf()");
    return v ? *v : v.error().Text();
  };
  // Three turns a side; the median of each, and every run, since the
  // machine's other load moves them.
  std::vector<double> with, without;
  std::string runs;
  // Turns in the order on off, off on, on off: neither side always goes first.
  for (int turn = 0; turn < 3; ++turn) {
    for (bool on : {turn % 2 == 0, turn % 2 != 0}) {
      ASSERT_EQ(check(on), "t");
      std::this_thread::sleep_for(milliseconds(500));  // every backend has read the setting
      const double ms = InsertLatencyMs(leader, 30);
      ASSERT_GT(ms, 0);
      (on ? with : without).push_back(ms);
      runs += fmt::format(" {}{:.4f}", on ? "+" : "-", ms);
    }
  }
  ASSERT_EQ(check(true), "t");
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::cout << "insert latency runs ms (+ with the check, - without):" << runs << "\n";
  std::cout << fmt::format("insert latency ms (pgbench, 1 client, 3 x 30 s each, in turns on one leader, medians): "
                           "with the lease check {:.4f}, without {:.4f}, ratio {:.3f}\n",
                           median(with), median(without), median(with) / median(without));
}

}  // namespace
}  // namespace vvz::platformtest
