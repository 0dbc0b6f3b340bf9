// Real daemons with real keepers on simulated hosts, real etcd and
// PostgreSQL 15 with the platform's extensions: a layout entry becomes a
// writable leader, a second entry a streaming follower, and a switchover
// in velha makes the follower's keeper repoint the other group's foreign
// server at it, while a write probe checks that no acknowledged row is
// lost and that the group never has two writable primaries. The daemons'
// role probes follow the switchover; a killed postmaster is started again,
// and the old leader's entry, still "leader", rejoins as a follower.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/global/global.h"
#include "internal/testsupport/hosts/store.h"
#include "internal/testsupport/hosts/write_probe.h"

namespace vvz::cmd::rezaradi {
namespace {

using namespace std::chrono_literals;
using namespace testsupport::hosts;
using testsupport::fabric::Address;
using Clock = std::chrono::steady_clock;

constexpr const char* kCluster = "c1";
constexpr const char* kSuPassword = "su-secret-1";
constexpr const char* kReplPassword = "repl-secret-1";

core::Context Ctx() { return core::Context::Background(); }

class KeeperHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The documents a cluster's creation leaves: the cluster document with
    // its users, the groups and their shard documents.
    auto c = StoreHosts::Up(Ctx(), {.fabric = {.hosts = 3}, .cluster = kCluster},
                            ClusterDocument(kSuPassword, kReplPassword));
    ASSERT_TRUE(c) << c.error().Text();
    c_ = std::move(*c);
    ASSERT_FALSE(PutShards(*c_.store, kCluster, 2, {{"max_prepared_transactions", "10"}}));
    layout_.FormatVersion = 1;
    layout_.ClusterUUID = "uuid-1";
  }

  void TearDown() override {
    if (!c_.hosts) return;
    if (HasFailure()) std::cerr << c_.hosts->DaemonOutputs();
    // A daemon stops its keepers and itself cleanly on SIGTERM.
    for (auto [host, code] : c_.hosts->StopDaemons(core::Second * 60)) EXPECT_EQ(code, 0) << "h" << host;
  }

  // A role probe of the daemon on the host.
  int Probe(int host, const std::string& route) {
    return GetStatus(c_.hosts->Port(host, kHTTPPort), "/rezaradi/v1" + route);
  }
  // How many walsenders of the host's instance stream to node's.
  std::string Streaming(int host, int node) {
    return Text(c_.sql->Value(host, fmt::format("SELECT count(*)::text FROM pg_stat_replication WHERE state = "
                                                "'streaming' AND application_name = 'velha_node_{}'",
                                                node)));
  }
  std::string KeeperDir(int host, const std::string& shard, int uid) {
    return c_.hosts->fabric().HostPath(
        host, global::RezaradIataDir() + fmt::format("/keeper-{}-{}-{}", kCluster, shard, uid));
  }
  long PostmasterPid(int host, const std::string& shard, int uid) {
    std::ifstream in(KeeperDir(host, shard, uid) + "/postgres/postmaster.pid");
    long pid = 0;
    in >> pid;
    return pid;
  }

  StoreHosts c_;
  entities::cluster::TureenData layout_;
};

