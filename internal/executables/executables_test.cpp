/*
 * Checks the order, messages and link handling of CheckPresence on files made in a scratch
 * directory, and the make-up of the list that RequiredPrograms returns.
 */
#include "internal/executables/executables.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace vvz::executables {
namespace {

namespace fs = std::filesystem;

class PresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps overlapping runs on one machine apart; TearDown removes the whole
    // directory.
    dir_ = fs::temp_directory_path() / ("bin-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string MakeFile(const std::string& name, mode_t mode) {
    auto path = (dir_ / name).string();
    std::ofstream(path) << "#!/bin/sh\n";
    // chmod sets the bits exactly, whereas the mode of a file created by the stream depends on the
    // umask.
    chmod(path.c_str(), mode);
    return path;
  }
  fs::path dir_;
};

using core::Error;

TEST_F(PresenceTest, ChecksInOrderAndStopsAtFirstFailure) {
  std::string ok = MakeFile("psql", 0755);
  std::string plain = MakeFile("pg_dump", 0644);
  std::string link = (dir_ / "postgres").string();
  fs::create_symlink(ok, link);
  fs::create_directory(dir_ / "initdb");
  std::string dir = (dir_ / "initdb").string();
  std::string missing = (dir_ / "velhactl").string();

  EXPECT_FALSE(CheckPresence({ok, link, "/bin/sh"})) << "a link to an executable passes";
  // plain and dir each fail on their own, so the text shows that the check stops at whichever
  // comes first.
  EXPECT_EQ(CheckPresence({ok, plain, dir}).Text(), "file " + plain + " is not executable");
  EXPECT_EQ(CheckPresence({dir, plain}).Text(), "file " + dir + " is not a regular file");
  Error err = CheckPresence({missing});
  EXPECT_EQ(err.Text(), "failed to find file " + missing + ": stat " + missing + ": no such file or directory");
}

TEST(Executables, RequiredListLeavesOutTheBackupTools) {
  auto required = RequiredPrograms();
  ASSERT_EQ(required.size(), 11u);
  EXPECT_EQ(required.front(), Path("pg_basebackup"));
  // Index 9 is the last but one of the 11 entries, so velhactl comes just before the shell.
  EXPECT_EQ(required[9], Path("velhactl"));
  EXPECT_EQ(required.back(), "/bin/sh");
  for (const auto& p : required) {
    EXPECT_EQ(p.find("pg_tidekeep"), std::string::npos);
    EXPECT_EQ(p.find("pg_fixity_audit"), std::string::npos);
  }
}

}  // namespace
}  // namespace vvz::executables
