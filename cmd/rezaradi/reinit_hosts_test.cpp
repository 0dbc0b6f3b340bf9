// The standby re-initialisation asked of a real daemon over its HTTP API,
// with real keepers on simulated hosts, real etcd and PostgreSQL 15 with
// the platform's extensions: the follower's data is purged and its keeper
// builds it anew from the leader, which streams to it again; the same
// request on the leader's host changes nothing. A writer on the leader
// runs throughout: every acknowledged row reaches the new follower.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/store.h"
#include "internal/entities/entitytest/recording_logger.h"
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
constexpr int kHTTPPort = 15432;
constexpr const char* kSuPassword = "su-secret-2";
constexpr const char* kReplPassword = "repl-secret-2";
// 64 bytes, standard base64.
constexpr const char* kTokenKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";

core::Context Ctx() { return core::Context::Background(); }

bool Eventually(const std::function<bool(std::string&)>& pred, std::chrono::seconds limit, std::string& why) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred(why)) return true;
    std::this_thread::sleep_for(200ms);
  }
  return pred(why);
}

entities::cluster::RepGroup Group() {
  return {entities::cluster::RepGroupStatusReady, "shard-1", fmt::format("korvane/{}/velha/cluster", kCluster)};
}

entities::cluster::KeeperInfo Entry(int uid, const char* role) {
  entities::cluster::KeeperInfo k;
  k.Id = {"shard-1", uid};
  k.PgPort = kPgPort;
  k.LumoPort = 6432;
  k.VelhaPort = 7432;
  k.InitialRole = entities::cluster::InstantRole(role);
  return k;
}

class ReinitHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = Fabric::Up(Ctx(), {.hosts = 2});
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
    ASSERT_FALSE(cs_->PutRepGroups(Ctx(), {{1, Group()}}));
    entities::shard::ShardSpec spec;
    spec.PGParameters = entities::shard::PGParameters{{"shared_buffers", "16MB"},
                                                      {"shared_preload_libraries", "velha, korvane"},
                                                      {"max_connections", "60"},
                                                      {"korvane.rgid", "1"}};
    spec.PGHBA = std::vector<std::string>{};
    spec.MinSynchronousStandbys = 0;
    spec.MaxSynchronousStandbys = 1;
    spec.DBWaitReadyTimeout = core::Second * 60;
    auto data = entities::shard::NewShardData(entities::shard::NewCluster("uid-1", spec));
    auto put = cs_->AtomicPutShardData(Ctx(), Group(), data, std::nullopt);
    ASSERT_TRUE(put) << put.error().Text();
    layout_.FormatVersion = 1;
    layout_.ClusterUUID = "uuid-1";
  }
  void TearDown() override {
    if (HasFailure()) {
      for (auto& [host, d] : daemons_) {
        auto out = d->Output();
        std::cerr << "---- daemon on h" << host << "\n" << (out.size() > 12000 ? out.substr(out.size() - 12000) : out);
      }
    }
    for (auto& [host, d] : daemons_) (void)d->Stop(core::Second * 30);
    daemons_.clear();
    if (fabric_) (void)fabric_->Down();
  }

  void StartDaemon(int host) {
    ASSERT_FALSE(fabric_->WriteFile(host, "/etc/korvane/rezaradi-test.env",
                                    fmt::format("VRK_CLUSTER_NAME={}\nVRK_STORE_ENDPOINTS={}\nVRK_LOG_LEVEL=debug\n",
                                                kCluster, fabric_->EtcdEndpoints())));
    auto p = fabric_->Start(host, {VVZ_REZARADI_PATH},
                            {.account = Account::Postgres, .env = {std::string("VRK_TOKEN_KEYS=") + kTokenKey}});
    ASSERT_TRUE(p) << p.error().Text();
    daemons_[host] = std::move(*p);
  }
  int Port(int host, int port) {
    auto key = std::make_pair(host, port);
    if (auto it = forwards_.find(key); it != forwards_.end()) return it->second;
    auto fwd = fabric_->Forward(Address(host), port);
    EXPECT_TRUE(fwd) << fwd.error().Text();
    return forwards_[key] = fwd ? *fwd : 0;
  }
  std::string ConnString(int host, const std::string& db = "postgres", bool repl = false) {
    return fmt::format("host=127.0.0.1 port={} dbname={} user={} password={} connect_timeout=3 sslmode=disable",
                       Port(host, kPgPort), db, repl ? "repluser" : "postgres", repl ? kReplPassword : kSuPassword);
  }
  std::string Value(int host, const std::string& sql, const std::string& db = "postgres", bool repl = false) {
    auto [ctx, cancel] = core::WithTimeout(Ctx(), core::Second * 10);
    auto conn = pg::connect::New(ctx, ConnString(host, db, repl), log_);
    if (!conn) {
      cancel();
      return "error: " + conn.error().Text();
    }
    std::string out;
    auto err = (*conn)->QueryRow(ctx, sql).Scan(out);
    (void)(*conn)->Close(ctx);
    cancel();
    return err ? "error: " + err.Text() : out;
  }
  std::string Streaming() {
    return Value(1, "SELECT count(*)::text FROM pg_stat_replication WHERE state = 'streaming' AND "
                    "application_name = 'velha_node_2'");
  }
  std::string SystemID(int host) { return Value(host, "SELECT system_identifier::text FROM pg_control_system()"); }

  // Posts a remote command to the host's daemon and polls its result.
  std::string Command(int host, const std::string& id, const std::string& method, const std::string& params) {
    auto keys = std::make_shared<const token::KeyRing>(token::ParseKeyList(kTokenKey).value());
    auto tok = token::NewMaker(core::Second * 600).WithKeys(keys).CreateToken(Ctx());
    EXPECT_TRUE(tok);
    const httplib::Headers auth = {{"Authorization", "Bearer " + (tok ? *tok : "")}};
    httplib::Client cli("127.0.0.1", Port(host, kHTTPPort));
    cli.set_connection_timeout(3, 0);
    cli.set_read_timeout(20, 0);
    auto posted = cli.Post("/rezaradi/v1/commands", auth,
                           fmt::format(R"({{"id":"{}","method":"{}","params":{}}})", id, method, params),
                           "application/json");
    EXPECT_TRUE(posted && posted->status == 200) << (posted ? posted->body : "no answer");
    std::string body, why;
    EXPECT_TRUE(Eventually(
        [&](std::string& w) {
          auto r = cli.Get("/rezaradi/v1/commands/" + id, auth);
          w = r ? std::to_string(r->status) : "no answer";
          if (!r || r->status != 200) return false;
          body = r->body;
          return true;
        },
        120s, why))
        << id << ": " << why;
    return body;
  }

  std::unique_ptr<Fabric> fabric_;
  std::shared_ptr<entities::entitytest::RecordingLogger> log_;
  cluster::ClusterStorePtr cs_;
  entities::cluster::TureenData layout_;
  std::map<int, std::unique_ptr<Process>> daemons_;
  std::map<std::pair<int, int>, int> forwards_;
};

