/*
 * Runs the keyed lock, the once guard and the fake clock under real threads. The threads share
 * locals by reference, so the final totals are read only after every thread is joined.
 */
#include "internal/core/sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/core/clock.h"

namespace vvz::core {
namespace {

TEST(KeyedMutex, SerialisesOneKeyOnly) {
  KeyedMutex<std::string> locks;
  // A plain int: only the lock on keeper_1 orders the increments, so 8 threads of 1000 rounds
  // reliably make 8000 only when one holder runs at a time.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; j++) {
        auto guard = locks.Lock("keeper_1");
        counter++;
      }
    });
  }
  {
    auto other = locks.Lock("keeper_2");  // never blocked by keeper_1
    EXPECT_GE(locks.Size(), 1u);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
  EXPECT_EQ(locks.Size(), 0u) << "unused keys are dropped";
}

TEST(Once, RunsOnce) {
  Once once;
  int runs = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) threads.emplace_back([&] { once.Do([&] { runs++; }); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
}

TEST(FakeClock, SleepAndTickerMoveOnlyWithAdvance) {
  FakeClock clock;
  Time start = clock.Now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    EXPECT_FALSE(clock.Sleep(Context::Background(), Second * 5));
    woke = true;
  });
  // Advancing before the sleeper is registered could count its 5 seconds from the later time and
  // leave it asleep for good.
  clock.BlockUntilSleepers(1);
  clock.Advance(Second * 4);
  EXPECT_FALSE(woke);
  clock.Advance(Second);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now().Sub(start), Second * 5);

  auto ticker = clock.NewTicker(Second);
  std::atomic<int> ticked{0};
  std::thread ticks([&] {
    for (int i = 0; i < 3; i++) {
      EXPECT_FALSE(ticker->Wait(Context::Background()));
      ticked++;
    }
  });
  // One step per tick: the ticker thread blocks, time moves, and the count rises before the next
  // advance, so no two ticks can merge.
  for (int i = 0; i < 3; i++) {
    clock.BlockUntilSleepers(1);
    clock.Advance(Second);
    while (ticked < i + 1) std::this_thread::yield();
  }
  ticks.join();

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(clock.Sleep(ctx, Hour), ErrCanceled));
}

}  // namespace
}  // namespace vvz::core
