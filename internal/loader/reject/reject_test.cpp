/*
 * Exercises the writer of refused batches against real files in a temporary directory of its own
 * per process and test. The fixture creates the directory before each test and removes it
 * afterwards, and ReadAll compares what reached the disk. The cases cover the byte layout and file
 * mode, two threads on one Writer, and creation without a file or with bad options.
 */
#include "internal/loader/reject/reject.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vvz::loader::reject {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RejectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("reject_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(RejectTest, BatchesWholeWithLineEndsTruncatedAndPrivate) {
  auto path = (dir_ / "rej").string();
  {
    // The file exists beforehand with content and a wider mode, so the checks below cover
    // truncating and narrowing an existing file, not just creating one.
    std::ofstream old(path);
    old << "old content\n";
  }
  ::chmod(path.c_str(), 0644);
  auto w = Writer::New({WithOutputFile(path)});
  ASSERT_TRUE(w);
  EXPECT_EQ(ReadAll(path), "");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  (*w)->Write("a\tb\n");
  (*w)->Write("a\tb");
  (*w)->Write("");
  (*w)->Close();
  (*w)->Close();
  // The first batch already ends in a line feed and stays as it is, the second gains one, and the
  // empty batch becomes a lone line feed.
  EXPECT_EQ(ReadAll(path), "a\tb\na\tb\n\n");
}

TEST_F(RejectTest, ConcurrentBatchesDoNotInterleave) {
  auto path = (dir_ / "rej").string();
  auto w = Writer::New({WithOutputFile(path)});
  ASSERT_TRUE(w);
  // Each batch is 1 MiB of a single letter plus its line feed, so a mixed write would show. Either
  // order of the two is accepted, since the threads race.
  std::string big1(1 << 20, 'x'), big2(1 << 20, 'y');
  big1 += '\n';
  big2 += '\n';
  std::thread t1([&] { (*w)->Write(big1); });
  std::thread t2([&] { (*w)->Write(big2); });
  t1.join();
  t2.join();
  (*w)->Close();
  auto got = ReadAll(path);
  EXPECT_TRUE(got == big1 + big2 || got == big2 + big1);
}

TEST_F(RejectTest, NoFileAndBadOptions) {
  auto w = Writer::New({});
  ASSERT_TRUE(w);
  (*w)->Write("dropped\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  EXPECT_EQ(Writer::New({WithLogger(nullptr)}).error().Text(), "invalid logger");
  auto bad = Writer::New({WithOutputFile((dir_ / "missing" / "rej").string())});
  ASSERT_FALSE(bad);
  // A result of 0 from rfind at position 0 means the text starts with this prefix; the system's
  // own reason after it is not compared.
  EXPECT_EQ(bad.error().Text().rfind("create file " + (dir_ / "missing" / "rej").string() + " error: ", 0), 0u);
}

}  // namespace
}  // namespace vvz::loader::reject
