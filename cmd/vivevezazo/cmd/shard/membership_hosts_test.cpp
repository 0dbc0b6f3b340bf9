// The shard and node commands as an operator runs them on simulated hosts:
// real node daemons with real keepers, real etcd, PostgreSQL 15 with the
// platform's extensions, and the tool itself run on a host of its own. Under a
// write probe on both instances of a shard the primary is switched to the
// follower and back (no acknowledged row lost, never two writable
// primaries), and the follower's host is stopped and started again through
// the layout marks, the commands waiting on the daemons' services; last
// the follower is removed from the shard and added again.

#include <chrono>

#include <gtest/gtest.h>

#include "internal/testsupport/hosts/store.h"
#include "internal/testsupport/hosts/write_probe.h"

namespace vvz {
namespace {

using namespace std::chrono_literals;
using namespace testsupport::hosts;
using testsupport::fabric::Address;

constexpr const char* kCluster = "c1";
constexpr const char* kSuPassword = "su-secret-1";
constexpr const char* kReplPassword = "repl-secret-1";

core::Context Ctx() { return core::Context::Background(); }

class MembershipHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The documents a cluster's creation leaves; the tool runs on host 4,
    // given the store and the cluster as flags.
    auto c = StoreHosts::Up(Ctx(), {.fabric = {.hosts = 4}, .cluster = kCluster, .tool_host = 4, .tool_flags = true},
                            ClusterDocument(kSuPassword, kReplPassword));
    ASSERT_TRUE(c) << c.error().Text();
    c_ = std::move(*c);
    ASSERT_FALSE(PutShards(*c_.store, kCluster, 1, {{"max_prepared_transactions", "10"}}));
    layout_.FormatVersion = 1;
    layout_.ClusterUUID = "uuid-1";
    // Where the ports of an instance added without its own come from.
    layout_.Spec.PGsInitialPort = kPgPort;
    layout_.Spec.LumoInitialPort = kLumoPort;
    layout_.Spec.VelhaInitialPort = kVelhaPort;
  }

  // The tool on host 4, with the store and the daemons' token keys.
  testsupport::fabric::RunResult Tool(const std::vector<std::string>& args) {
    return c_.hosts->Tool(args, core::Second * 300);
  }
  // What the status document of keeper uid of shard-1 says.
  bool Says(int uid, const std::string& state, std::string& why) { return c_.KeeperSays("shard-1", uid, state, why); }
  // A leader entry on h1 until it is writable.
  void Leader() {
    std::string why;
    layout_.Layout[Address(1)].Keepers = {Entry("shard-1", 1, "leader")};
    ASSERT_FALSE(c_.store->PutTureenData(Ctx(), layout_));
    ASSERT_TRUE(
        Eventually([&](std::string& w) { return Says(1, "LEADER_RW", w) && c_.sql->Writable(1, w); }, 180s, why))
        << why;
  }
  // A follower entry on h2 until it follows, then the write probe's table.
  void FollowerAndProbeTable() {
    std::string why;
    layout_.Layout[Address(2)].Keepers = {Entry("shard-1", 2, "follower")};
    ASSERT_FALSE(c_.store->PutTureenData(Ctx(), layout_));
    ASSERT_TRUE(Eventually([&](std::string& w) { return Says(2, "FOLLOWER", w); }, 240s, why)) << why;
    auto err = c_.sql->Exec(1, "CREATE TABLE probe (n bigint PRIMARY KEY, node int NOT NULL)");
    ASSERT_FALSE(err) << err.Text();
  }

  StoreHosts c_;
  entities::cluster::TureenData layout_;
};

