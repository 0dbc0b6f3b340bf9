/*
 * Runs a real Keeper's ensurePgpassLine against a password file in a temporary home directory and
 * checks content, mode, logged messages and returned errors. The fixture replaces the account
 * lookup, so the file of the account running the tests is not touched. The cases go from a missing
 * file through an unchanged and a changed one to failures, and end with several keepers writing at
 * once.
 */
#include "internal/keeper/pgpass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/entities/entitytest/recording_logger.h"
#include "internal/keeper/keeper.h"

namespace vvz::keeper {
namespace {

namespace fs = std::filesystem;
using entities::cluster::User;
using entities::cluster::UserGroup;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Golden(const std::string& name) { return ReadFile(std::string(VVZ_KEEPER_TESTDATA) + "/" + name); }

// The mask drops the file type and keeps the permission bits; 0 stands for a file that cannot be
// examined.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A keeper whose account's home is a private directory.
class Pgpass : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = adapter::os::NewManager()->MkdirTemp("", "pgpass-test-*");
    ASSERT_TRUE(dir.has_value());
    home_ = *dir;
    path_ = home_ + "/.pgpass";
  }
  void TearDown() override { fs::remove_all(home_); }

  // Builds a keeper with a superuser and, unless with_velha is false, a replication user. Leaving
  // the latter out is how a test makes the lookup of that user fail.
  std::unique_ptr<Keeper> NewKeeper(const std::string& su_password, const std::string& velha_password,
                                    bool with_velha = true) {
    Config cfg;
    cfg.DataDir = home_;
    cfg.Users = {User{.Name = "postgres", .Groups = std::vector<UserGroup>{"su"}, .AuthMethod = "scram-sha-256",
                      .Password = su_password}};
    if (with_velha) {
      cfg.Users.push_back(User{.Name = "velha_replication_user", .Groups = std::vector<UserGroup>{"repl"},
                               .AuthMethod = "scram-sha-256", .Password = velha_password});
    }
    auto k = std::make_unique<Keeper>(cfg, nullptr, exec::NewFactory(), log_, adapter::os::NewManager());
    k->WithAccountLookup([this]() -> core::Result<adapter::os::Account> {
      // The home ends with a slash here, yet the file must still turn up at path_.
      return adapter::os::Account{.Name = "postgres", .Uid = 0, .Gid = 0, .HomeDir = home_ + "/"};
    });
    return k;
  }

  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<entities::entitytest::RecordingLogger> log_ =
      std::make_shared<entities::entitytest::RecordingLogger>();
  std::string home_, path_;
};

TEST_F(Pgpass, AMissingFileIsCreatedWithBothLines) {
  ASSERT_FALSE(NewKeeper("su:pw", "")->ensurePgpassLine(ctx_));
  // The replication user's line comes first, an empty password still gets a line, and the colon in
  // "su:pw" is escaped.
  EXPECT_EQ(ReadFile(path_), "*:*:*:velha_replication_user:\n*:*:*:postgres:su\\:pw\n");
  EXPECT_EQ(ModeOf(path_), 0600u);
}

TEST_F(Pgpass, LinesPresentAnywhereLeaveTheFileAsItIsButItsMode) {
  // The two keeper lines stand in the opposite order to the one a new file gets, and the first
  // line ends in "\r\n"; neither may trigger a rewrite.
  const std::string content =
      "host:5432:db:alice:x\r\n*:*:*:postgres:pw\nlocalhost:*:*:bob:y\n*:*:*:velha_replication_user:v\n";
  // The temporary stream is destroyed at the end of the statement, so the content is on file
  // before the mode is changed.
  std::ofstream(path_) << content;
  ::chmod(path_.c_str(), 0644);
  struct stat before {};
  ::stat(path_.c_str(), &before);
  ASSERT_FALSE(NewKeeper("pw", "v")->ensurePgpassLine(ctx_));
  EXPECT_EQ(ReadFile(path_), content);
  struct stat after {};
  ::stat(path_.c_str(), &after);
  // An atomic replacement would put a new file with another inode under the name, so an equal
  // inode shows that only the mode was set.
  EXPECT_EQ(before.st_ino, after.st_ino) << "not rewritten";
  EXPECT_EQ(ModeOf(path_), 0600u);
}

