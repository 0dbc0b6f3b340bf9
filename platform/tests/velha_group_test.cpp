// The velha extension and velhactl on real PostgreSQL 15 instances on
// loopback ports: a group of a leader and two followers forms, shows
// liveness, waits for synchronous acks and removes a member; bad input
// changes nothing; a node whose files fail their check says so.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/adapter/os/manager.h"
#include "internal/keeper/config.h"
#include "internal/keeper/velha_node.h"
#include "internal/logger/silent/silent.h"
#include "platform/tests/velha_group.h"
#include "platform/tests/velha_scenario.h"
#include "platform/velha/nodefile.h"

namespace vvz::platformtest {
namespace {

using Clock = std::chrono::steady_clock;

// The process id keeps the passwords of test processes that run at the same time apart: pid 4711
// gives su-4711-pw'x for the superuser.
GroupSecrets Secrets() {
  GroupSecrets s;
  s.su_password = "su-" + std::to_string(::getpid()) + "-pw'x";
  // A colon and a quote: the password file and the settings must carry both.
  s.repl_password = "repl:" + std::to_string(::getpid()) + "'pw";
  return s;
}

using scenario::Value;
using scenario::WaitFor;

// "" when the statements ran, else the failure.
std::string Exec(const VelhaNode& n, const std::string& sql, const std::string& db = "velha_db") {
  // The prefix tells a failed connection from a failed statement, since both come back as plain
  // text.
  auto s = n.Connect(db);
  if (!s) return "connect: " + s.error().Text();
  auto err = (*s)->Exec(sql);
  return err ? err.Text() : "";
}

// One polling step for WaitFor. The whole summary must match, so a missing, extra or reordered
// member counts as not yet. An error is not final either: a node that is still starting is simply
// asked again, and last holds its latest answer for the failure message.
bool SummaryIs(const VelhaNode& n, const std::string& want, std::string& last) {
  auto s = StatusSummary(n);
  last = fmt::format("node {}: {}", n.Id(), s ? *s : s.error().Text());
  return s && *s == want;
}

// Binary mode keeps the bytes as they are on disk, which the checksum comparisons need. A file
// that cannot be opened reads as "", so a caller that needs content looks for some of it, as the
// checksum test does with its crc line.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// GoogleTest builds a new fixture for each test, so secrets_ is set once per test and shared by
// all the nodes that test makes. A follower can therefore be added from a leader that was made
// separately.
class VelhaGroupTest : public ::testing::Test {
 protected:
  // GoogleTest's ASSERT macros work only in functions returning void, so this records a failure
  // and returns null. Callers must check the pointer before they use it.
  std::unique_ptr<VelhaNode> Node(int id) {
    auto n = VelhaNode::Make(id, secrets_);
    EXPECT_TRUE(n) << (n ? "" : n.error().Text());
    return n ? std::move(*n) : nullptr;
  }

  // The leader as the keeper makes it: converted, started, and read-write
  // within the keeper's wait, then the pre-promote callbacks registered.
  std::unique_ptr<VelhaNode> Leader(int id) {
    // Each step that fails records its own message and returns null, so the caller's ASSERT_TRUE
    // only has to stop the test.
    auto n = Node(id);
    if (!n) return nullptr;
    if (auto err = n->InitLeader()) {
      ADD_FAILURE() << err.Text();
      return nullptr;
    }
    if (auto err = n->Start()) {
      ADD_FAILURE() << err.Text();
      return nullptr;
    }
    std::string last;
    // A started server is not yet a leader that takes writes, so the node's own row is polled
    // twice a second for up to a minute. On a time-out the server's log is added to the failure.
    if (!WaitFor(std::chrono::seconds(60), std::chrono::milliseconds(500),
                 [&](std::string& l) {
                   l = Value(*n, fmt::format("SELECT state FROM velha.status_v WHERE id = {}", id));
                   return l == "LEADER_RW";
                 },
                 last)) {
      ADD_FAILURE() << "leader not read-write: " << last << "\n" << n->LogText();
      return nullptr;
    }
    return n;
  }

