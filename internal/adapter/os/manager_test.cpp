/*
 * Exercises the manager, Glob, Match and RemoveGlob against the real file system. The fixture
 * gives its tests a fresh directory, made through the manager itself, and removes it afterwards.
 * Two tests fork: one to compete for a lock from another process, one to delete files without
 * root's privileges. A core::Error is true when it holds a failure, so ASSERT_FALSE around a call
 * means that it must succeed.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/adapter/os/manager.h"

namespace vvz::adapter::os {
namespace {

namespace fs = std::filesystem;

class OSManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = m_->MkdirTemp("", "os-test-*");
    ASSERT_TRUE(dir.has_value()) << dir.error().Text();
    dir_ = *dir;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  // The temporary stream is destroyed at the end of the statement, so the content is written and
  // the file closed on return. The parent directory must exist already.
  void Touch(const std::string& name, const std::string& content = "x") { std::ofstream(P(name)) << content; }

  ManagerPtr m_ = NewManager();
  std::string dir_;
};

TEST_F(OSManagerTest, LockExcludesASecondHolderInThisProcessAndOthers) {
  auto first = m_->OpenFile(P("lock"), O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE((*first)->Lock());

  // Opening the path again creates a separate open file description; a duplicate of the first
  // descriptor would share its lock and not conflict.
  auto second = m_->OpenFile(P("lock"), O_RDWR, 0);
  ASSERT_TRUE(second.has_value());
  auto err = (*second)->Lock();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "resource temporarily unavailable");

  // Another process is refused too.
  pid_t pid = fork();
  if (pid == 0) {
    // The child opens the file anew because the descriptors it inherited share the parent's open
    // file descriptions. It exits with 0 only if the open worked and the lock was refused; _exit
    // keeps it from running the rest of the test program.
    auto f = NewManager()->OpenFile(P("lock"), O_RDWR, 0);
    _exit(f && (*f)->Lock() ? 0 : 1);
  }
  int status = 0;
  // The wait must come before the Close below: the child also holds a reference to the first open
  // file description, and the lock lasts until the last one is gone.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process got the lock";

  // Closing the holder frees the lock.
  EXPECT_FALSE((*first)->Close());
  EXPECT_FALSE((*second)->Lock());
  EXPECT_EQ((*first)->Close(), ErrInvalid);
}

TEST_F(OSManagerTest, IsNotExistSeesOnlyDirectCauses) {
  auto st = m_->Stat(P("missing"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "stat " + P("missing") + ": no such file or directory");
  EXPECT_TRUE(m_->IsNotExist(st.error()));
  EXPECT_TRUE(core::Is(st.error(), ErrNotExist));
  // Wrapping adds a layer that IsNotExist does not look through, unlike core::Is.
  EXPECT_FALSE(m_->IsNotExist(core::Wrap(st.error(), "reading config")));
  // A rename failure is a LinkError with two paths, and its cause is recognised as well.
  EXPECT_TRUE(m_->IsNotExist(m_->Rename(P("missing"), P("other"))));
  EXPECT_FALSE(m_->IsNotExist(m_->Mkdir(dir_, 0755)));  // exists
}

TEST_F(OSManagerTest, FilesAndDirectories) {
  // Created out of order, so the sorted names below cannot simply be the order of creation.
  for (auto name : {"c", "a", "b"}) Touch(name);
  ASSERT_FALSE(m_->Mkdir(P("d"), 0755));
  auto entries = m_->ReadDir(dir_);
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE((*entries)[3].IsDir());
  EXPECT_EQ((*entries)[0].Type(), static_cast<FileMode>(S_IFREG));
  auto info = (*entries)[0].Info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Size(), 1);

  // Create empties an existing file.
  Touch("full", "some content");
  // The new text is shorter than the old, so leftover bytes would show if the file were not
  // emptied.
  auto created = m_->Create(P("full"));
  ASSERT_TRUE(created.has_value());
  (*created)->WriteString("new");
  (*created)->Close();
  EXPECT_EQ(*m_->ReadFile(P("full")), "new");

  ASSERT_FALSE(m_->WriteFile(P("w"), "data", 0600));
  auto st = m_->Stat(P("w"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Mode() & 0777, 0600u);
  EXPECT_EQ(st->Name(), "w");

  ASSERT_FALSE(m_->MkdirAll(P("x/y/z"), 0755));
  // The repeated call finds the directory in place and succeeds. Below, "w" is a regular file, so
  // the recursion stops at it with an error.
  ASSERT_FALSE(m_->MkdirAll(P("x/y/z"), 0755));
  EXPECT_TRUE(m_->MkdirAll(P("w/sub"), 0755));
  EXPECT_EQ(m_->Mkdir(P("no/such/parent"), 0755).Text(), "mkdir " + P("no/such/parent") + ": no such file or directory");
  EXPECT_FALSE(m_->RemoveAll(P("x")));
  EXPECT_FALSE(m_->RemoveAll(P("never-there")));

  // The random number takes the place of the star, so both the prefix and the suffix must survive.
  auto tmp = m_->CreateTemp(dir_, "part-*.tmp");
  ASSERT_TRUE(tmp.has_value());
  auto base = fs::path((*tmp)->Name()).filename().string();
  EXPECT_EQ(base.rfind("part-", 0), 0u);
  EXPECT_TRUE(base.ends_with(".tmp"));

  // Reading to the end, seeking back.
  auto f = m_->Open(P("w"));
  ASSERT_TRUE(f.has_value());
  char buf[16];
  auto [n, err] = (*f)->Read(buf);
  EXPECT_EQ(std::string(buf, n), "data");
  EXPECT_FALSE(err);
  // The read that returned the data reported no error; the end shows only in the next one.
  EXPECT_EQ((*f)->Read(buf).second, ErrEOF);
  EXPECT_EQ(*(*f)->Seek(1, SEEK_SET), 1);
}

TEST(Match, Patterns) {
  // Cases with bad set expect ErrBadPattern and ignore want. Neither "*" nor "?" matches a slash,
  // and "x[" against "a" must be reported as malformed although its first character already
  // differs.
  struct Case {
    std::string pattern, name;
    bool want;
    bool bad = false;
  } cases[] = {
      {"abc", "abc", true},       {"*", "abc", true},        {"*c", "abc", true},     {"a*", "a/b", false},
      {"a*/b", "abc/b", true},    {"a?c", "abc", true},      {"a?c", "a/c", false},   {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},   {"a\\*b", "a*b", true},    {"a\\*b", "ab", false},  {"*.conf", "pg.conf", true},
      {"[", "a", false, true},    {"[a-", "a", false, true}, {"a\\", "a", false, true}, {"x[", "a", false, true},
  };
  for (const auto& c : cases) {
    auto got = Match(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(got.has_value()) << c.pattern;
      EXPECT_EQ(got.error(), ErrBadPattern);
    } else {
      ASSERT_TRUE(got.has_value()) << c.pattern;
      EXPECT_EQ(*got, c.want) << c.pattern << " " << c.name;
    }
  }
}

