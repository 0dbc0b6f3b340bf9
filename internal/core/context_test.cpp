#include "internal/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/core/channel.h"

namespace vvz::core {
namespace {

using namespace std::chrono_literals;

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
  std::atomic<bool> fired{false};
  auto cb = ctx.OnDone([&] { fired = true; });
  for (int i = 0; i < 200 && !fired; i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded)) << "the first reason stays";
}

TEST(Context, ChildOfExpiredParentReportsDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), Millisecond * 10);
  auto [child, cancel_child] = WithTimeout(parent, Hour);
  EXPECT_EQ(child.Deadline(), parent.Deadline()) << "an earlier parent deadline wins";
  child.Wait();
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
}

TEST(Context, SleepEndsOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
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
  int runs = 0, withdrawn = 0;
  auto keep = ctx.OnDone([&] { runs++; });
  {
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
  static const int key = 0;
  auto [base, cancel] = WithCancel(Context::Background());
  Context valued = WithValue(base, &key, std::string("trace-1"));
  auto [child, cancel_child] = WithCancel(valued);
  ASSERT_NE(child.Value(&key), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*child.Value(&key)), "trace-1");
  auto [detached, cancel_detached] = Detached(child, Second * 10);
  cancel();
  EXPECT_TRUE(child.Err());
  EXPECT_FALSE(detached.Err()) << "a detached context ignores the parent's cancel";
  ASSERT_NE(detached.Value(&key), nullptr);
  ASSERT_TRUE(detached.Remaining());
  EXPECT_LE(*detached.Remaining(), Second * 10);
}

TEST(Context, CancelWakesBlockedReceive) {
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

}  // namespace
}  // namespace vvz::core
