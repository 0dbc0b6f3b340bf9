// The whole road on simulated hosts, one scenario per test, each on a
// fresh cluster: three hosts with real node daemons, `vivevezazo init` of
// the repository's sample specification (two shards, a leader and a
// follower each), then the scenario's faults or operations under a write
// probe. The probe commits numbered rows into a sharded table through the
// connection string `getconnstr` prints and records every acknowledgement;
// beside it one watcher per instance asks for a value of a sequence, which
// only a writable primary gives. The oracle of every scenario: no
// acknowledged row is missing at the end, and no two instances of one shard
// gave values in overlapping intervals.

#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/strings.h"
#include "internal/testsupport/hosts/hosts.h"

namespace vvz {
namespace {

using namespace std::chrono_literals;
using namespace testsupport::hosts;
using testsupport::fabric::Address;
using testsupport::fabric::Etcd;
using testsupport::fabric::Fabric;
using testsupport::fabric::RunResult;
using Clock = std::chrono::steady_clock;

constexpr const char* kCluster = "local";

core::Context Ctx() { return core::Context::Background(); }

// One PostgreSQL instance of the sample specification.
struct Instance {
  int host;
  int port;
  std::string shard;
};
const std::vector<Instance> kInstances = {
    {1, 5432, "shard-1"}, {2, 5432, "shard-1"}, {2, 5433, "shard-2"}, {3, 5433, "shard-2"}};

std::string Conn(int host, int port) { return SampleConn(host, port) + " connect_timeout=2"; }

// A libpq session that is dropped when a statement fails for any reason
// but a read-only refusal.
class Session {
 public:
  explicit Session(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  ~Session() { Close(); }
  // True when the statement succeeded.
  bool Exec(const std::string& sql) {
    if (!conn_) {
      conn_ = PQconnectdb(conninfo_.c_str());
      if (PQstatus(conn_) != CONNECTION_OK) {
        Close();
        return false;
      }
      Run("SET statement_timeout = 0");
    }
    return Run(sql);
  }

 private:
  bool Run(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto st = PQresultStatus(r);
    const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    const char* state = ok ? nullptr : PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const bool read_only = state && std::string_view(state) == "25006";
    PQclear(r);
    if (!ok && !read_only) Close();
    return ok;
  }
  void Close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
  }
  std::string conninfo_;
  PGconn* conn_ = nullptr;
};

// The write probe and the writability watchers. Their threads live in the
// fabric's router network, where every host's address is reachable.
class Probe {
 public:
  struct Ack {
    long n;
    size_t instance;
    Clock::time_point sent, answered;
  };

  Probe(Fabric& fabric, std::string connstr, std::vector<Instance> instances)
      : fabric_(fabric), connstr_(std::move(connstr)), instances_(std::move(instances)) {
    threads_.emplace_back([this] { (void)fabric_.InRouterNetwork([this] { WriteRows(); }); });
    for (size_t i = 0; i < instances_.size(); ++i)
      threads_.emplace_back([this, i] { (void)fabric_.InRouterNetwork([this, i] { Watch(i); }); });
  }
  ~Probe() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  size_t RowAcks() const {
    std::lock_guard lock(mu_);
    return rows_.size();
  }
  std::vector<long> Rows() const {
    std::lock_guard lock(mu_);
    return rows_;
  }
  // Whether some instance of the shard gave a value after the moment.
  bool WritableSince(const std::string& shard, Clock::time_point since) const {
    std::lock_guard lock(mu_);
    for (const auto& a : writes_)
      if (instances_[a.instance].shard == shard && a.sent >= since) return true;
    return false;
  }
  // Whether rows were acknowledged after the moment.
  bool RowsSince(Clock::time_point since) const {
    std::lock_guard lock(mu_);
    return !row_times_.empty() && row_times_.back() >= since;
  }
  // "" when no two instances of a shard were writable in overlapping
  // intervals, else the first such pair.
  std::string TwoWritable() const {
    std::vector<Ack> acks;
    {
      std::lock_guard lock(mu_);
      acks = writes_;
    }
    std::sort(acks.begin(), acks.end(), [](const Ack& a, const Ack& b) { return a.sent < b.sent; });
    std::map<size_t, const Ack*> latest;
    for (const auto& a : acks) {
      for (const auto& [i, b] : latest) {
        if (i != a.instance && instances_[i].shard == instances_[a.instance].shard && b->answered > a.sent)
          return fmt::format("{}: h{}:{} was writable while h{}:{} was", instances_[i].shard, instances_[i].host,
                             instances_[i].port, instances_[a.instance].host, instances_[a.instance].port);
      }
      auto& cur = latest[a.instance];
      if (!cur || cur->answered < a.answered) cur = &a;
    }
    return "";
  }