  GroupSecrets secrets_ = Secrets();
};

// The phases share one group and run in order. The synchronous phase must set its minimum back to
// 0 and restart both followers, and the kill phase must bring node 3 back, because each next phase
// starts from the fully formed group. The removal comes last, since it shrinks the group for good.
TEST_F(VelhaGroupTest, FormsShowsLivenessWaitsForSyncAcksAndRemovesAMember) {
  auto n1 = Leader(1);
  ASSERT_TRUE(n1);
  {
    auto su = n1->Connect();
    ASSERT_TRUE(su);
    // Exec, like Start, Stop, AddFrom and Kill, returns an error that tests false when there is
    // none, so ASSERT_FALSE means success. Both callbacks are registered in one transaction, so
    // either both exist or neither; the count of 2 expected on node 3 below depends on that.
    ASSERT_FALSE((*su)->Exec(
        "BEGIN;"
        "SELECT velha.register_callback(event => 'CANDIDATE_TO_LEADER', func => 'korvane.set_pre_promote_mode',"
        " db => 'postgres', executor => 'postgres');"
        "SELECT velha.register_callback(event => 'OFFERED_TO_LEADER', func => 'korvane.set_pre_promote_mode',"
        " db => 'postgres', executor => 'postgres');"
        "COMMIT"));
  }
  auto n2 = Node(2);
  auto n3 = Node(3);
  ASSERT_TRUE(n2 && n3);
  // A follower from the group's backup has a program of its own: here
  // both are copies of the leader.
  ASSERT_FALSE(n2->AddFrom(*n1));
  ASSERT_FALSE(n3->AddFrom(*n1));
  // PostgreSQL starts as a standby when it finds standby.signal. It is checked before Start, so a
  // copy that would come up as a second writable server is reported at its cause.
  EXPECT_TRUE(std::ifstream(n2->DataDir() + "/standby.signal").good());
  ASSERT_FALSE(n2->Start());
  ASSERT_FALSE(n3->Start());
  // These pointers only borrow; n1, n2 and n3 own the nodes until the end of the test, also while
  // a server is stopped or killed.
  std::vector<VelhaNode*> all = {n1.get(), n2.get(), n3.get()};

  const std::string formed = "1|LEADER_RW|true|ACTIVE,2|FOLLOWER|true|ACTIVE,3|FOLLOWER|true|ACTIVE";
  std::string last;
  // Each node is asked for itself, because a follower could still lack a member that the leader
  // already shows.
  for (VelhaNode* n : all) {
    // Eight one-second polls, as the control tool's wait makes them.
    EXPECT_TRUE(WaitFor(std::chrono::seconds(8), std::chrono::seconds(1),
                        [&](std::string& l) { return SummaryIs(*n, formed, l); }, last))
        << last << "\n" << n->LogText();
  }
  // A slot is active only while a walsender uses it, so this shows that both followers stream
  // through slots of their own. The leader has no slot for itself.
  EXPECT_EQ(Value(*n1, "SELECT string_agg(slot_name || ':' || active, ',' ORDER BY slot_name) FROM pg_replication_slots"),
            "velha_node_2:true,velha_node_3:true");
  for (VelhaNode* n : all) {
    // The id is the node's own while the other three values are the group's: node 2 must answer
    // 2/1/2/1, that is term 1, quorum 2 and minnodes 1.
    EXPECT_EQ(Value(*n, "SELECT id || '/' || term || '/' || nquorum || '/' || minnodes FROM velha.config()"),
              fmt::format("{}/1/2/1", n->Id()));
    // One entry for each of the three members, all naming node 1. As the entries are equal, the
    // aggregate needs no ORDER BY.
    EXPECT_EQ(Value(*n, "SELECT string_agg(s.leader_id::text, ',') FROM velha.status_v s"), "1,1,1");
  }
  // The leader's callbacks reach the followers.
  EXPECT_TRUE(WaitFor(std::chrono::seconds(10), std::chrono::milliseconds(200),
                      [&](std::string& l) {
                        l = Value(*n3, "SELECT count(*) FROM velha.callbacks");
                        return l == "2";
                      },
                      last))
      << last;

  // On the leader a follower that answers but does not stream is IDLE.
  auto leader_view_of_2 = [&](const std::string& want) {
    // Only the leader is asked, and online must stay true throughout: the state of node 2 in
    // nodes_v changes while its liveness does not. The last row seen goes to the outer variable
    // last, which the callers print.
    return WaitFor(std::chrono::seconds(15), std::chrono::milliseconds(200),
                   [&](std::string& l) {
                     l = Value(*n1, "SELECT s.state || '|' || s.online || '|' || n.state FROM velha.status_v s "
                                    "JOIN velha.nodes_v n USING (id) WHERE id = 2");
                     return l == want;
                   },
                   last);
  };
  // No slot of this name exists on the leader, so the follower cannot stream while its server goes
  // on running. ALTER SYSTEM writes node 2's own settings file, which a standby may do, and leaves
  // the other nodes alone. It may not run inside a transaction block, so it is sent alone, and the
  // reload that makes it effective is a second call.
  ASSERT_EQ(Exec(*n2, "ALTER SYSTEM SET primary_slot_name = 'no_such_slot'", "postgres"), "");
  ASSERT_EQ(Value(*n2, "SELECT pg_reload_conf()", "postgres"), "t");
  EXPECT_TRUE(leader_view_of_2("FOLLOWER|true|IDLE")) << last;
  // RESET drops the override instead of setting a name, so the slot name from the node's other
  // settings files is in force again after the reload.
  ASSERT_EQ(Exec(*n2, "ALTER SYSTEM RESET primary_slot_name", "postgres"), "");
  ASSERT_EQ(Value(*n2, "SELECT pg_reload_conf()", "postgres"), "t");
  EXPECT_TRUE(leader_view_of_2("FOLLOWER|true|ACTIVE")) << last;

  // Quorum settings: checked against the membership, taken by the followers.
  struct Call {
    VelhaNode* node;
    std::string call, answer;
  };
  // With three members, a quorum of 0 or 4 and a minnodes of 4 are out of range. Node 2 is a
  // follower and may not change the group, node 9 is no member, and the leader cannot remove
  // itself. Naming node 1 leader again succeeds, as it already leads. The refusals are plain false
  // answers, not SQL errors. The accepted change to 3 and 2 comes last and is what the followers
  // are then expected to show.
  for (const auto& c : std::vector<Call>{{n1.get(), "velha.set_nquorum_and_minnodes(0, 1)", "f"},
                                         {n1.get(), "velha.set_nquorum_and_minnodes(4, 1)", "f"},
                                         {n1.get(), "velha.set_nquorum_and_minnodes(2, 4)", "f"},
                                         {n2.get(), "velha.set_nquorum_and_minnodes(2, 2)", "f"},
                                         {n2.get(), "velha.set_sync_standbys_min(1)", "f"},
                                         {n2.get(), "velha.remove_node(3)", "f"},
                                         {n1.get(), "velha.set_sync_standbys_min(-1)", "f"},
                                         {n1.get(), "velha.set_leader(9)", "f"},
                                         {n2.get(), "velha.set_leader(2)", "f"},
                                         {n1.get(), "velha.set_leader(1)", "t"},
                                         {n1.get(), "velha.remove_node(1)", "f"},
                                         {n1.get(), "velha.set_nquorum_and_minnodes(3, 2)", "t"}}) {
    EXPECT_EQ(Value(*c.node, "SELECT " + c.call), c.answer) << "node " << c.node->Id() << ": " << c.call;
  }
  // The group was formed with 2/1, so reading 3/2 on a follower proves that the change made on the
  // leader has arrived there.
  for (VelhaNode* n : {n2.get(), n3.get()}) {
    EXPECT_TRUE(WaitFor(std::chrono::seconds(5), std::chrono::milliseconds(200),
                        [&](std::string& l) {
                          l = Value(*n, "SELECT nquorum || '/' || minnodes FROM velha.config()");
                          return l == "3/2";
                        },
                        last))
        << "node " << n->Id() << ": " << last;
  }

  // With one synchronous standby required, a commit on the leader waits
  // until a follower has it.
  ASSERT_EQ(Value(*n1, "SELECT velha.set_sync_standbys_min(1)"), "t");
  // ANY 1 lets whichever follower answers first release a commit, so starting node 3 alone is
  // enough later on. The test must see the setting in force before it goes on, because a commit
  // made earlier would not wait for anybody.
  EXPECT_TRUE(WaitFor(std::chrono::seconds(5), std::chrono::milliseconds(100),
                      [&](std::string& l) {
                        l = Value(*n1, "SHOW synchronous_standby_names", "postgres");
                        return l == "ANY 1 (velha_node_2, velha_node_3)";
                      },
                      last))
      << last;
  // Created while both followers still run, because this commit needs a follower's answer too. The
  // trailing SELECT gives Value something to return.
  ASSERT_EQ(Value(*n1, "CREATE TABLE probe (n int PRIMARY KEY); SELECT 'created'", "postgres"), "created");
  // Both must be down: either one alone could acknowledge the insert.
  ASSERT_FALSE(n2->Stop());
  ASSERT_FALSE(n3->Stop());
  // insert_result is a plain string without a lock. The writer fills it before it sets committed,
  // and the test reads it only after it has seen committed as true or has joined the thread.
  std::atomic<bool> committed{false};
  std::string insert_result;
  // The insert blocks until a follower has it, so it needs a thread of its own while the test
  // watches the wait and then ends it.
  std::thread writer([&] {
    auto s = n1->Connect("postgres");
    if (!s) {
      insert_result = s.error().Text();
    } else {
      // A statement time-out would cancel the wait for the standby, and PostgreSQL then reports
      // the commit as done locally. With the time-out off, ok can only mean that the commit was
      // acknowledged.
      auto err = (*s)->Exec("SET statement_timeout = 0; INSERT INTO probe VALUES (1)");
      insert_result = err ? err.Text() : "ok";
    }
    // Set after a failure too, so the loop below ends at once and the check of insert_result names
    // the reason.
    committed = true;
  });
  EXPECT_TRUE(WaitFor(std::chrono::seconds(10), std::chrono::milliseconds(100),
                      [&](std::string& l) {
                        // SyncRep is PostgreSQL's wait event for a backend that waits for a
                        // synchronous standby. Seeing exactly one shows that the insert has
                        // reached its commit. Without this step the next check could pass merely
                        // because the thread had not started yet.
                        l = Value(*n1, "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'", "postgres");
                        return l == "1";
                      },
                      last))
      << last;
  EXPECT_FALSE(committed.load()) << insert_result;
  ASSERT_FALSE(n3->Start());
  EXPECT_TRUE(WaitFor(std::chrono::seconds(30), std::chrono::milliseconds(100),
                      [&](std::string&) { return committed.load(); }, last));
  // Joined before insert_result is read and before the leader is given more work.
  writer.join();
  EXPECT_EQ(insert_result, "ok");
  EXPECT_EQ(Value(*n3, "SELECT count(*) FROM probe", "postgres"), "1");
  // Back to 0 before node 3 is killed and removed, so that no later commit on the leader has to
  // wait for a follower.
  ASSERT_EQ(Value(*n1, "SELECT velha.set_sync_standbys_min(0)"), "t");
  ASSERT_FALSE(n2->Start());
  for (VelhaNode* n : all) {
    EXPECT_TRUE(WaitFor(std::chrono::seconds(8), std::chrono::seconds(1),
                        [&](std::string& l) { return SummaryIs(*n, formed, l); }, last))
        << last;
  }

  // A follower killed outright is offline everywhere within five seconds,
  // and back once it runs again.
  ASSERT_FALSE(n3->Kill());
  // Both nodes share one allowance of five seconds counted from here. If node 1 needs 3.2 seconds
  // to notice, node 2 has 1.8 left.
  const auto killed = Clock::now();
  const std::string lost = "1|LEADER_RW|true|ACTIVE,2|FOLLOWER|true|ACTIVE,3|UNKNOWN|false|IDLE";
  for (VelhaNode* n : {n1.get(), n2.get()}) {
    EXPECT_TRUE(WaitFor(std::chrono::seconds(5) - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      Clock::now() - killed),
                        std::chrono::milliseconds(100), [&](std::string& l) { return SummaryIs(*n, lost, l); },
                        last))
        << last;
  }
  // The current state has become UNKNOWN, while the last one heard from node 3 is still kept
  // beside it.
  EXPECT_EQ(Value(*n1, "SELECT last_known_state FROM velha.status_v WHERE id = 3"), "FOLLOWER");
  ASSERT_FALSE(n3->Start());
  for (VelhaNode* n : all) {
    EXPECT_TRUE(WaitFor(std::chrono::seconds(8), std::chrono::seconds(1),
                        [&](std::string& l) { return SummaryIs(*n, formed, l); }, last))
        << last;
  }

