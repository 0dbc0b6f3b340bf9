// The event loop over its sources, with a recording service manager and
// watches the test feeds (the store cannot be made to cancel a watch on
// demand) and a fake clock for the retry timer.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "internal/rezaradi/node_state.h"

namespace vvz::rezaradi {
namespace {

using namespace std::chrono_literals;

// Counts named events reported from the loop's thread and lets the test's thread wait for them.
// The mutex guards the counts, and it also orders memory: what a thread wrote before Add is
// visible to a test that has seen the count.
class Recorder {
 public:
  void Add(const std::string& what) {
    {
      // The lock ends before the notify, so a woken waiter does not run straight into a mutex that
      // is still held.
      std::lock_guard lock(mu_);
      ++counts_[what];
    }
    cv_.notify_all();
  }
  int Count(const std::string& what) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(what);
    return it == counts_.end() ? 0 : it->second;
  }
  // Waits up to ten seconds of real time, not of the fake clock, and returns false when they run
  // out. It is satisfied by n or more, so a test that needs an exact number checks Count
  // afterwards.
  bool WaitCount(const std::string& what, int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      auto it = counts_.find(what);
      return it != counts_.end() && it->second >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, int> counts_;
};

// Stands in for the service manager: each call from the loop becomes a count in the recorder.
// failure_ is what a pass returns, empty at first, which means success; it has its own lock
// because the test sets it while the loop's thread reads it.
class RecordingServices final : public ServiceManager {
 public:
  explicit RecordingServices(Recorder& r) : r_(r) {}
  void ProcessRPC(const core::Context&, const RequestRPC& request) override { r_.Add("rpc " + request.Method); }
  core::Error Reconfigure(const core::Context&) override {
    r_.Add("pass");
    std::lock_guard lock(mu_);
    return failure_;
  }
  void RestartRezaradi(const core::Context&) override { r_.Add("restart"); }
  void StopRezaradi(const core::Context&) override { r_.Add("stop"); }
  void FailPasses(core::Error err) {
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
  }

 private:
  Recorder& r_;
  std::mutex mu_;
  core::Error failure_;
};

// Gives the loop a new channel for each Watch call and keeps the newest one per key, so that a
// test can send to, or close, the very channel the loop reads. The room for four messages lets
// TrySend succeed while the loop is busy elsewhere.
class FedWatcher final : public Watcher {
 public:
  explicit FedWatcher(Recorder& r) : r_(r) {}
  WatchChan Watch(const core::Context&, const std::string& key) override {
    WatchChan ch(4);
    {
      std::lock_guard lock(mu_);
      latest_[key] = ch;
    }
    // Recorded after the channel is stored, so once a test has seen the count, Latest finds that
    // channel.
    r_.Add("watch " + key);
    return ch;
  }
  WatchChan Latest(const std::string& key) {
    std::lock_guard lock(mu_);
    // Throws for a key that was not watched yet; the tests therefore wait for the first pass
    // before they ask.
    return latest_.at(key);
  }

 private:
  Recorder& r_;
  std::mutex mu_;
  std::map<std::string, WatchChan> latest_;
};

class FixedPaths final : public StorePathGetter {
 public:
  std::string ClusterDataStorePath() const override { return "cluster"; }
  std::string TureenDataStorePath() const override { return "tureen"; }
};

// Runs one NodeState loop on its own thread against the recording parts above. Run starts it, and
// it ends by cancel_ or by its own return.
class EventLoopTest : public ::testing::Test {
 protected:
  EventLoopTest() {
    NodeOptions options;
    options.Clock = &clock_;
    options.Exit = [this] { rec_.Add("exit"); };
    state_ = std::make_shared<NodeState>(RezaradiMetrics{}, std::make_shared<Manager>(entities::store::ClusterStoreConnInfo{}),
                                         options);
  }
  ~EventLoopTest() override {
    // Cancel comes before join, or the join could wait for ever. It also cleans up after a failed
    // ASSERT, which leaves the test body early while the loop still uses the members below.
    cancel_();
    if (loop_.joinable()) loop_.join();
  }
  void Run() {
    loop_ = std::thread([this] {
      // result_ is written before "returned" is recorded, so a test may read it once it has waited
      // for that event.
      result_ = state_->ProcessNodeEvents(ctx_, cancel_, paths_, services_, restart_, watcher_, rpc_, stop_);
      rec_.Add("returned");
    });
  }
  // Lets the retry timer, armed by the last handled event, fire.
  void FireRetry() {
    // Waits until something sleeps on the clock: time moved before the timer is armed would not
    // count towards it.
    clock_.BlockUntilSleepers(1);
    clock_.Advance(core::Second * 2);
  }

