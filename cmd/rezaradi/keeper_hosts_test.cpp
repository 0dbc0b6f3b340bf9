// Real daemons with real keepers on simulated hosts, real etcd and
// PostgreSQL 15 with the platform's extensions: a layout entry becomes a
// writable leader, a second entry a streaming follower, and a switchover
// in velha makes the follower's keeper repoint the other group's foreign
// server at it, while a write probe checks that no acknowledged row is
// lost and that the group never has two writable primaries. The daemons'
// role probes follow the switchover; a killed postmaster is started again,
// and the old leader's entry, still "leader", rejoins as a follower.

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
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

namespace vvz::cmd::rezaradi {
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

class KeeperHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = Fabric::Up(Ctx(), {.hosts = 3});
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
    ASSERT_FALSE(cs_->PutRepGroups(Ctx(), {{1, Group("shard-1")}, {2, Group("shard-2")}}));
    for (int id : {1, 2}) {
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
  }

  void TearDown() override {
    if (HasFailure()) {
      for (auto& [host, d] : daemons_) std::cerr << "---- daemon on h" << host << "\n" << Tail(d->Output()) << "\n";
    }
    // A daemon stops its keepers and itself cleanly on SIGTERM.
    for (auto& [host, d] : daemons_) EXPECT_EQ(d->Stop(core::Second * 60), 0) << "h" << host;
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

  std::string KeeperDir(int host, const std::string& shard, int uid) const {
    return fabric_->HostPath(host, global::RezaradIataDir() + fmt::format("/keeper-{}-{}-{}", kCluster, shard, uid));
  }
  long PostmasterPid(int host, const std::string& shard, int uid) const {
    std::ifstream in(KeeperDir(host, shard, uid) + "/postgres/postmaster.pid");
    long pid = 0;
    in >> pid;
    return pid;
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

TEST_F(KeeperHosts, LayoutEntriesBecomeAGroupThatSwitchesOverRestartsAndRejoins) {
  for (int host : {1, 2, 3}) ASSERT_NO_FATAL_FAILURE(StartDaemon(host));
  std::string why;

  // A leader entry on h1 (and shard-2's on h3): a writable leader.
  layout_.Layout[Address(1)].Keepers = {Entry("shard-1", 1, "leader")};
  layout_.Layout[Address(3)].Keepers = {Entry("shard-2", 1, "leader")};
  const auto put_leader = Clock::now();
  ASSERT_NO_FATAL_FAILURE(PutLayout());
  // (The initialisation's own short start of the instance is writable
  // too: the keeper's word and velha's count.)
  ASSERT_TRUE(Eventually([&](std::string& w) { return DocSays("shard-1", 1, "LEADER_RW", w) && Writable(1, w); },
                         180s, why))
      << why;
  const auto leader_writable = Clock::now();
  ASSERT_TRUE(Eventually([&](std::string& w) { return Writable(3, w) && DocSays("shard-2", 1, "LEADER_RW", w); },
                         180s, why))
      << why;
  // The keeper reaches velha as its first replication user, over the
  // network too.
  EXPECT_EQ(Text(Value(1, "SELECT state FROM velha.status_v WHERE id = 1", "velha_db", true)), "LEADER_RW");

  // A follower entry on h2: a streaming follower, in velha on both nodes.
  layout_.Layout[Address(2)].Keepers = {Entry("shard-1", 2, "follower")};
  const auto put_follower = Clock::now();
  ASSERT_NO_FATAL_FAILURE(PutLayout());
  ASSERT_TRUE(Eventually(
      [&](std::string& w) {
        // The follower's own walreceiver (the copy streams as well).
        w = Text(Value(1, "SELECT count(*)::text FROM pg_stat_replication WHERE state = 'streaming' AND "
                          "application_name = 'velha_node_2'"));
        return w == "1";
      },
      240s, why))
      << why;
  const auto follower_streaming = Clock::now();
  for (int host : {1, 2}) {
    ASSERT_TRUE(Eventually(
        [&](std::string& w) {
          w = Text(Value(host, "SELECT string_agg(id || ':' || state, ',' ORDER BY id) FROM velha.status_v",
                         "velha_db", true));
          return w == "1:LEADER_RW,2:FOLLOWER";
        },
        60s, why))
        << "h" << host << ": " << why;
  }
  ASSERT_TRUE(Eventually([&](std::string& w) { return DocSays("shard-1", 2, "FOLLOWER", w); }, 60s, why)) << why;

  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  const auto to_leader = ms(leader_writable - put_leader), to_follower = ms(follower_streaming - put_follower);
  std::printf("layout put to writable leader: %lld ms\nlayout put to streaming follower: %lld ms\n",
              static_cast<long long>(to_leader), static_cast<long long>(to_follower));
  std::fflush(stdout);
  RecordProperty("leader_ms", std::to_string(to_leader));
  RecordProperty("follower_ms", std::to_string(to_follower));

  // The role probes answer from the daemons' state.
  ASSERT_TRUE(Eventually([&](std::string& w) {
    w = fmt::format("/master h1 {}, /replica h2 {}", Probe(1, "/master?shard=shard-1"), Probe(2, "/replica?shard=shard-1"));
    return w == "/master h1 200, /replica h2 200";
  }, 60s, why)) << why;
  EXPECT_NE(Probe(2, "/master?shard=shard-1"), 200);

  // The two groups know each other the way the sharding extension's
  // membership makes them: each has its own row and the other's server.
  auto membership = [](int own, int other, int other_host) {
    return fmt::format(
        "CREATE SERVER korvane_rg_{1} FOREIGN DATA WRAPPER korvane_fdw OPTIONS (dbname 'postgres', host '{2}', "
        "port '{3}');\n"
        "INSERT INTO korvane.repgroups VALUES ({0}, NULL), ({1}, (SELECT oid FROM pg_foreign_server "
        "WHERE srvname = 'korvane_rg_{1}'));",
        own, other, Address(other_host), kPgPort);
  };
  // The probe's table first: a group with members hands its DDL on.
  {
    auto err = Exec(1, "CREATE TABLE probe (n bigint PRIMARY KEY, node int NOT NULL)");
    ASSERT_FALSE(err) << err.Text();
  }
  for (auto [host, sql] : {std::pair{1, membership(1, 2, 3)}, std::pair{3, membership(2, 1, 1)}}) {
    auto err = Exec(host, sql);
    ASSERT_FALSE(err) << "h" << host << ": " << err.Text();
  }
  const std::string server_of_1 =
      "SELECT string_agg(o, ' ' ORDER BY o) FROM pg_foreign_server, unnest(srvoptions) o "
      "WHERE srvname = 'korvane_rg_1' AND o NOT LIKE 'dbname=%'";
  EXPECT_EQ(Text(Value(3, server_of_1)), fmt::format("host={} port={}", Address(1), kPgPort));
  ASSERT_TRUE(Eventually([&](std::string& w) {
    w = Text(Value(2, "SELECT count(*)::text FROM korvane.repgroups"));
    return w == "2";
  }, 60s, why)) << why;

  // A switchover under the write probe.
  WriteProbe probe({{1, ConnString(1, "postgres", false)}, {2, ConnString(2, "postgres", false)}}, log_);
  ASSERT_TRUE(Eventually([&](std::string& w) { w = std::to_string(probe.AckCount(1)); return probe.AckCount(1) >= 50; },
                         60s, why))
      << "acks on h1: " << why;
  EXPECT_EQ(Text(Value(1, "SELECT velha.set_leader(2)::text", "velha_db", true)), "true");
  ASSERT_TRUE(Eventually([&](std::string& w) { return Writable(2, w); }, 120s, why)) << why;
  // The new primary's keeper points group 2's server of group 1 at it.
  ASSERT_TRUE(Eventually([&](std::string& w) {
    w = Text(Value(3, server_of_1));
    return w == fmt::format("host={} lumo_port={} port={}", Address(2), kLumoPort, kPgPort);
  }, 120s, why)) << why;
  ASSERT_TRUE(Eventually([&](std::string& w) { return DocSays("shard-1", 2, "LEADER_RW", w); }, 60s, why)) << why;
  ASSERT_TRUE(Eventually([&](std::string& w) { return DocSays("shard-1", 1, "FOLLOWER", w); }, 120s, why)) << why;
  const size_t acks_at_switch = probe.AckCount(2);
  ASSERT_TRUE(Eventually([&](std::string& w) {
    w = std::to_string(probe.AckCount(2));
    return probe.AckCount(2) >= acks_at_switch + 50;
  }, 60s, why)) << "acks on h2: " << why;
  probe.Stop();

  EXPECT_EQ(probe.TwoWritable(), "");
  const auto acks = probe.Acks();
  std::string acked;
  for (const auto& a : acks) acked += (acked.empty() ? "" : ",") + std::to_string(a.n);
  EXPECT_EQ(Text(Value(2, fmt::format("SELECT count(*)::text FROM probe WHERE n = ANY('{{{}}}'::bigint[])", acked))),
            std::to_string(acks.size()))
      << "acknowledged rows lost";

  // The probes follow the switchover.
  ASSERT_TRUE(Eventually([&](std::string& w) {
    w = fmt::format("/master h2 {}, h1 {}", Probe(2, "/master?shard=shard-1"), Probe(1, "/master?shard=shard-1"));
    return w == "/master h2 200, h1 500";
  }, 60s, why)) << why;

  // A killed postmaster (shard-2's on h3) is started again by the keeper's
  // next step.
  const long pid = PostmasterPid(3, "shard-2", 1);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  const auto killed = Clock::now();
  ASSERT_TRUE(Eventually([&](std::string& w) {
    const long now = PostmasterPid(3, "shard-2", 1);
    return now > 0 && now != pid && Writable(3, w);
  }, 60s, why)) << why;
  std::printf("killed postmaster to writable again: %lld ms\n",
              static_cast<long long>(ms(Clock::now() - killed)));
  std::fflush(stdout);

  // h1's entry still says "leader" while h2 leads: with its directory lost
  // the keeper joins h2 as a follower instead of founding a second group.
  EXPECT_EQ(daemons_[1]->Stop(core::Second * 60), 0);
  daemons_.erase(1);
  std::error_code ec;
  std::filesystem::remove_all(KeeperDir(1, "shard-1", 1), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_NO_FATAL_FAILURE(StartDaemon(1));
  ASSERT_TRUE(Eventually([&](std::string& w) {
    w = Text(Value(2, "SELECT count(*)::text FROM pg_stat_replication WHERE state = 'streaming' AND "
                      "application_name = 'velha_node_1'"));
    return w == "1";
  }, 240s, why)) << why;
  ASSERT_TRUE(Eventually([&](std::string& w) { return DocSays("shard-1", 1, "FOLLOWER", w); }, 120s, why)) << why;
  EXPECT_TRUE(DocSays("shard-1", 2, "LEADER_RW", why)) << why;
  EXPECT_EQ(Text(Value(1, "SELECT pg_is_in_recovery()::text")), "true");
  // The rejoined follower holds what the group had: the probe's rows.
  EXPECT_EQ(Text(Value(1, "SELECT (count(*) >= " + std::to_string(acks.size()) + ")::text FROM probe")), "true");
}

}  // namespace
}  // namespace vvz::cmd::rezaradi