  // Removing a running follower ends its walsender and drops its slot;
  // until then the call answers false and is asked again.
  EXPECT_TRUE(WaitFor(std::chrono::seconds(20), std::chrono::seconds(1),
                      [&](std::string& l) {
                        // The polled statement is the removal itself, not just a look at its
                        // progress.
                        l = Value(*n1, "SELECT velha.remove_node(3)");
                        return l == "t";
                      },
                      last))
      << last;
  // A slot left behind would make the leader keep WAL for a follower that never fetches it.
  EXPECT_EQ(Value(*n1, "SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'velha_node_3'"), "0");
  const std::string two = "1|LEADER_RW|true|ACTIVE,2|FOLLOWER|true|ACTIVE";
  // Node 3 is not asked: its server was not stopped, but it no longer belongs to the group.
  for (VelhaNode* n : {n1.get(), n2.get()}) {
    EXPECT_TRUE(WaitFor(std::chrono::seconds(5), std::chrono::milliseconds(200),
                        [&](std::string& l) { return SummaryIs(*n, two, l); }, last))
        << last;
  }
  // A node that is no member is out already.
  EXPECT_EQ(Value(*n1, "SELECT velha.remove_node(3)"), "t");
  EXPECT_EQ(Value(*n1, "SELECT velha.remove_node(99)"), "t");
}

// Two stages on one node. First velhactl is given bad command lines before the node is converted,
// and the files are compared after each. Then the node is converted and the SQL functions get bad
// values and callers without the right to use them. The good command line is used between the two,
// so the bad ones are known to differ from one that works.
TEST_F(VelhaGroupTest, BadInputIsRefusedAndChangesNothing) {
  auto n = Node(1);
  ASSERT_TRUE(n);
  // A data directory ready for conversion, like the keeper's before init.
  ASSERT_FALSE(n->Prepare());
  const std::string dir = n->DataDir();
  // Taken before the first command; each refused one must leave these very bytes.
  const std::string conf_before = ReadBytes(dir + "/postgresql.conf");
  // Made but neither prepared nor started, so a PG_VERSION file in its directory could only come
  // from a join that had begun to write.
  auto other = Node(2);
  ASSERT_TRUE(other);
  const std::string leader = fmt::format("host=127.0.0.1 port={} velha-port=20001", n->Port());

  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of the one line on stderr
  };
  // The cases below address these arguments by position: 5 is the node id, 10 and 11 are --host
  // and its value, 13 is the port and 15 the data directory. An argument added in the middle
  // shifts them all.
  std::vector<std::string> init = {"init", "--convert", "--velha-port", "20001", "--velha-node-id", "1",
                                   "--nquorum", "2", "--minnodes", "1", "--host", "127.0.0.1", "--port",
                                   std::to_string(n->Port()), "-D", dir};
  // The helpers take the command line by value, so init and add stay intact for the next case and
  // for the real conversion further down.
  auto with = [](std::vector<std::string> base, size_t at, const std::string& value) {
    base[at] = value;
    return base;
  };
  auto without = [](std::vector<std::string> base, size_t at) {
    base.erase(base.begin() + static_cast<long>(at), base.begin() + static_cast<long>(at) + 2);
    return base;
  };
  std::vector<std::string> no_convert = init;
  // --convert has no value, so only one element is erased here and the helper above does not fit.
  no_convert.erase(no_convert.begin() + 1);
  // Addressed by position as well: 5 and 6 are --use-leader and its value, 12 is the data
  // directory.
  std::vector<std::string> add = {"add", "--velha-port", "20002", "--velha-node-id", "2", "--use-leader", leader,
                                  "--host", "127.0.0.1", "--port", std::to_string(other->Port()), "-D",
                                  other->DataDir()};
  auto plus = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // Each case but the last spoils a working command line in one respect or is broken on its own,
  // and the message must name that fault. The last is the untouched add command, which passes the
  // argument checks and fails only because nothing listens at the leader's port.
  for (const auto& c : std::vector<Case>{
           {no_convert, "needs --convert"},
           {without(init, 10), "missing --host"},
           {with(init, 13, "port"), "invalid --port"},
           {with(init, 5, "0"), "invalid --velha-node-id"},
           {with(init, 11, "127.0.0.1' x"), "invalid --host"},
           {plus(init, {"--verbose", "1"}), "unknown argument --verbose"},
           {plus(init, {"--sync-standbys-min", "3", "--sync-standbys", "2"}), "above --sync-standbys"},
           {with(init, 15, dir + "/nowhere"), "not a data directory"},
           {{"init", "--convert", "--nquorum"}, "missing value after --nquorum"},
           {{"frobnicate"}, "unknown command"},
           {without(add, 5), "missing --use-leader"},
           {with(add, 6, "host=127.0.0.1 port=5432"), "missing velha-port"},
           {with(add, 6, "host=127.0.0.1 port=x velha-port=1"), "invalid port"},
           {with(add, 6, "hostname 127.0.0.1"), "malformed --use-leader"},
           {plus(add, {"--mode", "referee", "--backup-method=pg_tidekeep"}), "no --backup-method"},
           {plus(add, {"--mode", "witness"}), "unknown --mode"},
           {plus(add, {"--backup-method=rsync"}), "unknown --backup-method"},
           {plus(add, {"--backup-options", "x"}), "needs --backup-method"},
           {with(add, 12, dir), "is not empty"},
           // The leader does not run: the join fails before anything is written.
           {add, "connect to the leader"},
       }) {
    auto ctl = n->Velhactl(c.args);
    // This tells a program that could not be run from one that ran and refused; the exit code is
    // checked separately.
    ASSERT_TRUE(ctl) << ctl.error().Text();
    EXPECT_EQ(ctl->exit_code, 1) << c.args[0] << " " << c.message << ": " << ctl->err;
    EXPECT_NE(ctl->err.find(c.message), std::string::npos) << ctl->err;
    // The first newline must also be the last character: a message of 20 characters and a newline
    // has size 21 and its newline at 20. Empty output would satisfy this comparison too, as both
    // sides wrap to npos, but the search for the message above rejects it.
    EXPECT_EQ(ctl->err.find('\n'), ctl->err.size() - 1) << "one line: " << ctl->err;
    // These three checks run after every case, so a file written by mistake is reported with the
    // command that wrote it.
    EXPECT_FALSE(std::ifstream(dir + "/pg_velha/velha.conf").good()) << c.message;
    EXPECT_FALSE(std::ifstream(other->DataDir() + "/PG_VERSION").good()) << c.message;
    EXPECT_EQ(ReadBytes(dir + "/postgresql.conf"), conf_before) << c.message;
  }

