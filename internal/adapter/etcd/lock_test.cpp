// Session locks, the metadata lock and its watchdog on a real etcd; the
// contending holder and the lost session run in child processes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/adapter/etcd/command_line.h"
#include "internal/adapter/etcd/test_fixture.h"

namespace vvz::adapter::etcd::testing {
namespace {

using namespace std::chrono_literals;

class LockTest : public EtcdTest {
 protected:
  std::vector<std::string> Entries(EtcdV3Store& store, const std::string& lockKey) {
    auto kvs = store.List(ctx_, lockKey + "/", true);
    EXPECT_TRUE(kvs);
    std::vector<std::string> keys;
    if (kvs)
      for (auto& kv : *kvs) keys.push_back(kv.Key);
    return keys;
  }
};

// Runs fn on a thread; Done tells whether it has returned.
template <typename T>
class Async {
 public:
  explicit Async(std::function<T()> fn) : thread_([this, fn] {
      result_ = fn();
      done_ = true;
    }) {}
  ~Async() { thread_.join(); }
  bool Done() const { return done_; }
  T& Get() {
    thread_.join();
    thread_ = std::thread([] {});
    return *result_;
  }
  bool WaitDone(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return done_;
  }

 private:
  std::optional<T> result_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(LockTest, LockEntryLivesUnderTheKeyAndUnlockIsOnce) {
  auto store = NewStore();
  auto key = ClusterName() + "/monitor";
  auto lock = store->Lock(ctx_, key);
  ASSERT_TRUE(lock) << lock.error().Text();
  auto held = Entries(*store, key);
  ASSERT_EQ(held.size(), 1u);
  // {key}/{lease id in lower-case hex}
  EXPECT_TRUE(held[0].starts_with(key + "/"));
  EXPECT_EQ(held[0].find_first_not_of("0123456789abcdef", key.size() + 1), std::string::npos) << held[0];
  (*lock)->Unlock(ctx_);
  EXPECT_TRUE(Entries(*store, key).empty());
  (*lock)->Unlock(ctx_);  // does nothing
  auto again = store->TryLock(ctx_, key);
  ASSERT_TRUE(again) << again.error().Text();
  (*again)->Unlock(ctx_);
}

TEST_F(LockTest, TryLockOnAHeldLockGivesUpAndLeavesNothingBehind) {
  auto store = NewStore(nullptr, core::Millisecond * 400);
  auto key = ClusterName() + "/monitor";
  auto holder = store->Lock(ctx_, key);
  ASSERT_TRUE(holder) << holder.error().Text();
  auto second = store->TryLock(ctx_, key);
  ASSERT_FALSE(second);
  EXPECT_TRUE(core::Is(second.error(), ErrLockAlreadyAcquired)) << second.error().Text();
  EXPECT_EQ(second.error().Text(), "lock already acquired");
  EXPECT_EQ(Entries(*store, key).size(), 1u);
  (*holder)->Unlock(ctx_);
}

TEST_F(LockTest, WaitersAreServedInOrderOfArrival) {
  auto store = NewStore();
  auto key = ClusterName() + "/fifo";
  auto first = store->Lock(ctx_, key);
  ASSERT_TRUE(first);
  std::vector<std::unique_ptr<Async<core::Result<LockPtr>>>> waiters;
  for (size_t i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<Async<core::Result<LockPtr>>>([&] { return store->Lock(ctx_, key); }));
    // Each waiter's entry exists before the next one arrives.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (Entries(*store, key).size() < i + 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Entries(*store, key).size(), i + 2);
  }
  (*first)->Unlock(ctx_);
  for (size_t i = 0; i < waiters.size(); ++i) {
    ASSERT_TRUE(waiters[i]->WaitDone(5s)) << "waiter " << i;
    for (size_t j = i + 1; j < waiters.size(); ++j) EXPECT_FALSE(waiters[j]->Done()) << j << " before " << i;
    auto& got = waiters[i]->Get();
    ASSERT_TRUE(got) << got.error().Text();
    (*got)->Unlock(ctx_);
  }
}

TEST_F(LockTest, CancellingABlockedLockReturnsAndRemovesTheEntry) {
  auto store = NewStore();
  auto key = ClusterName() + "/busy";
  auto holder = store->Lock(ctx_, key);
  ASSERT_TRUE(holder);
  auto [wctx, cancel] = core::WithCancel(ctx_);
  Async<core::Result<LockPtr>> waiter([&, wctx = wctx] { return store->Lock(wctx, key); });
  auto until = std::chrono::steady_clock::now() + 5s;
  while (Entries(*store, key).size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(waiter.Done());
  cancel();
  ASSERT_TRUE(waiter.WaitDone(5s));
  auto& got = waiter.Get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "failed to lock mutex: context canceled");
  EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled));
  EXPECT_EQ(Entries(*store, key).size(), 1u);
  (*holder)->Unlock(ctx_);
}

