// The cluster and shard operations as an operator runs them on simulated
// hosts: three hosts with real node daemons, keepers and PostgreSQL 15,
// `init` of the repository's sample specification, and one writer per
// instance that holds its own connection and commits numbered rows
// whenever its instance takes writes, noting the server's time of each
// acknowledgement. One cluster serves every step, in this order: the
// topology in every form, refused input (the store unchanged), node
// priorities, the replication factor, one node of a shard stopped and
// started, the whole cluster stopped and started, an interrupted wait, a
// restart of every daemon (a supervisor starts each daemon again as
// systemd would); after all of it no acknowledged row is missing and, in every shard, no
// instance acknowledged a row after another had taken over.

#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/strings.h"
#include "internal/entities/keeper/states.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/hosts/hosts.h"
#include "internal/testsupport/hosts/store.h"

namespace vvz {
namespace {

using namespace std::chrono_literals;
using namespace testsupport::hosts;
using testsupport::fabric::Address;
using testsupport::fabric::RunResult;
using Clock = std::chrono::steady_clock;

constexpr const char* kCluster = "local";

core::Context Ctx() { return core::Context::Background(); }

// The machine's time now as the writers note the servers' (UTC, to the
// microsecond): the hosts share this machine's clock.
std::string UTCNow() {
  const auto now = std::chrono::system_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000);
}

// One PostgreSQL instance of the cluster that holds data.
struct Instance {
  int host;
  int port;
  std::string shard;
  std::string keeper;
};

std::string Name(const Instance& i) { return fmt::format("h{}:{}", i.host, i.port); }
std::string Conn(const Instance& i) { return SampleConn(i.host, i.port) + " connect_timeout=2"; }

// One writer per instance, each on its own connection, in the fabric's
// router network (where every host's address is reachable).
class Writers {
 public:
  struct Ack {
    long n;
    size_t instance;
    std::string serverTime;  // clock_timestamp() of the acknowledged insert, UTC
  };

  Writers(testsupport::fabric::Fabric& fabric, std::vector<Instance> instances)
      : instances_(std::move(instances)) {
    for (size_t i = 0; i < instances_.size(); ++i)
      threads_.emplace_back([this, &fabric, i] { (void)fabric.InRouterNetwork([this, i] { Write(i); }); });
  }
  ~Writers() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::vector<Ack> Acks() const {
    std::lock_guard lock(mu_);
    return acks_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return acks_.size();
  }
  size_t Count(const std::string& shard) const {
    std::lock_guard lock(mu_);
    return std::count_if(acks_.begin(), acks_.end(),
                         [&](const Ack& a) { return instances_[a.instance].shard == shard; });
  }
  // Waits until every shard has n more rows acknowledged than now.
  bool Flow(size_t n, std::chrono::seconds limit, std::string& why) const {
    std::map<std::string, size_t> from;
    for (const auto& i : instances_) from[i.shard] = Count(i.shard);
    return Eventually(
        [&](std::string& w) {
          for (const auto& [shard, count] : from) {
            if (Count(shard) < count + n) {
              w = fmt::format("{}: {} new rows", shard, Count(shard) - count);
              return false;
            }
          }
          return true;
        },
        limit, why);
  }
  // The acknowledging instances of each shard in server-time order within
  // [from, to), with runs folded: one name while one primary served it.
  std::map<std::string, std::vector<std::string>> Primaries(const std::string& from = "",
                                                            const std::string& to = "~") const {
    auto acks = Acks();
    std::sort(acks.begin(), acks.end(), [](const Ack& a, const Ack& b) { return a.serverTime < b.serverTime; });
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& a : acks) {
      if (a.serverTime < from || a.serverTime >= to) continue;
      auto& seq = out[instances_[a.instance].shard];
      const std::string name = Name(instances_[a.instance]);
      if (seq.empty() || seq.back() != name) seq.push_back(name);
    }
    return out;
  }
  const std::vector<Instance>& Instances() const { return instances_; }

