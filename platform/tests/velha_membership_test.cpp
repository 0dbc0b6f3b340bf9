// Membership after a restore and after a host is replaced, in velha groups
// of real PostgreSQL 15 nodes.
//
// A leader's data directory restored to a point in time carries the velha
// files of the group it was copied from; once the keeper has rewritten them
// for its own node (a node file of one member, itself leader) the restored
// node leads a group of one, and followers join it again by velhactl add.
// A member whose host is lost is removed while it shows "UNKNOWN" and joins
// again under its id from a new host.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/adapter/os/manager.h"
#include "internal/keeper/config.h"
#include "internal/keeper/velha_node.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/postgres/postgres.h"
#include "internal/testsupport/postgres/process.h"
#include "platform/tests/velha_group.h"
#include "platform/tests/velha_scenario.h"

namespace vvz::platformtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace pg = testsupport::postgres;

using scenario::Value;
using scenario::WaitFor;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

core::Error WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return core::Errorf("write {}", path);
  return GiveToServerAccount(path);
}

bool Formed(const std::vector<VelhaNode*>& all, std::string& last) {
  std::string want;
  for (VelhaNode* n : all)
    want += fmt::format("{}{}|{}|true|ACTIVE", want.empty() ? "" : ",", n->Id(), n == all[0] ? "LEADER_RW" : "FOLLOWER");
  for (VelhaNode* n : all) {
    auto s = StatusSummary(*n);
    last = fmt::format("node {}: {} (want {})", n->Id(), s ? *s : s.error().Text(), want);
    if (!s || *s != want) return false;
  }
  return true;
}

class VelhaMembershipTest : public ::testing::Test {
 protected:
  std::unique_ptr<VelhaNode> Node(int id) {
    auto n = VelhaNode::Make(id, secrets_);
    EXPECT_TRUE(n) << (n ? "" : n.error().Text());
    return n ? std::move(*n) : nullptr;
  }

  // A leader and followers 2..n, formed.
  std::vector<std::unique_ptr<VelhaNode>> Group(int n) {
    std::vector<std::unique_ptr<VelhaNode>> nodes;
    for (int id = 1; id <= n; ++id) nodes.push_back(Node(id));
    std::string last;
    if (auto err = nodes[0]->InitLeader()) ADD_FAILURE() << err.Text();
    if (auto err = nodes[0]->Start()) ADD_FAILURE() << err.Text();
    EXPECT_TRUE(WaitFor(seconds(60), milliseconds(200),
                        [&](std::string& l) {
                          l = Value(*nodes[0], "SELECT state FROM velha.status_v WHERE id = 1");
                          return l == "LEADER_RW";
                        },
                        last))
        << last;
    for (int i = 1; i < n; ++i) {
      if (auto err = nodes[i]->AddFrom(*nodes[0])) ADD_FAILURE() << err.Text();
      if (auto err = nodes[i]->Start()) ADD_FAILURE() << err.Text();
    }
    std::vector<VelhaNode*> all;
    for (auto& p : nodes) all.push_back(p.get());
    EXPECT_TRUE(WaitFor(seconds(30), milliseconds(250), [&](std::string& l) { return Formed(all, l); }, last)) << last;
    return nodes;
  }

  GroupSecrets secrets_ = [] {
    GroupSecrets s;
    s.su_password = "su-" + std::to_string(::getpid()) + "-pw'x";
    s.repl_password = "repl:" + std::to_string(::getpid()) + "'pw";
    return s;
  }();
};

