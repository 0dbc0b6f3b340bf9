// The installation's tool directory as scripts/install-platform.sh lays it out.

#include <gtest/gtest.h>

#include <string>

#include "internal/executables/executables.h"
#include "internal/global/global.h"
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

}  // namespace
}  // namespace vvz::platformtest