// libpq takes the first line that matches: a user's old line is replaced
// where it stands, later lines of the same form go, other lines stay.
TEST_F(Pgpass, AChangedPasswordReplacesTheUsersLine) {
  std::ofstream(path_) << "localhost:5432:*:alice:alice-pw\n*:*:*:postgres:old-pw\n*:*:*:postgres:older-pw\n";
  // Both passwords need escaping: "new:pw" is stored as "new\:pw", and the second, which holds a
  // colon and one backslash, gets a backslash before each.
  ASSERT_FALSE(NewKeeper("new:pw", "v:pw\\1")->ensurePgpassLine(ctx_));
  EXPECT_EQ(ReadFile(path_), Golden("pgpass.golden"));
  EXPECT_EQ(ModeOf(path_), 0600u);
}

// Three failures are provoked in turn: no replication user, no account, and an unreadable file.
// The old line must survive the first and the last, where it is read back.
TEST_F(Pgpass, FailuresLeaveTheFileUntouched) {
  std::ofstream(path_) << "*:*:*:postgres:old\n";
  auto err = NewKeeper("pw", "v", /*with_velha=*/false)->ensurePgpassLine(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err, entities::cluster::ErrNoData);
  EXPECT_EQ(ReadFile(path_), "*:*:*:postgres:old\n");
  ASSERT_FALSE(log_->Messages(logger::Level::Error).empty());
  EXPECT_EQ(log_->Messages(logger::Level::Error).back(), "failed to get Velha user");

  auto keeper = NewKeeper("pw", "v");
  keeper->WithAccountLookup([]() -> core::Result<adapter::os::Account> {
    return core::Fail(core::New("user: unknown userid 4242"));
  });
  err = keeper->ensurePgpassLine(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(log_->Messages(logger::Level::Error).back(), "failed to get current user");
  // The failure is also recorded in the keeper's own error list, with the cause joined to the
  // message.
  EXPECT_EQ(keeper->Errors().back().Message, "failed to get current user, error: user: unknown userid 4242");

  // What cannot be read is not replaced by a file without its lines.
  if (::geteuid() != 0) {
    ::chmod(path_.c_str(), 0);
    // Root can read a file of mode 0, so this part runs only for other accounts; the mode is
    // restored before the content is compared.
    err = NewKeeper("pw", "v")->ensurePgpassLine(ctx_);
    ASSERT_TRUE(err);
    EXPECT_EQ(log_->Messages(logger::Level::Error).back(), "failed to open .pgpass");
    ::chmod(path_.c_str(), 0600);
    EXPECT_EQ(ReadFile(path_), "*:*:*:postgres:old\n");
  }
}

TEST_F(Pgpass, KeepersOfOneDaemonDoNotLoseEachOthersLines) {
  // Each keeper adds its own superuser; rewrites are serialised.
  std::vector<std::thread> threads;
  // The index is captured by value, so every thread keeps its own superuser name while the loop
  // goes on.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      Config cfg;
      cfg.DataDir = home_;
      cfg.Users = {User{.Name = "su" + std::to_string(i), .Groups = std::vector<UserGroup>{"su"}, .Password = "p"},
                   User{.Name = "velha_replication_user", .Groups = std::vector<UserGroup>{"repl"}, .Password = "v"}};
      // Every thread has its own Keeper on the same file, so a lock held per keeper would not be
      // enough to pass.
      Keeper k(cfg, nullptr, exec::NewFactory(), log_, adapter::os::NewManager());
      k.WithAccountLookup([this]() -> core::Result<adapter::os::Account> {
        return adapter::os::Account{.Name = "postgres", .Uid = 0, .Gid = 0, .HomeDir = home_};
      });
      // Repeating the call mixes rewrites with passes that find their lines already there.
      for (int round = 0; round < 5; ++round) EXPECT_FALSE(k.ensurePgpassLine(ctx_));
    });
  }
  for (auto& t : threads) t.join();
  const std::string content = ReadFile(path_);
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(content.find("*:*:*:su" + std::to_string(i) + ":p\n"), std::string::npos) << content;
  }
  // Eight superuser lines and one replication line shared by all make nine; more would mean that a
  // line was added twice.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 9) << content;
}

}  // namespace
}  // namespace vvz::keeper