  // A running server is not converted.
  ASSERT_FALSE(n->Start());
  // The command line is the good one, so only the running server can be the reason for the
  // refusal.
  auto running = n->Velhactl(init);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->exit_code, 1);
  EXPECT_NE(running->err.find("is running"), std::string::npos) << running->err;
  // Stopped again because the same command must now succeed.
  ASSERT_FALSE(n->Stop());

  // Converted once; a second conversion is refused.
  auto ok = n->Velhactl(init);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->exit_code, 0) << ok->err;
  // The arguments are identical, so the refusal comes from what the first conversion left on disk.
  auto again = n->Velhactl(init);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->exit_code, 1);
  EXPECT_NE(again->err.find("velha node already"), std::string::npos) << again->err;
  ASSERT_FALSE(n->Start());
  std::string last;
  ASSERT_TRUE(WaitFor(std::chrono::seconds(30), std::chrono::milliseconds(200),
                      [&](std::string& l) {
                        l = Value(*n, "SELECT state FROM velha.status_v");
                        return l == "LEADER_RW";
                      },
                      last))
      << last;

  auto su = n->Connect();
  ASSERT_TRUE(su);
  // Neither role is a superuser; they differ in REPLICATION alone, which is what the permission
  // checks below turn on.
  ASSERT_FALSE((*su)->Exec("CREATE ROLE plain_role LOGIN PASSWORD 'plain'; "
                           "CREATE ROLE repl_role LOGIN REPLICATION PASSWORD 'repl'"));
  // The second field is the value for a statement that succeeds and the SQLSTATE for one that
  // fails.
  struct Sql {
    std::string sql, answer_or_state;
  };
  // The group has one member. Arguments that are malformed raise 22023, invalid_parameter_value: a
  // host with a space, node id 0, port 70000 above the limit of 65535, or a mode that is not
  // known. Well-formed requests that do not fit the group answer f instead: node 99 is no member,
  // and a quorum of 2 is more than one member can give, although init was given that number.
  for (const auto& c : std::vector<Sql>{
           // A null argument changes nothing: the functions are strict.
           {"SELECT velha.remove_node(NULL) IS NULL", "t"},
           {"SELECT velha.set_leader(NULL) IS NULL", "t"},
           {"SELECT velha.set_nquorum_and_minnodes(1, NULL) IS NULL", "t"},
           {"SELECT velha.set_sync_standbys_min(NULL) IS NULL", "t"},
           {"SELECT velha.add_node(2, NULL, 1, 2, 'regular') IS NULL", "t"},
           {"SELECT velha.add_node(2, 'bad host', 1, 2, 'regular')", "22023"},
           {"SELECT velha.add_node(0, 'h', 1, 2, 'regular')", "22023"},
           {"SELECT velha.add_node(2, 'h', 1, 70000, 'regular')", "22023"},
           {"SELECT velha.add_node(2, 'h', 1, 2, 'witness')", "22023"},
           {"SELECT velha.set_leader(99)", "f"},
           {"SELECT velha.set_nquorum_and_minnodes(2, 1)", "f"},
           {"SELECT velha.set_sync_standbys_min(-1)", "f"},
           {"SELECT velha.set_sync_standbys_min(0)", "t"},
       }) {
    auto v = (*su)->Value(c.sql);
    if (v) EXPECT_EQ(*v, c.answer_or_state) << c.sql;
    else EXPECT_EQ((*su)->LastState(), c.answer_or_state) << c.sql << ": " << v.error().Text();
  }
  // Only superusers and replication roles change the group; only the
  // group's replication user sends heartbeats.
  auto plain = n->ConnectAs("plain_role", "plain");
  auto repl = n->ConnectAs("repl_role", "repl");
  ASSERT_TRUE(plain && repl);
  // The arguments do not matter much here: the role must be turned away with 42501,
  // insufficient_privilege, whatever the function would have answered. For Exec a true result is
  // an error.
  for (const std::string sql : {"SELECT velha.remove_node(2)", "SELECT velha.set_leader(1)",
                                "SELECT velha.set_nquorum_and_minnodes(1, 1)", "SELECT velha.set_sync_standbys_min(0)",
                                "SELECT velha.add_node(2, 'h', 1, 2, 'regular')"}) {
    EXPECT_TRUE((*plain)->Exec(sql)) << sql;
    EXPECT_EQ((*plain)->LastState(), "42501") << sql;
  }
  // REPLICATION is enough for changing the group, but the next call shows that it is not enough
  // for sending a heartbeat.
  EXPECT_EQ(*(*repl)->Value("SELECT velha.set_sync_standbys_min(0)"), "t");
  EXPECT_TRUE((*repl)->Exec("SELECT * FROM velha.rpc_heartbeat(5, 1, 'FOLLOWER', 1, 1, NULL, '0')"));
  EXPECT_EQ((*repl)->LastState(), "42501");
  // Reading is open to every role.
  EXPECT_EQ(*(*plain)->Value("SELECT count(*) FROM velha.status_v"), "1");
  // The add_node calls above, refused for their values or for the role, must have left only node
  // 1.
  EXPECT_EQ(Value(*n, "SELECT count(*) FROM velha.status_v"), "1") << "nothing was added";
}

