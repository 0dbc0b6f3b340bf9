// Real daemons with real keepers on simulated hosts, real etcd and
// PostgreSQL 15 with the platform's extensions.
// - The standby re-initialisation asked of a daemon over its HTTP API: the
//   follower's data is purged and its keeper builds it anew from the
//   leader, which streams to it again; the same request on the leader's
//   host changes nothing. A writer on the leader runs throughout: every
//   acknowledged row reaches the new follower.
// - A point-in-time restore of the leader from a base backup and its WAL
//   archive, asked through the shard document, which the follower sees or
//   misses.

#include <httplib.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/entities/keeper/states.h"
#include "internal/global/global.h"
#include "internal/pg/connect/conn.h"
#include "internal/testsupport/hosts/store.h"
#include "internal/testsupport/hosts/write_probe.h"
#include "internal/token/token.h"

namespace vvz::cmd::rezaradi {
namespace {

using namespace std::chrono_literals;
using namespace testsupport::hosts;
using testsupport::fabric::Address;

constexpr const char* kCluster = "c1";
constexpr const char* kSuPassword = "su-secret-2";
constexpr const char* kReplPassword = "repl-secret-2";

// Every instance archives its WAL into its host's private /tmp.
constexpr const char* kArchiveCommand = "mkdir -p /tmp/wal-archive && cp %p /tmp/wal-archive/%f";

core::Context Ctx() { return core::Context::Background(); }

entities::cluster::RepGroup Group() { return testsupport::hosts::Group(kCluster, "shard-1"); }

entities::cluster::KeeperInfo Entry(int uid, const char* role) {
  return testsupport::hosts::Entry("shard-1", uid, role);
}

class ReinitHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = StoreHosts::Up(Ctx(), {.fabric = {.hosts = 2}, .cluster = kCluster},
                            ClusterDocument(kSuPassword, kReplPassword));
    ASSERT_TRUE(c) << c.error().Text();
    c_ = std::move(*c);
    fabric_ = &c_.hosts->fabric();
    cs_ = c_.store;
    log_ = c_.log;
    // Without max_prepared_transactions; with the server's log in a file
    // and the WAL archived.
    ASSERT_FALSE(PutShards(*cs_, kCluster, 1,
                           {{"logging_collector", "on"},
                            {"log_directory", "log"},
                            {"log_filename", "server.log"},
                            {"archive_mode", "on"},
                            {"archive_command", kArchiveCommand}}));
    layout_.FormatVersion = 1;
    layout_.ClusterUUID = "uuid-1";
  }
  void TearDown() override {
    if (!c_.hosts || !HasFailure()) return;
    for (int host : {1, 2}) {
      if (!c_.hosts->Daemon(host)) continue;
      std::cerr << "---- server on h" << host << "\n" << Tail(ServerLog(host), 8000) << "\n";
    }
  }
  std::string ServerLog(int host) {
    return ReadFile(fabric_->HostPath(
        host, global::RezaradIataDir() + fmt::format("/keeper-{}-shard-1-{}/postgres/log/server.log", kCluster, host)));
  }

