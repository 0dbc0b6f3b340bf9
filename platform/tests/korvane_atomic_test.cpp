// Transactions that write on several groups commit on all of them or on
// none: also when a server is killed at each step of the commit (held
// there), and through a loop of kills at random moments under writers.
// Writers of one global table on two groups that wait for each other end
// with one deadlock failure; a group in recovery gives a connection error.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/format.h"
#include "internal/pg/quote.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::platformtest {
namespace {

class AtomicTest : public KorvaneClusterTest {
 protected:
  void SetUp() override {
    KorvaneClusterTest::SetUp();
    if (HasFatalFailure()) return;
    if (!ready_) {
      // Leftovers are taken up after a second.
      for (int id = 1; id <= kGroups; ++id) {
        Exec(id, "ALTER SYSTEM SET korvane.monitor_dxact_timeout = '1s'");
        Exec(id, "SELECT pg_reload_conf()");
      }
      Exec(1, "CREATE TABLE at (k int PRIMARY KEY, t int) WITH (distributed_by = 'k', num_parts = 6)");
      ready_ = true;
    }
  }

  // n keys of the table's partitions on group id, from the first one above after.
  static std::vector<int> KeysOn(int id, int n, int after) {
    auto rows = Rows(1, fmt::format("SELECT g FROM generate_series({}, {}) g WHERE EXISTS (SELECT 1 FROM korvane.parts p"
                                    " WHERE p.rel = 'at'::regclass AND p.rgid = {} AND"
                                    " satisfies_hash_partition('at'::regclass, 6, p.pnum, g)) ORDER BY g LIMIT {}",
                                    after + 1, after + 100000, id, n));
    std::vector<int> keys;
    for (const auto& r : rows) keys.push_back(std::stoi(r[0].value_or("0")));
    return keys;
  }

  // One transaction's INSERT: two rows on each group of ids, all tagged t.
  static std::string Insert(int t, const std::vector<int>& ids) {
    std::string values;
    for (int id : ids) {
      for (int k : KeysOn(id, 2, t * 1000)) values += fmt::format("{}({}, {})", values.empty() ? "" : ", ", k, t);
    }
    return "INSERT INTO at VALUES " + values;
  }

  static int RowsOf(int t) { return std::stoi(Value(2, fmt::format("SELECT count(*) FROM at WHERE t = {}", t))); }

  static bool NothingPrepared() {
    return Eventually([] {
      for (int id = 1; id <= kGroups; ++id) {
        auto s = Session::Open(Group(id).server->ConnString());
        if (!s) return false;
        auto v = (*s)->Value("SELECT count(*) FROM pg_prepared_xacts");
        if (!v || *v != "0") return false;
      }
      return true;
    });
  }

  static void Crash(int id) { Group(id).server->Crash(); }
  // A killed server's last processes may still be going away: until they
  // have, its shared memory is in use and the start fails.
  static void Start(int id) {
    core::Error err;
    EXPECT_TRUE(Eventually([&] { return !(err = Group(id).server->Start()); }, std::chrono::seconds(30)))
        << err.Text();
  }