TEST_F(OSManagerTest, RemoveGlob) {
  EXPECT_FALSE(RemoveGlob(P("nothing-*")));
  EXPECT_EQ(RemoveGlob(P("bad[")), ErrBadPattern);

  Touch("wal.1");
  Touch("wal.2");
  Touch("keep");
  fs::create_directories(P("wal.dir/sub"));
  Touch("wal.dir/sub/f");
  // Matches the two files and the directory, whose contents must go with it.
  ASSERT_FALSE(RemoveGlob(P("wal.*")));
  EXPECT_TRUE(fs::exists(P("keep")));
  EXPECT_FALSE(fs::exists(P("wal.1")));
  EXPECT_FALSE(fs::exists(P("wal.dir")));
  ASSERT_EQ(*Glob(P("*")), std::vector<std::string>{P("keep")});
}

TEST_F(OSManagerTest, RemoveGlobGoesOnAfterAFailureAndReportsIt) {
  // a/f sits in a directory we may change, b/f in one we may not.
  fs::create_directories(P("a"));
  fs::create_directories(P("b"));
  Touch("a/f");
  Touch("b/f");
  fs::permissions(P("b"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // Root may remove anything: try as an unprivileged account then.
  const uid_t nobody = 65534;
  // b keeps root as owner, so the unprivileged child gets only read and search rights there and
  // cannot remove b/f.
  if (geteuid() == 0) {
    chown(dir_.c_str(), nobody, nobody);
    chown(P("a").c_str(), nobody, nobody);
    chown(P("a/f").c_str(), nobody, nobody);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Dropping root cannot be undone, so it happens in a child, which sends the error text back
  // through the pipe.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0 && setuid(nobody) != 0) _exit(2);
    auto err = RemoveGlob(P("*/f"));
    std::string text = err.Text();
    (void)!write(fds[1], text.data(), text.size());
    _exit(0);
  }
  // Without closing this end the parent would itself keep the pipe open, and the read loop would
  // never see its end.
  close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(fs::exists(P("a/f")));
  EXPECT_TRUE(fs::exists(P("b/f")));
  EXPECT_EQ(text, "unlinkat " + P("b/f") + ": permission denied");
  // Gives the owner write access again, without which TearDown could not empty b when not run by
  // root.
  fs::permissions(P("b"), fs::perms::owner_all);
}

}  // namespace
}  // namespace vvz::adapter::os
