/*
 * Checks how a task group cleans up threads, passes on errors and cancellation, keeps its limit
 * and handles tasks that start tasks. Tasks capture locals by reference, some of them declared
 * after the group and so destroyed before it; each test therefore calls Wait itself and doesn't
 * leave that to the destructor.
 */
#include "internal/core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <string>

#include <pthread.h>

#include "internal/core/channel.h"

namespace vvz::core {
namespace {

// The virtual size of the process, from /proc/self/status.
size_t VmSizeBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line reads like "VmSize:   12345 kB": the label is cut off, stoull skips the blanks and
    // stops at the unit, and 1024 turns kB into bytes.
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A group that lives long and starts tasks now and then: the threads of
// the tasks that have ended are joined, their stacks given back.
TEST(TaskGroup, EndedTasksLeaveNoThreadBehind) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer keeps memory of its own for every thread it saw,
  // joined or not: the mapped size says nothing about stacks there.
  GTEST_SKIP() << "mapped size is not a measure under the thread sanitizer";
#endif
  // The default stack size of new threads is the unit of the check at the end.
  pthread_attr_t attr;
  size_t stack = 0;
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  ASSERT_GT(stack, 0u);

  TaskGroup group(Context::Background());
  Channel<int> done(1);
  auto one = [&] {
    // Receiving the value shows that the task got as far as its send, not that its thread has
    // ended; the next Go may still find it running.
    group.Go([&](const Context& ctx) { return done.Send(ctx, 1); });
    ASSERT_TRUE(done.Recv(Context::Background()));
  };
  // A few rounds first, so that what the first threads map once is already in the base figure.
  for (int i = 0; i < 4; i++) one();
  const size_t before = VmSizeBytes();
  constexpr int kTasks = 64;
  for (int i = 0; i < kTasks; i++) one();
  const size_t after = VmSizeBytes();
  // With 8 MiB stacks, 64 threads left unjoined would add about 512 MiB against a bound of 64 MiB.
  // The 8 stacks of slack allow for threads still ending.
  EXPECT_LT(after, before + 8 * stack) << "the stacks of ended tasks are still mapped";
  EXPECT_FALSE(group.Wait());
}

TEST(TaskGroup, FirstErrorCancelsOthersAndIsReturned) {
  const Error ErrFirst = Sentinel("first");
  TaskGroup group(Context::Background());
  std::atomic<int> canceled{0};
  for (int i = 0; i < 4; i++) {
    group.Go([&](const Context& ctx) -> Error {
      // An hour's sleep ends in time only if the failure of the fifth task cancels the context.
      Error err = ctx.Sleep(Hour);
      if (Is(err, ErrCanceled)) canceled++;
      return err;
    });
  }
  group.Go([&](const Context&) -> Error { return ErrFirst; });
  Error err = group.Wait();
  // The group records its first error before it cancels, so the ErrCanceled of the sleepers can't
  // take its place.
  EXPECT_EQ(err, ErrFirst);
  EXPECT_EQ(canceled, 4) << "Wait returns only after every task ended";
}

TEST(TaskGroup, LimitBoundsConcurrency) {
  TaskGroup group(Context::Background(), 2);
  std::atomic<int> running{0}, peak{0};
  for (int i = 0; i < 8; i++) {
    group.Go([&](const Context& ctx) -> Error {
      int now = ++running;
      int seen = peak.load();
      // Raises peak to now: a failed exchange reloads seen, and the loop ends once peak is at
      // least now.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Keeps tasks overlapping, so that a group without a limit would show a peak above 2.
      ctx.Sleep(Millisecond * 5);
      running--;
      return {};
    });
  }
  EXPECT_FALSE(group.Wait());
  EXPECT_LE(peak, 2);
}

TEST(TaskGroup, ParentCancelReachesTaskBlockedOnChannel) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Channel<int> never;
  TaskGroup group(parent);
  group.Go([&](const Context& ctx) -> Error {
    // Nothing sends on this channel, so only the context can end the receive.
    auto got = never.Recv(ctx);
    return got ? Error() : got.error();
  });
  cancel();
  EXPECT_TRUE(Is(group.Wait(), ErrCanceled));
}


TEST(TaskGroup, TasksStartTasks) {
  std::atomic<int> ran{0};
  TaskGroup group(Context::Background());
  for (int i = 0; i < 4; i++) {
    group.Go([&](const Context&) -> Error {
      for (int j = 0; j < 20; j++) {
        group.Go([&](const Context&) -> Error {
          ran++;
          return {};
        });
      }
      return {};
    });
  }
  EXPECT_FALSE(group.Wait());
  // 4 tasks start 20 each, and only the inner ones count. Their threads may join the list while
  // Wait is joining an earlier batch.
  EXPECT_EQ(ran, 80) << "Wait returned before the tasks that tasks started";
}

TEST(TaskGroup, LimitedGoReturnsOnceTheGroupIsDone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup group(parent, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  group.Go([&](const Context&) -> Error {
    // Holds the only slot and ignores the context, as a task stuck in a
    // call may.
    std::unique_lock lock(mu);
    // The timeout keeps a failing run from hanging: a Go that waited for the slot would take about
    // 5 seconds and miss the bound of 1.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
    return {};
  });
  // The slot is already taken here, as Go counts a task as running before it returns.
  cancel();
  std::atomic<bool> ran{false};
  auto start = std::chrono::steady_clock::now();
  group.Go([&](const Context&) -> Error {
    ran = true;
    return {};
  });
  auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_LT(took, std::chrono::seconds(1)) << "Go waited for a slot of a cancelled group";
  // The first task returns no error; this one was recorded by the second Go when it gave up.
  EXPECT_TRUE(Is(group.Wait(), ErrCanceled));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vvz::core
