/*
 * Runs the lock report against an etcd server started once for the suite. Holder starts a separate
 * process that takes the lock and can be killed without warning, which gives the tests a live
 * record and then a stale one. Report builds a Case through NewCase and StoreView and collects the
 * printer's calls, while the recording logger keeps the messages. The server is shared, so each
 * test works in its own cluster, c0, c1 or c2.
 */
#include "internal/cases/locks/locks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/adapter/etcd/connect.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/etcd/server.h"

namespace vvz::cases::locks {
namespace {

// A process holding the metadata lock of a cluster until killed.
class Holder {
 public:
  Holder(const std::string& endpoints, const std::string& cluster, int ttl) {
    int in[2], out[2];
    // The close-on-exec flag drops the four pipe ends when the helper program starts; the copies
    // dup2 makes on 0 and 1 do not carry the flag and stay open.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args = {LOCK_HOLDER_PATH, endpoints, cluster, std::to_string(ttl)};
    // The pointers lead into args, which is built before the fork and must outlive them; execv
    // needs the closing null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit leaves the child without running exit handlers
      // inherited from the test process.
      _exit(127);
    }
    // The parent must give up its copy of the write end, or read in WaitLocked would never see end
    // of input after the child ends.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Holder() {
    Kill();
    close(to_);
    close(from_);
  }
  // Reads one byte at a time until the line has come; end of input, as after a failed exec, ends
  // the loop and gives false.
  bool WaitLocked() {
    std::string got;
    char c;
    while (got.find("locked\n") == std::string::npos && read(from_, &c, 1) == 1) got += c;
    return got.find("locked\n") != std::string::npos;
  }
  void Kill() {
    // Covers the destructor's call after an earlier Kill, and a failed fork: kill with -1 would
    // signal every process it may reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

class LocksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsupport::etcd::Server::Start(core::Context::Background());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }

  adapter::etcd::StorePtr NewStore(const std::string& cluster) {
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster;
    info.StoreConnInfo.Endpoints = server_->EndpointList();
    auto store = adapter::etcd::NewStoreFromConnInfo(ctx_, info, logger::silent::New());
    EXPECT_TRUE(store) << store.error().Text();
    return store ? *store : nullptr;
  }

  struct Printed {
    MetaLockInfo info;
    bool held = false;
  };
  // Runs the report; the printer's calls land in printed.
  core::Error Report(const std::string& cluster, std::vector<Printed>& printed, core::Error printerErr = {}) {
    auto c = NewCase(log_, StoreView(NewStore(cluster), cluster), [&](const MetaLockInfo& info, bool held) {
      printed.push_back({info, held});
      return printerErr;
    });
    EXPECT_TRUE(c) << c.error().Text();
    return (*c)->Exec(ctx_);
  }

  static inline std::unique_ptr<testsupport::etcd::Server> server_;
  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<entities::entitytest::RecordingLogger> log_ = std::make_shared<entities::entitytest::RecordingLogger>();
};

TEST_F(LocksTest, MissingCollaborators) {
  auto store = StoreView(NewStore("c0"), "c0");
  Printer p = [](const MetaLockInfo&, bool) { return core::Error{}; };
  struct Case {
    logger::LoggerPtr log;
    StorePtr store;
    Printer printer;
    std::string text;
  };
  // Each row fills in one more collaborator, so the texts also fix the order of the checks:
  // logger, store, printer.
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, "empty logger: invalid param"},
      {log_, nullptr, nullptr, "empty store: invalid param"},
      {log_, store, nullptr, "empty printer: invalid param"},
  };
  for (const auto& c : cases) {
    auto made = NewCase(c.log, c.store, c.printer);
    ASSERT_FALSE(made) << c.text;
    EXPECT_EQ(made.error().Text(), c.text);
    EXPECT_TRUE(core::Is(made.error(), ErrInvalidParam));
  }
}

TEST_F(LocksTest, NoRecordHeldRecordAndAStaleOne) {
  std::vector<Printed> printed;
  ASSERT_FALSE(Report("c1", printed));
  EXPECT_TRUE(printed.empty());
  auto infos = log_->Messages(logger::Level::Info);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "no lock info"), infos.end());

  // A live holder: its record, once.
  Holder holder(server_->EndpointList(), "c1", 2);
  ASSERT_TRUE(holder.WaitLocked());
  ASSERT_FALSE(Report("c1", printed));
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(printed[0].held);
  EXPECT_EQ(printed[0].info.Cluster, "c1");
  EXPECT_NE(printed[0].info.Command.find("etcd_lock_holder"), std::string::npos) << printed[0].info.Command;
  EXPECT_FALSE(printed[0].info.Host.empty());
  EXPECT_FALSE(printed[0].info.LockTime.IsZero());

  // The holder dies: its record stays, and once its session has lapsed
  // the report says the lock is free.
  holder.Kill();
  auto store = StoreView(NewStore("c1"), "c1");
  // SIGKILL gives the holder no chance to release the lock, so the key goes only when its session
  // lapses; the loop polls every 200 ms for about 30 seconds at most.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto held = store->IsMetaLockHeld(ctx_);
    ASSERT_TRUE(held) << held.error().Text();
    if (!*held) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the dead holder's session never lapsed";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  printed.clear();
  ASSERT_FALSE(Report("c1", printed));
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_FALSE(printed[0].held);
  EXPECT_EQ(printed[0].info.Cluster, "c1");
  auto warnings = log_->Messages(logger::Level::Warn);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "the metadata lock is free: this record was left by a holder that has ended"),
            warnings.end());
}

TEST_F(LocksTest, UnreadableRecordAndFailingPrinter) {
  auto raw = NewStore("c2");
  // A record that cannot be parsed is an error, unlike a missing one: the printer gets nothing and
  // the failure is logged once.
  ASSERT_FALSE(raw->Put(ctx_, "korvane/c2/data/metalock_info", "{not json"));
  std::vector<Printed> printed;
  auto err = Report("c2", printed);
  ASSERT_TRUE(err);
  EXPECT_TRUE(printed.empty());
  auto errors = log_->Messages(logger::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "get meta lock: " + err.Text());

  ASSERT_FALSE(raw->Put(ctx_, "korvane/c2/data/metalock_info",
                        R"({"cluster":"c2","command":"[\"x\"]","host":"h","lock_time":"2026-01-01T10:00:00Z"})"));
  // No process holds c2's lock, yet the printer is called, and its own error comes back from Exec.
  // The check below takes the last message because the parse error is already in the log.
  const auto boom = core::New("boom");
  err = Report("c2", printed, boom);
  EXPECT_EQ(err, boom);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].info.Host, "h");
  EXPECT_EQ(log_->Messages(logger::Level::Error).back(), "print meta lock info: boom");
}

}  // namespace
}  // namespace vvz::cases::locks