TEST_F(VelhaGroupTest, NodeFilesAreTheKeepersAndABadChecksumIsANodeError) {
  auto n = Leader(4);
  ASSERT_TRUE(n);
  ASSERT_FALSE(n->Stop());
  const std::string state_path = n->DataDir() + "/pg_velha/velha.state";
  // Also the good copy that is put back before the keeper's rewrite.
  const std::string state = ReadBytes(state_path);
  // The keeper's signing and padding give the very bytes velha wrote.
  const size_t crc = state.find("\ncrc=");
  ASSERT_NE(crc, std::string::npos) << state;
  // The text is cut just after the newline in front of crc=, so the old checksum and all that
  // follows it are dropped: "a=1\ncrc=5" finds 3 and keeps the four characters "a=1\n". Signing
  // and padding must then rebuild the rest exactly.
  EXPECT_EQ(keeper::padVelhaData(keeper::signVelhaData(state.substr(0, crc + 1))), state);
  const std::string node_file = ReadBytes(n->DataDir() + "/pg_velha/velha.conf");
  const size_t node_crc = node_file.find("\ncrc=");
  ASSERT_NE(node_crc, std::string::npos);
  EXPECT_EQ(keeper::padVelhaData(keeper::signVelhaData(node_file.substr(0, node_crc + 1))), node_file);
  {
    // velhactl init wrote what the extension's own writer makes of the node.
    VelhaConfig want{};
    // The struct starts zeroed, so fields that are not set here, among them the unused member
    // entries, are zero for the formatter.
    want.version = 1;
    want.nquorum = 2;
    want.minnodes = 1;
    want.sync_max = -1;
    want.nmembers = 1;
    want.members[0].id = 4;
    std::snprintf(want.members[0].host, sizeof want.members[0].host, "127.0.0.1");
    want.members[0].velha_port = 20004;
    want.members[0].pg_port = n->Port();
    std::string text(VELHA_CONFIG_TEXT_LEN, '\0');
    // The buffer's full size is passed in before resize cuts the string to the length the
    // formatter returns. Without the cut the checksum would cover the unused zero bytes as well.
    text.resize(velha_format_config(&want, true, text.data(), text.size()));
    EXPECT_EQ(keeper::padVelhaData(keeper::signVelhaData(text)), node_file);
  }

  // A changed line without a new checksum: NODE_ERROR, and the file stays.
  std::string corrupt = state;
  // The replacement has the same length, so the file's size, its padding and the old crc line stay
  // as they were and only the checksum can give the change away.
  corrupt.replace(corrupt.find("term=1"), 6, "term=7");
  {
    // The block closes the stream, so the bytes are written out before the server starts.
    std::ofstream out(state_path, std::ios::binary | std::ios::trunc);
    out << corrupt;
  }
  // The server itself must still start; the error belongs to the velha node, not to PostgreSQL.
  ASSERT_FALSE(n->Start());
  std::string last;
  EXPECT_TRUE(WaitFor(std::chrono::seconds(10), std::chrono::milliseconds(200),
                      [&](std::string& l) {
                        l = Value(*n, "SELECT id || '|' || state || '|' || online FROM velha.status_v");
                        return l == "4|NODE_ERROR|true";
                      },
                      last))
      << last;
  // The functions fail with an error, which Value returns as text; both the reading and the
  // changing one name the cause.
  EXPECT_NE(Value(*n, "SELECT nquorum FROM velha.config()").find("checksum mismatch"), std::string::npos);
  EXPECT_NE(Value(*n, "SELECT velha.set_sync_standbys_min(0)").find("checksum mismatch"), std::string::npos);
  // The view says why.
  EXPECT_NE(Value(*n, "SELECT error FROM velha.status_v").find("checksum mismatch"), std::string::npos);
  EXPECT_NE(n->LogText().find("checksum mismatch"), std::string::npos);
  // Compared after the node has started and answered calls, so this shows that the damaged file
  // was neither repaired nor replaced.
  EXPECT_EQ(ReadBytes(state_path), corrupt);
  ASSERT_FALSE(n->Stop());

  // After a restore the keeper rewrites the files for its own node: the
  // node comes back as node 9, a group of one.
  keeper::Config cfg;
  // Id, velha port and minnodes differ from what node 4 was made with, while the data directory
  // and the PostgreSQL port stay. The final 9/2/2 can therefore only come from the new files.
  cfg.ID = 9;
  cfg.Address = "127.0.0.1";
  cfg.VelhaPort = "20009";
  cfg.PgPort = std::to_string(n->Port());
  cfg.NQuorum = 2;
  cfg.MinNodes = 2;
  {
    // The good bytes go back first, so the keeper's update starts from a state file whose checksum
    // matches.
    std::ofstream out(state_path, std::ios::binary | std::ios::trunc);
    out << state;
  }
  keeper::VelhaNodeFiles files(adapter::os::NewManager(), logger::silent::New(), n->DataDir());
  ASSERT_FALSE(files.WriteVelhaConf(cfg));
  ASSERT_FALSE(files.UpdateVelhaState(cfg));
  ASSERT_FALSE(files.PreprocessPgVelhaConf(cfg));
  // The test process wrote these files, so they are handed to the server's account before the
  // server has to open them.
  for (const char* f : {"/pg_velha/velha.conf", "/pg_velha/velha.state", "/postgresql.velha.conf"})
    ASSERT_FALSE(GiveToServerAccount(n->DataDir() + f));
  ASSERT_FALSE(n->Start());
  EXPECT_TRUE(WaitFor(std::chrono::seconds(10), std::chrono::milliseconds(200),
                      [&](std::string& l) {
                        // The rows are joined into one text, so a leftover member 4 would add a
                        // second entry and the comparison would fail.
                        l = Value(*n, "SELECT string_agg(id || '|' || leader_id || '|' || state, ',') FROM velha.status_v");
                        return l == "9|9|LEADER_RW";
                      },
                      last))
      << last << "\n" << n->LogText();
  EXPECT_EQ(Value(*n, "SELECT id || '/' || nquorum || '/' || minnodes FROM velha.config()"), "9/2/2");
}

