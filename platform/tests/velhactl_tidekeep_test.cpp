// velhactl add --backup-method pg_tidekeep against real PostgreSQL 15
// nodes: the follower is the group's newest backup restored, recovers
// from the group's WAL archive and then streams from the leader; a group
// it cannot be made from refuses it with one line and leaves no directory.
//
// The leader archives into a catalog of the backup utility of the
// installation, the one velhactl runs beside itself.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/global/global.h"
#include "internal/testsupport/postgres/postgres.h"
#include "internal/testsupport/postgres/process.h"
#include "platform/tests/velha_group.h"
#include "platform/tests/velha_scenario.h"

namespace vvz::platformtest {
namespace {

namespace fs = std::filesystem;
namespace pg = testsupport::postgres;
using scenario::Value;
using scenario::WaitFor;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs velhactl add against live servers twice: once where the backup, the archive and streaming
// each have to deliver part of a table, and once through a table of refusals. Both tests start
// from a fixture that creates a scratch catalog, starts a leader archiving into it, registers the
// leader as an instance and takes a full backup. That order matters, because a follower can be
// added only once the catalog holds a backup. The refusal cases then share one leader and repoint
// its archive command between runs.
const std::string kInstance = "shard-1";
// The keeper's word: the threads option in quotes, quoted once more.
const std::vector<std::string> kFromBackup = {"--backup-method=pg_tidekeep", "--backup-options",
                                              "\"\\\"--threads=2\\\"\""};

// A file that cannot be opened gives an empty string, so a missing configuration shows up as a
// failed search in the caller.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Tool() { return std::string(global::KorvaneBinPath()) + "/pg_tidekeep"; }

std::string ArchiveCommand(const std::string& catalog, const std::string& instance) {
  // fmt treats only braces as special, so %p and %f pass through untouched for the server to
  // expand for each segment.
  return fmt::format("{} archive-push -B {} --instance {} --wal-file-path=%p --wal-file-name=%f "
                     "--log-level-console=log -j 1 --compress-algorithm none --compress-level 1",
                     Tool(), catalog, instance);
}

class VelhactlTidekeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/velhactl-tidekeep-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    catalog_ = scratch_ + "/catalog";
    // mkdtemp makes the directory accessible to its creator alone, while Tk runs the tool as
    // postgres. The handover therefore has to precede init, which creates the catalog inside.
    ASSERT_FALSE(GiveToServerAccount(scratch_));
    ASSERT_EQ(Tk({"init", "-B", catalog_}).exit_code, 0);
  }
  void TearDown() override {
    // The node objects go before the directory, because the leader's archive command writes into
    // the catalog below it.
    nodes_.clear();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }

  // The reference stays valid when later nodes are added: growing the vector moves the
  // unique_ptrs, not the nodes they own.
  VelhaNode& Node(int id) {
    auto n = VelhaNode::Make(id, secrets_);
    EXPECT_TRUE(n) << (n ? "" : n.error().Text());
    nodes_.push_back(std::move(*n));
    return *nodes_.back();
  }

  // A leader archiving into instance kInstance, which holds its FULL backup.
  VelhaNode& Leader() {
    VelhaNode& leader = Node(1);
    if (auto err = leader.InitLeader()) ADD_FAILURE() << err.Text();
    // In pg_hba.conf the database word "all" does not match physical replication connections, so
    // they need a line that names replication.
    std::ofstream(leader.DataDir() + "/pg_hba.conf", std::ios::app)
        << "host replication postgres 127.0.0.1/32 scram-sha-256\n";
    // archive_mode takes effect only at server start, so it is written before Start.
    // archive_command can change on a reload, which SetArchiveCommand relies on.
    if (auto err = leader.AppendConf("archive_mode = on\narchive_command = '" + ArchiveCommand(catalog_, kInstance) +
                                     "'\n"))
      ADD_FAILURE() << err.Text();
    if (auto err = leader.Start()) ADD_FAILURE() << err.Text();
    std::string last;
    EXPECT_TRUE(WaitFor(seconds(60), milliseconds(200),
                        [&](std::string& l) {
                          l = Value(leader, "SELECT state FROM velha.status_v WHERE id = 1");
                          return l == "LEADER_RW";
                        },
                        last))
        << last;
    EXPECT_EQ(Tk({"add-instance", "-B", catalog_, "--instance", kInstance, "-D", leader.DataDir()}).exit_code, 0);
    // Rows 1 to 100 are committed before the backup below, so they reach a follower inside the
    // backup itself. The trailing SELECT gives the batch an answer to compare.
    EXPECT_EQ(Value(leader, "CREATE TABLE kept (n int); INSERT INTO kept SELECT generate_series(1, 100); SELECT 'ok'",
                    "postgres"),
              "ok");
    Backup(leader.Port(), kInstance);
    return leader;
  }

