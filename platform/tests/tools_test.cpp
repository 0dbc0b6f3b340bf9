// The installation's tool directory as scripts/install-platform.sh lays it out.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "internal/executables/executables.h"
#include "internal/global/global.h"
#include "internal/testsupport/postgres/postgres.h"
#include "internal/testsupport/postgres/process.h"

namespace vvz::platformtest {
namespace {

namespace pg = testsupport::postgres;

std::string Bin(const std::string& program) { return std::string(global::KorvaneBinPath()) + "/" + program; }

TEST(ToolDirectory, HoldsEveryRequiredProgram) {
  auto err = executables::CheckPresence();
  EXPECT_FALSE(err) << err.Text() << " (run scripts/install-platform.sh)";
  for (const char* extra : {"pg_tidekeep", "pg_fixity_audit", "pg_ctl"}) {
    EXPECT_FALSE(executables::CheckPresence({Bin(extra)})) << extra;
  }
}

TEST(ToolDirectory, BackupUtilityNamesItsCompressions) {
  auto run = pg::Run({Bin("pg_tidekeep"), "--version"});
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->exit_code, 0);
  size_t open = run->out.find("(compressions: ");
  ASSERT_NE(open, std::string::npos) << run->out;
  EXPECT_NE(run->out.find(')', open), std::string::npos) << run->out;
}

TEST(ToolDirectory, OwnToolsAnswerVersionAndRefuseWhatTheyCannotDo) {
  struct Case {
    std::vector<std::string> argv;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {{Bin("velhactl"), "--version"}, true},
           {{Bin("pg_fixity_audit"), "--version"}, true},
           {{Bin("velhactl"), "init", "--convert", "-D", "/nonexistent"}, false},
           {{Bin("velhactl"), "no-such-command"}, false},
           {{Bin("pg_tidekeep"), "backup"}, false},
       }) {
    auto run = pg::Run(c.argv);
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_EQ(run->exit_code == 0, c.ok) << c.argv[0] << " " << c.argv[1] << ": " << run->err;
  }
}

TEST(ToolDirectory, InitdbDropsTheOptionThisServerLacks) {
  // --no-tune is dropped; a real option still reaches the server's initdb.
  auto run = pg::Run({Bin("initdb"), "--no-tune", "--version"});
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_NE(run->out.find("initdb (PostgreSQL) 15"), std::string::npos) << run->out;
}

// The online check of a running instance, on a primary and on a standby
// (a standby cannot create the checker's extension: it has it from its
// primary, or the check says that it cannot be done).
class FixityAudit : public ::testing::Test {
 protected:
  static pg::RunResult Check(const pg::Server& server) {
    pg::RunOptions ro;
    ro.env["PGPASSWORD"] = server.Password();
    ro.as_postgres = true;  // as the daemon runs it
    auto run = pg::Run({Bin("pg_fixity_audit"), "-D", server.DataDir(), "-h", server.Host(), "-p",
                        std::to_string(server.Port()), "-U", server.User(), "-u", "-o"},
                       ro);
    EXPECT_TRUE(run) << run.error().Text();
    return run ? *run : pg::RunResult{};
  }
  // The server again as a standby of nobody: read only, in recovery.
  static void MakeStandby(pg::Server& server) {
    ASSERT_FALSE(server.Stop());
    std::ofstream(server.DataDir() + "/standby.signal").close();
    ASSERT_FALSE(server.Start());
    auto in_recovery = server.Psql("select pg_is_in_recovery()");
    ASSERT_TRUE(in_recovery) << in_recovery.error().Text();
    ASSERT_EQ(*in_recovery, "t");
  }
};

TEST_F(FixityAudit, APrimaryInstallsTheCheckerAndItsStandbyUsesIt) {
  auto servers = pg::Start();
  ASSERT_TRUE(servers) << servers.error().Text();
  auto& server = (*servers)->At(0);
  ASSERT_TRUE(server.Psql("create table t(id int primary key, v text); "
                          "insert into t select g, 'v' || g from generate_series(1, 1000) g"));
  auto primary = Check(server);
  EXPECT_EQ(primary.exit_code, 0) << primary.out << primary.err;
  EXPECT_NE(primary.out.find("\"mode\":\"online\",\"status\":0"), std::string::npos) << primary.out;
  auto installed = server.Psql("select count(*) from pg_extension where extname = 'amcheck'");
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed, "1");

  ASSERT_NO_FATAL_FAILURE(MakeStandby(server));
  auto standby = Check(server);
  EXPECT_EQ(standby.exit_code, 0) << standby.out << standby.err;
  EXPECT_NE(standby.out.find("\"mode\":\"online\",\"status\":0"), std::string::npos) << standby.out;
}

// A standby cannot install the checker itself: its databases are checked
// by the pages of their relation files instead.
TEST_F(FixityAudit, AStandbyWithoutTheCheckerIsCheckedByItsPages) {
  auto servers = pg::Start();
  ASSERT_TRUE(servers) << servers.error().Text();
  auto& server = (*servers)->At(0);
  ASSERT_NO_FATAL_FAILURE(MakeStandby(server));
  auto run = Check(server);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\"mode\":\"online\",\"status\":0"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace vvz::platformtest