TEST_F(LockTest, MetaLockRecordNamesTheHolder) {
  auto store = NewStore();
  auto none = store->GetMetaLockInfo(ctx_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), ErrNoMetaLockInfo));
  EXPECT_EQ(none.error().Text(), "no metalock info");

  auto before = core::Time::Now();
  auto lock = store->MetaLock(ctx_);
  ASSERT_TRUE(lock) << lock.error().Text();
  auto info = store->GetMetaLockInfo(ctx_);
  ASSERT_TRUE(info) << info.error().Text();
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(info->Cluster, ClusterName());
  EXPECT_EQ(info->Host, host);
  EXPECT_EQ(nlohmann::json::parse(info->Command), nlohmann::json(ProcessArguments()));
  EXPECT_GE(info->LockTime, before.Add(-core::Second));
  EXPECT_LE(info->LockTime, core::Time::Now());
  // The mutex entries live beneath korvane/{cluster}/data/metalock/.
  EXPECT_EQ(Entries(*store, "korvane/" + ClusterName() + "/data/metalock").size(), 1u);

  (*lock)->Unlock(ctx_);
  auto after = store->GetMetaLockInfo(ctx_);
  ASSERT_FALSE(after);
  EXPECT_TRUE(core::Is(after.error(), ErrNoMetaLockInfo));
}

TEST_F(LockTest, ReleasingOtherLocksKeepsTheHoldersRecord) {
  auto store = NewStore();
  auto meta = store->MetaLock(ctx_);
  ASSERT_TRUE(meta);
  auto monitor = store->Lock(ctx_, ClusterName() + "/monitor");
  ASSERT_TRUE(monitor);
  (*monitor)->Unlock(ctx_);
  EXPECT_TRUE(store->GetMetaLockInfo(ctx_));

  // A record written since by someone else is not this handle's to delete.
  auto key = "korvane/" + ClusterName() + "/data/metalock_info";
  auto current = store->Get(ctx_, key);
  ASSERT_TRUE(current && *current);
  ASSERT_FALSE(store->Put(ctx_, key, (*current)->Value));
  (*meta)->Unlock(ctx_);
  EXPECT_TRUE(store->GetMetaLockInfo(ctx_));
}

// A child process holding the metadata lock of a cluster.
class Holder {
 public:
  Holder(const std::string& endpoints, const std::string& cluster, int ttl) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::string ttl_text = std::to_string(ttl);
    std::vector<std::string> args = {LOCK_HOLDER_PATH, endpoints, cluster, ttl_text};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Holder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(to_);
    close(from_);
  }
  void Send(const std::string& line) { ASSERT_EQ(write(to_, (line + "\n").data(), line.size() + 1), ssize_t(line.size() + 1)); }
  // Everything the child wrote up to the line containing want (or to EOF).
  std::string ReadUntil(const std::string& want) {
    char c;
    while (output_.find(want) == std::string::npos && read(from_, &c, 1) == 1) output_ += c;
    return output_;
  }
  int Wait() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      status_ = status;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int status_ = 0;
  std::string output_;
};

