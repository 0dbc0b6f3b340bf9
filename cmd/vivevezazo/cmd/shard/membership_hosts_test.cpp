// The shard and node commands as an operator runs them on simulated hosts:
// real node daemons with real keepers, real etcd, PostgreSQL 15 with the
// platform's extensions, and the tool itself run on a host of its own. Under a
// write probe on both instances of a shard the primary is switched to the
// follower and back (no acknowledged row lost, never two writable
// primaries), and the follower's host is stopped and started again through
// the layout marks, the commands waiting on the daemons' services; last
// the follower is removed from the shard and added again.

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/store.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/entities/keeper/states.h"
#include "internal/global/global.h"
#include "internal/pg/connect/conn.h"
#include "internal/testsupport/fabric/fabric.h"
#include "internal/token/token.h"

namespace vvz {
namespace {

using namespace std::chrono_literals;
using testsupport::fabric::Account;
using testsupport::fabric::Address;
using testsupport::fabric::Fabric;
using testsupport::fabric::Process;
using Clock = std::chrono::steady_clock;

constexpr const char* kCluster = "c1";
constexpr int kPgPort = 5432;
constexpr int kLumoPort = 6432;
constexpr int kVelhaPort = 7432;
constexpr int kHTTPPort = 15432;
constexpr const char* kSuPassword = "su-secret-1";
constexpr const char* kReplPassword = "repl-secret-1";
// A key list of the test's own (64 bytes, standard base64).
constexpr const char* kTokenKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";

core::Context Ctx() { return core::Context::Background(); }

// Waits for pred with a deadline; what it last said is kept in why.
bool Eventually(const std::function<bool(std::string&)>& pred, std::chrono::seconds limit, std::string& why) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred(why)) return true;
    std::this_thread::sleep_for(200ms);
  }
  return pred(why);
}

entities::cluster::KeeperInfo Entry(const std::string& shard, int uid, const char* role) {
  entities::cluster::KeeperInfo k;
  k.Id = {shard, uid};
  k.PgPort = kPgPort;
  k.LumoPort = kLumoPort;
  k.VelhaPort = kVelhaPort;
  k.InitialRole = entities::cluster::InstantRole(role);
  return k;
}

entities::cluster::RepGroup Group(const std::string& shard) {
  return {entities::cluster::RepGroupStatusReady, shard, fmt::format("korvane/{}/velha/cluster", kCluster)};
}

class MembershipHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = Fabric::Up(Ctx(), {.hosts = 4});
    ASSERT_TRUE(f) << f.error().Text();
    fabric_ = std::move(*f);
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = kCluster;
    info.StoreConnInfo.Endpoints = fabric_->LocalEtcdEndpoints();
    info.StoreTimeout = core::Second * 5;
    info.Retries = 2;
    log_ = std::make_shared<entities::entitytest::RecordingLogger>();
    auto store = adapter::etcd::NewStoreFromConnInfo(Ctx(), info, log_);
    ASSERT_TRUE(store) << store.error().Text();
    auto cs = cluster::NewClusterStore(info, log_, *store);
    ASSERT_TRUE(cs) << cs.error().Text();
    cs_ = *cs;

    // The documents a cluster's creation leaves: the cluster document with
    // its users, the groups and their shard documents.
    entities::cluster::ClusterData cd;
    cd.FormatVersion = 1;
    cd.Spec.Users = {
        entities::cluster::User{.Name = "postgres", .Groups = std::vector<entities::cluster::UserGroup>{"su"},
                                .AuthMethod = "scram-sha-256", .Password = kSuPassword},
        entities::cluster::User{.Name = "repluser", .Groups = std::vector<entities::cluster::UserGroup>{"repl"},
                                .AuthMethod = "scram-sha-256", .Password = kReplPassword},
    };
    cd.Spec.HTTP = entities::cluster::HTTP{.Port = kHTTPPort, .PortMetrics = kHTTPPort};
    ASSERT_FALSE(cs_->PutClusterData(Ctx(), cd));
    ASSERT_FALSE(cs_->PutRepGroups(Ctx(), {{1, Group("shard-1")}}));
    for (int id : {1}) {
      entities::shard::ShardSpec spec;
      spec.PGParameters = entities::shard::PGParameters{{"shared_buffers", "16MB"},
                                                        {"shared_preload_libraries", "velha, korvane"},
                                                        {"max_connections", "60"},
                                                        {"max_prepared_transactions", "10"},
                                                        {"korvane.rgid", std::to_string(id)}};
      spec.PGHBA = std::vector<std::string>{};
      spec.MinSynchronousStandbys = 0;
      spec.MaxSynchronousStandbys = 1;
      spec.DBWaitReadyTimeout = core::Second * 60;
      auto data = entities::shard::NewShardData(entities::shard::NewCluster(fmt::format("uid-{}", id), spec));
      auto put = cs_->AtomicPutShardData(Ctx(), Group(fmt::format("shard-{}", id)), data, std::nullopt);
      ASSERT_TRUE(put) << put.error().Text();
    }
    layout_.FormatVersion = 1;
    layout_.ClusterUUID = "uuid-1";
    // Where the ports of an instance added without its own come from.
    layout_.Spec.PGsInitialPort = kPgPort;
    layout_.Spec.LumoInitialPort = kLumoPort;
    layout_.Spec.VelhaInitialPort = kVelhaPort;
  }

  void TearDown() override {
    if (HasFailure()) {
      for (auto& [host, d] : daemons_) std::cerr << "---- daemon on h" << host << "\n" << Tail(d->Output()) << "\n";
    }
    for (auto& [host, d] : daemons_) (void)d->Stop(core::Second * 30);
    daemons_.clear();
    if (fabric_) (void)fabric_->Down();
  }

  static std::string Tail(const std::string& s) { return s.size() > 12000 ? s.substr(s.size() - 12000) : s; }

  void StartDaemon(int host) {
    ASSERT_FALSE(fabric_->WriteFile(host, "/etc/korvane/rezaradi-test.env",
                                    fmt::format("VRK_CLUSTER_NAME={}\nVRK_STORE_ENDPOINTS={}\nVRK_LOG_LEVEL=debug\n",
                                                kCluster, fabric_->EtcdEndpoints())));
    auto p = fabric_->Start(host, {VVZ_REZARADI_PATH},
                            {.account = Account::Postgres, .env = {std::string("VRK_TOKEN_KEYS=") + kTokenKey}});
    ASSERT_TRUE(p) << p.error().Text();
    daemons_[host] = std::move(*p);
  }

  void PutLayout() { ASSERT_FALSE(cs_->PutTureenData(Ctx(), layout_)); }

  int Port(int host, int port) {
    auto key = std::make_pair(host, port);
    if (auto it = forwards_.find(key); it != forwards_.end()) return it->second;
    auto fwd = fabric_->Forward(Address(host), port);
    EXPECT_TRUE(fwd) << fwd.error().Text();
    return forwards_[key] = fwd ? *fwd : 0;
  }

  std::string ConnString(int host, const std::string& db, bool repl) {
    return fmt::format("host=127.0.0.1 port={} dbname={} user={} password={} connect_timeout=3 sslmode=disable",
                       Port(host, kPgPort), db, repl ? "repluser" : "postgres", repl ? kReplPassword : kSuPassword);
  }

  // One value of a query on the host's instance (the superuser, or the
  // first replication user), or the error's text.
  core::Result<std::string> Value(int host, const std::string& sql, const std::string& db = "postgres",
                                  bool repl = false) {
    auto [ctx, cancel] = core::WithTimeout(Ctx(), core::Second * 10);
    auto conn = pg::connect::New(ctx, ConnString(host, db, repl), log_);
    if (!conn) {
      cancel();
      return core::Fail(conn.error());
    }
    std::string out;
    auto err = (*conn)->QueryRow(ctx, sql).Scan(out);
    (void)(*conn)->Close(ctx);
    cancel();
    if (err) return core::Fail(err);
    return out;
  }
  core::Error Exec(int host, const std::string& sql) {
    auto [ctx, cancel] = core::WithTimeout(Ctx(), core::Second * 10);
    auto conn = pg::connect::New(ctx, ConnString(host, "postgres", false), log_);
    if (!conn) {
      cancel();
      return conn.error();
    }
    auto err = (*conn)->Exec(ctx, sql);
    (void)(*conn)->Close(ctx);
    cancel();
    return err;
  }
  std::string Text(const core::Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }

  bool Writable(int host, std::string& why) {
    why = Text(Value(host, "SELECT (NOT pg_is_in_recovery() AND current_setting('transaction_read_only') = 'off')::text"));
    return why == "true";
  }

  entities::keeper::KeeperInfo Doc(const std::string& shard, int uid) {
    auto d = cs_->GetKeeperInfo(Ctx(), Group(shard), fmt::format("keeper_{}", uid));
    return d ? d->first : entities::keeper::KeeperInfo{};
  }
  // The keeper's status document says normal, a healthy instance in the
  // given state, and is fresh.
  bool DocSays(const std::string& shard, int uid, const std::string& state, std::string& why) {
    auto d = Doc(shard, uid);
    why = fmt::format("keeper {} of {}: state {}, instance {}, healthy {}, updated {}", uid, shard, d.State,
                      d.PostgresState ? d.PostgresState->State : "", d.PostgresState && d.PostgresState->Healthy,
                      d.Updated);
    return d.State == entities::keeper::KeeperStateNormal && d.PostgresState && d.PostgresState->Healthy &&
           d.PostgresState->State == state && d.IsUpdated();
  }

  // A role probe of the daemon on the host.
  int Probe(int host, const std::string& route) {
    httplib::Client cli("127.0.0.1", Port(host, kHTTPPort));
    cli.set_connection_timeout(3, 0);
    cli.set_read_timeout(10, 0);
    auto res = cli.Get("/rezaradi/v1" + route);
    return res ? res->status : -1;
  }

  std::unique_ptr<Fabric> fabric_;
  std::shared_ptr<entities::entitytest::RecordingLogger> log_;
  cluster::ClusterStorePtr cs_;
  entities::cluster::TureenData layout_;
  std::map<int, std::unique_ptr<Process>> daemons_;
  std::map<std::pair<int, int>, int> forwards_;
};

