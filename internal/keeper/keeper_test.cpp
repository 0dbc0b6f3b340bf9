/*
 * Checks the keeper's configuration comparison, its dbstate file, the lock on its data directory
 * and the error ring behind its logger. The fixture gives each test a temporary directory, a
 * recording logger, an OS manager that can be told to fail and a clock moved by hand, so file
 * contents and ages can be compared exactly. The keeper is built with no store, as these tests
 * work on local files and the logger. Steps within a test build on each other: later checks rely
 * on the files, locks and clock left by earlier ones.
 */
#include "internal/keeper/keeper.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/adapter/os/faulty/faulty.h"
#include "internal/entities/entitytest/recording_logger.h"

namespace vvz::keeper {
namespace {

namespace fs = std::filesystem;
using entities::cluster::User;
using entities::entitytest::RecordingLogger;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = adapter::os::NewManager()->MkdirTemp("", "keeper-test-*");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    cfg_.DataDir = dir_;
    cfg_.RepGroup = "shard-1";
    cfg_.StorePrefix = "korvane/c1/velha/cluster";
    cfg_.UID = "keeper_1";
    // The constructor is called directly, which skips NewKeeper's checks and its lock: the lock
    // test can then take the lock itself.
    keeper_ = std::make_unique<Keeper>(cfg_, nullptr, exec::NewFactory(), log_, osm_, &clock_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  Config cfg_;
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<adapter::os::faulty::Manager> osm_ = std::make_shared<adapter::os::faulty::Manager>();
  core::FakeClock clock_;
  // Declared last and so destroyed first, while the clock it points to still exists.
  std::unique_ptr<Keeper> keeper_;
};

TEST(KeeperConfig, EqualityComparesValues) {
  Config a;
  a.DataDir = "/d";
  a.Users = {User{.Name = "postgres", .Groups = std::vector<entities::cluster::UserGroup>{"su"}}};
  a.Priority = 5;
  Config b = a;
  b.Priority = std::optional<int64_t>(5);  // another value object, the same value
  EXPECT_TRUE(a.CheckEqual(b));
  b.Priority.reset();
  EXPECT_FALSE(a.CheckEqual(b));
  // Each change starts again from a full copy, so an inequality can come only from the one field
  // changed after it.
  b = a;
  b.StoreTimeout = core::Second;
  EXPECT_FALSE(a.CheckEqual(b)) << "a field of the store part";
  b = a;
  b.Users[0].Password = "x";
  EXPECT_FALSE(a.CheckEqual(b)) << "a user's field";
  b = a;
  b.Users.push_back(b.Users[0]);
  EXPECT_FALSE(a.CheckEqual(b)) << "one user more";
}

TEST_F(KeeperTest, TheLocalStateFileHoldsExactlyTheRecord) {
  EXPECT_EQ(EncodeDBLocalState(DBLocalState{}), R"({"Initializing":false,"InitPGParameters":null})");
  DBLocalState state{.Initializing = true,
                     .InitPGParameters = entities::keeper::ParameterMap{{"work_mem", "4MB"}, {"max_wal_size", "1GB"}}};
  ASSERT_FALSE(keeper_->saveDBLocalState(state));
  // The keys come out sorted, max_wal_size before work_mem, although they were given the other way
  // round.
  EXPECT_EQ(ReadFile(dir_ + "/dbstate"),
            R"({"Initializing":true,"InitPGParameters":{"max_wal_size":"1GB","work_mem":"4MB"}})");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/dbstate").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The keeper keeps its own copy: changing what was passed in changes nothing.
  (*state.InitPGParameters)["work_mem"] = "8MB";
  state.Initializing = false;
  auto current = keeper_->dbLocalStateCopy();
  EXPECT_TRUE(current.Initializing);
  EXPECT_EQ(current.InitPGParameters->at("work_mem"), "4MB");
  // And so is the copy handed out.
  (*current.InitPGParameters)["work_mem"] = "16MB";
  EXPECT_EQ(keeper_->dbLocalStateCopy().InitPGParameters->at("work_mem"), "4MB");
}

// The keeper never reads the file back: whatever is in it, a new keeper
// starts empty, a failed save leaves the file and the state alone, and the
// next good save replaces it whole.
TEST_F(KeeperTest, ACorruptStateFileIsNeverReadAndOnlyReplacedWhole) {
  // A record cut off in the middle, as an interrupted write would leave it.
  std::ofstream(dir_ + "/dbstate") << "{\"Initializing\":tr";
  Keeper fresh(cfg_, nullptr, exec::NewFactory(), log_, osm_);
  EXPECT_EQ(fresh.dbLocalStateCopy(), DBLocalState{});

  // With the rename failing, the new content cannot take the place of the old file, and the save
  // has to report that.
  osm_->Fail(adapter::os::faulty::Op::Rename);
  auto err = fresh.saveDBLocalState(DBLocalState{.Initializing = true, .InitPGParameters = std::nullopt});
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, adapter::os::faulty::ErrInjected));
  EXPECT_EQ(ReadFile(dir_ + "/dbstate"), "{\"Initializing\":tr");
  // The state in memory follows the file: it changes only once the save has succeeded.
  EXPECT_FALSE(fresh.dbLocalStateCopy().Initializing);
  // The listing shows that the failed save leaves no temporary file behind, as dbstate is the only
  // name found.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir_)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"dbstate"});

