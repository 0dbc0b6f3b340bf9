/*
 * Compares the init and add word lists whole, so a missing, extra or reordered word fails a row.
 * These two table tests build lists without starting velhactl. The last test goes through
 * InitLeader and checks the error text, with one expectation for a machine that has the tool and
 * another for one that lacks it.
 */
#include "internal/adapter/velha/velha.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/executables/executables.h"

namespace vvz::adapter::velha {
namespace {

using Words = std::vector<std::string>;

TEST(VelhaCommandLines, Init) {
  Adapter a(exec::NewFactory(), "/k", "/k/postgres");
  struct Case {
    const char* name;
    InitArgs args;
    Words tail;  // the words after "-D" and the data directory
  };
  // The rows fill InitArgs by position, so they depend on its field order; the last two values are
  // SyncStandbysMin and SyncStandbys. The third row stores 0 as the minimum to show that it is
  // still passed.
  const std::vector<Case> cases = {
      {"no standby settings", {2, 1, "3", "25432", "h1", "5432", {}, {}}, {}},
      {"only the maximum", {2, 1, "3", "25432", "h1", "5432", {}, 2}, {"--sync-standbys", "2"}},
      {"a stored zero minimum", {3, 1, "3", "25432", "h1", "5432", 0, 1},
       {"--sync-standbys-min", "0", "--sync-standbys", "1"}},
  };
  for (const auto& c : cases) {
    // NQuorum is taken from the row because it varies (2 or 3); the other words are the same in
    // all rows and stand as literals.
    Words want = {"init",      "--convert", "--velha-port", "25432", "--velha-node-id", "3",
                  "--nquorum", std::to_string(c.args.NQuorum), "--minnodes", "1", "--host", "h1",
                  "--port",    "5432",      "-D",           "/k/postgres"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(a.InitCommandLine(c.args), want) << c.name;
  }
}

TEST(VelhaCommandLines, Add) {
  Adapter a(exec::NewFactory(), "/k", "/k/postgres");
  // The node uses ports 5433 and 25433 and the leader 5432 and 25432, so swapping the two sides
  // would show up. The leader's three settings form one word, blanks included.
  const Words head = {"add",    "--velha-port", "25433", "--velha-node-id", "4", "--use-leader",
                      "host=198.18.0.11 port=5432 velha-port=25432", "--host", "198.18.0.12", "--port", "5433",
                      "-D",     "/k/postgres"};
  auto args = [](bool referee, bool wal, bool tidekeep) {
    // Also filled by position: seven strings in a row, so reordering the fields of AddArgs would
    // still compile but mix up hosts and ports.
    return AddArgs{"4", "25433", "198.18.0.12", "5433", "198.18.0.11", "5432", "25432", referee, wal, tidekeep};
  };
  // With 4 processors the word is: " \ " --threads=4 \ " " (no blanks).
  const std::string threads4 = "\"\\\"--threads=4\\\"\"";
  struct Case {
    const char* name;
    AddArgs args;
    int processors;
    Words tail;
  };
  // Both referee rows also ask for the backup utility, which shows that the referee branch is
  // taken first.
  const std::vector<Case> cases = {
      {"follower", args(false, false, false), 4, {}},
      {"follower with the backup utility", args(false, false, true), 4,
       {"--backup-method=pg_tidekeep", "--backup-options", threads4}},
      {"16 processors give 10 threads", args(false, false, true), 16,
       {"--backup-method=pg_tidekeep", "--backup-options", "\"\\\"--threads=10\\\"\""}},
      {"2 processors give 2", args(false, false, true), 2,
       {"--backup-method=pg_tidekeep", "--backup-options", "\"\\\"--threads=2\\\"\""}},
      {"referee", args(true, false, true), 4, {"--mode", "referee"}},
      {"referee with WAL takes no backup options", args(true, true, true), 4, {"--mode", "referee_with_wal"}},
  };
  for (const auto& c : cases) {
    Words want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(a.AddCommandLine(c.args, c.processors), want) << c.name;
  }
  // The real count depends on the machine, so only the lower bound is checked.
  EXPECT_GE(UsableProcessors(), 1);
}

// A run that fails names the command line; the tool's own output is not
// part of the error. Against the installed tool when it refuses the words,
// otherwise the run is skipped.
TEST(VelhaRun, AFailedRunNamesTheCommand) {
  char tmpl[] = "/tmp/velha-adapter-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl must be a writable array and is copied to
  // dir only afterwards.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  Adapter a(exec::NewFactory(), dir, dir + "/postgres");
  // Without an executable tool the run must fail with the not-found text instead of naming the
  // words.
  if (::access(executables::Velhactl().c_str(), X_OK) != 0) {
    auto err = a.InitLeader(core::Context::Background(), {2, 1, "1", "25432", "127.0.0.1", "5432", {}, {}}, {});
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("executable file not found"), std::string::npos) << err.Text();
  } else {
    // Nothing to convert: the data directory does not exist.
    auto err = a.InitLeader(core::Context::Background(), {2, 1, "1", "25432", "127.0.0.1", "5432", {}, {}}, {});
    ASSERT_TRUE(err);
    // Only the start is compared, since the Init test covers the full list; run puts the command
    // text first, then " error: ".
    EXPECT_TRUE(err.Text().starts_with(executables::Velhactl() + " init --convert --velha-port 25432")) << err.Text();
    EXPECT_NE(err.Text().find(" error: "), std::string::npos) << err.Text();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vvz::adapter::velha