  static inline bool ready_ = false;
};

TEST_F(AtomicTest, TransactionsOverSeveralGroupsCommitWholeOrNotAtAll) {
  struct Case {
    std::string name;
    int coordinator;
    std::vector<int> groups;
  };
  int t = 0;
  for (const auto& c : std::vector<Case>{{"this group and another", 1, {1, 2}},
                                         {"two other groups", 1, {2, 3}},
                                         {"every group", 2, {1, 2, 3}},
                                         {"one other group", 3, {1}}}) {
    SCOPED_TRACE(c.name);
    ++t;
    Exec(c.coordinator, Insert(t, c.groups));
    EXPECT_EQ(RowsOf(t), 2 * static_cast<int>(c.groups.size()));
  }

  // A part that cannot be prepared rolls the whole transaction back.
  const int pnum = std::stoi(Value(3, "SELECT min(pnum) FROM korvane.parts WHERE rel = 'at'::regclass AND rgid = 3"));
  Exec(3, fmt::format("SET korvane.broadcast_ddl = off;"
                      "CREATE FUNCTION at_refuse() RETURNS trigger LANGUAGE plpgsql AS"
                      " $$BEGIN RAISE EXCEPTION 'refused at commit'; END$$;"
                      "CREATE CONSTRAINT TRIGGER at_refuse AFTER INSERT ON at_{} DEFERRABLE INITIALLY DEFERRED"
                      " FOR EACH ROW WHEN (NEW.t < 0) EXECUTE FUNCTION at_refuse()",
                      pnum));
  {
    auto s = Connect(1);
    ASSERT_TRUE(s);
    auto err = s->Exec(Insert(-1, {1, 2, 3}));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("refused at commit"), std::string::npos) << err.Text();
    EXPECT_EQ(RowsOf(-1), 0);
  }
  // The user cannot prepare such a transaction.
  {
    auto s = Connect(1);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Exec("BEGIN; " + Insert(100, {1, 2})));
    auto err = s->Exec("PREPARE TRANSACTION 'at_user'");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("cannot prepare a transaction that used other replication groups"), std::string::npos)
        << err.Text();
    EXPECT_EQ(RowsOf(100), 0);
  }
  EXPECT_TRUE(NothingPrepared());
}

// A directory the servers (which may run as another account) can write to.
std::string HoldDir() {
  std::string dir = (std::filesystem::temp_directory_path() / "kvholdXXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return "";
  chmod(dir.c_str(), 0777);
  return dir;
}

TEST_F(AtomicTest, ServerKilledAtEachStepOfTheCommit) {
  struct Case {
    std::string step;   // where the coordinator holds its commit
    int killed;         // 1 is the coordinator
    bool committed;     // what every group shows afterwards
    bool acknowledged;  // what the client was told
  };
  const std::string dir = HoldDir();
  ASSERT_FALSE(dir.empty());
  int t = 200;
  // A group lost before the decision rolls everything back (the session
  // with it is still to be ended then); after it, the monitor finishes.
  for (const auto& c : std::vector<Case>{{"prepared", 1, false, false},
                                         {"prepared", 2, false, false},
                                         {"decided", 1, true, false},
                                         {"decided", 3, true, true}}) {
    SCOPED_TRACE(fmt::format("held at {}, group {} killed", c.step, c.killed));
    ++t;
    const std::string hold = fmt::format("{}/hold{}", dir, t);
    std::ofstream(hold).put('x');
    auto s = Connect(1);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Exec(fmt::format("SET korvane.hold_commit = {}", pg::QL(c.step + ":" + hold))));
    const std::string insert = Insert(t, {1, 2, 3});
    core::Error result;
    std::thread writer([&] { result = s->Exec(insert); });
    EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(hold + ".reached"); }));
    Crash(c.killed);
    std::filesystem::remove(hold);
    writer.join();
    EXPECT_EQ(!result, c.acknowledged) << result.Text();
    ASSERT_NO_FATAL_FAILURE(Start(c.killed));
    EXPECT_TRUE(NothingPrepared());
    EXPECT_EQ(RowsOf(t), c.committed ? 6 : 0);
  }
  std::filesystem::remove_all(dir);
}

