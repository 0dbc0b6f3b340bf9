#include "internal/core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/core/channel.h"

namespace vvz::core {
namespace {

TEST(TaskGroup, FirstErrorCancelsOthersAndIsReturned) {
  const Error ErrFirst = Sentinel("first");
  TaskGroup group(Context::Background());
  std::atomic<int> canceled{0};
  for (int i = 0; i < 4; i++) {
    group.Go([&](const Context& ctx) -> Error {
      Error err = ctx.Sleep(Hour);
      if (Is(err, ErrCanceled)) canceled++;
      return err;
    });
  }
  group.Go([&](const Context&) -> Error { return ErrFirst; });
  Error err = group.Wait();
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
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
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
    auto got = never.Recv(ctx);
    return got ? Error() : got.error();
  });
  cancel();
  EXPECT_TRUE(Is(group.Wait(), ErrCanceled));
}

}  // namespace
}  // namespace vvz::core