// The views refuse to answer from a worker that has stopped ticking.
TEST_F(VelhaGroupTest, AStalledWorkerMakesTheViewsFail) {
  auto n = Leader(5);
  ASSERT_TRUE(n);
  const long pid = n->WorkerPid();
  // kill treats some numbers specially: 0 means the caller's own process group and -1 every
  // process it may signal. A pid that was not found must not get that far.
  ASSERT_GT(pid, 1);
  // SIGSTOP cannot be caught and does not end the process, so the postmaster sees no exit and
  // starts no replacement. The worker exists but does no work.
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  std::string last;
  EXPECT_TRUE(WaitFor(std::chrono::seconds(15), std::chrono::milliseconds(200),
                      [&](std::string& l) {
                        l = Value(*n, "SELECT count(*) FROM velha.status_v");
                        return l.find("has not run for") != std::string::npos;
                      },
                      last))
      << last;
  // config() and nodes_v must refuse as well, not just the view that was polled.
  EXPECT_NE(Value(*n, "SELECT id FROM velha.config()").find("has not run for"), std::string::npos);
  EXPECT_NE(Value(*n, "SELECT count(*) FROM velha.nodes_v").find("has not run for"), std::string::npos);
  // The same process goes on from where it was stopped, so the views must recover without a
  // restart of the worker or the server.
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGCONT), 0);
  EXPECT_TRUE(WaitFor(std::chrono::seconds(5), std::chrono::milliseconds(200),
                      [&](std::string& l) {
                        l = Value(*n, "SELECT state FROM velha.status_v");
                        return l == "LEADER_RW";
                      },
                      last))
      << last;
}