  osm_->Heal();
  ASSERT_FALSE(fresh.saveDBLocalState(DBLocalState{.Initializing = true, .InitPGParameters = std::nullopt}));
  EXPECT_EQ(ReadFile(dir_ + "/dbstate"), R"({"Initializing":true,"InitPGParameters":null})");
  EXPECT_TRUE(fresh.dbLocalStateCopy().Initializing);
}

TEST_F(KeeperTest, TheLockFileAdmitsOneKeeperPerDirectory) {
  auto first = keeper_->fileLock(cfg_);
  ASSERT_TRUE(first) << first.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/lock").c_str(), &st), 0);
  // The process mask can be read only by setting it, so it is set to 0 and put back at once. The
  // expected mode follows from it: a mask of 022 leaves 0644, one of 077 leaves 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);
  EXPECT_EQ(log_->Messages(logger::Level::Info), std::vector<std::string>{"exclusive lock on data dir taken"});

  // A second keeper of this daemon, and a keeper in another process.
  Keeper second(cfg_, nullptr, exec::NewFactory(), log_, osm_);
  // This attempt comes from the same process through a second open of the file, so a lock owned by
  // the process as a whole would let it through.
  auto again = second.fileLock(cfg_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "cannot take exclusive lock on data dir \"" + dir_ +
                                      "/lock\": resource temporarily unavailable");
  // The child opens the file anew and does not use the inherited descriptor. It exits with 0 only
  // when the open worked and the lock was refused; _exit keeps it from running the parent's test
  // cleanup.
  pid_t child = ::fork();
  if (child == 0) {
    auto osm = adapter::os::NewManager();
    auto f = osm->OpenFile(dir_ + "/lock", O_RDWR, 0);
    ::_exit(f && (*f)->Lock() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process got the lock";

  // Closing the file gives the directory free.
  (void)(*first)->Close();
  EXPECT_TRUE(second.fileLock(cfg_));

  // With the directory missing the lock file cannot be opened. Only the start of the message is
  // compared, since rfind from position 0 matches nothing but a prefix; the system's own text
  // after it is left open.
  cfg_.DataDir = dir_ + "/missing";
  auto missing = second.fileLock(cfg_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("cannot take exclusive lock on data dir \"" + dir_ + "/missing/lock\": ", 0),
            0u);
}

TEST_F(KeeperTest, TheErrorRingKeepsTheLastFiveOfTheLastMinute) {
  // Error i is logged at second i - 1, and the clock stands at second 6 after the loop. Error 6 is
  // therefore one second old when its time is checked below.
  for (int i = 1; i <= 6; ++i) {
    keeper_->log()->Errorf("error {}", i);
    clock_.Advance(core::Second);
  }
  auto messages = [&] {
    std::vector<std::string> out;
    for (const auto& e : keeper_->Errors()) out.push_back(e.Message);
    return out;
  };
  // Slot order, not time order: the sixth overwrote slot 0.
  EXPECT_EQ(messages(), (std::vector<std::string>{"error 6", "error 2", "error 3", "error 4", "error 5"}));
  EXPECT_EQ(keeper_->Errors()[0].Time, clock_.Now().Add(-core::Second));

  // Errors 2 and 3 become 61 and 60 s old, 4 stays at 59 s.
  clock_.Advance(core::Second * 56);
  EXPECT_EQ(messages(), (std::vector<std::string>{"error 6", "error 4", "error 5"}));
  // Now second 66: errors 4, 5 and 6 are 63, 62 and 61 s old, so the ring still holds them but
  // shows none.
  clock_.Advance(core::Second * 4);
  EXPECT_TRUE(messages().empty());

  keeper_->log()->Error("again");
  // The reset has to hide an error that is still young enough to be shown.
  keeper_->ResetErrors();
  EXPECT_TRUE(messages().empty());
  keeper_->log()->Error("after reset");
  clock_.Advance(core::Second * 30);
  EXPECT_EQ(messages(), std::vector<std::string>{"after reset"});
}

TEST_F(KeeperTest, TheKeeperLoggerRecordsErrorsAsTheyWereLogged) {
  const auto err = core::New("connection refused");
  struct Case {
    const char* name;
    // Takes a KLog and not a Logger, so the calls below reach KLog's own templates; the case for
    // the plain interface casts to the base first.
    std::function<void(KLog&)> log;
    const char* recorded;
  };
  // In the case with six values a blank appears only where both neighbours are not text: between
  // the error and 1, and between 1 and 2. The texts "failed: " and "x" join their neighbours
  // directly, which gives "1 2x3" at the end.
  const Case cases[] = {
      {"pairs without a pair", [](KLog& l) { l.Errorw("save keeper info failed"); }, "save keeper info failed, "},
      {"a key without a value", [](KLog& l) { l.Errorw("x", "k"); }, "x, k: (no value)"},
      {"two pairs", [](KLog& l) { l.Errorw("x", "a", 1, "b", 2); }, "x, a: 1, b: 2"},
      {"an error as a value", [&](KLog& l) { l.Errorw("save keeper info failed", "error", err); },
       "save keeper info failed, error: connection refused"},
      {"formatted", [](KLog& l) { l.Errorf("node {} of {}", 3, "shard-1"); }, "node 3 of shard-1"},
      {"values: blanks only between two non-texts", [&](KLog& l) { l.Error("failed: ", err, 1, 2, "x", 3); },
       "failed: connection refused 1 2x3"},
      {"through the plain interface with pairs",
       [](KLog& l) { static_cast<logger::Logger&>(l).Errorw("y", "k", "v"); }, "y, k: v"},
      // The ring is published in the store: masked like the log line.
      {"a secret", [](KLog& l) { l.Errorw("restore failed", "error", core::New("sh -c 'PGPASSWORD=x1 tool'")); },
       "restore failed, error: sh -c 'PGPASSWORD=****** tool'"},
  };
  // The reset before each case leaves exactly one record to look at. The daemon's logger is not
  // reset and adds up to 13 entries: seven cases write one each, and the case with six values
  // writes one per value.
  for (const auto& c : cases) {
    keeper_->ResetErrors();
    c.log(*keeper_->log());
    auto errs = keeper_->Errors();
    ASSERT_EQ(errs.size(), 1u) << c.name;
    EXPECT_EQ(errs[0].Message, c.recorded) << c.name;
  }
  // Every entry reached the daemon's logger too.
  EXPECT_EQ(log_->Messages(logger::Level::Error).size(), 13u);

  // Nothing here may enter the ring: three entries are below the error level, and the fourth is an
  // error from a derived logger, which With takes from the daemon's logger.
  keeper_->ResetErrors();
  keeper_->log()->Info("fine");
  keeper_->log()->Warnw("careful", "error", err);
  keeper_->log()->Debug("details");
  keeper_->log()->With("shard", "shard-1")->Error("derived");
  EXPECT_TRUE(keeper_->Errors().empty());
  // The pairs travel as fields, so the message at the daemon's logger is the bare "careful"; only
  // the ring's records join them into the text.
  EXPECT_EQ(log_->Messages(logger::Level::Warn), std::vector<std::string>{"careful"});
}

}  // namespace
}  // namespace vvz::keeper
