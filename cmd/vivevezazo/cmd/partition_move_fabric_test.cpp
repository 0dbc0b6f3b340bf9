// Partition moves and node addition under writers, as the tool runs them,
// on one cluster of simulated hosts with real node daemons: four groups
// made by `init` (one primary each on h1..h4, h5 spare for `nodes add`), a
// sharded table and one colocated with it, and a global table. One
// writer per group primary inserts into and updates every partition of
// both sharded tables all along, recording each acknowledgement. The cases
// run one after another on that cluster, each leaving it usable:
//
//   - five `tables sharded partmove`, each with the write stall of its
//     partition as the writers saw it;
//   - `rebalance -f` interrupted (SIGINT) once its first move is done, then
//     `cleanup --after-rebalance`: the pair stays together;
//   - `partmove` killed (SIGKILL) while writes are blocked: the node daemon
//     lifts the protection without an operator, the cleanup removes the rest;
//   - the destination's host cut off while a lock there holds the initial
//     copy, then SIGINT: the tool ends within seconds; after the heal the
//     advised cleanup repairs what is left;
//   - `nodes add` interrupted (SIGINT) during the copy of the global table:
//     maintenance mode is off without an operator, and the advised cleanup
//     removes the half-added group.
//
// The oracle at the end: every acknowledged row once, with its last
// acknowledged value, in the partition it hashes into on the group that
// holds that partition; the two tables' partitions on the same groups; no
// move object left on any group.

#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testsupport/hosts/hosts.h"

namespace vvz {
namespace {

using namespace std::chrono_literals;
using namespace testsupport::hosts;
using testsupport::fabric::Address;
using testsupport::fabric::Fabric;
using testsupport::fabric::Process;
using testsupport::fabric::RunResult;
using Clock = std::chrono::steady_clock;
using Table = std::vector<std::vector<std::string>>;

constexpr int kGroups = 4;
constexpr int kParts = 8;
constexpr long kSeedRows = 20000;
const char* const kTables[] = {"t", "t_c"};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Options of every session of the test: a host cut off ends a statement
// within seconds instead of minutes.
std::string Conninfo(int host, int port) {
  return SampleConn(host, port) +
         " connect_timeout=10 keepalives=1 keepalives_idle=2 keepalives_interval=1 keepalives_count=3 "
         "tcp_user_timeout=6000 application_name=move_test";
}

// One query on a session from the router's network; an error names the
// statement and the server's message.
core::Result<Table> Query(const Fabric& f, const std::string& conninfo, const std::string& sql) {
  core::Result<Table> out = core::Fail(core::New("not run"));
  auto err = f.InRouterNetwork([&] {
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      out = core::Fail(core::Errorf("connect: {}", PQerrorMessage(c)));
      PQfinish(c);
      return;
    }
    PGresult* r = PQexec(c, sql.c_str());
    const auto st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      out = core::Fail(core::Errorf("{}: {}", sql.substr(0, 200), PQresultErrorMessage(r)));
    } else {
      Table t;
      for (int i = 0; i < PQntuples(r); ++i) {
        t.emplace_back();
        for (int j = 0; j < PQnfields(r); ++j) t.back().emplace_back(PQgetvalue(r, i, j));
      }
      out = std::move(t);
    }
    PQclear(r);
    PQfinish(c);
  });
  if (err) return core::Fail(err);
  return out;
}

// What one writer statement came to.
enum class Outcome { Ok, Refused, Unknown };

// A libpq session that connects again after a failure.
class Session {
 public:
  explicit Session(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  ~Session() { Close(); }
  Outcome Exec(const std::string& sql) {
    if (!conn_) {
      conn_ = PQconnectdb(conninfo_.c_str());
      if (PQstatus(conn_) != CONNECTION_OK) {
        Close();
        return Outcome::Refused;  // nothing was sent
      }
      PQclear(PQexec(conn_, "set statement_timeout = '20s'"));
    }
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto st = PQresultStatus(r);
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const std::string code = state ? state : "";
    PQclear(r);
    if (st == PGRES_COMMAND_OK) return Outcome::Ok;
    // Refused before anything was written: a write block, a conflict, a
    // relation a finished move dropped. Any other failure (a lost
    // connection, a time-out that may have come during the commit) says
    // nothing of the outcome.
    static const std::set<std::string> kRefused = {"25006", "40001", "40P01", "55P03", "42P01", "55000"};
    if (kRefused.contains(code) && PQstatus(conn_) == CONNECTION_OK) return Outcome::Refused;
    Close();
    return Outcome::Unknown;
  }

 private:
  void Close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
  }
  std::string conninfo_;
  PGconn* conn_ = nullptr;
};