  // Declared first because services_ and watcher_ keep references to it; members are destroyed in
  // reverse order, so it outlives them.
  Recorder rec_;
  core::FakeClock clock_;
  RecordingServices services_{rec_};
  FedWatcher watcher_{rec_};
  FixedPaths paths_;
  std::shared_ptr<NodeState> state_;
  core::Channel<bool> restart_{1};
  core::Channel<RequestRPC> rpc_{16};
  core::Channel<std::string> stop_{32};
  std::pair<core::Context, core::CancelFunc> root_ = core::WithCancel(core::Context::Background());
  core::Context ctx_ = root_.first;
  core::CancelFunc cancel_ = root_.second;
  std::thread loop_;
  core::Error result_;
};

TEST_F(EventLoopTest, FirstPassWatchesAndRetries) {
  Run();
  // Right after start: both watches and one pass, without any event.
  ASSERT_TRUE(rec_.WaitCount("pass", 1));
  EXPECT_EQ(rec_.Count("watch tureen"), 1);
  EXPECT_EQ(rec_.Count("watch cluster"), 1);

  // A change of either document: one pass each.
  ASSERT_TRUE(watcher_.Latest("tureen").TrySend({}));
  ASSERT_TRUE(rec_.WaitCount("pass", 2));
  ASSERT_TRUE(watcher_.Latest("cluster").TrySend({}));
  ASSERT_TRUE(rec_.WaitCount("pass", 3));

  // A cancelled watch: a retry pass later, the same watch kept.
  ASSERT_TRUE(watcher_.Latest("cluster").TrySend({true, core::New("etcdserver: mvcc: required revision has been compacted")}));
  FireRetry();
  ASSERT_TRUE(rec_.WaitCount("pass", 4));
  // Still one: the pass came from the retry, not from a new watch.
  EXPECT_EQ(rec_.Count("watch cluster"), 1);

  // A closed watch: dropped, made anew by the retry.
  watcher_.Latest("tureen").Close();
  FireRetry();
  ASSERT_TRUE(rec_.WaitCount("pass", 5));
  // One watch from the start plus one from the retry makes two; the other document's watch was not
  // closed and stays at one.
  EXPECT_EQ(rec_.Count("watch tureen"), 2);
  EXPECT_EQ(rec_.Count("watch cluster"), 1);

  // The end of a unit: one pass.
  ASSERT_TRUE(stop_.TrySend("keeper@c_shard-1_keeper_1"));
  ASSERT_TRUE(rec_.WaitCount("pass", 6));

  cancel_();
  ASSERT_TRUE(rec_.WaitCount("returned", 1));
  EXPECT_EQ(rec_.Count("stop"), 1);
  // A cancelled loop stops the daemon once and returns no error.
  EXPECT_FALSE(result_);
}

TEST_F(EventLoopTest, StoreBackAfterAnOutageWatchesAnew) {
  Run();
  ASSERT_TRUE(rec_.WaitCount("pass", 1));
  // Keeps the channel of the first watch, which Latest no longer gives after the new one is made.
  auto before = watcher_.Latest("tureen");
  state_->StoreAvailableAgain();
  ASSERT_TRUE(rec_.WaitCount("pass", 2));
  EXPECT_EQ(rec_.Count("watch tureen"), 2);
  EXPECT_EQ(rec_.Count("watch cluster"), 2);
  // Only the new watches count.
  ASSERT_TRUE(before.TrySend({}));
  ASSERT_TRUE(watcher_.Latest("tureen").TrySend({}));
  ASSERT_TRUE(rec_.WaitCount("pass", 3));
  cancel_();
  ASSERT_TRUE(rec_.WaitCount("returned", 1));
  // Checked after the loop has returned, when the count can no longer grow: one pass at the start,
  // one for the store's return, one for the new watch.
  EXPECT_EQ(rec_.Count("pass"), 3);
}

// An error from a pass is fatal to the loop: it stops the daemon, cancels the context and hands
// the same error back.
TEST_F(EventLoopTest, FailedPassEndsTheLoopWithItsError) {
  Run();
  ASSERT_TRUE(rec_.WaitCount("pass", 1));
  auto err = core::New("couldn't update local tureen data: DataDir /x permissions should be u=rwx (0700) or u=rwx,g=rx (0750)");
  services_.FailPasses(err);
  ASSERT_TRUE(watcher_.Latest("tureen").TrySend({}));
  ASSERT_TRUE(rec_.WaitCount("returned", 1));
  EXPECT_EQ(result_, err);
  EXPECT_EQ(rec_.Count("stop"), 1);
  // The test has not called cancel_ here, so the loop itself used the cancel function it was
  // given.
  EXPECT_TRUE(ctx_.Done());
}

// The flag sent on the restart channel chooses how the loop ends: false runs the daemon's restart,
// true the full stop. Each round builds its own recorder, context and state, so its counts start
// from zero.
TEST_F(EventLoopTest, RemoteCommandsAndRestarts) {
  struct Case {
    const char* name;
    bool all;
    const char* expected;  // what the loop ran before returning
  };
  for (const Case& c : {Case{"restart of the daemon only", false, "restart"}, Case{"restart of everything", true, "stop"}}) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    RecordingServices services(rec);
    FedWatcher watcher(rec);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    core::Channel<bool> restart(1);
    core::Channel<RequestRPC> rpc(16);
    NodeOptions options;
    options.Clock = &clock_;
    NodeState state(RezaradiMetrics{}, std::make_shared<Manager>(entities::store::ClusterStoreConnInfo{}), options);
    std::thread loop([&] {
      (void)state.ProcessNodeEvents(ctx, cancel, paths_, services, restart, watcher, rpc, stop_);
      rec.Add("returned");
    });
    ASSERT_TRUE(rpc.TrySend(RequestRPC{"1", "set.log.params", {}}));
    // Waits for the command before asking for the restart; with both pending, the loop might end
    // without having run the command.
    ASSERT_TRUE(rec.WaitCount("rpc set.log.params", 1));
    ASSERT_TRUE(restart.TrySend(c.all));
    ASSERT_TRUE(rec.WaitCount("returned", 1));
    EXPECT_EQ(rec.Count(c.expected), 1);
    EXPECT_EQ(rec.Count(c.all ? "restart" : "stop"), 0);
    cancel();
    loop.join();
  }
}

TEST(NodeStateRestart, EndsTheProcessAfterAPause) {
  core::FakeClock clock;
  std::atomic<int> exits{0};
  NodeOptions options;
  options.Clock = &clock;
  options.Exit = [&] { ++exits; };
  NodeState state(RezaradiMetrics{}, std::make_shared<Manager>(entities::store::ClusterStoreConnInfo{}), options);
  std::thread t([&] { state.RestartRezaradi(core::Context::Background()); });
  clock.BlockUntilSleepers(1);
  // The fake clock has not moved yet, so the pause cannot be over.
  EXPECT_EQ(exits, 0);
  clock.Advance(core::Second);
  t.join();
  EXPECT_EQ(exits, 1);
  // Told to stop during the pause: the process is not ended there, the
  // loop stops the daemon as for any stop.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread cut([&, c = ctx] { state.RestartRezaradi(c); });
  clock.BlockUntilSleepers(1);
  cancel();
  cut.join();
  // Still the one exit from the first half; the cancelled pause added none.
  EXPECT_EQ(exits, 1);
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(state.BootUUID().size(), 36u);
  // A second state built from the same manager and options gets a different value, so it belongs
  // to the state and not to its inputs.
  EXPECT_NE(state.BootUUID(), NodeState(RezaradiMetrics{}, state.ProcMng(), options).BootUUID());
}

// A zero interval must not survive construction: the state's own options have to hold positive
// values for both.
TEST(NodeStateOptions, ZeroIntervalsAreReplaced) {
  NodeOptions options;
  options.RetryInterval = core::Duration();
  options.UpdateNodeInfoInterval = core::Duration();
  NodeState state(RezaradiMetrics{}, std::make_shared<Manager>(entities::store::ClusterStoreConnInfo{}), options);
  EXPECT_GT(state.Options().RetryInterval.Nanoseconds(), 0);
  EXPECT_GT(state.Options().UpdateNodeInfoInterval.Nanoseconds(), 0);
}

}  // namespace
}  // namespace vvz::rezaradi