// Writers that each keep one connection to one group; each transaction one
// 8-row INSERT over two groups or more, tagged with its own number.
class Writers {
 public:
  Writers(std::vector<int> coordinators, std::vector<int> keys) : keys_(std::move(keys)) {
    for (size_t w = 0; w < coordinators.size(); ++w)
      threads_.emplace_back([this, w, id = coordinators[w]] { Run(static_cast<int>(w), id); });
  }
  ~Writers() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& th : threads_)
      if (th.joinable()) th.join();
  }
  int Acked() const { return acked_count_.load(); }
  std::set<int> AckedSet() {
    std::lock_guard<std::mutex> l(mu_);
    return acked_;
  }
  int Sent() const { return sent_.load(); }

 private:
  void Run(int w, int id) {
    std::mt19937 rnd(static_cast<unsigned>(w) + 7);
    std::unique_ptr<Session> s;
    for (int n = 0; !stop_; ++n) {
      if (!s) {
        auto opened = Session::Open(KorvaneClusterTest::Group(id).server->ConnString());
        if (!opened) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        s = std::move(*opened);
        (void)s->Exec("SET statement_timeout = '60s'");
      }
      const int t = (w + 1) * 1000000 + n;
      // Eight of the keys, which lie on every group; rows are keyed by (k, t).
      std::vector<int> keys = keys_;
      std::shuffle(keys.begin(), keys.end(), rnd);
      std::string values;
      for (int i = 0; i < 8; ++i) values += fmt::format("{}({}, {})", i ? ", " : "", keys[i], t);
      ++sent_;
      auto err = s->Exec("INSERT INTO aw VALUES " + values);
      if (!err) {
        std::lock_guard<std::mutex> l(mu_);
        acked_.insert(t);
        ++acked_count_;
      } else {
        s.reset();
      }
    }
  }

  std::vector<int> keys_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> acked_count_{0};
  std::atomic<int> sent_{0};
  std::mutex mu_;
  std::set<int> acked_;
};

// A longer run: --gtest_repeat (each repetition draws other victims).
TEST_F(AtomicTest, RandomKillsUnderWriters) {
  constexpr int kRounds = 8;
  Exec(1, "CREATE TABLE aw (k int, t int, PRIMARY KEY (k, t)) WITH (distributed_by = 'k', num_parts = 6)");
  std::vector<int> keys;
  for (int id = 1; id <= kGroups; ++id)
    for (int k : KeysOn(id, 4, 0)) keys.push_back(k);
  const auto start = std::chrono::steady_clock::now();
  Writers writers({1, 1, 2, 3}, keys);
  const unsigned seed = std::random_device{}();
  std::printf("victims drawn with seed %u\n", seed);
  std::mt19937 rnd(seed);
  for (int round = 0; round < kRounds; ++round) {
    const int before = writers.Acked();
    // Some commits between two faults.
    EXPECT_TRUE(Eventually([&] { return writers.Acked() > before; })) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 400));
    const int victim = 1 + static_cast<int>(rnd() % kGroups);
    Crash(victim);
    ASSERT_NO_FATAL_FAILURE(Start(victim));
  }
  writers.Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("%d rounds in %lld s: %d transactions sent, %d acknowledged\n", kRounds,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(took).count()), writers.Sent(),
              writers.Acked());

  EXPECT_TRUE(NothingPrepared());
  // Every transaction is there whole or not at all; every acknowledged one is there.
  auto counts = Rows(2, "SELECT t, count(*) FROM aw GROUP BY t");
  int partial = 0;
  std::set<int> present;
  for (const auto& r : counts) {
    const int t = std::stoi(r[0].value_or("0"));
    const int n = std::stoi(r[1].value_or("0"));
    if (n != 8) ++partial;
    present.insert(t);
  }
  EXPECT_EQ(partial, 0);
  int lost = 0;
  for (int t : writers.AckedSet())
    if (!present.count(t)) ++lost;
  EXPECT_EQ(lost, 0);
}

