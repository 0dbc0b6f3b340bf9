/*
 * Exercises contexts end to end: cancellation travelling down a tree, deadlines, sleeping,
 * callbacks, stored values and waking a blocked channel receive. Most tests build a small tree
 * from the background context, end one node by a cancel or a short deadline, and then check which
 * nodes report an error and which reason they give. Where timing matters, helper threads and a
 * one-shot gate put the events in a fixed order, and their waits are bounded.
 */
#include "internal/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/core/channel.h"

namespace vvz::core {
namespace {

using namespace std::chrono_literals;

// Cancels the middle of a three-level chain first, so one step shows both directions: the
// grandchild ends with it while the parent stays live.
TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Err());
  cancel_parent();
  EXPECT_EQ(parent.Err().Text(), "context canceled");
  EXPECT_FALSE(Context::Background().Err());
}

TEST(Context, DeadlineFiresWithoutAnyoneWaiting) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Millisecond * 20);
  // Declared before the callback handle, so the handle is destroyed first and the callback cannot
  // outlive the flag it writes. It is atomic because the callback may run on another thread.
  std::atomic<bool> fired{false};
  auto cb = ctx.OnDone([&] { fired = true; });
  // Polls for at least 1 s (200 × 5 ms) for a 20 ms deadline without calling the context, so
  // nothing here helps the deadline along.
  for (int i = 0; i < 200 && !fired; i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded)) << "the first reason stays";
}

TEST(Context, ChildOfExpiredParentReportsDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), Millisecond * 10);
  // The child asks for an hour but gets the parent's 10 ms, so the wait below ends quickly.
  auto [child, cancel_child] = WithTimeout(parent, Hour);
  EXPECT_EQ(child.Deadline(), parent.Deadline()) << "an earlier parent deadline wins";
  child.Wait();
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
}

TEST(Context, SleepEndsOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread holds its own copy of the cancel function. Without the cancel after 20 ms, the
  // sleep below would last an hour.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  Error err = ctx.Sleep(Hour);
  t.join();
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_FALSE(Context::Background().Sleep(Millisecond));
}

TEST(Context, OnDoneRunsOnceAndCanBeWithdrawn) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Plain ints are enough here: callbacks run on the task that cancels, which is this thread.
  int runs = 0, withdrawn = 0;
  auto keep = ctx.OnDone([&] { runs++; });
  {
    // The handle dies at the end of this block, before the cancel, which withdraws the callback.
    auto dropped = ctx.OnDone([&] { withdrawn++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(withdrawn, 0);
  int late = 0;
  auto after = ctx.OnDone([&] { late++; });
  EXPECT_EQ(late, 1) << "registering on a done context runs at once";
}

TEST(Context, ValuesAndDetached) {
  // The address is the key; the number stored there is not used.
  static const int key = 0;
  auto [base, cancel] = WithCancel(Context::Background());
  Context valued = WithValue(base, &key, std::string("trace-1"));
  auto [child, cancel_child] = WithCancel(valued);
  ASSERT_NE(child.Value(&key), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*child.Value(&key)), "trace-1");
  // Detaching from the grandchild level checks that the value is still found through ancestors
  // after the cancel has reached the child.
  auto [detached, cancel_detached] = Detached(child, Second * 10);
  cancel();
  EXPECT_TRUE(child.Err());
  EXPECT_FALSE(detached.Err()) << "a detached context ignores the parent's cancel";
  ASSERT_NE(detached.Value(&key), nullptr);
  ASSERT_TRUE(detached.Remaining());
  EXPECT_LE(*detached.Remaining(), Second * 10);
}

TEST(Context, CancelWakesBlockedReceive) {
  // Nothing is ever sent on this channel, so only the cancel can end the receive.
  Channel<int> ch;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto got = ch.Recv(ctx);
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
}


// A one-shot gate a test opens; waits are bounded so a fault never hangs.
class Gate {
 public:
  // The flag changes under the mutex so that a waiter between testing it and going to sleep cannot
  // miss the notification. The gate never closes again.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if the gate is still shut after d. The predicate covers spurious wake-ups and a
  // gate opened before the wait began.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Context, SlowCallbackDelaysNoOtherDeadline) {
  using clock = std::chrono::steady_clock;
  // The gates come before the contexts and handles, so they are destroyed after them and outlast
  // callbacks that use them.
  Gate release, slow_started, fast_fired;
  auto [slow, cancel_slow] = WithTimeout(Context::Background(), Millisecond * 20);
  auto blocking = slow.OnDone([&] {
    slow_started.Open();
    release.WaitFor(30s);  // like a cancel request to a server that never answers
  });
  ASSERT_TRUE(slow_started.WaitFor(2s));
  // Taken before the context is made, so the measured delay cannot come out below the 100 ms
  // timeout.
  auto start = clock::now();
  auto [fast, cancel_fast] = WithTimeout(Context::Background(), Millisecond * 100);
  clock::time_point fired_at;
  auto record = fast.OnDone([&] {
    // Written before the gate opens and read after the wait on it returns; the gate's mutex orders
    // the two, so no atomic is needed.
    fired_at = clock::now();
    fast_fired.Open();
  });
  ASSERT_TRUE(fast_fired.WaitFor(3s));
  auto late = fired_at - start;
  release.Open();
  EXPECT_GE(late, 100ms);
  // The slow callback holds on for 30 s: a deadline that waited for it
  // fires only when the test releases it.
  EXPECT_LT(late, 20s) << "the deadline waited for another context's callback";
  cancel_fast();
  cancel_slow();
}

TEST(Context, CancelFromManyTasksAtOnce) {
  for (int round = 0; round < 100; round++) {
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    auto [child, cancel_child] = WithCancel(parent);
    auto [timed, cancel_timed] = WithTimeout(child, Hour);
    std::atomic<int> ready{0};
    std::vector<std::thread> tasks;
    for (int i = 0; i < 4; i++) {
      tasks.emplace_back([&, i] {
        // Each task counts itself in and spins until all four have arrived, so that the cancels
        // overlap. Tasks 1 and 3 then cancel the child, 0 and 2 the timed context, and all of them
        // the parent.
        ready++;
        while (ready < 4) std::this_thread::yield();
        if (i % 2) cancel_child();
        else cancel_timed();
        cancel_parent();
      });
    }
    for (auto& t : tasks) t.join();
    EXPECT_TRUE(Is(timed.Err(), ErrCanceled));
    EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  }
}

TEST(Context, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Gate started, release;
  std::atomic<bool> finished{false};
  auto cb = ctx.OnDone([&] {
    started.Open();
    release.WaitFor(2s);
    finished = true;
  });
  // Cancelling runs the callback on this extra thread, which leaves the main thread free to call
  // Reset while the callback is blocked.
  std::thread canceller([c = cancel] { c(); });
  ASSERT_TRUE(started.WaitFor(2s));
  // Opens the gate about 50 ms later. A Reset that returned early would find finished still false.
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    release.Open();
  });
  cb.Reset();
  EXPECT_TRUE(finished) << "Reset returned while the callback still ran";
  opener.join();
  canceller.join();

  // A callback may withdraw itself without waiting for itself.
  auto [own, cancel_own] = WithCancel(Context::Background());
  // Declared empty first so that the lambda can refer to it. The callback runs inside cancel_own
  // on this thread, so a Reset that waited for it would hang.
  Context::Callback self;
  self = own.OnDone([&] { self.Reset(); });
  cancel_own();
}

}  // namespace
}  // namespace vvz::core