 private:
  void Write(size_t i) {
    PGconn* conn = nullptr;
    auto drop = [&] {
      if (conn) PQfinish(conn);
      conn = nullptr;
    };
    while (!stop_) {
      if (!conn) {
        conn = PQconnectdb(Conn(instances_[i]).c_str());
        if (PQstatus(conn) != CONNECTION_OK) {
          drop();
          std::this_thread::sleep_for(100ms);
          continue;
        }
        // No statement time-out and UTC times: a cancelled commit would
        // read as a success, and the times are compared as text.
        PQclear(PQexec(conn, "SET statement_timeout = 0; SET TIME ZONE 'UTC'"));
      }
      const long n = next_++;
      PGresult* r = PQexec(conn, fmt::format("INSERT INTO ops_probe (n) VALUES ({}) "
                                             "RETURNING to_char(clock_timestamp(), 'YYYY-MM-DD HH24:MI:SS.US')",
                                             n)
                                     .c_str());
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
        std::lock_guard lock(mu_);
        acks_.push_back({n, i, PQgetvalue(r, 0, 0)});
        PQclear(r);
        std::this_thread::sleep_for(5ms);
        continue;
      }
      PQclear(r);
      // Read-only or in recovery: the same session tries again, as a
      // standby's session writes once its server is promoted. Only a
      // session that ended is made anew.
      if (PQstatus(conn) != CONNECTION_OK) drop();
      std::this_thread::sleep_for(100ms);
    }
    drop();
  }

  const std::vector<Instance> instances_;
  std::atomic<bool> stop_{false};
  std::atomic<long> next_{1};
  mutable std::mutex mu_;
  std::vector<Ack> acks_;
  std::vector<std::thread> threads_;
};