// What the writers expect of one table: the last acknowledged value of each
// row, and the values a row may hold after statements whose outcome is
// unknown (a row with only such values may also be missing).
struct Expected {
  std::map<long, std::string> acked;
  std::map<long, std::set<std::string>> maybe;
};

// One writer per group primary, cycling over the partitions: each round
// inserts a fresh key of the partition into both tables and now and then
// updates an earlier row of the first. Every statement's outcome is
// recorded with its partition and time.
class Writers {
 public:
  struct Event {
    int part;
    Clock::time_point at;
    bool ok;
  };
  // keys[w][p]: the keys of writer w in partition p.
  Writers(const Fabric& f, std::vector<std::string> conninfos, std::vector<std::vector<std::vector<long>>> keys)
      : fabric_(f), keys_(std::move(keys)) {
    state_.resize(conninfos.size());
    for (size_t w = 0; w < conninfos.size(); ++w)
      threads_.emplace_back([this, w, c = conninfos[w]] { (void)fabric_.InRouterNetwork([&] { Run(w, c); }); });
  }
  ~Writers() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  size_t Acks() const {
    std::lock_guard lock(mu_);
    return std::count_if(events_.begin(), events_.end(), [](const Event& e) { return e.ok; });
  }
  // The longest time between two acknowledged writes to the partition
  // around [from, to], and the writes refused there meanwhile.
  std::pair<Clock::duration, int> Stall(int part, Clock::time_point from, Clock::time_point to) const {
    std::vector<Clock::time_point> oks;
    int refused = 0;
    {
      std::lock_guard lock(mu_);
      for (const auto& e : events_) {
        if (e.part != part) continue;
        if (e.ok) oks.push_back(e.at);
        else if (e.at >= from && e.at <= to) ++refused;
      }
    }
    std::sort(oks.begin(), oks.end());
    Clock::duration worst{};
    for (size_t i = 1; i < oks.size(); ++i)
      if (oks[i] >= from && oks[i - 1] <= to) worst = std::max(worst, oks[i] - oks[i - 1]);
    return {worst, refused};
  }
  // The first acknowledged write to the partition after the moment.
  std::optional<Clock::time_point> FirstAckAfter(int part, Clock::time_point since) const {
    std::lock_guard lock(mu_);
    std::optional<Clock::time_point> first;
    for (const auto& e : events_)
      if (e.ok && e.part == part && e.at > since && (!first || e.at < *first)) first = e.at;
    return first;
  }
  // Read after Stop: what each table must hold, merged over the writers.
  void Merge(Expected (&out)[2], int& unknown) const {
    unknown = 0;
    for (const auto& s : state_) {
      for (int k = 0; k < 2; ++k) {
        for (const auto& [id, v] : s.exp[k].acked) out[k].acked[id] = v;
        for (const auto& [id, vs] : s.exp[k].maybe) {
          out[k].maybe[id].insert(vs.begin(), vs.end());
          unknown += static_cast<int>(vs.size());
        }
      }
    }
  }

