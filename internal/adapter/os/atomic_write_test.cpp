/*
 * Checks the atomic replacement of a file against a real temporary directory, made fresh for each
 * test. The success cases use the plain manager and look at content, mode and directory listing.
 * The failure cases use a manager that injects faults, or a writer that returns an error, and then
 * check which error came back and what is left on disk.
 */
#include "internal/adapter/os/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/adapter/os/faulty/faulty.h"

namespace vvz::adapter::os {
namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = NewManager()->MkdirTemp("", "atomic-write-test-*");
    ASSERT_TRUE(dir.has_value()) << dir.error().Text();
    dir_ = *dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that can't be opened also reads as "", so tests that care about absence look at Entries
  // or fs::exists instead.
  std::string Read(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

TEST_F(AtomicWrite, ReplacesTheTargetWithTheModeAndLeavesNothingElse) {
  const std::string target = dir_ + "/postgresql.conf";
  // The temporary stream closes at the end of the statement, so the old content is on file before
  // the replacement starts.
  std::ofstream(target) << "old\n";
  ::chmod(target.c_str(), 0644);
  auto osm = NewManager();
  ASSERT_FALSE(WriteFileAtomic(*osm, target, 0600, "new\n"));
  EXPECT_EQ(Read(target), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits. The target began as 0644, so 0600 shows that the requested
  // mode wins over the old one.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"postgresql.conf"});
}

TEST_F(AtomicWrite, CreatesAMissingTargetAndWritesAnEmptyFile) {
  auto osm = NewManager();
  ASSERT_FALSE(WriteFileAtomic(*osm, dir_ + "/recovery.signal", 0600, ""));
  EXPECT_TRUE(fs::exists(dir_ + "/recovery.signal"));
  EXPECT_EQ(fs::file_size(dir_ + "/recovery.signal"), 0u);
}

// Every step that can fail leaves the old file and no temporary file, and
// reports that step's failure.
TEST_F(AtomicWrite, AFailureAtAnyStepKeepsTheOldFile) {
  struct Case {
    const char* name;
    faulty::Op op;
  };
  // Open is not listed because it serves only the directory flush after the rename, whose result
  // is dropped.
  const Case cases[] = {
      {"write", faulty::Op::Write}, {"sync", faulty::Op::Sync},     {"close", faulty::Op::Close},
      {"chmod", faulty::Op::Chmod}, {"rename", faulty::Op::Rename},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_ + "/dbstate";
    std::ofstream(target) << "old";
    auto osm = std::make_shared<faulty::Manager>();
    osm->Fail(c.op);
    auto err = WriteFileAtomic(*osm, target, 0600, "new");
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::Is(err, faulty::ErrInjected)) << err.Text();
    EXPECT_EQ(Read(target), "old");
    EXPECT_EQ(Entries(), std::vector<std::string>{"dbstate"});
    ASSERT_EQ(osm->Removed().size(), 1u);
    // rfind with position 0 tests for a prefix: the removed path must begin with the target's own
    // path.
    EXPECT_EQ(osm->Removed()[0].rfind(dir_ + "/dbstate", 0), 0u) << osm->Removed()[0];
  }
}

TEST_F(AtomicWrite, AFailingWriterIsReturnedAndTheTargetStaysAbsent) {
  auto osm = NewManager();
  const auto boom = core::Sentinel("boom");
  auto err = WriteFileAtomicFunc(*osm, dir_ + "/pg_hba.conf", 0600, [&](File& f) {
    (void)f.WriteString("partial");
    return boom;
  });
  EXPECT_EQ(err, boom);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(AtomicWrite, TheFirstFailureWinsOverLaterOnes) {
  auto osm = std::make_shared<faulty::Manager>();
  osm->Fail(faulty::Op::Chmod);
  const auto boom = core::Sentinel("boom");
  // Chmod runs even after the writer failed, so both steps fail here and only the writer's error
  // may come back.
  auto err = WriteFileAtomicFunc(*osm, dir_ + "/x", 0600, [&](File&) { return boom; });
  EXPECT_EQ(err, boom);
}

TEST_F(AtomicWrite, ATargetInAMissingDirectoryFailsWithoutCreatingIt) {
  auto osm = NewManager();
  auto err = WriteFileAtomic(*osm, dir_ + "/missing/file", 0600, "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err)) << err.Text();
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

}  // namespace
}  // namespace vvz::adapter::os