TEST_F(VelhaMembershipTest, ARestoredLeaderLeadsAGroupOfOneAndTakesFollowersAgain) {
  auto old = Group(3);
  VelhaNode& leader = *old[0];
  ASSERT_EQ(Value(leader, "SELECT velha.set_sync_standbys_min(1)"), "t");
  ASSERT_EQ(Value(leader,
                  "CREATE TABLE kept (n int); INSERT INTO kept SELECT generate_series(1, 100); SELECT 'ok'",
                  "postgres"),
            "ok");

  // A backup of the leader, restored into the directory of the group's
  // new leader (same node id, another address).
  auto restored = Node(1);
  ASSERT_TRUE(restored);
  auto bin = pg::BinDir();
  ASSERT_TRUE(bin);
  pg::RunOptions ro;
  ro.as_postgres = true;
  ro.env["PGPASSWORD"] = secrets_.repl_password;
  auto backup = pg::RunChecked({*bin + "/pg_basebackup", "-D", restored->DataDir(), "-h", "127.0.0.1", "-p",
                                std::to_string(leader.Port()), "-U", "velha_replication_user", "-X", "stream", "-c",
                                "fast", "-w"},
                               ro);
  ASSERT_TRUE(backup) << backup.error().Text();
  ASSERT_EQ(Value(leader, "INSERT INTO kept VALUES (1000); SELECT 'ok'", "postgres"), "ok");
  for (auto& n : old) ASSERT_FALSE(n->Stop());

  // Recovery to the end of the backup without velha, as the keeper's
  // restore runs it, then the keeper's rewrite of the velha files.
  const std::string conf = restored->DataDir() + "/postgresql.conf";
  const std::string conf_text = ReadText(conf);
  // A running leader keeps standby.signal (its fence); the restore drops it.
  std::filesystem::remove(restored->DataDir() + "/standby.signal");
  ASSERT_FALSE(WriteText(conf, conf_text +
                                   "\nshared_preload_libraries = ''\nrestore_command = 'false'\n"
                                   "recovery_target = 'immediate'\nrecovery_target_action = 'promote'\n"));
  ASSERT_FALSE(WriteText(restored->DataDir() + "/recovery.signal", ""));
  ASSERT_FALSE(restored->Start());
  std::string last;
  ASSERT_TRUE(WaitFor(seconds(60), milliseconds(200),
                      [&](std::string& l) {
                        l = Value(*restored, "SELECT pg_is_in_recovery()::text", "postgres");
                        return l == "false";
                      },
                      last))
      << last;
  ASSERT_FALSE(restored->Stop());
  EXPECT_FALSE(std::filesystem::exists(restored->DataDir() + "/recovery.signal"));
  ASSERT_FALSE(WriteText(conf, conf_text));
  keeper::Config cfg;
  cfg.ID = 1;
  cfg.Address = "127.0.0.1";
  cfg.VelhaPort = "20001";
  cfg.PgPort = std::to_string(restored->Port());
  cfg.NQuorum = 2;
  cfg.MinNodes = 2;
  keeper::VelhaNodeFiles files(adapter::os::NewManager(), logger::silent::New(), restored->DataDir());
  ASSERT_FALSE(files.WriteVelhaConf(cfg));
  ASSERT_FALSE(files.UpdateVelhaState(cfg));
  ASSERT_FALSE(files.PreprocessPgVelhaConf(cfg));
  for (const char* f : {"/pg_velha/velha.conf", "/pg_velha/velha.state", "/postgresql.velha.conf"})
    ASSERT_FALSE(GiveToServerAccount(restored->DataDir() + f));

  if (auto err = restored->Start()) FAIL() << err.Text();
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(200),
                      [&](std::string& l) {
                        l = Value(*restored, "SELECT string_agg(id || '|' || leader_id || '|' || state, ',') "
                                             "FROM velha.status_v");
                        return l == "1|1|LEADER_RW";
                      },
                      last))
      << last << "\n" << restored->LogText();
  // Its data as of the backup; no synchronous standby it could wait for.
  EXPECT_EQ(Value(*restored, "SELECT count(*) FROM kept", "postgres"), "100");
  ASSERT_TRUE(WaitFor(seconds(10), milliseconds(100),
                      [&](std::string& l) {
                        l = Value(*restored, "SHOW synchronous_standby_names", "postgres");
                        return l.empty();
                      },
                      last))
      << last;
  EXPECT_EQ(Value(*restored, "INSERT INTO kept VALUES (2000); SELECT 'ok'", "postgres"), "ok");
  EXPECT_EQ(Value(*restored, "SELECT count(*) FROM pg_replication_slots", "postgres"), "0");

  // Two followers join again, under the ids the old ones had.
  std::vector<std::unique_ptr<VelhaNode>> followers;
  std::vector<VelhaNode*> all = {restored.get()};
  for (int id : {2, 3}) {
    followers.push_back(Node(id));
    ASSERT_FALSE(followers.back()->AddFrom(*restored));
    ASSERT_FALSE(followers.back()->Start());
    all.push_back(followers.back().get());
  }
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(250), [&](std::string& l) { return Formed(all, l); }, last)) << last;
  ASSERT_EQ(Value(*restored, "SELECT velha.set_sync_standbys_min(1)"), "t");
  EXPECT_EQ(Value(*restored, "INSERT INTO kept VALUES (3000); SELECT 'ok'", "postgres"), "ok");
  for (VelhaNode* f : {all[1], all[2]}) {
    EXPECT_TRUE(WaitFor(seconds(20), milliseconds(200),
                        [&](std::string& l) {
                          l = Value(*f, "SELECT count(*) FROM kept", "postgres");
                          return l == "102";
                        },
                        last))
        << "node " << f->Id() << ": " << last;
    EXPECT_EQ(Value(*f, "SELECT id || '/' || nquorum || '/' || minnodes FROM velha.config()"),
              fmt::format("{}/2/2", f->Id()));
  }
}