// A member whose network is gone answers nothing, not even a refusal: a
// loopback listener whose queue is full drops every further SYN, so a
// connection to it stays half-made. The worker goes on ticking meanwhile.
TEST_F(VelhaGroupTest, AMemberThatAnswersNothingDoesNotStallTheWorker) {
  auto n = Leader(6);
  ASSERT_TRUE(n);
  const int lsock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lsock, 0);
  // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back into
  // addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(lsock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(getsockname(lsock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // On Linux a backlog of 0 still admits one finished connection, which is why more than one
  // filler is started.
  ASSERT_EQ(listen(lsock, 0), 0);
  // Fill the queue (never accepted); a SYN beyond it gets no answer.
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because a connect that gets no answer would hold up the test itself. Its
    // result is ignored, since a connection still in progress is what is expected.
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(c, 0);
    (void)connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // Kept open until the end: the queue has to stay full while the worker tries to reach the
    // member.
    fillers.push_back(c);
  }
  const int port = ntohs(addr.sin_port);
  // The listener's port is given for both of the member's ports, so a connection to either one
  // meets the silent socket.
  EXPECT_NE(Value(*n, fmt::format("SELECT velha.add_node(7, '127.0.0.1', {}, {}, 'regular')", port, port))
                .find(fmt::format("7:127.0.0.1:{}:{}:regular", port, port)),
            std::string::npos);
  // Past the views' five-second limit several times over.
  std::string last;
  const auto until = Clock::now() + std::chrono::seconds(15);
  // The views must answer during the whole period, not just once, so this does not use WaitFor.
  // The loop stops at the first stall and leaves its message in last; otherwise last is the final
  // count, 2 for node 6 and the silent member.
  while (Clock::now() < until) {
    last = Value(*n, "SELECT count(*) FROM velha.status_v");
    if (last.find("has not run for") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(last, "2") << n->LogText();
  for (int c : fillers) close(c);
  close(lsock);
}

}  // namespace
}  // namespace vvz::platformtest