// The write probe: one writer per node of a group commits numbered rows
// into probe(n, node) whenever the node takes writes, recording every
// acknowledged commit with the moments it was sent and answered.
class WriteProbe {
 public:
  struct Ack {
    long n;
    int node;
    Clock::time_point sent, answered;
  };
  WriteProbe(std::map<int, std::string> connstrs, logger::LoggerPtr log) : log_(std::move(log)) {
    for (auto& [node, cs] : connstrs) threads_.emplace_back([this, node, cs] { Run(node, cs); });
  }
  ~WriteProbe() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<Ack> Acks() const {
    std::lock_guard lock(mu_);
    return acks_;
  }
  size_t AckCount(int node) const {
    std::lock_guard lock(mu_);
    return std::count_if(acks_.begin(), acks_.end(), [&](const Ack& a) { return a.node == node; });
  }
  // "" when no two nodes answered commits in overlapping intervals.
  std::string TwoWritable() const {
    auto acks = Acks();
    std::sort(acks.begin(), acks.end(), [](const Ack& a, const Ack& b) { return a.sent < b.sent; });
    std::map<int, const Ack*> latest;
    for (const auto& a : acks) {
      for (const auto& [node, b] : latest) {
        if (node != a.node && b->answered > a.sent) {
          return fmt::format("row {} acknowledged by node {} while row {} was being acknowledged by node {}", a.n,
                             a.node, b->n, b->node);
        }
      }
      auto& cur = latest[a.node];
      if (!cur || cur->answered < a.answered) cur = &a;
    }
    return "";
  }

 private:
  void Run(int node, const std::string& connstr) {
    std::shared_ptr<pg::connect::Conn> c;
    while (!stop_.load()) {
      if (!c) {
        auto [ctx, cancel] = core::WithTimeout(Ctx(), core::Second * 3);
        auto conn = pg::connect::New(ctx, connstr, log_);
        cancel();
        // No statement time-out: a cancelled synchronous commit would be
        // answered as a success.
        if (!conn || (*conn)->Exec(Ctx(), "SET statement_timeout = 0")) {
          std::this_thread::sleep_for(50ms);
          continue;
        }
        c = *conn;
      }
      const long n = next_++;
      const auto sent = Clock::now();
      auto err = c->Exec(Ctx(), fmt::format("INSERT INTO probe (n, node) VALUES ({}, {})", n, node));
      const auto answered = Clock::now();
      if (err) {
        // Read-only, in recovery, or the session ended.
        (void)c->Close(Ctx());
        c.reset();
        std::this_thread::sleep_for(20ms);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        acks_.push_back({n, node, sent, answered});
      }
      std::this_thread::sleep_for(5ms);
    }
    if (c) (void)c->Close(Ctx());
  }