TEST_F(VelhaMembershipTest, AMemberRemovedWhileUnknownJoinsAgainFromANewHost) {
  auto nodes = Group(3);
  VelhaNode& leader = *nodes[0];
  ASSERT_FALSE(nodes[2]->Kill());
  std::string last;
  ASSERT_TRUE(WaitFor(seconds(15), milliseconds(200),
                      [&](std::string& l) {
                        l = Value(leader, "SELECT state from velha.status_v where id=3");
                        return l == "UNKNOWN";
                      },
                      last))
      << last;
  ASSERT_TRUE(WaitFor(seconds(15), milliseconds(1000),
                      [&](std::string& l) {
                        l = Value(leader, "SELECT velha.remove_node(3)");
                        return l == "t";
                      },
                      last))
      << last;
  EXPECT_EQ(Value(leader, "SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'velha_node_3'", "postgres"),
            "0");

  // The same id from another address.
  auto moved = Node(3);
  ASSERT_TRUE(moved);
  ASSERT_FALSE(moved->AddFrom(leader));
  ASSERT_FALSE(moved->Start());
  std::vector<VelhaNode*> all = {nodes[0].get(), nodes[1].get(), moved.get()};
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(250), [&](std::string& l) { return Formed(all, l); }, last)) << last;
  EXPECT_NE(Value(leader, "SELECT config FROM (SELECT velha.add_node(3, '127.0.0.1', 20003, " +
                              std::to_string(moved->Port()) + ", 'regular') AS config) c"),
            "");
  // While it is online, no other address takes its id.
  EXPECT_NE(Value(leader, "SELECT velha.add_node(3, '127.0.0.1', 20003, 1, 'regular')")
                .find("online member at another address"),
            std::string::npos);
  EXPECT_EQ(Value(leader, "SELECT active::text FROM pg_replication_slots WHERE slot_name = 'velha_node_3'", "postgres"),
            "true");
}

// A member whose host froze takes no more WAL: the leader's walsender for it
// has a full socket and its peer a closed window, a state TCP keeps for as
// long as the host answers nothing. Removing the member still ends that
// walsender and drops its slot, in the first call.
TEST_F(VelhaMembershipTest, AFrozenMemberIsRemovedThoughItsWalsenderCannotSend) {
  auto nodes = Group(3);
  VelhaNode& leader = *nodes[0];
  ASSERT_FALSE(nodes[2]->Freeze());
  ASSERT_EQ(Value(leader,
                  "CREATE TABLE filler AS SELECT repeat(md5(n::text), 32) AS t FROM generate_series(1, 40000) n; "
                  "SELECT 'ok'",
                  "postgres"),
            "ok");
  std::string last;
  ASSERT_TRUE(WaitFor(seconds(15), milliseconds(200),
                      [&](std::string& l) {
                        l = Value(leader, "SELECT state from velha.status_v where id=3");
                        return l == "UNKNOWN";
                      },
                      last))
      << last;
  EXPECT_EQ(Value(leader, "SELECT active::text FROM pg_replication_slots WHERE slot_name = 'velha_node_3'", "postgres"),
            "true");
  // One call suffices, as host replacement makes only one.
  EXPECT_EQ(Value(leader, "SELECT velha.remove_node(3)"), "t") << leader.LogText();
  EXPECT_EQ(Value(leader, "SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'velha_node_3'", "postgres"),
            "0");
  EXPECT_TRUE(leader.LogContains("terminating connection due to administrator command"));
  // The rest of the group goes on writing.
  EXPECT_EQ(Value(leader, "INSERT INTO filler VALUES ('after'); SELECT 'ok'", "postgres"), "ok");
  ASSERT_FALSE(nodes[2]->Thaw());
}

}  // namespace
}  // namespace vvz::platformtest