 private:
  void WriteRows() {
    Session s(connstr_ + " target_session_attrs=read-write connect_timeout=2");
    while (!stop_) {
      const long n = next_++;
      if (s.Exec(fmt::format("INSERT INTO e2e_rows (id) VALUES ({})", n))) {
        std::lock_guard lock(mu_);
        rows_.push_back(n);
        row_times_.push_back(Clock::now());
      } else {
        std::this_thread::sleep_for(50ms);
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  void Watch(size_t i) {
    Session s(Conn(instances_[i].host, instances_[i].port));
    while (!stop_) {
      const auto sent = Clock::now();
      if (s.Exec("SELECT nextval('e2e_writable')")) {
        std::lock_guard lock(mu_);
        writes_.push_back({0, i, sent, Clock::now()});
      } else {
        std::this_thread::sleep_for(50ms);
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  Fabric& fabric_;
  const std::string connstr_;
  const std::vector<Instance> instances_;
  std::atomic<bool> stop_{false};
  std::atomic<long> next_{1};
  mutable std::mutex mu_;
  std::vector<long> rows_;
  std::vector<Clock::time_point> row_times_;
  std::vector<Ack> writes_;
  std::vector<std::thread> threads_;
};

class Cluster;
struct Scenario {
  std::string name;
  Etcd etcd = Etcd::Router;
  int hosts = 3;
  std::function<void(Cluster&)> run;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class Cluster : public ::testing::TestWithParam<Scenario> {
 public:
  void SetUp() override {
    auto h = Hosts::UpWithDaemons(
        Ctx(),
        {.fabric = {.hosts = GetParam().hosts, .etcd = GetParam().etcd}, .cluster = kCluster, .debug_log = false});
    ASSERT_TRUE(h) << h.error().Text();
    hosts_ = std::move(*h);
    fabric_ = &hosts_->fabric();
    ASSERT_NO_FATAL_FAILURE(InitSample(*hosts_, connstr_));
    for (const char* table : {"e2e_rows", "e2e_moved"})
      ASSERT_EQ(Psql(1, connstr_,
                     fmt::format("create table {}(id bigint primary key) with (distributed_by = 'id', num_parts = 4)",
                                 table)),
                "CREATE TABLE");
    // The sequence every instance is asked for; created on each leader,
    // its followers get it by replication.
    for (const auto& [h, p] : {std::pair{1, 5432}, std::pair{2, 5433}})
      ASSERT_EQ(Psql(h, Conn(h, p), "create sequence if not exists e2e_writable"), "CREATE SEQUENCE");
  }

  void TearDown() override {
    if (probe_) probe_->Stop();
  }

  // The control tool on h1.
  RunResult Tool(const std::vector<std::string>& args, core::Duration limit = std::chrono::minutes(10)) {
    return hosts_->Tool(args, limit);
  }
  // One value from a query through psql on the host.
  std::string Psql(int host, const std::string& conn, const std::string& sql) { return hosts_->Psql(host, conn, sql); }
  bool InRecovery(int host, int port) { return Psql(host, Conn(host, port), "select pg_is_in_recovery()") == "t"; }

  void StartProbe() { probe_ = std::make_unique<Probe>(*fabric_, connstr_, instances_); }
  // A third instance of shard-1, on h3: a group of two has no quorum
  // without its leader, a group of three elects a new one.
  void AddThirdReplica() {
    auto add = Tool({"shard", "add", "-s", "shard-1", "-n", Address(3)});
    ASSERT_EQ(add.exit_code, 0) << Tail(add.out) << Tail(add.err);
    instances_.push_back({3, 5434, "shard-1"});
    ASSERT_TRUE(Eventually([&] { return InRecovery(3, 5434); }, 120s));
  }
  // Lets the probe write for a while, then waits for rows to be taken again.
  void ExpectRowsFlow(std::chrono::seconds limit = 120s) {
    const auto since = Clock::now();
    EXPECT_TRUE(Eventually([&] { return probe_->RowsSince(since + 1s); }, limit))
        << "no row was acknowledged after the scenario";
  }
  // Every status line OK, within the limit.
  void ExpectStatusGreen(std::chrono::seconds limit = 120s) {
    RunResult last;
    EXPECT_TRUE(Eventually(
        [&] {
          last = Tool({"status"});
          return last.exit_code == 0 && last.out.find("STATUS OK") != std::string::npos &&
                 last.out.find("STATUS ERROR") == std::string::npos &&
                 last.out.find("STATUS WARN") == std::string::npos;
        },
        limit))
        << last.out << last.err;
  }
  // The oracle: every acknowledged row is there, never two writable
  // primaries in one shard.
  void CheckOracle() {
    ASSERT_TRUE(probe_);
    probe_->Stop();
    const auto rows = probe_->Rows();
    EXPECT_GT(rows.size(), 0u) << "the probe wrote nothing";
    EXPECT_EQ(probe_->TwoWritable(), "");
    std::set<long> want(rows.begin(), rows.end());
    std::string seen;
    ASSERT_TRUE(Eventually(
        [&] {
          seen = Psql(1, connstr_ + " target_session_attrs=read-write", "select string_agg(id::text, ',') from e2e_rows");
          return seen.find("error") == std::string::npos;
        },
        60s))
        << seen;
    std::set<long> have;
    std::stringstream in(seen);
    for (std::string item; std::getline(in, item, ',');)
      if (!item.empty()) have.insert(std::stol(item));
    std::vector<long> lost;
    std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(lost));
    EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged rows lost, the first " << lost.front();
    std::cout << fmt::format("{}: {} rows acknowledged, none lost\n", GetParam().name, rows.size());
  }
  // The port of the primary on a host, from the connection string
  // `getconnstr` prints now (its host and port lists go in step); 0 if
  // none.
  int PrimaryPort(int host) {
    auto conn = Tool({"getconnstr"});
    if (conn.exit_code != 0) return 0;
    auto list = [&](const std::string& key) {
      std::vector<std::string> out;
      auto at = conn.out.find(" " + key + "=");
      if (at == std::string::npos) return out;
      at += key.size() + 2;
      std::stringstream in(conn.out.substr(at, conn.out.find_first_of(" \n", at) - at));
      for (std::string item; std::getline(in, item, ',');) out.push_back(item);
      return out;
    };
    const auto hosts = list("host"), ports = list("port");
    for (size_t i = 0; i < hosts.size() && i < ports.size(); ++i)
      if (hosts[i] == Address(host)) return std::stoi(ports[i]);
    return 0;
  }
  // The postmaster of an instance, from its pid file on the host.
  long PostmasterPid(int host, int port) {
    const std::string dir = Psql(host, Conn(host, port), "show data_directory");
    auto r = fabric_->Run(Ctx(), host, {"head", "-n", "1", dir + "/postmaster.pid"});
    if (!r || r->exit_code != 0) return -1;
    return std::stol(std::string(core::TrimRight(r->out, "\n ")));
  }
  // The shard's writable primary among its data instances; null if none.
  const Instance* Primary(const std::string& shard) {
    for (const auto& i : instances_)
      if (i.shard == shard && Psql(i.host, Conn(i.host, i.port), "select pg_is_in_recovery()") == "f") return &i;
    return nullptr;
  }
  // Waits until some instance of the shard gives a sequence value again.
  void ExpectWritable(const std::string& shard, std::chrono::seconds limit) {
    const auto since = Clock::now();
    EXPECT_TRUE(Eventually([&] { return probe_->WritableSince(shard, since + 1s); }, limit))
        << shard << " never took writes again";
    std::cout << fmt::format("{}: {} writable again after {:.1f} s\n", GetParam().name, shard,
                             std::chrono::duration<double>(Clock::now() - since).count());
  }
  // Waits until an instance of the shard other than the given one is a
  // writable primary.
  void ExpectNewPrimary(const std::string& shard, int host, int port, std::chrono::seconds limit) {
    const auto since = Clock::now();
    EXPECT_TRUE(Eventually(
        [&] {
          for (const auto& i : instances_)
            if (i.shard == shard && !(i.host == host && i.port == port) && !InRecovery(i.host, i.port) &&
                probe_->WritableSince(shard, since))
              return true;
          return false;
        },
        limit))
        << "no new writable primary of " << shard;
    std::cout << fmt::format("{}: new primary of {} writable after {:.1f} s\n", GetParam().name, shard,
                             std::chrono::duration<double>(Clock::now() - since).count());
  }

  std::unique_ptr<Hosts> hosts_;
  Fabric* fabric_ = nullptr;
  std::unique_ptr<Probe> probe_;
  std::vector<Instance> instances_ = kInstances;
  std::string connstr_;
};

const std::vector<Scenario> kScenarios = {
    {.name = "InitThenStatusGreen",
     .run =
         [](Cluster& c) {
           c.StartProbe();
           c.ExpectStatusGreen();
           c.ExpectRowsFlow();
         }},
    {.name = "SwitchoverBackAndForth",
     .run =
         [](Cluster& c) {
           c.StartProbe();
           for (const char* to : {"198.18.0.12", "198.18.0.11"}) {
             auto r = c.Tool({"shard", "switch", "-y", "-s", "shard-1", "--new-primary", to});
             ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
             c.ExpectRowsFlow();
           }
           EXPECT_FALSE(c.InRecovery(1, 5432));
           EXPECT_TRUE(c.InRecovery(2, 5432));
           c.ExpectStatusGreen();
         }},
    {.name = "TwentySwitchoversRepointTheOtherGroup",
     .run =
         [](Cluster& c) {
           c.StartProbe();
           for (int round = 0; round < 20; ++round) {
             const std::string moved = round % 2 ? "shard-2" : "shard-1";
             const std::string other = round % 2 ? "shard-1" : "shard-2";
             auto r = c.Tool({"shard", "switch", "-y", "-s", moved});
             ASSERT_EQ(r.exit_code, 0) << "round " << round << ": " << Tail(r.out) << Tail(r.err);
             const auto switched = Clock::now();
             // Through the other group's primary, rows of every partition:
             // those of the moved group go through its foreign server,
             // which must name the new primary (a standby refuses them).
             // One psql per instance answers slowly on a busy machine: the
             // other group's primary is looked for until it is seen.
             const Instance* primary = nullptr;
             Eventually([&] { return (primary = c.Primary(other)) != nullptr; }, 30s);
             ASSERT_NE(primary, nullptr) << "round " << round << ": no primary of " << other;
             const std::string insert = fmt::format(
                 "insert into e2e_moved select g from generate_series({0}, {0} + 19) g", (round + 1) * 100);
             std::string last;
             const bool written = Eventually(
                 [&] {
                   last = c.Psql(primary->host, Conn(primary->host, primary->port), insert);
                   return last == "INSERT 0 20";
                 },
                 20s);
             // 10 s is the aim (each try is a psql on a simulated host,
             // slow on a busy machine: twice that is allowed); the time it
             // took is printed.
             EXPECT_TRUE(written) << "round " << round << ": " << moved << " switched over, writes through " << other
                                  << " did not reach its new primary within 20 s: " << last;
             std::cout << fmt::format("round {}: {} switched over; written through {} after {:.1f} s\n", round,
                                      moved, other, std::chrono::duration<double>(Clock::now() - switched).count());
             RunResult dict;
             EXPECT_TRUE(Eventually(
                 [&] {
                   dict = c.Tool({"status", "--filter", "dictionary"});
                   return dict.out.find("DICTIONARY STATUS OK") != std::string::npos;
                 },
                 30s))
                 << "round " << round << ": " << dict.out << dict.err;
             if (::testing::Test::HasFailure()) return;
           }
           c.ExpectRowsFlow();
         }},
    {.name = "PrimaryPostmasterKilled",
     .run =
         [](Cluster& c) {
           c.StartProbe();
           const long pid = c.PostmasterPid(1, 5432);
           ASSERT_GT(pid, 0);
           auto r = c.fabric_->Run(Ctx(), 1, {"kill", "-9", std::to_string(pid)});
           ASSERT_TRUE(r && r->exit_code == 0);
           // The keeper may start it again in place or a follower may be
           // elected: either way the shard takes writes again.
           c.ExpectWritable("shard-1", 120s);
           c.ExpectRowsFlow();
         }},
    {.name = "NodesAddUnderLoad",
     .hosts = 4,
     .run =
         [](Cluster& c) {
           ASSERT_EQ(c.Psql(1, c.connstr_,
                            "create table e2e_global(id int primary key, v text) with (global); "
                            "insert into e2e_global select g, 'g' || g from generate_series(1, 50) g"),
                     "CREATE TABLE\nINSERT 0 50");
           c.StartProbe();
           std::this_thread::sleep_for(3s);  // a write pace to compare with
           const size_t before = c.probe_->RowAcks();
           const auto t0 = Clock::now();
           auto add = c.Tool({"nodes", "add", "-n", Address(4)}, std::chrono::minutes(15));
           const double took = std::chrono::duration<double>(Clock::now() - t0).count();
           ASSERT_EQ(add.exit_code, 0) << Tail(add.out) << Tail(add.err);
           const size_t during = c.probe_->RowAcks() - before;
           std::cout << fmt::format("NodesAddUnderLoad: nodes add of a third group took {:.1f} s, {:.0f} rows/s "
                                    "kept by the write probe meanwhile\n",
                                    took, during / took);
           // The new group holds the global rows and its share of the
           // sharded table's partitions.
           const int port = c.PrimaryPort(4);
           ASSERT_GT(port, 0);
           EXPECT_EQ(c.Psql(4, Conn(4, port), "select count(*) from e2e_global"), "50");
           EXPECT_EQ(c.Psql(1, c.connstr_,
                            "select count(distinct rgid) from korvane.parts where rel = 'e2e_rows'::regclass"),
                     "3");
           c.ExpectRowsFlow();
           c.ExpectStatusGreen();
         }},
    {.name = "DaemonKilledAndRestarted",
     .run =
         [](Cluster& c) {
           c.StartProbe();
           ASSERT_FALSE(c.hosts_->Daemon(2)->Signal(SIGKILL));
           (void)c.hosts_->Daemon(2)->Wait(Ctx());
           c.ExpectRowsFlow();
           ASSERT_TRUE(c.hosts_->StartDaemon(2));
           c.ExpectStatusGreen(180s);
           c.ExpectRowsFlow();
           // Daemons that end themselves to be restarted come back under
           // their supervisor: the command waits for each one's new boot.
           auto r = c.Tool({"nodes", "restart", "-n", Address(1) + "," + Address(3)});
           ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
           c.ExpectRowsFlow();
           c.ExpectStatusGreen(180s);
         }},
    {.name = "EtcdMemberLost",
     .etcd = Etcd::Hosts,
     .run =
         [](Cluster& c) {
           c.StartProbe();
           // The member on h3: the processes of that host's network only
           // (the machine's process table is shared by all hosts).
           auto pids = c.fabric_->Processes(3);
           ASSERT_TRUE(pids) << pids.error().Text();
           int killed = 0;
           for (pid_t pid : *pids)
             if (core::TrimRight(ReadFile(fmt::format("/proc/{}/comm", pid)), "\n ") == "etcd") killed += kill(pid, SIGKILL) == 0;
           ASSERT_EQ(killed, 1);
           c.ExpectRowsFlow();
           // Asked until it says so: the status's own limits of a few
           // seconds, with one store member gone, can miss on a loaded
           // machine.
           RunResult status;
           Eventually(
               [&] {
                 status = c.Tool({"status"});
                 return status.out.find("REPLICATION GROUP STATUS OK") != std::string::npos;
               },
               120s);
           EXPECT_NE(status.out.find("REPLICATION GROUP STATUS OK"), std::string::npos) << status.out << status.err;
           auto sw = c.Tool({"shard", "switch", "-y", "-s", "shard-2"});
           EXPECT_EQ(sw.exit_code, 0) << Tail(sw.out) << Tail(sw.err);
           c.ExpectRowsFlow();
         }},
    {.name = "PrimaryHostPartitionedThenHealed",
     .run =
         [](Cluster& c) {
           c.AddThirdReplica();
           if (::testing::Test::HasFatalFailure()) return;
           c.StartProbe();
           ASSERT_FALSE(c.fabric_->Partition(1));
           c.ExpectNewPrimary("shard-1", 1, 5432, 120s);
           c.ExpectRowsFlow();
           ASSERT_FALSE(c.fabric_->Heal(1));
           EXPECT_TRUE(Eventually([&] { return c.InRecovery(1, 5432); }, 180s))
               << "the old primary did not rejoin as a follower";
         }},
};

TEST_P(Cluster, KeepsEveryAcknowledgedRowAndOnePrimaryPerShard) {
  GetParam().run(*this);
  if (HasFatalFailure()) return;
  CheckOracle();
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Cluster, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
}  // namespace vvz