  logger::LoggerPtr log_;
  std::atomic<bool> stop_{false};
  std::atomic<long> next_{1};
  mutable std::mutex mu_;
  std::vector<Ack> acks_;
  std::vector<std::thread> threads_;
};


// The tool on host 4, with the store and the daemons' token keys.
testsupport::fabric::RunResult Tool(Fabric& f, std::vector<std::string> args) {
  std::vector<std::string> argv{VIVEVEZAZO_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--store-endpoints=" + f.EtcdEndpoints());
  argv.push_back(std::string("--cluster-name=") + kCluster);
  auto [ctx, cancel] = core::WithTimeout(Ctx(), core::Second * 300);
  auto r = f.Run(ctx, 4, argv, {.env = {std::string("VRK_TOKEN_KEYS=") + kTokenKey}});
  cancel();
  if (!r) return {.exit_code = -1, .out = "", .err = r.error().Text()};
  return *r;
}

TEST_F(MembershipHosts, SwitchoverBackAndForthThenStopAndStartAHost) {
  for (int host : {1, 2}) ASSERT_NO_FATAL_FAILURE(StartDaemon(host));
  std::string why;
  layout_.Layout[Address(1)].Keepers = {Entry("shard-1", 1, "leader")};
  ASSERT_NO_FATAL_FAILURE(PutLayout());
  ASSERT_TRUE(Eventually([&](std::string& w) { return DocSays("shard-1", 1, "LEADER_RW", w) && Writable(1, w); },
                         180s, why))
      << why;
  // The group's own row in the extension's catalogue, as the first group of
  // a cluster gets it: a promoted instance leaves pre-promote mode only once
  // it knows its own group, and the schema dump after the membership
  // commands waits for that.
  ASSERT_TRUE(Eventually([&](std::string& w) {
    auto err = Exec(1, "INSERT INTO korvane.repgroups (id, srvid) SELECT 1, NULL "
                       "WHERE NOT EXISTS (SELECT 1 FROM korvane.repgroups WHERE id = 1)");
    w = err ? err.Text() : "";
    return !err;
  }, 60s, why)) << why;
  layout_.Layout[Address(2)].Keepers = {Entry("shard-1", 2, "follower")};
  ASSERT_NO_FATAL_FAILURE(PutLayout());
  ASSERT_TRUE(Eventually([&](std::string& w) { return DocSays("shard-1", 2, "FOLLOWER", w); }, 240s, why)) << why;
  {
    auto err = Exec(1, "CREATE TABLE probe (n bigint PRIMARY KEY, node int NOT NULL)");
    ASSERT_FALSE(err) << err.Text();
  }

  WriteProbe probe({{1, ConnString(1, "postgres", false)}, {2, ConnString(2, "postgres", false)}}, log_);
  ASSERT_TRUE(Eventually([&](std::string& w) { w = std::to_string(probe.AckCount(1)); return probe.AckCount(1) >= 50; },
                         60s, why))
      << "acks on h1: " << why;

  // To the follower by name, then back by the automatic choice.
  struct Step {
    int to, from;
    bool named;
  };
  for (const Step s : {Step{2, 1, true}, Step{1, 2, false}}) {
    SCOPED_TRACE(fmt::format("switch to h{}", s.to));
    std::vector<std::string> args{"shard", "switch", "-y", "-s", "shard-1"};
    if (s.named) args.insert(args.end(), {"--new-primary", Address(s.to)});
    ASSERT_TRUE(Eventually([&](std::string& w) { return DocSays("shard-1", s.to, "FOLLOWER", w); }, 120s, why)) << why;
    const size_t acks = probe.AckCount(s.to);
    auto r = Tool(*fabric_, args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Writable(s.to, why)) << why;
    ASSERT_TRUE(Eventually([&](std::string& w) {
      w = std::to_string(probe.AckCount(s.to));
      return probe.AckCount(s.to) >= acks + 30;
    }, 60s, why)) << "acks on h" << s.to << ": " << why;
    ASSERT_TRUE(Eventually([&](std::string& w) { return DocSays("shard-1", s.from, "FOLLOWER", w); }, 180s, why))
        << why;
  }
  // Naming the current primary changes nothing.
  {
    auto r = Tool(*fabric_, {"shard", "switch", "-y", "-s", "shard-1", "--new-primary", Address(1)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("is already master"), std::string::npos) << r.err;
  }

  // The follower's host stopped, then started: the commands wait for the
  // daemon's services; the follower streams again afterwards.
  {
    auto r = Tool(*fabric_, {"nodes", "stop", "-n", Address(2)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto layout = cs_->GetTureenData(Ctx());
    ASSERT_TRUE(layout);
    EXPECT_TRUE(layout->Layout.at(Address(2)).Keepers.at(0).Stopped);
    std::string w;
    EXPECT_FALSE(Writable(2, w));
  }
  {
    auto r = Tool(*fabric_, {"nodes", "start", "-n", Address(2)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(Eventually([&](std::string& w) { return DocSays("shard-1", 2, "FOLLOWER", w); }, 240s, why)) << why;
  }
  // The follower removed from the shard, then added again.
  {
    auto refused = Tool(*fabric_, {"shard", "rm", "-y", "-s", "shard-1", "-n", Address(1)});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("is master"), std::string::npos) << refused.err;
    auto r = Tool(*fabric_, {"shard", "rm", "-y", "-s", "shard-1", "-n", Address(2)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto layout = cs_->GetTureenData(Ctx());
    ASSERT_TRUE(layout);
    EXPECT_FALSE(layout->Layout.contains(Address(2)));
    EXPECT_EQ(Text(Value(1, "SELECT string_agg(id::text, ',' ORDER BY id) FROM velha.status_v", "velha_db", true)), "1");
    // A layout without initial ports has none to give the new instance:
    // refused, and the layout stays as it was.
    {
      auto kept = cs_->GetTureenData(Ctx());
      ASSERT_TRUE(kept);
      auto bare = *kept;
      bare.Spec.PGsInitialPort = bare.Spec.LumoInitialPort = bare.Spec.VelhaInitialPort = 0;
      ASSERT_FALSE(cs_->PutTureenData(Ctx(), bare));
      auto none = Tool(*fabric_, {"shard", "add", "-s", "shard-1", "-n", Address(2)});
      EXPECT_EQ(none.exit_code, 1) << none.out << none.err;
      EXPECT_NE(none.err.find("invalid port for node " + Address(2) + ": PostgreSQL port 0"), std::string::npos)
          << none.err;
      auto after = cs_->GetTureenData(Ctx());
      ASSERT_TRUE(after);
      EXPECT_EQ(*after, bare);
      ASSERT_FALSE(cs_->PutTureenData(Ctx(), *kept));
    }
    auto added = Tool(*fabric_, {"shard", "add", "-s", "shard-1", "-n", Address(2)});
    ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
    ASSERT_TRUE(Eventually([&](std::string& w) {
      w = Text(Value(1, "SELECT string_agg(id || ':' || state, ',' ORDER BY id) FROM velha.status_v", "velha_db", true));
      return w.rfind("1:LEADER_RW,", 0) == 0 && w.find("FOLLOWER") != std::string::npos;
    }, 240s, why)) << why;
  }
  const size_t acks = probe.AckCount(1);
  ASSERT_TRUE(Eventually([&](std::string& w) {
    w = std::to_string(probe.AckCount(1));
    return probe.AckCount(1) >= acks + 30;
  }, 60s, why)) << why;
  probe.Stop();

  EXPECT_EQ(probe.TwoWritable(), "");
  const auto all = probe.Acks();
  std::string acked;
  for (const auto& a : all) acked += (acked.empty() ? "" : ",") + std::to_string(a.n);
  EXPECT_EQ(Text(Value(1, fmt::format("SELECT count(*)::text FROM probe WHERE n = ANY('{{{}}}'::bigint[])", acked))),
            std::to_string(all.size()))
      << "acknowledged rows lost";
}

TEST_F(MembershipHosts, ReplaceAnUnreachableFollowerThenRemoveItsHost) {
  for (int host : {1, 2, 3}) ASSERT_NO_FATAL_FAILURE(StartDaemon(host));
  std::string why;
  layout_.Layout[Address(1)].Keepers = {Entry("shard-1", 1, "leader")};
  ASSERT_NO_FATAL_FAILURE(PutLayout());
  ASSERT_TRUE(Eventually([&](std::string& w) { return DocSays("shard-1", 1, "LEADER_RW", w) && Writable(1, w); },
                         180s, why))
      << why;
  layout_.Layout[Address(2)].Keepers = {Entry("shard-1", 2, "follower")};
  ASSERT_NO_FATAL_FAILURE(PutLayout());
  ASSERT_TRUE(Eventually([&](std::string& w) { return DocSays("shard-1", 2, "FOLLOWER", w); }, 240s, why)) << why;
  {
    auto err = Exec(1, "CREATE TABLE probe (n bigint PRIMARY KEY, node int NOT NULL)");
    ASSERT_FALSE(err) << err.Text();
  }
  WriteProbe probe({{1, ConnString(1, "postgres", false)}}, log_);
  ASSERT_TRUE(Eventually([&](std::string& w) { w = std::to_string(probe.AckCount(1)); return probe.AckCount(1) >= 30; },
                         60s, why))
      << why;

  // The follower's host drops off the network.
  ASSERT_FALSE(fabric_->Partition(2));
  auto velhaView = [&] {
    return Text(Value(1, "SELECT string_agg(id || ':' || state, ',' ORDER BY id) FROM velha.status_v", "velha_db", true));
  };
  ASSERT_TRUE(Eventually([&](std::string& w) { w = velhaView(); return w == "1:LEADER_RW,2:UNKNOWN"; }, 120s, why))
      << why;

  // Refused: the primary's host, a host already in the layout.
  for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"nodes", "replace", "-y", "--old", Address(1), "--new", Address(3)}, "used as master database"},
           {{"nodes", "replace", "-y", "--old", Address(2), "--new", Address(1)}, "already in cluster"},
       }) {
    auto r = Tool(*fabric_, args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
  }
  auto r = Tool(*fabric_, {"nodes", "replace", "-y", "--old", Address(2), "--new", Address(3)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto layout = cs_->GetTureenData(Ctx());
  ASSERT_TRUE(layout);
  EXPECT_FALSE(layout->Layout.contains(Address(2)));
  ASSERT_TRUE(layout->Layout.contains(Address(3)));
  ASSERT_TRUE(Eventually([&](std::string& w) { w = velhaView(); return w == "1:LEADER_RW,2:FOLLOWER"; }, 240s, why))
      << why;
  EXPECT_TRUE(Writable(1, why)) << why;

  // The replacing host leaves again: its instance leaves the group.
  auto rm = Tool(*fabric_, {"nodes", "rm", "-y", "-n", Address(3)});
  ASSERT_EQ(rm.exit_code, 0) << rm.out << rm.err;
  layout = cs_->GetTureenData(Ctx());
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->Layout.size(), 1u);
  EXPECT_EQ(velhaView(), "1:LEADER_RW");

  const size_t acks = probe.AckCount(1);
  ASSERT_TRUE(Eventually([&](std::string& w) {
    w = std::to_string(probe.AckCount(1));
    return probe.AckCount(1) >= acks + 30;
  }, 60s, why)) << why;
  probe.Stop();
  const auto all = probe.Acks();
  std::string acked;
  for (const auto& a : all) acked += (acked.empty() ? "" : ",") + std::to_string(a.n);
  EXPECT_EQ(Text(Value(1, fmt::format("SELECT count(*)::text FROM probe WHERE n = ANY('{{{}}}'::bigint[])", acked))),
            std::to_string(all.size()))
      << "acknowledged rows lost";
}

}  // namespace
}  // namespace vvz