TEST_F(ReinitHosts, AFollowerIsBuiltAnewAndStreamsAgainTheLeaderIsNeverTouched) {
  for (int host : {1, 2}) ASSERT_NO_FATAL_FAILURE(StartDaemon(host));
  std::string why;
  layout_.Layout[Address(1)].Keepers = {Entry(1, "leader")};
  layout_.Layout[Address(2)].Keepers = {Entry(2, "follower")};
  ASSERT_FALSE(cs_->PutTureenData(Ctx(), layout_));
  ASSERT_TRUE(Eventually([&](std::string& w) { return (w = Streaming()) == "1"; }, 300s, why)) << why;
  {
    auto conn = pg::connect::New(Ctx(), ConnString(1), log_);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto err = (*conn)->Exec(Ctx(), "CREATE TABLE probe (n bigint PRIMARY KEY)");
    (void)(*conn)->Close(Ctx());
    ASSERT_FALSE(err) << err.Text();
  }

  // A writer on the leader throughout.
  std::atomic<bool> stop{false};
  std::atomic<long> acked{0};
  std::thread writer([&] {
    std::shared_ptr<pg::connect::Conn> c;
    for (long n = 1; !stop.load();) {
      if (!c) {
        auto conn = pg::connect::New(Ctx(), ConnString(1), log_);
        if (!conn) {
          std::this_thread::sleep_for(50ms);
          continue;
        }
        c = *conn;
      }
      if (c->Exec(Ctx(), fmt::format("INSERT INTO probe VALUES ({})", n))) {
        (void)c->Close(Ctx());
        c.reset();
        continue;
      }
      acked = n++;
      std::this_thread::sleep_for(5ms);
    }
    if (c) (void)c->Close(Ctx());
  });
  ASSERT_TRUE(Eventually([&](std::string& w) { return (w = std::to_string(acked.load())), acked.load() > 20; }, 60s,
                         why));
  const std::string old_marker = Value(2, "SELECT pg_postmaster_start_time()::text");
  // A file of the follower's data directory that only a purge removes.
  const std::string marker =
      fabric_->HostPath(2, global::RezaradIataDir() + fmt::format("/keeper-{}-shard-1-2/postgres/marker", kCluster));
  ASSERT_FALSE(marker.empty());
  std::ofstream(marker) << "old";
  ASSERT_TRUE(std::filesystem::exists(marker));

  // The leader's host: its instance leads the group, nothing is done.
  EXPECT_EQ(Command(1, "on-leader", "replica.reinit", R"({"ShardName":"shard-1"})"),
            "{\"version\":\"v1\",\"data\":{\"success\":true,\"data\":{\"Problems\":[\"reinited keeper "
            "keeper@c1_shard-1_keeper_1 has master role\"],\"Done\":null}}}\n");
  EXPECT_EQ(Value(1, "SELECT pg_is_in_recovery()::text"), "false");

  // The follower's host: purged, built anew, streaming again.
  EXPECT_EQ(Command(2, "on-follower", "replica.reinit", R"({"ShardName":"shard-1"})"),
            fmt::format("{{\"version\":\"v1\",\"data\":{{\"success\":true,\"data\":{{\"Problems\":null,\"Done\":"
                        "[\"replica on node {} successfully reset\"]}}}}}}\n",
                        Address(2)));
  ASSERT_TRUE(Eventually(
      [&](std::string& w) {
        w = Streaming() + " / " + Value(2, "SELECT pg_postmaster_start_time()::text");
        return Streaming() == "1" && Value(2, "SELECT pg_postmaster_start_time()::text") != old_marker;
      },
      300s, why))
      << why;
  EXPECT_EQ(SystemID(2), SystemID(1)) << "a copy of the leader";
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the old data directory was purged";
  stop = true;
  writer.join();
  const long last = acked.load();
  ASSERT_TRUE(Eventually(
      [&](std::string& w) {
        w = Value(2, fmt::format("SELECT count(*)::text FROM probe WHERE n <= {}", last));
        return w == std::to_string(last);
      },
      60s, why))
      << "acknowledged rows on the new follower: " << why << " of " << last;
  EXPECT_EQ(Value(2, "SELECT pg_is_in_recovery()::text"), "true");
}

}  // namespace
}  // namespace vvz::cmd::rezaradi