TEST_F(AtomicTest, WritersOfAGlobalTableOnTwoGroupsEndWithOneDeadlock) {
  // A gate after each INSERT's own rows and before they are forwarded, so
  // that both writers hold their rows on their own group first.
  Exec(1, "CREATE TABLE gt (id int PRIMARY KEY, v text) WITH (global)");
  Exec(1, "CREATE FUNCTION gt_gate() RETURNS trigger LANGUAGE plpgsql AS"
          " $$BEGIN PERFORM pg_advisory_xact_lock_shared(4242); RETURN NULL; END$$");
  Exec(1, "CREATE TRIGGER a_gate AFTER INSERT ON gt FOR EACH STATEMENT EXECUTE FUNCTION gt_gate()");
  std::vector<std::unique_ptr<Session>> gates;
  for (int id : {1, 2}) {
    gates.push_back(Connect(id));
    ASSERT_TRUE(gates.back());
    ASSERT_FALSE(gates.back()->Exec("SELECT pg_advisory_lock(4242)"));
  }
  std::vector<std::string> states(2);
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      auto s = Connect(w + 1);
      if (!s) return;
      auto err = s->Exec(fmt::format("SET statement_timeout = '120s'; INSERT INTO gt VALUES (1, 'writer {}')", w + 1));
      states[w] = err ? s->LastState() : "ok";
    });
  }
  EXPECT_TRUE(Eventually([] {
    return Value(1, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") == "1" &&
           Value(2, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") == "1";
  }));
  const auto released = std::chrono::steady_clock::now();
  for (auto& g : gates) ASSERT_FALSE(g->Exec("SELECT pg_advisory_unlock(4242)"));
  for (auto& th : writers) th.join();
  std::printf("the writers ended %lld ms after the gate opened\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - released)
                                         .count()));
  std::multiset<std::string> outcomes(states.begin(), states.end());
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"40P01", "ok"}));
  EXPECT_EQ(SameEverywhere("SELECT string_agg(id || ' ' || v, ',') FROM gt"),
            states[0] == "ok" ? "1 writer 1" : "1 writer 2");

  // Many upserts over the same keys from both groups: each ends, none at
  // the time-out; the failures are those a client retries (a deadlock, a
  // concurrent update, the other group's row inserted first).
  Exec(1, "DROP TRIGGER a_gate ON gt");
  std::mutex mu;
  std::map<std::string, int> failures;
  writers.clear();
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      auto s = Connect(w + 1);
      if (!s) return;
      std::mt19937 rnd(static_cast<unsigned>(w));
      for (int i = 0; i < 150; ++i) {
        auto err = s->Exec(fmt::format("INSERT INTO gt SELECT g, 'w{0} {1}' FROM unnest(ARRAY[{2}, {3}]) g"
                                       " ON CONFLICT (id) DO UPDATE SET v = excluded.v",
                                       w, i, rnd() % 10, 10 + rnd() % 10));
        if (err) {
          std::lock_guard<std::mutex> l(mu);
          ++failures[s->LastState()];
        }
      }
    });
  }
  for (auto& th : writers) th.join();
  for (const auto& [state, n] : failures) {
    std::printf("upserts failed with %s: %d\n", state.c_str(), n);
    EXPECT_TRUE(state == "40P01" || state == "40001" || state == "23505") << state;
  }
  SameEverywhere("SELECT string_agg(id || ' ' || v, ',' ORDER BY id) FROM gt");
}

// The session with another group broken before the commit (its backend
// ended, as by a restart of that server): the commit fails as a connection
// failure, which a client may simply try again, and nothing is committed.
TEST_F(AtomicTest, APartWhoseSessionBrokeFailsTheCommitAsAConnectionFailure) {
  const int t = 300;
  auto s = Connect(1);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Exec("BEGIN; " + Insert(t, {1, 2})));
  auto pid = s->Value("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid);
  const std::string remote = fmt::format("FROM pg_stat_activity WHERE application_name = 'korvane:1:{}'", *pid);
  ASSERT_EQ(Value(2, "SELECT count(pg_terminate_backend(pid)) " + remote), "1");
  ASSERT_TRUE(Eventually([&] { return Value(2, "SELECT count(*) " + remote) == "0"; }));
  auto err = s->Exec("COMMIT");
  ASSERT_TRUE(err);
  EXPECT_EQ(s->LastState(), "08006") << err.Text();
  EXPECT_TRUE(NothingPrepared());
  EXPECT_EQ(RowsOf(t), 0);
  // Tried again, it goes through.
  Exec(1, Insert(t, {1, 2}));
  EXPECT_EQ(RowsOf(t), 4);
}

