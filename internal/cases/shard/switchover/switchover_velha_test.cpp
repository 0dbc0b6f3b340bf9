// Shard switchover against a real high-availability group: three
// PostgreSQL 15 nodes under the velha extension, with every commit waiting
// for one standby. The store describes the group the way the keepers do:
// a stamper publishes each node's state as its keeper status document, and
// a keeper stand-in restarts a stopped server as the keeper would. A write
// probe commits numbered rows on whichever node takes writes, the whole
// time; afterwards no acknowledged row is missing on the final primary and
// no two nodes acknowledged writes at overlapping moments.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/adapter/etcd/connect.h"
#include "internal/cases/shard/switchover/cluster_store.h"
#include "internal/cluster/store.h"
#include "internal/entities/keeper/states.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/cluster/documents.h"
#include "internal/testsupport/etcd/server.h"
#include "platform/tests/velha_group.h"

namespace vvz::cases::shard::switchover {
namespace {

using platformtest::VelhaNode;
using Clock = std::chrono::steady_clock;
namespace ek = entities::keeper;
namespace docs = testsupport::cluster;

// The check runs once more after the deadline, so a condition that came true during the last 50 ms
// sleep still counts. The limit is not exact: a slow check is waited for and can carry the call
// past it.
bool WaitUntil(Clock::duration within, const std::function<bool()>& check) {
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

// Failures come back as text that starts with "connect: " or "error: ". A comparison with an
// expected value then simply does not match and a polling caller tries again. Each call opens its
// own session, so no session has to outlive a restart of the server.
std::string Value(const VelhaNode& n, const std::string& sql, const std::string& db = "velha_db") {
  auto s = n.Connect(db);
  if (!s) return "connect: " + s.error().Text();
  auto v = (*s)->Value(sql);
  return v ? *v : "error: " + v.error().Text();
}

// Publishes each node's own view of itself every 200 ms.
class Stamper {
 public:
  Stamper(cluster::ClusterStorePtr store, entities::cluster::RepGroup group, std::vector<VelhaNode*> nodes)
      : store_(std::move(store)), group_(std::move(group)), nodes_(std::move(nodes)) {
    // The first pass runs in the constructor's own thread, so each node has been visited once
    // before the switchover can read the store.
    StampAll();
    thread_ = std::thread([this] {
      while (!stop_) {
        StampAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~Stamper() {
    // The flag must be set before the join, or the loop would never end. The thread still finishes
    // the pass and the sleep it is in.
    stop_ = true;
    thread_.join();
  }
  void StampAll() {
    for (VelhaNode* n : nodes_) {
      ek::KeeperInfo k;
      k.ID = n->Id();
      k.UID = "keeper_" + std::to_string(n->Id());
      k.State = ek::KeeperStateNormal;
      k.PostgresState = ek::PostgresState{};
      k.PostgresState->ListenAddress = "127.0.0.1";
      k.PostgresState->Port = std::to_string(n->Port());
      // Each node is asked for its own row, not for the leader's view of it, so during a move two
      // documents may disagree for a moment.
      const std::string state = Value(*n, fmt::format("SELECT state FROM velha.status_v WHERE id = {}", n->Id()));
      // Value reports failures through these two prefixes. A node that cannot answer is published
      // as unhealthy with the state UNKNOWN, which keeps it from being chosen.
      const bool up = state.rfind("connect:", 0) != 0 && state.rfind("error:", 0) != 0;
      k.PostgresState->Healthy = up;
      k.PostgresState->State = up ? state : std::string("UNKNOWN");
      (void)store_->PutKeeperInfo(core::Context::Background(), group_, k.UID, k);
    }
  }

 private:
  cluster::ClusterStorePtr store_;
  entities::cluster::RepGroup group_;
  std::vector<VelhaNode*> nodes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SwitchoverVelhaTest, BackAndForthUnderAWriteProbe) {
  auto ctx = core::Context::Background();
  platformtest::GroupSecrets secrets;
  secrets.su_password = "su-" + std::to_string(::getpid());
  secrets.repl_password = "repl-" + std::to_string(::getpid());
  std::vector<std::unique_ptr<VelhaNode>> owned;
  // The raw pointers are for the helpers, while the vector above owns the nodes. Node id sits at
  // index id - 1 in both, which the later lookups such as all[leader - 1] rely on.
  std::vector<VelhaNode*> all;
  for (int id = 1; id <= 3; id++) {
    auto n = VelhaNode::Make(id, secrets);
    ASSERT_TRUE(n) << n.error().Text();
    all.push_back(n->get());
    owned.push_back(std::move(*n));
  }
  VelhaNode& n1 = *all[0];
  // A core::Error is true when it holds an error, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(n1.InitLeader());
  ASSERT_FALSE(n1.Start());
  ASSERT_TRUE(WaitUntil(std::chrono::seconds(60), [&] {
    return Value(n1, "SELECT state FROM velha.status_v WHERE id = 1") == "LEADER_RW";
  }));
  ASSERT_EQ(Value(n1, "CREATE TABLE probe (n bigint PRIMARY KEY, node int NOT NULL); SELECT 'ok'", "postgres"), "ok");
  ASSERT_EQ(Value(n1, "SELECT velha.set_sync_standbys_min(1)"), "t");
  for (int i = 1; i < 3; i++) {
    ASSERT_FALSE(all[i]->AddFrom(n1));
    ASSERT_FALSE(all[i]->Start());
  }
  // Each node must give the same picture of the whole group. For leader 1 that is
  // "1|LEADER_RW|true,2|FOLLOWER|true,3|FOLLOWER|true"; the ORDER BY inside string_agg fixes the
  // order that the comparison needs.
  auto formed = [&](int leader) {
    for (VelhaNode* n : all) {
      if (Value(*n, "SELECT string_agg(id || '|' || state || '|' || online, ',' ORDER BY id) FROM velha.status_v") !=
          fmt::format("1|{}|true,2|{}|true,3|{}|true", leader == 1 ? "LEADER_RW" : "FOLLOWER",
                      leader == 2 ? "LEADER_RW" : "FOLLOWER", leader == 3 ? "LEADER_RW" : "FOLLOWER"))
        return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitUntil(std::chrono::seconds(60), [&] { return formed(1); }));

  // The store: one group, its users, the keepers' documents.
  auto etcd = testsupport::etcd::Server::Start(ctx);
  ASSERT_TRUE(etcd) << etcd.error().Text();
  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = "swvelha";
  for (const auto& e : (*etcd)->Endpoints())
    info.StoreConnInfo.Endpoints += (info.StoreConnInfo.Endpoints.empty() ? "" : ",") + e;
  auto log = logger::silent::New();
  auto raw = adapter::etcd::NewStoreFromConnInfo(ctx, info, log);
  ASSERT_TRUE(raw) << raw.error().Text();
  auto cs = cluster::NewClusterStore(info, log, *raw);
  ASSERT_TRUE(cs) << cs.error().Text();
  auto store = *cs;
  store->WithWaitInterval(std::chrono::milliseconds(100));
  // The group document gives the port of node 1 only. The other two nodes enter the store through
  // the stamper's keeper documents, and as all share one host, the ports tell them apart.
  docs::GroupDoc g{.id = 1, .name = "shard-1", .host = "127.0.0.1", .pg_port = n1.Port(), .lumo_port = 8000,
                   .velha_port = 25432, .keeper_uid = 1, .shard_uid = "0a0b0c0d"};
  const std::string clusterDoc = docs::ClusterDataJSON(
      {{.name = "postgres", .groups = {"su", "admin"}, .auth_method = "scram-sha-256", .password = secrets.su_password},
       {.name = "velha_replication_user", .groups = {"repl"}, .auth_method = "scram-sha-256",
        .password = secrets.repl_password}},
      {}, {});
  ASSERT_FALSE((*raw)->Put(ctx, store->ClusterDataStorePath(), clusterDoc));
  ASSERT_FALSE((*raw)->Put(ctx, store->RepGroupsDataStorePath(), docs::RepGroupsJSON("swvelha", {g})));
  auto group = store->GetRepGroup(ctx, "shard-1");
  ASSERT_TRUE(group) << group.error().Text();

  platformtest::KeeperEmulator keeper(all);
  Stamper stamper(store, *group, all);
  platformtest::WriteProbe probe({all[0], all[1], all[2]});

  const Builder sw(NewClusterView(store), log);
  int leader = 1;
  std::vector<double> seconds;
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(fmt::format("round {} from node {}", round, leader));
    // The old primary has to be back as an online follower before the next round, since it is the
    // next target. Five rounds from node 1 go 2, 1, 2, 1, 2.
    ASSERT_TRUE(WaitUntil(std::chrono::seconds(60), [&] { return formed(leader); }));
    const size_t before = probe.AckCount(leader);
    // Twenty new acknowledgements show that writes are really flowing on the leader when the move
    // begins.
    ASSERT_TRUE(WaitUntil(std::chrono::seconds(20), [&] { return probe.AckCount(leader) >= before + 20; }));
    // The stored documents may date from a pass made before the group had formed; an extra pass
    // brings the roles up to date before the choice is made from them.
    stamper.StampAll();
    // No new primary named: the first healthy follower in the store's
    // order, which alternates between nodes 1 and 2.
    const int target = leader == 1 ? 2 : 1;
    const auto asked = Clock::now();
    // Counted before the call, so the wait below can only be satisfied by a write acknowledged on
    // the target after the switchover was asked for.
    const size_t targetAcks = probe.AckCount(target);
    auto [wctx, cancel] = core::WithTimeout(ctx, std::chrono::seconds(120));
    auto err = sw.Exec(wctx, "shard-1", "");
    cancel();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(WaitUntil(std::chrono::seconds(30), [&] { return probe.AckCount(target) > targetAcks; }));
    // The time includes the wait's polling step, so it can be about 50 ms longer than the real
    // gap.
    seconds.push_back(std::chrono::duration<double>(Clock::now() - asked).count());
    EXPECT_EQ(Value(*all[target - 1], fmt::format("SELECT state FROM velha.status_v WHERE id = {}", target)),
              "LEADER_RW");
    leader = target;
  }
  ASSERT_TRUE(WaitUntil(std::chrono::seconds(60), [&] { return formed(leader); }));

  // The current primary named: nothing changes.
  const std::string term = Value(*all[leader - 1], fmt::format("SELECT term FROM velha.status_v WHERE id = {}", leader));
  // All three nodes listen on this host, so the name fits the current primary too, and the call
  // has to succeed without moving the role.
  EXPECT_FALSE(sw.Exec(ctx, "shard-1", "127.0.0.1"));
  EXPECT_EQ(Value(*all[leader - 1], fmt::format("SELECT state || '|' || term FROM velha.status_v WHERE id = {}", leader)),
            "LEADER_RW|" + term);

  // The chosen follower refuses the offer (a function of its way to
  // leadership fails): the wait sees the old leader writable again, and
  // the switchover says that nothing moved.
  const std::string bad = "SELECT count(*) FROM velha.callbacks WHERE func = 'no_such_callback'";
  ASSERT_EQ(Value(*all[leader - 1],
                  "SELECT velha.register_callback('OFFERED_TO_LEADER', 'no_such_callback', 'postgres', 'postgres')"),
            "t");
  // The callback is registered on the leader, and the chosen follower can fail on it only once the
  // row has arrived there, so every node is checked first.
  for (VelhaNode* n : all) ASSERT_TRUE(WaitUntil(std::chrono::seconds(30), [&] { return Value(*n, bad) == "1"; }));
  stamper.StampAll();
  {
    auto [fctx, fcancel] = core::WithTimeout(ctx, std::chrono::seconds(120));
    auto refused = sw.Exec(fctx, "shard-1", "");
    fcancel();
    // MatchesRegex compares the whole text. The port of the follower is left open, while the port
    // of the remaining primary must be that of the old leader.
    EXPECT_THAT(refused.Text(), ::testing::MatchesRegex(fmt::format(
                                    "switchover to 127\\.0\\.0\\.1:[0-9]+ did not happen; primary is still "
                                    "127\\.0\\.0\\.1:{}",
                                    all[leader - 1]->Port())));
  }
  // With the callback left in place, later offers of leadership would go on failing. The trailing
  // SELECT gives Value a row to return.
  ASSERT_EQ(Value(*all[leader - 1], "DELETE FROM velha.callbacks WHERE func = 'no_such_callback'; SELECT 'ok'"), "ok");
  ASSERT_TRUE(WaitUntil(std::chrono::seconds(60), [&] { return formed(leader); }));

  // The probe stops before its acknowledgements and the table are read, so no write can fall
  // between the two readings.
  probe.Stop();
  EXPECT_EQ(probe.TwoWritable(), "");
  const auto acks = probe.Acks();
  // Five rounds each waited for 20 new acknowledgements, so at least 100 are due. Without this
  // floor, a probe that wrote nothing would pass the check for lost rows.
  ASSERT_GT(acks.size(), 80u);
  auto session = all[leader - 1]->Connect("postgres");
  ASSERT_TRUE(session) << session.error().Text();
  auto rows = (*session)->Query("SELECT n FROM probe");
  ASSERT_TRUE(rows) << rows.error().Text();
  std::set<long> have;
  for (const auto& r : *rows) have.insert(std::stol(r[0].value_or("0")));
  size_t missing = 0;
  // The check goes one way. An acknowledged row that is absent counts as lost, but a row present
  // without an acknowledgement is allowed, as a commit can succeed while its answer is lost with
  // the connection.
  for (const auto& a : acks) missing += !have.contains(a.n);
  EXPECT_EQ(missing, 0u) << "rows on the primary: " << have.size() << ", acknowledged: " << acks.size();
  std::string shown;
  for (double s : seconds) shown += fmt::format(" {:.2f}", s);
  std::cout << "switchover from the call to the first write on the new primary, s:" << shown << "\n";
}

}  // namespace
}  // namespace vvz::cases::shard::switchover