  int Port(int host, int port) { return c_.hosts->Port(host, port); }
  std::string ConnString(int host, const std::string& db = "postgres", bool repl = false) {
    return c_.sql->ConnString(host, db, repl);
  }
  std::string Value(int host, const std::string& sql, const std::string& db = "postgres", bool repl = false) {
    return Text(c_.sql->Value(host, sql, db, repl));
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

  void RestoreTheLeader(bool follower_sees_it);

  StoreHosts c_;
  testsupport::fabric::Fabric* fabric_ = nullptr;
  cluster::ClusterStorePtr cs_;
  logger::LoggerPtr log_;
  entities::cluster::TureenData layout_;
};

TEST_F(ReinitHosts, AFollowerIsBuiltAnewAndStreamsAgainTheLeaderIsNeverTouched) {
  for (int host : {1, 2}) ASSERT_TRUE(c_.hosts->StartDaemon(host));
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

// The leader is restored to a point in time from a base backup and its WAL
// archive; the follower, which holds rows past that point, either sees the
// request (and waits for the restore) or misses it: its daemon is frozen
// from before the request until after the restore has ended and the
// request is gone. Either way it is built anew from the restored leader.
// A write probe on both hosts from the end of the restore on: every row
// the restored leader acknowledged reaches the follower, and no two hosts
// take writes at once.
void ReinitHosts::RestoreTheLeader(bool follower_sees_it) {
  for (int host : {1, 2}) ASSERT_TRUE(c_.hosts->StartDaemon(host));
  std::string why;
  layout_.Layout[Address(1)].Keepers = {Entry(1, "leader")};
  layout_.Layout[Address(2)].Keepers = {Entry(2, "follower")};
  ASSERT_FALSE(cs_->PutTureenData(Ctx(), layout_));
  auto writable = [&](std::string& w) {
    w = Value(1, "SELECT (NOT pg_is_in_recovery())::text");
    return w == "true";
  };
  // The keeper's word that initialisation is over (its short first start
  // is writable too).
  auto leading = [&](std::string& w) {
    auto d = cs_->GetKeeperInfo(Ctx(), Group(), "keeper_1");
    w = d ? fmt::format("{} {}", d->first.State, d->first.PostgresState ? d->first.PostgresState->State : "")
          : d.error().Text();
    return d && d->first.State == entities::keeper::KeeperStateNormal && d->first.PostgresState &&
           d->first.PostgresState->Healthy && d->first.PostgresState->State == entities::keeper::StateLeaderRW;
  };
  ASSERT_TRUE(Eventually([&](std::string& w) { return leading(w) && writable(w); }, 300s, why)) << why;
  ASSERT_TRUE(Eventually([&](std::string& w) { return (w = Streaming()) == "1"; }, 300s, why)) << why;
  const std::string old_system = SystemID(2);
  auto exec = [&](const std::string& sql) {
    auto conn = pg::connect::New(Ctx(), ConnString(1), log_);
    if (!conn) return conn.error();
    auto err = (*conn)->Exec(Ctx(), sql);
    (void)(*conn)->Close(Ctx());
    return err;
  };
  // Rows of node 0 are the test's own; the write probe adds its numbered
  // rows later.
  ASSERT_FALSE(exec("CREATE TABLE probe (n bigint, node int)"));
  ASSERT_FALSE(exec("INSERT INTO probe SELECT generate_series(1, 10), 0"));

  // A base backup on the host, more rows, the target, rows after it.
  auto backup =
      fabric_->Run(Ctx(), 1,
                   {std::string(global::KorvaneBinPath()) + "/pg_basebackup", "-d",
                    fmt::format("host={} port={} user=repluser password={}", Address(1), kPgPort, kReplPassword), "-D",
                    "/tmp/base-backup", "-X", "none", "-c", "fast"},
                   {.account = testsupport::fabric::Account::Postgres});
  ASSERT_TRUE(backup) << backup.error().Text();
  ASSERT_EQ(backup->exit_code, 0) << backup->err;
  ASSERT_FALSE(exec("INSERT INTO probe SELECT generate_series(11, 20), 0"));
  const std::string target = Value(1, "SELECT clock_timestamp()::text");
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(exec("INSERT INTO probe SELECT generate_series(21, 30), 0"));
  const std::string segment = Value(1, "SELECT pg_walfile_name(pg_switch_wal())");
  ASSERT_TRUE(Eventually(
      [&](std::string& w) {
        w = segment;
        return std::filesystem::exists(fabric_->HostPath(1, "/tmp/wal-archive/" + segment));
      },
      60s, why))
      << why;
  ASSERT_TRUE(Eventually(
      [&](std::string& w) { return (w = Value(2, "SELECT count(*)::text FROM probe")) == "30"; }, 60s, why))
      << "the follower has the rows past the target: " << why;

  // The follower that misses the request takes no step until it is gone.
  auto* follower = c_.hosts->Daemon(2);
  ASSERT_NE(follower, nullptr);
  if (!follower_sees_it) {
    ASSERT_FALSE(follower->Signal(SIGSTOP));
  }

  // The restore request, as the control tool's restore writes it.
  auto got = cs_->GetShardData(Ctx(), Group());
  ASSERT_TRUE(got) << got.error().Text();
  auto data = got->first;
  entities::shard::PITRConfig pitr;
  // Where the follower sees the request, the restore waits for the test's
  // word, given once the follower has reacted to it.
  pitr.DataRestoreCommand = follower_sees_it
                                ? "while [ ! -e /tmp/restore-go ]; do sleep 0.2; done; cp -a /tmp/base-backup/. %d"
                                : "cp -a /tmp/base-backup/. %d";
  pitr.ArchiveRecoverySettings = entities::shard::ArchiveRecoverySettings{.RestoreCommand = "cp /tmp/wal-archive/%f %p"};
  pitr.RecoveryTargetSettings = entities::shard::RecoveryTargetSettings{.RecoveryTargetTime = target};
  data.Cluster->Spec->PITRConfig = pitr;
  ASSERT_TRUE(cs_->AtomicPutShardData(Ctx(), Group(), data, got->second));
  if (follower_sees_it) {
    // The follower gives up its status document and waits for the restore.
    ASSERT_TRUE(Eventually(
        [&](std::string& w) {
          auto d = cs_->GetKeeperInfo(Ctx(), Group(), "keeper_2");
          w = d ? "keeper_2 still has its document" : d.error().Text();
          return !d;
        },
        60s, why))
        << why;
    ASSERT_FALSE(fabric_->WriteFile(1, "/tmp/restore-go", ""));
  }

  // The keeper restores, starts the instance alone and removes the request.
  ASSERT_TRUE(Eventually(
      [&](std::string& w) {
        auto now = cs_->GetShardData(Ctx(), Group());
        w = now ? (now->first.Cluster->Spec->PITRConfig ? "restore settings still there" : "removed")
                : now.error().Text();
        return now && !now->first.Cluster->Spec->PITRConfig;
      },
      300s, why))
      << why;
  ASSERT_TRUE(Eventually([&](std::string& w) { return leading(w) && writable(w); }, 120s, why)) << why;
  EXPECT_EQ(Value(1, "SELECT count(*)::text FROM probe"), "20");
  EXPECT_EQ(Value(1, "SELECT max(n)::text FROM probe"), "20");
  auto doc = cs_->GetKeeperInfo(Ctx(), Group(), "keeper_1");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->first.State, entities::keeper::KeeperStateNormal);
  ASSERT_TRUE(Eventually(
      [&](std::string& w) {
        w = Value(1, "SELECT string_agg(id || ':' || state, ',' ORDER BY id) FROM velha.status_v", "velha_db", true);
        return w == "1:LEADER_RW";
      },
      120s, why))
      << "a group of one: " << why;

  testsupport::hosts::WriteProbe probe({{1, ConnString(1)}, {2, ConnString(2)}}, log_);
  ASSERT_TRUE(probe.Reaches(1, 20, 60s, why)) << "rows acknowledged by the restored leader: " << why;
  if (!follower_sees_it) {
    // Nothing of the restore is left for the follower to see: it still has
    // its status document, and it does not stream from the restored leader
    // (its own velha may already have found its history diverged and
    // rewound it; nothing makes it a member of the group of one).
    EXPECT_TRUE(cs_->GetKeeperInfo(Ctx(), Group(), "keeper_2")) << "the frozen keeper gave up its document";
    EXPECT_EQ(Streaming(), "0");
    ASSERT_FALSE(follower->Signal(SIGCONT));
  }

  // The follower joins the restored leader from scratch.
  ASSERT_TRUE(Eventually(
      [&](std::string& w) {
        w = Streaming() + " " + Value(2, "SELECT count(*)::text FROM probe WHERE node = 0");
        return w == "1 20";
      },
      300s, why))
      << why;
  EXPECT_EQ(SystemID(2), SystemID(1));
  EXPECT_EQ(SystemID(2), old_system) << "the restored backup is of the same system";
  ASSERT_TRUE(Eventually(
      [&](std::string& w) {
        w = Value(1, "SELECT string_agg(id || ':' || state, ',' ORDER BY id) FROM velha.status_v", "velha_db", true);
        return w == "1:LEADER_RW,2:FOLLOWER";
      },
      120s, why))
      << why;
  if (!follower_sees_it) {
    EXPECT_NE(follower->Output().find("the group's leader does not count this instance as a member"),
              std::string::npos);
  }

  // The oracle: every acknowledged row on both, never two writable hosts.
  const size_t before = probe.AckCount(1);
  ASSERT_TRUE(probe.Reaches(1, before + 20, 60s, why)) << "writes after the rejoin: " << why;
  probe.Stop();
  const auto acks = probe.Acks();
  EXPECT_EQ(probe.TwoWritable(), "");
  EXPECT_EQ(probe.AckCount(2), 0u) << "the follower took writes";
  const std::string acked = probe.CountAckedQuery() + " AND node <> 0";
  EXPECT_EQ(Value(1, acked), std::to_string(acks.size()));
  ASSERT_TRUE(Eventually([&](std::string& w) { return (w = Value(2, acked)) == std::to_string(acks.size()); }, 60s,
                         why))
      << "acknowledged rows on the follower: " << why << " of " << acks.size();
}

TEST_F(ReinitHosts, TheLeaderIsRestoredToAPointInTimeAndTheFollowerRejoinsIt) { RestoreTheLeader(true); }

TEST_F(ReinitHosts, AFollowerThatMissedTheRestoreJoinsTheRestoredLeaderAnew) { RestoreTheLeader(false); }

}  // namespace
}  // namespace vvz::cmd::rezaradi