// A row of a global table committed on another group after this
// transaction's session there took its snapshot (sessions with other groups
// are repeatable read): the forwarded update misses it there, which is a
// concurrent commit to retry, never copies that differ.
TEST_F(AtomicTest, AForwardedUpdateThatMissesARowCommittedSinceItsSnapshotIsASerializationFailure) {
  Exec(1, "CREATE TABLE gu (id int PRIMARY KEY, v text) WITH (global)");
  const int onTwo = KeysOn(2, 1, 0).at(0);
  auto u = Connect(1);
  ASSERT_TRUE(u);
  // The session with group 2 and its snapshot, made by a read there.
  ASSERT_FALSE(u->Exec(fmt::format("BEGIN; SELECT count(*) FROM at WHERE k = {}", onTwo)));
  Exec(1, "INSERT INTO gu VALUES (1, 'inserted')");
  auto err = u->Exec("UPDATE gu SET v = 'updated' WHERE id = 1");
  ASSERT_TRUE(err);
  EXPECT_EQ(u->LastState(), "40001") << err.Text();
  ASSERT_FALSE(u->Exec("ROLLBACK"));
  ASSERT_FALSE(u->Exec("UPDATE gu SET v = 'updated' WHERE id = 1"));
  EXPECT_EQ(SameEverywhere("SELECT string_agg(id || ' ' || v, ',') FROM gu"), "1 updated");
}

TEST_F(AtomicTest, AGroupInRecoveryGivesAConnectionError) {
  Exec(1, "CREATE TABLE rt (k int PRIMARY KEY, v int) WITH (distributed_by = 'k', num_parts = 3)");
  Exec(1, "CREATE TABLE rg (k int PRIMARY KEY, v int) WITH (global)");
  const std::string key = Value(1, "SELECT g FROM generate_series(1, 1000) g WHERE EXISTS (SELECT 1 FROM korvane.parts p"
                                   " WHERE p.rel = 'rt'::regclass AND p.rgid = 2 AND"
                                   " satisfies_hash_partition('rt'::regclass, 3, p.pnum, g)) LIMIT 1");
  // Group 2 comes back as a standby: in recovery, read-only.
  auto& server = *Group(2).server;
  ASSERT_FALSE(server.Stop());
  std::ofstream(server.DataDir() + "/standby.signal").put('\n');
  ASSERT_FALSE(server.Start());
  ASSERT_EQ(Value(2, "SELECT pg_is_in_recovery()"), "t");
  for (const std::string& sql : {"INSERT INTO rt VALUES (" + key + ", 1)", std::string("INSERT INTO rg VALUES (1, 1)")}) {
    auto s = Connect(1);
    ASSERT_TRUE(s);
    auto err = s->Exec(sql);
    ASSERT_TRUE(err) << sql;
    EXPECT_EQ(s->LastState().substr(0, 2), "08") << sql << ": " << err.Text();
    EXPECT_NE(err.Text().find("replication group 2 does not take writes now"), std::string::npos) << err.Text();
  }
  // Once it leads again, the same writes go through.
  Exec(2, "SELECT pg_promote()");
  EXPECT_TRUE(Eventually([] { return Value(2, "SELECT pg_is_in_recovery()") == "f"; }));
  Exec(1, "INSERT INTO rt VALUES (" + key + ", 1)");
  Exec(1, "INSERT INTO rg VALUES (1, 1)");
  EXPECT_EQ(SameEverywhere("SELECT (SELECT count(*) FROM rt) || ' ' || (SELECT count(*) FROM rg)"), "1 1");
}

}  // namespace
}  // namespace vvz::platformtest