TEST_F(MembershipHosts, SwitchoverBackAndForthThenStopAndStartAHost) {
  for (int host : {1, 2}) ASSERT_TRUE(c_.hosts->StartDaemon(host));
  ASSERT_NO_FATAL_FAILURE(Leader());
  std::string why;
  // The group's own row in the extension's catalogue, as the first group of
  // a cluster gets it: a promoted instance leaves pre-promote mode only once
  // it knows its own group, and the schema dump after the membership
  // commands waits for that.
  ASSERT_TRUE(Eventually(
      [&](std::string& w) {
        auto err = c_.sql->Exec(1,
                                "INSERT INTO korvane.repgroups (id, srvid) SELECT 1, NULL "
                                "WHERE NOT EXISTS (SELECT 1 FROM korvane.repgroups WHERE id = 1)");
        w = err ? err.Text() : "";
        return !err;
      },
      60s, why))
      << why;
  ASSERT_NO_FATAL_FAILURE(FollowerAndProbeTable());

  WriteProbe probe({{1, c_.sql->ConnString(1)}, {2, c_.sql->ConnString(2)}}, c_.log);
  ASSERT_TRUE(probe.Reaches(1, 50, 60s, why)) << "acks on h1: " << why;

  // To the follower by name, then back by the automatic choice.
  struct Step {
    int to, from;
    bool named;
  };
  for (const Step s : {Step{2, 1, true}, Step{1, 2, false}}) {
    SCOPED_TRACE(fmt::format("switch to h{}", s.to));
    std::vector<std::string> args{"shard", "switch", "-y", "-s", "shard-1"};
    if (s.named) args.insert(args.end(), {"--new-primary", Address(s.to)});
    ASSERT_TRUE(Eventually([&](std::string& w) { return Says(s.to, "FOLLOWER", w); }, 120s, why)) << why;
    const size_t acks = probe.AckCount(s.to);
    auto r = Tool(args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(c_.sql->Writable(s.to, why)) << why;
    ASSERT_TRUE(probe.Reaches(s.to, acks + 30, 60s, why)) << "acks on h" << s.to << ": " << why;
    ASSERT_TRUE(Eventually([&](std::string& w) { return Says(s.from, "FOLLOWER", w); }, 180s, why)) << why;
  }
  // Naming the current primary changes nothing.
  {
    auto r = Tool({"shard", "switch", "-y", "-s", "shard-1", "--new-primary", Address(1)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("is already master"), std::string::npos) << r.err;
  }

  // The follower's host stopped, then started: the commands wait for the
  // daemon's services; the follower streams again afterwards.
  {
    auto r = Tool({"nodes", "stop", "-n", Address(2)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto layout = c_.store->GetTureenData(Ctx());
    ASSERT_TRUE(layout);
    EXPECT_TRUE(layout->Layout.at(Address(2)).Keepers.at(0).Stopped);
    std::string w;
    EXPECT_FALSE(c_.sql->Writable(2, w));
  }
  {
    auto r = Tool({"nodes", "start", "-n", Address(2)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(Eventually([&](std::string& w) { return Says(2, "FOLLOWER", w); }, 240s, why)) << why;
  }
  // The follower removed from the shard, then added again.
  {
    auto refused = Tool({"shard", "rm", "-y", "-s", "shard-1", "-n", Address(1)});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("is master"), std::string::npos) << refused.err;
    auto r = Tool({"shard", "rm", "-y", "-s", "shard-1", "-n", Address(2)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto layout = c_.store->GetTureenData(Ctx());
    ASSERT_TRUE(layout);
    EXPECT_FALSE(layout->Layout.contains(Address(2)));
    EXPECT_EQ(
        Text(c_.sql->Value(1, "SELECT string_agg(id::text, ',' ORDER BY id) FROM velha.status_v", "velha_db", true)),
        "1");
    // A layout without initial ports has none to give the new instance:
    // refused, and the layout stays as it was.
    {
      auto kept = c_.store->GetTureenData(Ctx());
      ASSERT_TRUE(kept);
      auto bare = *kept;
      bare.Spec.PGsInitialPort = bare.Spec.LumoInitialPort = bare.Spec.VelhaInitialPort = 0;
      ASSERT_FALSE(c_.store->PutTureenData(Ctx(), bare));
      auto none = Tool({"shard", "add", "-s", "shard-1", "-n", Address(2)});
      EXPECT_EQ(none.exit_code, 1) << none.out << none.err;
      EXPECT_NE(none.err.find("invalid port for node " + Address(2) + ": PostgreSQL port 0"), std::string::npos)
          << none.err;
      auto after = c_.store->GetTureenData(Ctx());
      ASSERT_TRUE(after);
      EXPECT_EQ(*after, bare);
      ASSERT_FALSE(c_.store->PutTureenData(Ctx(), *kept));
    }
    auto added = Tool({"shard", "add", "-s", "shard-1", "-n", Address(2)});
    ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
    ASSERT_TRUE(Eventually(
        [&](std::string& w) {
          w = Text(c_.sql->Value(1, "SELECT string_agg(id || ':' || state, ',' ORDER BY id) FROM velha.status_v",
                                 "velha_db", true));
          return w.rfind("1:LEADER_RW,", 0) == 0 && w.find("FOLLOWER") != std::string::npos;
        },
        240s, why))
        << why;
  }
  const size_t acks = probe.AckCount(1);
  ASSERT_TRUE(probe.Reaches(1, acks + 30, 60s, why)) << why;
  probe.Stop();

  EXPECT_EQ(probe.TwoWritable(), "");
  const auto all = probe.Acks();
  EXPECT_EQ(Text(c_.sql->Value(1, probe.CountAckedQuery())), std::to_string(all.size())) << "acknowledged rows lost";
}

TEST_F(MembershipHosts, ReplaceAnUnreachableFollowerThenRemoveItsHost) {
  for (int host : {1, 2, 3}) ASSERT_TRUE(c_.hosts->StartDaemon(host));
  ASSERT_NO_FATAL_FAILURE(Leader());
  ASSERT_NO_FATAL_FAILURE(FollowerAndProbeTable());
  std::string why;
  WriteProbe probe({{1, c_.sql->ConnString(1)}}, c_.log);
  ASSERT_TRUE(probe.Reaches(1, 30, 60s, why)) << why;

  // The follower's host drops off the network.
  ASSERT_FALSE(c_.hosts->fabric().Partition(2));
  auto velhaView = [&] {
    return Text(c_.sql->Value(1, "SELECT string_agg(id || ':' || state, ',' ORDER BY id) FROM velha.status_v",
                              "velha_db", true));
  };
  ASSERT_TRUE(Eventually([&](std::string& w) { w = velhaView(); return w == "1:LEADER_RW,2:UNKNOWN"; }, 120s, why))
      << why;

  // Refused: the primary's host, a host already in the layout.
  for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"nodes", "replace", "-y", "--old", Address(1), "--new", Address(3)}, "used as master database"},
           {{"nodes", "replace", "-y", "--old", Address(2), "--new", Address(1)}, "already in cluster"},
       }) {
    auto r = Tool(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
  }
  auto r = Tool({"nodes", "replace", "-y", "--old", Address(2), "--new", Address(3)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto layout = c_.store->GetTureenData(Ctx());
  ASSERT_TRUE(layout);
  EXPECT_FALSE(layout->Layout.contains(Address(2)));
  ASSERT_TRUE(layout->Layout.contains(Address(3)));
  ASSERT_TRUE(Eventually([&](std::string& w) { w = velhaView(); return w == "1:LEADER_RW,2:FOLLOWER"; }, 240s, why))
      << why;
  EXPECT_TRUE(c_.sql->Writable(1, why)) << why;

  // The replacing host leaves again: its instance leaves the group.
  auto rm = Tool({"nodes", "rm", "-y", "-n", Address(3)});
  ASSERT_EQ(rm.exit_code, 0) << rm.out << rm.err;
  layout = c_.store->GetTureenData(Ctx());
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->Layout.size(), 1u);
  EXPECT_EQ(velhaView(), "1:LEADER_RW");

  const size_t acks = probe.AckCount(1);
  ASSERT_TRUE(probe.Reaches(1, acks + 30, 60s, why)) << why;
  probe.Stop();
  const auto all = probe.Acks();
  EXPECT_EQ(Text(c_.sql->Value(1, probe.CountAckedQuery())), std::to_string(all.size())) << "acknowledged rows lost";
}

}  // namespace
}  // namespace vvz