  void Backup(int port, const std::string& instance, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    auto r = Tk({"backup", "-B", catalog_, "--instance", instance, "-b", "FULL", "-j", "2", "-p", std::to_string(port),
                 "--pghost", "127.0.0.1"},
                env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  // A tool that could not be run at all comes back as exit code -1 with the reason in err, so
  // callers need only compare with 0. Entries in env are applied last and replace the leader's
  // user and password.
  pg::RunResult Tk(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    args.insert(args.begin(), Tool());
    pg::RunOptions ro;
    ro.as_postgres = true;
    ro.env["PGUSER"] = "postgres";
    ro.env["PGPASSWORD"] = secrets_.su_password;
    for (const auto& [k, v] : env) ro.env[k] = v;
    auto r = pg::Run(args, ro);
    if (!r) return pg::RunResult{-1, "", r.error().Text()};
    return *r;
  }

  // Changes the leader's archive command and waits until new sessions see it.
  void SetArchiveCommand(VelhaNode& leader, const std::string& command) {
    std::string quoted;
    // Doubles single quotes for the SQL literal: a'b becomes a''b.
    for (char c : command) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    Value(leader, "ALTER SYSTEM SET archive_command = '" + quoted + "'");
    // ALTER SYSTEM is refused inside a transaction block, so the reload is a query of its own.
    // pg_reload_conf only signals the server, hence the polling that follows.
    Value(leader, "SELECT pg_reload_conf()");
    std::string last;
    EXPECT_TRUE(WaitFor(seconds(10), milliseconds(100),
                        [&](std::string& l) {
                          l = Value(leader, "SELECT current_setting('archive_command')");
                          return l == command;
                        },
                        last))
        << last;
  }

  GroupSecrets secrets_ = scenario::TestSecrets();
  std::string scratch_, catalog_;
  std::vector<std::unique_ptr<VelhaNode>> nodes_;
};

TEST_F(VelhactlTidekeepTest, TheFollowerIsTheGroupsBackupRecoveredFromTheArchiveThenStreaming) {
  VelhaNode& leader = Leader();
  // Rows after the backup reach the follower through the archive (the
  // segment is switched and archived before the follower exists), later
  // ones by streaming.
  ASSERT_EQ(Value(leader, "INSERT INTO kept SELECT generate_series(101, 200); SELECT 'ok'", "postgres"), "ok");
  // pg_switch_wal returns a position in the segment it just closed, so this names the file that
  // holds rows 101 to 200.
  const std::string segment = Value(leader, "SELECT pg_walfile_name(pg_switch_wal())");
  std::string last;
  ASSERT_TRUE(WaitFor(seconds(30), milliseconds(200),
                      [&](std::string& l) {
                        l = Value(leader, "SELECT coalesce(last_archived_wal, '') FROM pg_stat_archiver");
                        // WAL file names are fixed-width hexadecimal, so on one timeline string
                        // order is log order. A later segment may already be the last one
                        // archived, hence >= and not equality.
                        return l >= segment;
                      },
                      last))
      << last << " (want " << segment << ")";

  VelhaNode& follower = Node(2);
  ASSERT_FALSE(follower.AddFrom(leader, kFromBackup));
  EXPECT_TRUE(fs::exists(follower.DataDir() + "/standby.signal"));
  // recovery.signal alone would end recovery in a promotion; standby.signal keeps the node
  // following the leader.
  EXPECT_FALSE(fs::exists(follower.DataDir() + "/recovery.signal"));
  const std::string settings = ReadText(follower.DataDir() + "/postgresql.velha.conf");
  EXPECT_NE(settings.find("restore_command = '" + Tool() + " archive-get -B " + catalog_ + " --instance " + kInstance),
            std::string::npos)
      << settings;
  EXPECT_NE(settings.find("primary_slot_name = 'velha_node_2'"), std::string::npos) << settings;

  ASSERT_FALSE(follower.Start());
  // Inserted once the follower is started and with no segment switch, so these rows are left to
  // streaming.
  ASSERT_EQ(Value(leader, "INSERT INTO kept SELECT generate_series(201, 300); SELECT 'ok'", "postgres"), "ok");
  std::vector<VelhaNode*> all = {&leader, &follower};
  EXPECT_TRUE(WaitFor(seconds(60), milliseconds(250), [&](std::string& l) { return scenario::GroupFormed(1, all, l); },
                      last))
      << last;
  EXPECT_TRUE(WaitFor(seconds(60), milliseconds(250),
                      [&](std::string& l) {
                        // The sum shows which part is missing: the backup alone gives 100/5050,
                        // with the archive 200/20100, and with streaming 300/45150.
                        l = Value(follower, "SELECT count(*) || '/' || sum(n) FROM kept", "postgres");
                        return l == "300/45150";
                      },
                      last))
      << last;
  // PostgreSQL logs this when restore_command delivers a segment, which proves that the archive
  // was used and that streaming did not supply everything.
  EXPECT_TRUE(follower.LogContains("restored log file")) << follower.LogText();
  EXPECT_EQ(Value(leader, "SELECT state FROM pg_stat_replication WHERE application_name = 'velha_node_2'"),
            "streaming");
}

TEST_F(VelhactlTidekeepTest, AGroupWithoutAUsableBackupRefusesTheFollower) {
  VelhaNode& leader = Leader();
  // A catalog instance of another system, for the last case.
  auto other = pg::Start(pg::NewOptions());
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_EQ(Tk({"add-instance", "-B", catalog_, "--instance", "other", "-D", (*other)->At(0).DataDir()}).exit_code, 0);
  // Registered but given no backup, for the case that needs an instance without one.
  ASSERT_EQ(Tk({"add-instance", "-B", catalog_, "--instance", "empty", "-D", scratch_ + "/none"}).exit_code, 0);
  // The other server has its own credentials, which replace the leader's defaults in Tk.
  Backup((*other)->At(0).Port(), "other", (*other)->At(0).ClientEnv());

  struct Case {
    std::string name;
    std::string archive_command;  // "" keeps the group's
    std::vector<std::string> args;
    std::string error;
    bool joined;  // whether the leader took the node before the refusal
  };
  // The order matters: an archive command set by one case stays in force for the next. The two
  // cases that keep the group's command therefore come first.
  const std::vector<Case> cases = {
      {"options that would move the restore", "", {"--backup-method=pg_tidekeep", "--backup-options", "\"\\\"-D /tmp\\\"\""},
       "unsupported --backup-options word \"-D\"", false},
      {"an unknown method", "", {"--backup-method=tar"}, "unknown --backup-method \"tar\"", false},
      {"a leader archiving elsewhere", "/bin/true", kFromBackup, "does not archive with pg_tidekeep", false},
      {"a chained archive command", ArchiveCommand(catalog_, kInstance) + " && true", kFromBackup,
       "the shell character '&'", false},
      {"an instance without backups", ArchiveCommand(catalog_, "empty"), kFromBackup,
       "instance empty of catalog " + catalog_ + " has no backup with status OK", false},
      {"a backup of another system", ArchiveCommand(catalog_, "other"), kFromBackup, ", the leader's is ", true},
  };
  int id = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.archive_command.empty()) SetArchiveCommand(leader, c.archive_command);
    VelhaNode& node = Node(id);
    // Velha ports are 20000 plus the node id, so the leader, node 1, is reached at 20001.
    std::vector<std::string> args = {"add",    "--velha-port", std::to_string(20000 + id), "--velha-node-id",
                                     std::to_string(id), "--use-leader",
                                     fmt::format("host=127.0.0.1 port={} velha-port={}", leader.Port(), 20001),
                                     "--host", "127.0.0.1", "--port", std::to_string(node.Port()), "-D",
                                     node.DataDir()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto ctl = node.Velhactl(args);
    ASSERT_TRUE(ctl) << ctl.error().Text();
    EXPECT_EQ(ctl->exit_code, 1);
    EXPECT_NE(ctl->err.find(c.error), std::string::npos) << ctl->err;
    // Exactly one newline means that the refusal is a single line, with no further output on
    // standard error.
    EXPECT_EQ(std::count(ctl->err.begin(), ctl->err.end(), '\n'), 1) << ctl->err;
    EXPECT_FALSE(fs::exists(node.DataDir())) << "left " << node.DataDir();
    EXPECT_EQ(Value(leader, fmt::format("SELECT count(*) FROM velha.nodes_v WHERE id = {}", id)), c.joined ? "1" : "0");
    // A refused node that never joined leaves its id free, so the next case uses it again. After a
    // join the id is taken, and reusing it would break the count of 0 expected above.
    if (c.joined) ++id;
  }
}

}  // namespace
}  // namespace vvz::platformtest