 private:
  struct State {
    Expected exp[2];
  };
  void Note(int part, bool ok) {
    std::lock_guard lock(mu_);
    events_.push_back({part, Clock::now(), ok});
  }
  void Run(size_t w, const std::string& conninfo) {
    Session s(conninfo);
    State& st = state_[w];
    std::vector<size_t> next(kParts, 0);
    std::vector<std::vector<long>> updatable(kParts);
    for (long round = 1; !stop_; ++round) {
      const int p = static_cast<int>(round % kParts);
      if (next[p] >= keys_[w][p].size()) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      const long id = keys_[w][p][next[p]++];
      const std::string v = fmt::format("i{}", round);
      for (int k = 0; k < 2; ++k) {
        const auto o = s.Exec(fmt::format("insert into {} (id, v) values ({}, '{}')", kTables[k], id, v));
        if (o == Outcome::Ok) st.exp[k].acked[id] = v;
        if (o == Outcome::Unknown) st.exp[k].maybe[id].insert(v);
        if (o == Outcome::Ok && k == 0) updatable[p].push_back(id);
        if (o != Outcome::Unknown) Note(p, o == Outcome::Ok);
      }
      if (round % 3 == 0 && !updatable[p].empty()) {
        const size_t at = static_cast<size_t>(round * 7919) % updatable[p].size();
        const long target = updatable[p][at];
        const std::string u = fmt::format("u{}", round);
        const auto o = s.Exec(fmt::format("update t set v = '{}' where id = {}", u, target));
        if (o == Outcome::Ok) st.exp[0].acked[target] = u;
        if (o == Outcome::Unknown) {
          // Its value is not known any more: no later update of it.
          st.exp[0].maybe[target].insert(u);
          updatable[p].erase(updatable[p].begin() + static_cast<long>(at));
        }
        if (o != Outcome::Unknown) Note(p, o == Outcome::Ok);
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  const Fabric& fabric_;
  const std::vector<std::vector<std::vector<long>>> keys_;
  std::vector<State> state_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::thread> threads_;
};

class PartitionMoveFabricTest : public ::testing::Test {
 protected:
  void SetUp() override {
    started_ = Clock::now();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    auto h = Hosts::UpWithDaemons(core::Context::Background(),
                                  {.fabric = {.hosts = kGroups + 1}, .cluster = "local", .debug_log = false});
    ASSERT_TRUE(h) << h.error().Text();
    hosts_ = std::move(*h);
    ASSERT_NO_FATAL_FAILURE(InitFourGroups());
    ASSERT_NO_FATAL_FAILURE(FindPrimaries());
    std::printf("cluster of %d groups up after %.1f s\n", kGroups, Seconds(Clock::now() - started_));
  }
  void TearDown() override {
    if (writers_) writers_->Stop();
    std::printf("wall time %.1f s\n", Seconds(Clock::now() - started_));
  }

  Fabric& fabric() { return hosts_->fabric(); }

  // The sample specification with four shards, one leader each on h1..h4.
  void InitFourGroups() {
    std::string spec = SampleSpec();
    const auto topology = spec.find("\"Topology\"");
    ASSERT_NE(topology, std::string::npos) << spec;
    spec = spec.substr(0, topology) + "\"Topology\": {\n";
    for (int g = 1; g <= kGroups; ++g)
      spec += fmt::format("    \"shard-{}\": [{{\"host\": \"{}\", \"role\": \"leader\", \"pgPort\": 5432, "
                          "\"lumoPort\": 8000, \"velhaPort\": 25432}}]{}\n",
                          g, Address(g), g < kGroups ? "," : "");
    spec += "  }\n}\n";
    ASSERT_FALSE(fabric().WriteFile(hosts_->setup().tool_host, "/tmp/four-groups.json", spec));
    auto init = hosts_->Tool({"init", "-y", "-f", "/tmp/four-groups.json"}, std::chrono::minutes(15));
    ASSERT_EQ(init.exit_code, 0) << Tail(init.out) << Tail(init.err);
  }

  // The primary of every group among the instances of h1..h4.
  void FindPrimaries() {
    for (int host = 1; host <= kGroups; ++host) {
      for (int port : {5432}) {
        auto r = Query(fabric(), Conninfo(host, port),
                       "select current_setting('korvane.rgid', true), pg_is_in_recovery()");
        if (r && r->size() == 1 && (*r)[0][1] == "f" && !(*r)[0][0].empty())
          primary_[std::stoi((*r)[0][0])] = {host, port};
      }
    }
    ASSERT_EQ(primary_.size(), static_cast<size_t>(kGroups));
    for (int g = 1; g <= kGroups; ++g) ASSERT_TRUE(primary_.contains(g)) << "no primary of group " << g;
  }
  std::string GroupConn(int g) { return Conninfo(primary_[g].first, primary_[g].second); }
  // One value of a query on a group's primary, or "error: ...".
  std::string Value(int g, const std::string& sql) {
    auto r = Query(fabric(), GroupConn(g), sql);
    if (!r) return "error: " + r.error().Text();
    return r->empty() || (*r)[0].empty() ? "" : (*r)[0][0];
  }
  void Exec(int g, const std::string& sql) {
    auto r = Query(fabric(), GroupConn(g), sql);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The group of each partition of a table, as a group's catalogue says;
  // asked again while the group does not answer (a loaded machine, a
  // primary coming back), empty when it never does.
  std::vector<int> Partmap(const std::string& table, int g = 1) {
    std::vector<int> out;
    Eventually(
        [&] {
          out.clear();
          auto r = Query(fabric(), GroupConn(g),
                         fmt::format("select rgid from korvane.parts where rel = '{}'::regclass order by pnum", table));
          if (r)
            for (const auto& row : *r) out.push_back(std::stoi(row[0]));
          return out.size() == static_cast<size_t>(kParts);
        },
        60s);
    EXPECT_EQ(out.size(), static_cast<size_t>(kParts)) << "no partition map of " << table << " from group " << g;
    if (out.size() != static_cast<size_t>(kParts)) out.assign(kParts, 0);
    return out;
  }
  // The pair on the same groups, and every group's catalogue agreeing.
  void ExpectColocated() {
    const auto map = Partmap("t");
    ASSERT_EQ(map.size(), static_cast<size_t>(kParts));
    for (int g = 1; g <= kGroups; ++g) {
      EXPECT_EQ(Partmap("t", g), map) << "group " << g << "'s catalogue of t";
      EXPECT_EQ(Partmap("t_c", g), map) << "group " << g << ": t_c is not colocated with t";
    }
  }
  // What a move may leave on a group.
  std::string Leftovers(int g) {
    return Value(g,
                 "select concat_ws(' ',"
                 " (select string_agg('sub:' || subname, ' ') from pg_subscription),"
                 " (select string_agg('pub:' || pubname, ' ') from pg_publication),"
                 " (select string_agg('slot:' || slot_name, ' ') from pg_replication_slots where slot_type = "
                 "'logical'),"
                 " (select string_agg('protect:' || tgrelid::regclass, ' ') from pg_trigger where tgname like "
                 "'korvane\\_write\\_protection%'),"
                 " (select string_agg('mark:' || job, ' ') from korvane_internal.move_marks),"
                 " (select string_agg('copy:' || c.relname, ' ') from pg_class c join pg_namespace n on n.oid = "
                 "c.relnamespace where n.nspname = 'public' and c.relkind = 'r' and not c.relispartition and "
                 "c.relname ~ '_[0-9]+$'))");
  }
  void ExpectClean() {
    for (int g = 1; g <= kGroups; ++g) EXPECT_EQ(Leftovers(g), "") << "group " << g;
    ExpectColocated();
  }
  // The tool in the background with debug output.
  std::unique_ptr<Process> Start(std::vector<std::string> args) {
    args.push_back("--log-level=debug");
    auto p = hosts_->StartTool(args);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }
  // Waits until the tool's output shows the mark (or the tool ended).
  static bool WaitFor(Process& p, const std::string& mark, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (p.Output().find(mark) == std::string::npos && p.Running() && Clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return p.Output().find(mark) != std::string::npos;
  }
  // The tool's exit code and how long after the moment it ended.
  static std::pair<int, Clock::duration> Ended(Process& p, Clock::time_point since, std::chrono::seconds limit) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), limit);
    auto code = p.Wait(ctx);
    cancel();
    const auto took = Clock::now() - since;
    if (!code) {
      (void)p.Signal(SIGKILL);
      return {-1, took};
    }
    return {*code, took};
  }
  // While the tool runs (at most the limit): how long after the moment it
  // wrote its last output. What follows that is the process's exit alone
  // (the leak check of a sanitizer build scans the heap there).
  static Clock::duration LastOutput(Process& p, Clock::time_point since, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    size_t size = p.Output().size();
    auto last = Clock::now();
    while (p.Running() && Clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      if (const size_t now = p.Output().size(); now != size) {
        size = now;
        last = Clock::now();
      }
    }
    return last - since;
  }
  RunResult Tool(const std::vector<std::string>& args) { return hosts_->Tool(args); }
  void ExpectToolOK(const std::vector<std::string>& args) {
    auto r = Tool(args);
    EXPECT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  }
  // A move of partition p of t with the stall the writers saw.
  void MoveMeasured(int p, int dst, std::vector<double>& stalls) {
    const auto from = Clock::now();
    auto r = Tool({"tables", "sharded", "partmove", "-t", "public.t", "-p", std::to_string(p), "-s",
                   std::to_string(dst)});
    const auto to = Clock::now();
    ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
    EXPECT_EQ(Partmap("t")[p], dst);
    ExpectColocated();
    // The writers go on for a moment: the first write after the commit
    // ends the stall.
    ASSERT_TRUE(Eventually([&] { return writers_->FirstAckAfter(p, to).has_value(); }, 60s))
        << "no write to partition " << p << " after its move";
    const auto [stall, refused] = writers_->Stall(p, from, to);
    stalls.push_back(Seconds(stall));
    std::printf("move of partition %d to group %d: %.1f s, write stall %.3f s, %d writes refused\n", p, dst,
                Seconds(to - from), Seconds(stall), refused);
    EXPECT_LT(stall, 15s) << "partition " << p << " refused writes for " << Seconds(stall) << " s";
  }
  void StartWriters();
  void CheckOracle();

  Clock::time_point started_;
  std::unique_ptr<Hosts> hosts_;
  std::map<int, std::pair<int, int>> primary_;  // group → host, port
  std::unique_ptr<Writers> writers_;
};

void PartitionMoveFabricTest::StartWriters() {
  Exec(1, fmt::format("create table t (id bigint primary key, v text) with (distributed_by = 'id', num_parts = {0});"
                      "create table t_c (id bigint primary key, v text) with (distributed_by = 'id', num_parts = {0}, "
                      "colocate_with = 't');"
                      "create table g (id int primary key, v text) with (global)",
                      kParts));
  if (::testing::Test::HasFatalFailure()) return;
  Exec(1, fmt::format("insert into t select i, 'seed' from generate_series(1, {0}) i;"
                      "insert into t_c select i, 'seed' from generate_series(1, {0}) i;"
                      "insert into g select i, repeat('g', 100) from generate_series(1, 100000) i",
                      kSeedRows));
  if (::testing::Test::HasFatalFailure()) return;
  // Each writer's keys by partition, 10 000 a partition.
  std::vector<std::vector<std::vector<long>>> keys(kGroups, std::vector<std::vector<long>>(kParts));
  for (int w = 0; w < kGroups; ++w) {
    const long first = (w + 1) * 10000000L;
    auto r = Query(fabric(), GroupConn(1),
                   fmt::format("select i, p from generate_series({}, {}) i, generate_series(0, {}) p where "
                               "satisfies_hash_partition('public.t'::regclass, {}, p, i::bigint)",
                               first, first + 80000 - 1, kParts - 1, kParts));
    ASSERT_TRUE(r) << r.error().Text();
    for (const auto& row : *r) keys[w][std::stoi(row[1])].push_back(std::stol(row[0]));
  }
  std::vector<std::string> conns;
  for (int g = 1; g <= kGroups; ++g) conns.push_back(GroupConn(g));
  writers_ = std::make_unique<Writers>(fabric(), conns, std::move(keys));
  ASSERT_TRUE(Eventually([&] { return writers_->Acks() > 200; }, 60s)) << "the writers write nothing";
}

void PartitionMoveFabricTest::CheckOracle() {
  writers_->Stop();
  Expected exp[2];
  int unknown = 0;
  writers_->Merge(exp, unknown);
  for (long i = 1; i <= kSeedRows; ++i)
    for (auto& e : exp)
      if (!e.acked.contains(i)) e.acked[i] = "seed";
  ExpectClean();
  const auto map = Partmap("t");
  ASSERT_EQ(map.size(), static_cast<size_t>(kParts));
  for (int k = 0; k < 2; ++k) {
    const std::string table = kTables[k];
    SCOPED_TRACE(table);
    // Each partition read on its holder's own table: every row hashes into it.
    std::map<long, std::string> have;
    long duplicated = 0, misplaced = 0;
    for (int p = 0; p < kParts; ++p) {
      auto rows = Query(fabric(), GroupConn(map[p]),
                        fmt::format("select id, v, satisfies_hash_partition('public.{0}'::regclass, {1}, {2}, id) "
                                    "from {0}_{2}",
                                    table, kParts, p));
      ASSERT_TRUE(rows) << rows.error().Text();
      for (const auto& row : *rows) {
        if (row[2] != "t") ++misplaced;
        if (!have.emplace(std::stol(row[0]), row[1]).second) ++duplicated;
      }
    }
    EXPECT_EQ(misplaced, 0) << "rows in a partition they do not hash into";
    EXPECT_EQ(duplicated, 0) << "rows in two partitions";
    long lost = 0, wrong = 0, unexpected = 0;
    for (const auto& [id, v] : exp[k].acked) {
      auto it = have.find(id);
      auto maybe = exp[k].maybe.find(id);
      const bool couldBe = maybe != exp[k].maybe.end();
      if (it == have.end()) {
        ++lost;
        continue;
      }
      if (it->second != v && !(couldBe && maybe->second.contains(it->second))) ++wrong;
    }
    for (const auto& [id, v] : have) {
      if (exp[k].acked.contains(id)) continue;
      auto maybe = exp[k].maybe.find(id);
      if (maybe == exp[k].maybe.end() || !maybe->second.contains(v)) ++unexpected;
    }
    EXPECT_EQ(lost, 0) << "acknowledged rows missing";
    EXPECT_EQ(wrong, 0) << "rows without their last acknowledged value";
    EXPECT_EQ(unexpected, 0) << "rows no writer wrote";
    // Every group sees the same table through its parent.
    const std::string count = Value(1, "select count(*) from " + table);
    EXPECT_EQ(count, std::to_string(have.size()));
    for (int g = 2; g <= kGroups; ++g) EXPECT_EQ(Value(g, "select count(*) from " + table), count) << "group " << g;
    std::printf("%s: %zu rows, %zu acknowledged by the writers or seeded, none lost, duplicated or misplaced\n",
                table.c_str(), have.size(), exp[k].acked.size());
  }
  std::printf("writes whose outcome the writers could not know: %d\n", unknown);
}

TEST_F(PartitionMoveFabricTest, MovesAndInterruptedCommandsUnderWritersLoseNothing) {
  ASSERT_NO_FATAL_FAILURE(StartWriters());

  {
    SCOPED_TRACE("five moves");
    std::vector<double> stalls;
    for (int p = 0; p < 5; ++p) {
      const int dst = Partmap("t")[p] % kGroups + 1;
      ASSERT_NO_FATAL_FAILURE(MoveMeasured(p, dst, stalls));
    }
    std::sort(stalls.begin(), stalls.end());
    std::printf("write stall of the five moves on %d groups: median %.3f s, max %.3f s\n", kGroups, stalls[2],
                stalls.back());
    ExpectClean();
  }

  {
    SCOPED_TRACE("rebalance interrupted between its moves");
    // A group with no partition and one with four or more: the rebalance
    // has at least two moves to make.
    std::vector<double> stalls;
    for (;;) {
      const auto map = Partmap("t");
      std::map<int, int> held;
      for (int g = 1; g <= kGroups; ++g) held[g] = 0;
      for (int g : map) ++held[g];
      const auto [fewest, most] = std::minmax_element(
          held.begin(), held.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
      if (most->second - fewest->second >= 3) break;
      const int p = static_cast<int>(std::find(map.begin(), map.end(), fewest->first) - map.begin());
      ASSERT_NO_FATAL_FAILURE(MoveMeasured(p, most->first, stalls));
    }
    auto rebalance = Start({"rebalance", "-f"});
    ASSERT_TRUE(rebalance);
    const bool between = WaitFor(*rebalance, "state: Complete", 300s);
    const auto interrupted = Clock::now();
    EXPECT_FALSE(rebalance->Signal(SIGINT));
    const auto [code, took] = Ended(*rebalance, interrupted, 60s);
    std::printf("rebalance -f interrupted %s its first move was done: exit %d after %.1f s\n",
                between ? "once" : "before", code, Seconds(took));
    EXPECT_TRUE(between) << Tail(rebalance->Output());
    EXPECT_NE(code, -1) << "the interrupted rebalance did not end";
    ExpectColocated();
    ExpectToolOK({"cleanup", "--after-rebalance"});
    ExpectClean();
  }

  {
    SCOPED_TRACE("partmove killed while writes are blocked");
    bool caught = false;
    for (int p = 5; p < kParts && !caught; ++p) {
      const int src = Partmap("t")[p], dst = src % kGroups + 1;
      auto move = Start({"tables", "sharded", "partmove", "-t", "public.t", "-p", std::to_string(p), "-s",
                         std::to_string(dst)});
      ASSERT_TRUE(move);
      const bool blocked = WaitFor(*move, "state: WaitFullSync", 300s);
      EXPECT_FALSE(move->Signal(SIGKILL));
      const auto killed = Clock::now();
      (void)Ended(*move, killed, 30s);
      ASSERT_TRUE(blocked) << Tail(move->Output());
      caught = Value(src, fmt::format("select count(*) from pg_trigger where tgname = 'korvane_write_protection' "
                                      "and tgrelid in ('t_{0}'::regclass, 't_c_{0}'::regclass)",
                                      p)) != "0";
      if (!caught) {
        std::printf("partition %d: the kill came after the block; again with the next partition\n", p);
        ExpectToolOK({"cleanup", "--after-rebalance"});
        continue;
      }
      // Lifted by the node daemon: no operator runs anything meanwhile.
      ASSERT_TRUE(Eventually([&] { return writers_->FirstAckAfter(p, killed).has_value(); }, 120s))
          << "partition " << p << " still refuses writes\n"
          << hosts_->DaemonOutputs(4000);
      const double lifted = Seconds(*writers_->FirstAckAfter(p, killed) - killed);
      const auto cleanupFrom = Clock::now();
      ExpectToolOK({"cleanup", "--after-rebalance"});
      std::printf("partmove of partition %d killed in its write block: writes taken again %.1f s later without "
                  "an operator; the cleanup then took %.1f s\n",
                  p, lifted, Seconds(Clock::now() - cleanupFrom));
      EXPECT_TRUE(Partmap("t")[p] == src || Partmap("t")[p] == dst);
      ExpectClean();
    }
    EXPECT_TRUE(caught) << "no kill came while writes were blocked";
  }

  {
    SCOPED_TRACE("destination cut off during the copy, then SIGINT");
    // A partition held elsewhere moved to the group of h4.
    int g4 = 0;
    for (const auto& [g, hp] : primary_)
      if (hp.first == 4) g4 = g;
    ASSERT_NE(g4, 0);
    // The copy is held on the destination: a session there takes the
    // table of move marks once the move has its connections (its first
    // clean-up writes that table too), so the copy of the job's mark
    // cannot end and the move stays in its initial copy however fast the
    // partition's rows arrive, as behind any long lock there. A lock that
    // comes after that copy lets the move end; the next partition is tried.
    struct Holder {
      const Fabric& f;
      PGconn* conn = nullptr;
      void Open(const std::string& conninfo) {
        Close();
        (void)f.InRouterNetwork([&] { conn = PQconnectdb((conninfo + " application_name=move_test_hold").c_str()); });
      }
      bool Exec(const char* sql) {
        PGresult* r = PQexec(conn, sql);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        EXPECT_TRUE(ok) << sql << ": " << PQerrorMessage(conn);
        PQclear(r);
        return ok;
      }
      void Close() {
        if (conn) PQfinish(conn);
        conn = nullptr;
      }
      ~Holder() { Close(); }
    } hold{fabric()};
    int p = -1, src = 0;
    std::unique_ptr<Process> move;
    for (int q = 0; q < kParts && p < 0; ++q) {
      if (Partmap("t")[q] == g4) continue;
      const int from = Partmap("t")[q];
      hold.Open(GroupConn(g4));
      move = Start({"tables", "sharded", "partmove", "-t", "public.t", "-p", std::to_string(q), "-s",
                    std::to_string(g4)});
      ASSERT_TRUE(move);
      ASSERT_TRUE(WaitFor(*move, "state: ConnsEstablished", 300s)) << Tail(move->Output());
      ASSERT_TRUE(hold.Exec("begin; lock table korvane_internal.move_marks in share mode"));
      // Held when the copy of a relation waits for the table.
      const auto until = Clock::now() + 120s;
      while (Clock::now() < until && move->Running() &&
             move->Output().find("state: WaitInitialCatchup") == std::string::npos) {
        if (Value(g4, "select count(*) from pg_locks l join pg_stat_subscription s on s.pid = l.pid where not "
                      "l.granted and l.relation = 'korvane_internal.move_marks'::regclass and s.relid is not null") ==
            "1") {
          p = q;
          src = from;
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
      if (p >= 0) break;
      std::printf("partition %d: the lock came after the copy; again with the next partition\n", q);
      ASSERT_TRUE(hold.Exec("rollback"));
      const auto [code, took] = Ended(*move, Clock::now(), 300s);
      ASSERT_EQ(code, 0) << Tail(move->Output());
    }
    ASSERT_GE(p, 0) << "no move was held in its copy";
    ASSERT_TRUE(move->Output().find("state: WaitInitCopy") != std::string::npos) << Tail(move->Output());
    ASSERT_FALSE(fabric().Partition(4));
    struct Healer {
      Fabric& f;
      bool healed = false;
      ~Healer() {
        if (!healed) (void)f.Heal(4);
      }
    } healer{fabric()};
    std::this_thread::sleep_for(1500ms);
    const bool stillRunning = move->Running();
    const auto interrupted = Clock::now();
    EXPECT_FALSE(move->Signal(SIGINT));
    const auto done = LastOutput(*move, interrupted, 180s);
    const auto [code, took] = Ended(*move, interrupted, 60s);
    std::printf("partmove to a group whose host was cut off during the copy: last output %.1f s, exit %d %.1f s "
                "after SIGINT\n",
                Seconds(done), code, Seconds(took));
    EXPECT_TRUE(stillRunning) << Tail(move->Output());
    EXPECT_EQ(code, 1) << Tail(move->Output());
    // A few seconds is the aim: the statement waiting on the cut-off group
    // ends once its cancel request is overdue, and so does the rollback of
    // the extension lock's session there after its short wait. A loaded
    // machine gets more; the times are printed. The exit itself is bounded
    // only loosely: a sanitizer build's leak check takes its time there.
    EXPECT_LT(done, 30s) << Tail(move->Output());
    EXPECT_LT(took, 180s) << Tail(move->Output());
    EXPECT_NE(move->Output().find("cleanup --after-rebalance"), std::string::npos) << Tail(move->Output());
    ASSERT_FALSE(fabric().Heal(4));
    healer.healed = true;
    std::string why;
    ASSERT_TRUE(Eventually(
        [&](std::string& w) {
          w = Value(g4, "select pg_is_in_recovery()");
          return w == "f";
        },
        180s, why))
        << why;
    // The session holding the copy ends (if the server kept it through the
    // cut), as a long transaction there would.
    const auto ended = Value(g4, "select count(*) from (select pg_terminate_backend(pid) from pg_stat_activity "
                                 "where application_name = 'move_test_hold') s");
    EXPECT_TRUE(ended == "0" || ended == "1") << ended;
    // The advised cleanup, once the group answers again; it may ask to be
    // run again while a group has no primary.
    RunResult cleanup;
    ASSERT_TRUE(Eventually(
        [&] {
          cleanup = Tool({"cleanup", "--after-rebalance"});
          return cleanup.exit_code == 0;
        },
        180s))
        << Tail(cleanup.out) << Tail(cleanup.err);
    EXPECT_EQ(Partmap("t")[p], src);
    ExpectClean();
  }

  {
    SCOPED_TRACE("nodes add interrupted during the global-table copy");
    auto add = Start({"nodes", "add", "-n", Address(kGroups + 1)});
    ASSERT_TRUE(add);
    const bool copying = WaitFor(*add, "Copying global tables data to shard", 600s);
    const auto interrupted = Clock::now();
    EXPECT_FALSE(add->Signal(SIGINT));
    const auto [code, took] = Ended(*add, interrupted, 120s);
    std::printf("nodes add interrupted during the global-table copy: exit %d %.1f s after SIGINT\n", code,
                Seconds(took));
    EXPECT_TRUE(copying) << Tail(add->Output());
    EXPECT_EQ(code, 1) << Tail(add->Output());
    // Without an operator: maintenance mode is off in every group.
    for (int g = 1; g <= kGroups; ++g)
      EXPECT_EQ(Value(g, "select korvane.maintenance_enabled()"), "f") << "group " << g;
    EXPECT_NE(add->Output().find("cleanup --after-node-operation"), std::string::npos) << Tail(add->Output());
    ExpectToolOK({"cleanup", "--after-node-operation", "-p"});
    EXPECT_EQ(Value(1, "select string_agg(id::text, ',' order by id) from korvane.repgroups"), "1,2,3,4");
    for (int g = 1; g <= kGroups; ++g)
      EXPECT_EQ(Value(g, "select korvane.maintenance_enabled()"), "f") << "group " << g;
    // A sharded table can be made again.
    EXPECT_EQ(Value(1, "create table after_add (id bigint primary key) with (distributed_by = 'id', num_parts = 4); "
                       "select count(*) from korvane.parts where rel = 'after_add'::regclass"),
              "4");
  }

  CheckOracle();
}

}  // namespace
}  // namespace vvz