class ClusterOpsFabric : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = Hosts::UpWithDaemons(Ctx(), {.fabric = {.hosts = 3}, .cluster = kCluster, .debug_log = false});
    ASSERT_TRUE(h) << h.error().Text();
    hosts_ = std::move(*h);
    std::string connstr;
    const auto t0 = Clock::now();
    ASSERT_NO_FATAL_FAILURE(InitSample(*hosts_, connstr));
    std::cout << fmt::format("init of the sample cluster: {:.1f} s\n", Seconds(t0));
    auto cs = ConnectStore(hosts_->fabric(), kCluster, logger::silent::New());
    ASSERT_TRUE(cs) << cs.error().Text();
    store_ = *cs;
    // The data instances and the primaries of the layout as init left it.
    auto layout = store_->GetTureenData(Ctx());
    ASSERT_TRUE(layout) << layout.error().Text();
    for (const auto& [host, node] : layout->Layout) {
      for (const auto& k : node.Keepers) {
        if (entities::keeper::IsRefereeRole(k.InitialRole)) continue;
        const int h = std::stoi(host.substr(host.rfind('.') + 1)) - 10;
        instances_.push_back({h, k.PgPort, k.Id.RepGroup, k.UID()});
      }
    }
    ASSERT_FALSE(instances_.empty());
    for (const auto& i : instances_) {
      if (InRecovery(i)) continue;
      ASSERT_EQ(Psql(i, "CREATE TABLE IF NOT EXISTS ops_probe (n bigint PRIMARY KEY)"), "CREATE TABLE");
    }
  }
  void TearDown() override {
    if (writers_) writers_->Stop();
  }

  static double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  }
  RunResult Tool(const std::vector<std::string>& args) { return hosts_->Tool(args, std::chrono::minutes(10)); }
  // A command that must succeed; its wall time is printed.
  RunResult Timed(const std::vector<std::string>& args) {
    const auto t0 = Clock::now();
    auto r = Tool(args);
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    std::cout << fmt::format("{}: {:.1f} s\n", line, Seconds(t0));
    EXPECT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
    return r;
  }
  std::string Psql(const Instance& i, const std::string& sql) { return hosts_->Psql(i.host, Conn(i), sql); }
  bool InRecovery(const Instance& i) { return Psql(i, "select pg_is_in_recovery()") == "t"; }
  bool Down(const Instance& i) { return Psql(i, "select 1").find("error") != std::string::npos; }
  const Instance& Find(const std::string& shard, int host) {
    for (const auto& i : instances_)
      if (i.shard == shard && i.host == host) return i;
    throw std::logic_error("no such instance");
  }
  // Every data instance up: the primaries writable, the others in recovery.
  void ExpectAllUp(std::chrono::seconds limit) {
    for (const auto& i : instances_) {
      std::string why;
      EXPECT_TRUE(Eventually(
          [&](std::string& w) {
            w = Psql(i, "select pg_is_in_recovery()");
            return w == "t" || w == "f";
          },
          limit, why))
          << Name(i) << ": " << why;
    }
  }
  void ExpectStatusGreen(std::chrono::seconds limit = 180s) {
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
  // The stored documents a refused command must leave as they were.
  std::string Documents() {
    std::string out;
    for (const auto& key : {store_->TureenDataStorePath(), store_->ClusterDataStorePath(),
                            store_->RepGroupsDataStorePath(), store_->ConfigHistoryPath()}) {
      auto v = store_->GetKeyFromStore(Ctx(), key);
      out += key + "=" + (v && *v ? (*v)->Value : std::string("<absent>")) + "\n";
    }
    return out;
  }
  // Each command refused with exit 1 and the text, the documents unchanged.
  struct Refusal {
    std::vector<std::string> args;
    std::string text;
  };
  void ExpectRefused(const std::vector<Refusal>& refusals) {
    const std::string before = Documents();
    for (const auto& r : refusals) {
      std::string line;
      for (const auto& a : r.args) line += " " + a;
      SCOPED_TRACE(line);
      auto res = Tool(r.args);
      EXPECT_EQ(res.exit_code, 1) << res.out << res.err;
      EXPECT_NE(res.err.find(r.text), std::string::npos) << res.err;
    }
    EXPECT_EQ(Documents(), before);
  }
  // The rows of the topology's JSON form: shard to keeper to row.
  std::map<std::string, std::map<std::string, nlohmann::json>> TopologyRows() {
    auto r = Tool({"cluster", "topology", "-f", "json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::map<std::string, nlohmann::json>> out;
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    if (!doc.is_array()) {
      ADD_FAILURE() << r.out;
      return out;
    }
    for (const auto& block : doc) {
      const std::string title = block.value("Title", "");
      const std::string shard = title.substr(std::string("REPLICATION GROUP ").size(), title.find(',') - 18);
      for (const auto& row : block["Messages"]) out[shard][row.value("Keeper", "")] = row;
    }
    return out;
  }
  std::optional<int> StoredPriority(const std::string& host, const std::string& shard) {
    auto layout = store_->GetTureenData(Ctx());
    EXPECT_TRUE(layout);
    for (const auto& k : layout->Layout.at(host).Keepers)
      if (k.Id.RepGroup == shard) return k.Priority;
    return std::nullopt;
  }
  // The moment every instance was down, after which any of them may be
  // elected: the writers' history is judged in the spans between.
  void MarkAllDown() { allDown_.push_back(UTCNow()); }
  // Every acknowledged row is on its shard's primary now, and within each
  // span no shard had an instance acknowledge after another had taken over.
  void CheckOracle() {
    writers_->Stop();
    const auto acks = writers_->Acks();
    EXPECT_GT(acks.size(), 0u);
    std::vector<std::string> bounds{""};
    bounds.insert(bounds.end(), allDown_.begin(), allDown_.end());
    bounds.push_back("~");
    for (size_t b = 0; b + 1 < bounds.size(); ++b) {
      for (const auto& [shard, seq] : writers_->Primaries(bounds[b], bounds[b + 1])) {
        std::set<std::string> seen;
        for (const auto& name : seq)
          EXPECT_TRUE(seen.insert(name).second) << shard << " went back to " << name << " in span " << b;
      }
    }
    std::map<std::string, std::set<long>> want;
    for (const auto& a : acks) want[writers_->Instances()[a.instance].shard].insert(a.n);
    for (const auto& [shard, rows] : want) {
      std::string seen;
      std::set<long> have;
      ASSERT_TRUE(Eventually(
          [&](std::string& w) {
            for (const auto& i : instances_) {
              if (i.shard != shard || InRecovery(i)) continue;
              seen = Psql(i, "select string_agg(n::text, ',') from ops_probe");
              w = seen;
              return seen.find("error") == std::string::npos;
            }
            w = "no primary";
            return false;
          },
          60s, seen))
          << shard << ": " << seen;
      std::stringstream in(seen);
      for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) have.insert(std::stol(item));
      std::vector<long> lost;
      std::set_difference(rows.begin(), rows.end(), have.begin(), have.end(), std::back_inserter(lost));
      EXPECT_TRUE(lost.empty()) << shard << ": " << lost.size() << " acknowledged rows lost, the first "
                                << lost.front();
      std::cout << fmt::format("{}: {} rows acknowledged, none lost\n", shard, rows.size());
    }
  }

  std::unique_ptr<Hosts> hosts_;
  cluster::ClusterStorePtr store_;
  std::vector<Instance> instances_;
  std::unique_ptr<Writers> writers_;
  std::vector<std::string> allDown_;
};

TEST_F(ClusterOpsFabric, OneClusterThroughEveryOperation) {
  writers_ = std::make_unique<Writers>(hosts_->fabric(), instances_);
  std::string why;
  ASSERT_TRUE(writers_->Flow(50, 60s, why)) << "no writes before the operations: " << why;
  const std::string h1 = Address(1), h2 = Address(2);

  {
    SCOPED_TRACE("topology");
    // A keeper's state is shown once it has reported it; on a loaded
    // machine the last report may be some seconds old.
    std::map<std::string, std::map<std::string, nlohmann::json>> rows;
    std::string stale;
    EXPECT_TRUE(Eventually(
        [&](std::string& w) {
          rows = TopologyRows();
          for (const auto& i : instances_) {
            const auto status = rows[i.shard][i.keeper].value("Status", "");
            if (status != "LEADER_RW" && status != "FOLLOWER") {
              w = rows[i.shard][i.keeper].dump();
              return false;
            }
          }
          return true;
        },
        120s, stale))
        << stale;
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& i : instances_) {
      const auto& row = rows[i.shard][i.keeper];
      EXPECT_EQ(row.value("Host", ""), Address(i.host));
      EXPECT_EQ(row.value("Port", ""), std::to_string(i.port));
      EXPECT_EQ(row.value("Priority", ""), "NOT SET");
    }
    for (const char* format : {"table", "text", "textTable"}) {
      auto r = Tool({"cluster", "topology", "-f", format, "-s", "keeper"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.out.find("REPLICATION GROUP shard-1, RGID - 1"), std::string::npos) << format << "\n" << r.out;
      const auto shard2 = r.out.find("REPLICATION GROUP shard-2, RGID - 2");
      EXPECT_NE(shard2, std::string::npos) << r.out;
      EXPECT_LT(r.out.find("REPLICATION GROUP shard-1"), shard2) << r.out;
      EXPECT_LT(r.out.find("keeper_1"), r.out.find("keeper_2")) << r.out;
    }
    ExpectRefused({
        {{"cluster", "topology", "-f", "yaml"}, "yaml output format is not supported"},
        {{"cluster", "topology", "-s", "priority"}, "sorting topology by priority is not supported"},
    });
  }

  {
    SCOPED_TRACE("refused input");
    // A layout host that holds no instance of shard-1, if there is one.
    std::string withoutShard1;
    auto layout = store_->GetTureenData(Ctx());
    ASSERT_TRUE(layout);
    for (const auto& [host, node] : layout->Layout)
      if (!layout->CheckNodeInRepGroup("shard-1", host)) withoutShard1 = host;
    std::vector<Refusal> refusals{
        {{"shard", "start", "-s", "shard-9"}, "invalid shard name"},
        {{"shard", "stop"}, "invalid shard name"},
        {{"shard", "stop", "-s", "shard-1", "-n", "198.18.0.99"}, "node \"198.18.0.99\" not found in cluster"},
        {{"shard", "node", "priority", "set", "-s", "shard-1", "-n", h1, "-p", "2147483648"},
         "invaid value of priority"},
        {{"shard", "node", "priority", "set", "-s", "shard-1", "-n", h1, "-p", "-1"}, "invaid value of priority"},
        {{"shard", "node", "priority", "set", "-s", "shard-9", "-n", h1, "-p", "5"}, "invalid shard name"},
        {{"shard", "node", "priority", "set", "-s", "shard-1", "-p", "5"}, "invalid node name"},
        {{"shard", "node", "priority", "reset", "-s", "shard-1", "-n", "198.18.0.99"}, "invalid node name"},
        {{"cluster", "repfactor", "set"}, "invalid repfactor value"},
        {{"cluster", "repfactor", "set", "--value", "-3"}, "invalid repfactor value"},
        {{"cluster", "stop", "-y"}, "--message"},
        {{"restart", "-y"}, "--message"},
    };
    if (!withoutShard1.empty()) {
      refusals.push_back({{"shard", "start", "-s", "shard-1", "-n", withoutShard1},
                          "node " + withoutShard1 + " not found in shard shard-1"});
    }
    ExpectRefused(refusals);
  }

  {
    SCOPED_TRACE("priority");
    auto set = Tool({"shard", "node", "priority", "set", "-s", "shard-1", "-n", h2, "-p", "7"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(StoredPriority(h2, "shard-1"), 7);
    EXPECT_EQ(TopologyRows()["shard-1"][Find("shard-1", 2).keeper].value("Priority", ""), "7");
    // The keeper hands it to its server.
    std::string why;
    EXPECT_TRUE(Eventually(
        [&](std::string& w) {
          w = Psql(Find("shard-1", 2), "show korvane.keeper_priority");
          return w == "7";
        },
        120s, why))
        << why;
    auto reset = Tool({"shard", "node", "priority", "reset", "-s", "shard-1", "-n", h2});
    ASSERT_EQ(reset.exit_code, 0) << reset.err;
    EXPECT_EQ(StoredPriority(h2, "shard-1"), std::nullopt);
    EXPECT_EQ(TopologyRows()["shard-1"][Find("shard-1", 2).keeper].value("Priority", ""), "NOT SET");
  }

  {
    SCOPED_TRACE("repfactor");
    auto set = Tool({"cluster", "repfactor", "set", "--value", "2"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    auto layout = store_->GetTureenData(Ctx());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->Spec.Repfactor, 2);
    auto history = store_->GetConfigHistory(Ctx());
    ASSERT_TRUE(history);
    ASSERT_FALSE(history->Revisions.empty());
    EXPECT_EQ(history->Revisions.back().Operation, "repfactor-set");
    const auto revisions = history->Revisions.size();
    auto again = Tool({"cluster", "repfactor", "set", "--value", "2"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find("Repfactor already set to 2"), std::string::npos) << again.err;
    EXPECT_EQ(store_->GetConfigHistory(Ctx())->Revisions.size(), revisions);
  }

  {
    SCOPED_TRACE("one node of a shard stopped and started");
    const Instance& follower = Find("shard-1", 2);
    ASSERT_TRUE(InRecovery(follower));
    Timed({"shard", "stop", "-s", "shard-1", "-n", h2});
    EXPECT_TRUE(Eventually([&] { return Down(follower); }, 120s)) << "the stopped instance still answers";
    EXPECT_EQ(TopologyRows()["shard-1"][follower.keeper].value("Status", ""), "STOPPED");
    EXPECT_TRUE(writers_->Flow(50, 60s, why)) << "no writes with a follower stopped: " << why;
    Timed({"shard", "start", "-s", "shard-1", "-n", h2});
    EXPECT_TRUE(Eventually([&] { return InRecovery(follower); }, 180s)) << "the follower did not come back";
    // Nothing of this moved a primary.
    for (const auto& [shard, seq] : writers_->Primaries()) EXPECT_EQ(seq.size(), 1u) << shard;
  }

  {
    SCOPED_TRACE("the whole cluster stopped and started");
    Timed({"cluster", "stop", "-y", "-m", "operations test"});
    for (const auto& i : instances_) EXPECT_TRUE(Eventually([&] { return Down(i); }, 60s)) << Name(i);
    MarkAllDown();
    auto stopped = TopologyRows();
    for (const auto& i : instances_) EXPECT_EQ(stopped[i.shard][i.keeper].value("Status", ""), "STOPPED");
    ExpectRefused({
        {{"cluster", "stop", "-y", "-m", "again"}, "cluster is stopped"},
        {{"shard", "stop", "-s", "shard-1"}, "cluster is stopped"},
        {{"cluster", "repfactor", "set", "--value", "3"}, "cluster is stopped"},
        {{"shard", "node", "priority", "set", "-s", "shard-1", "-n", h1, "-p", "3"}, "cluster is stopped"},
    });
    Timed({"cluster", "start"});
    ExpectAllUp(120s);
    EXPECT_TRUE(writers_->Flow(50, 120s, why)) << "no writes after the start: " << why;
    ExpectStatusGreen();
  }

  {
    SCOPED_TRACE("an interrupted wait");
    // The daemon of h3 is down: the stop waits for it until interrupted.
    hosts_->StopDaemon(3, core::Second * 30);
    auto tool = hosts_->StartTool({"cluster", "stop", "-y", "-m", "interrupted"});
    ASSERT_TRUE(tool) << tool.error().Text();
    EXPECT_TRUE(Eventually(
        [&] {
          auto layout = store_->GetTureenData(Ctx());
          return layout && store_->IsClusterStopped(Ctx()).value_or(false);
        },
        60s));
    for (const auto& i : instances_) {
      if (i.host == 3) continue;
      EXPECT_TRUE(Eventually([&] { return Down(i); }, 60s)) << Name(i);
    }
    MarkAllDown();
    std::this_thread::sleep_for(3s);  // a few polls of the silent daemon
    ASSERT_FALSE((*tool)->Signal(SIGINT));
    auto code = (*tool)->Wait(Ctx());
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    const std::string out = (*tool)->Output();
    EXPECT_NE(out.find("waiting node " + Address(3) + " to be stopped"), std::string::npos) << out;
    EXPECT_NE(out.find("context canceled"), std::string::npos) << out;
    auto lock = store_->GetStore()->TryMetaLock(Ctx());
    ASSERT_TRUE(lock) << "the metadata lock is still held: " << lock.error().Text();
    (*lock)->Unlock(Ctx());
    ASSERT_TRUE(hosts_->StartDaemon(3));
    Timed({"cluster", "start"});
    ExpectAllUp(180s);
    EXPECT_TRUE(writers_->Flow(50, 120s, why)) << "no writes after the second start: " << why;
    ExpectStatusGreen();
  }

  {
    SCOPED_TRACE("restart");
    // The primaries as the writers saw them last; the restart must keep them.
    std::map<std::string, std::string> primaries;
    for (const auto& i : instances_)
      if (!InRecovery(i)) primaries[i.shard] = Name(i);
    ASSERT_EQ(primaries.size(), 2u);
    const std::string since = UTCNow();
    Timed({"restart", "-y", "-m", "operations test"});
    // The command waited for the standbys: each is in recovery at once.
    for (const auto& i : instances_) {
      if (primaries[i.shard] == Name(i)) continue;
      EXPECT_TRUE(InRecovery(i)) << Name(i) << " is not back in recovery";
    }
    EXPECT_TRUE(writers_->Flow(50, 120s, why)) << "no writes after the restart: " << why;
    // No failover: every shard acknowledged only on its primary throughout.
    for (const auto& [shard, seq] : writers_->Primaries(since, "~"))
      EXPECT_EQ(seq, std::vector<std::string>{primaries[shard]}) << shard;
    ExpectStatusGreen();
  }

  CheckOracle();
}

}  // namespace
}  // namespace vvz