TEST_F(LockTest, SecondProcessWaitsForTheMetaLock) {
  Holder holder(server_->EndpointList(), ClusterName(), 5);
  ASSERT_NE(holder.ReadUntil("locked\n").find("locked"), std::string::npos);
  auto store = NewStore(nullptr, core::Millisecond * 500);
  auto taken = store->TryMetaLock(ctx_);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(core::Is(taken.error(), ErrLockAlreadyAcquired)) << taken.error().Text();
  auto info = store->GetMetaLockInfo(ctx_);
  ASSERT_TRUE(info);
  EXPECT_NE(info->Command.find("etcd_lock_holder"), std::string::npos) << info->Command;

  Async<core::Result<LockPtr>> waiter([&] { return store->MetaLock(ctx_); });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(waiter.Done());
  holder.Send("release");
  holder.ReadUntil("released\n");
  EXPECT_EQ(holder.Wait(), 0);
  ASSERT_TRUE(waiter.WaitDone(5s));
  auto& got = waiter.Get();
  ASSERT_TRUE(got) << got.error().Text();
  auto mine = store->GetMetaLockInfo(ctx_);
  ASSERT_TRUE(mine);
  EXPECT_EQ(nlohmann::json::parse(mine->Command), nlohmann::json(ProcessArguments()));
  (*got)->Unlock(ctx_);
}

TEST_F(LockTest, ClosingTheStoreWhileHoldingTheLockEndsTheProcess) {
  Holder holder(server_->EndpointList(), ClusterName(), 5);
  ASSERT_NE(holder.ReadUntil("locked\n").find("locked"), std::string::npos);
  holder.Send("close");
  auto out = holder.ReadUntil("available.\n");
  EXPECT_NE(out.find("Session terminated while holding lock. Likely cluster store is not available.\n"),
            std::string::npos)
      << out;
  int status = holder.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(LockTest, LosingTheStoreWhileHoldingTheLockEndsTheProcess) {
  auto own = testsupport::etcd::Server::Start(ctx_);
  ASSERT_TRUE(own) << own.error().Text();
  Holder holder((*own)->EndpointList(), ClusterName(), 2);
  ASSERT_NE(holder.ReadUntil("locked\n").find("locked"), std::string::npos);
  (*own)->Kill();
  auto out = holder.ReadUntil("available.\n");
  EXPECT_NE(out.find("Session terminated while holding lock. Likely cluster store is not available.\n"),
            std::string::npos)
      << out;
  int status = holder.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(LockTest, HeldLockOutlivesItsSessionTTL) {
  std::atomic<int> lost{0};
  auto store = NewStore()->WithSessionTimeout(1)->WithSessionLostHandler([&] { ++lost; });
  auto key = ClusterName() + "/long";
  auto lock = store->Lock(ctx_, key);
  ASSERT_TRUE(lock);
  // Several lease lifetimes: only the keep-alive keeps the entry.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Entries(*store, key).size(), 1u);
  EXPECT_EQ(lost, 0);
  (*lock)->Unlock(ctx_);
  EXPECT_TRUE(Entries(*store, key).empty());
}

TEST_F(LockTest, NormalReleaseNeverFiresTheWatchdog) {
  std::atomic<int> lost{0};
  auto store = NewStore()->WithSessionLostHandler([&] { ++lost; });
  for (int i = 0; i < 3; ++i) {
    auto lock = store->MetaLock(ctx_);
    ASSERT_TRUE(lock);
    (*lock)->Unlock(ctx_);
  }
  auto held = store->Lock(ctx_, ClusterName() + "/x");
  ASSERT_TRUE(held);
  store->Close();
  auto until = std::chrono::steady_clock::now() + 5s;
  while (lost == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lost, 1);  // only the lock still held when the store closed
}

}  // namespace
}  // namespace vvz::adapter::etcd::testing