TEST_F(KeeperHosts, LayoutEntriesBecomeAGroupThatSwitchesOverRestartsAndRejoins) {
  for (int host : {1, 2, 3}) ASSERT_TRUE(c_.hosts->StartDaemon(host));
  std::string why;

  // A leader entry on h1 (and shard-2's on h3): a writable leader.
  layout_.Layout[Address(1)].Keepers = {Entry("shard-1", 1, "leader")};
  layout_.Layout[Address(3)].Keepers = {Entry("shard-2", 1, "leader")};
  const auto put_leader = Clock::now();
  ASSERT_FALSE(c_.store->PutTureenData(Ctx(), layout_));
  // (The initialisation's own short start of the instance is writable
  // too: the keeper's word and velha's count.)
  ASSERT_TRUE(Eventually(
      [&](std::string& w) { return c_.KeeperSays("shard-1", 1, "LEADER_RW", w) && c_.sql->Writable(1, w); }, 180s, why))
      << why;
  const auto leader_writable = Clock::now();
  ASSERT_TRUE(Eventually(
      [&](std::string& w) { return c_.sql->Writable(3, w) && c_.KeeperSays("shard-2", 1, "LEADER_RW", w); }, 180s, why))
      << why;
  // The keeper reaches velha as its first replication user, over the
  // network too.
  EXPECT_EQ(Text(c_.sql->Value(1, "SELECT state FROM velha.status_v WHERE id = 1", "velha_db", true)), "LEADER_RW");

  // A follower entry on h2: a streaming follower, in velha on both nodes.
  layout_.Layout[Address(2)].Keepers = {Entry("shard-1", 2, "follower")};
  const auto put_follower = Clock::now();
  ASSERT_FALSE(c_.store->PutTureenData(Ctx(), layout_));
  // The follower's own walreceiver (the copy streams as well).
  ASSERT_TRUE(Eventually([&](std::string& w) { return (w = Streaming(1, 2)) == "1"; }, 240s, why)) << why;
  const auto follower_streaming = Clock::now();
  for (int host : {1, 2}) {
    ASSERT_TRUE(Eventually(
        [&](std::string& w) {
          w = Text(c_.sql->Value(host, "SELECT string_agg(id || ':' || state, ',' ORDER BY id) FROM velha.status_v",
                                 "velha_db", true));
          return w == "1:LEADER_RW,2:FOLLOWER";
        },
        60s, why))
        << "h" << host << ": " << why;
  }
  ASSERT_TRUE(Eventually([&](std::string& w) { return c_.KeeperSays("shard-1", 2, "FOLLOWER", w); }, 60s, why)) << why;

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
    auto err = c_.sql->Exec(1, "CREATE TABLE probe (n bigint PRIMARY KEY, node int NOT NULL)");
    ASSERT_FALSE(err) << err.Text();
  }
  for (auto [host, sql] : {std::pair{1, membership(1, 2, 3)}, std::pair{3, membership(2, 1, 1)}}) {
    auto err = c_.sql->Exec(host, sql);
    ASSERT_FALSE(err) << "h" << host << ": " << err.Text();
  }
  const std::string server_of_1 =
      "SELECT string_agg(o, ' ' ORDER BY o) FROM pg_foreign_server, unnest(srvoptions) o "
      "WHERE srvname = 'korvane_rg_1' AND o NOT LIKE 'dbname=%'";
  EXPECT_EQ(Text(c_.sql->Value(3, server_of_1)), fmt::format("host={} port={}", Address(1), kPgPort));
  ASSERT_TRUE(Eventually(
      [&](std::string& w) {
        w = Text(c_.sql->Value(2, "SELECT count(*)::text FROM korvane.repgroups"));
        return w == "2";
      },
      60s, why))
      << why;

  // A switchover under the write probe.
  WriteProbe probe({{1, c_.sql->ConnString(1)}, {2, c_.sql->ConnString(2)}}, c_.log);
  ASSERT_TRUE(probe.Reaches(1, 50, 60s, why)) << "acks on h1: " << why;
  EXPECT_EQ(Text(c_.sql->Value(1, "SELECT velha.set_leader(2)::text", "velha_db", true)), "true");
  ASSERT_TRUE(Eventually([&](std::string& w) { return c_.sql->Writable(2, w); }, 120s, why)) << why;
  // The new primary's keeper points group 2's server of group 1 at it.
  ASSERT_TRUE(Eventually(
      [&](std::string& w) {
        w = Text(c_.sql->Value(3, server_of_1));
        return w == fmt::format("host={} lumo_port={} port={}", Address(2), kLumoPort, kPgPort);
      },
      120s, why))
      << why;
  ASSERT_TRUE(Eventually([&](std::string& w) { return c_.KeeperSays("shard-1", 2, "LEADER_RW", w); }, 60s, why)) << why;
  ASSERT_TRUE(Eventually([&](std::string& w) { return c_.KeeperSays("shard-1", 1, "FOLLOWER", w); }, 120s, why)) << why;
  const size_t acks_at_switch = probe.AckCount(2);
  ASSERT_TRUE(probe.Reaches(2, acks_at_switch + 50, 60s, why)) << "acks on h2: " << why;
  probe.Stop();

  EXPECT_EQ(probe.TwoWritable(), "");
  const auto acks = probe.Acks();
  EXPECT_EQ(Text(c_.sql->Value(2, probe.CountAckedQuery())), std::to_string(acks.size())) << "acknowledged rows lost";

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
    return now > 0 && now != pid && c_.sql->Writable(3, w);
  }, 60s, why)) << why;
  std::printf("killed postmaster to writable again: %lld ms\n",
              static_cast<long long>(ms(Clock::now() - killed)));
  std::fflush(stdout);

  // h1's entry still says "leader" while h2 leads: with its directory lost
  // the keeper joins h2 as a follower instead of founding a second group.
  EXPECT_EQ(c_.hosts->StopDaemon(1, core::Second * 60), 0);
  std::error_code ec;
  std::filesystem::remove_all(KeeperDir(1, "shard-1", 1), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(c_.hosts->StartDaemon(1));
  ASSERT_TRUE(Eventually([&](std::string& w) { return (w = Streaming(2, 1)) == "1"; }, 240s, why)) << why;
  ASSERT_TRUE(Eventually([&](std::string& w) { return c_.KeeperSays("shard-1", 1, "FOLLOWER", w); }, 120s, why)) << why;
  EXPECT_TRUE(c_.KeeperSays("shard-1", 2, "LEADER_RW", why)) << why;
  EXPECT_EQ(Text(c_.sql->Value(1, "SELECT pg_is_in_recovery()::text")), "true");
  // The rejoined follower holds what the group had: the probe's rows.
  EXPECT_EQ(Text(c_.sql->Value(1, "SELECT (count(*) >= " + std::to_string(acks.size()) + ")::text FROM probe")),
            "true");
}

}  // namespace
}  // namespace vvz::cmd::rezaradi
