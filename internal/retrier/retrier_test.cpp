/*
 * Checks the retry loop from three sides: a table of outcomes, a cancellation that lands in a
 * pause, and an attempt that outlives its time-out. The table uses a clock that returns from
 * pauses at once and records them. The other two use a fake clock and a second thread, because
 * there Exec really blocks until the test cancels or advances time.
 */
#include "internal/retrier/retrier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vvz::retrier {
namespace {

using namespace std::chrono_literals;

inline const core::Error ErrBoom = core::Sentinel("boom");

struct Case {
  const char* name;
  bool all_errors;
  int max_retries;
  core::Error (*fail)(int call);  // the error of each call (1-based), none for success
  int want_calls;
  int want_pauses;
  core::Error want;  // compared by identity through wrapping
};

core::Error Always(int) { return ErrBoom; }
core::Error TimesOut(int) { return core::Wrap(core::ErrDeadlineExceeded, "get key"); }
// Call 1 fails and call 2 succeeds, so the retry loop should stop after one pause.
core::Error SecondWorks(int call) { return call < 2 ? ErrBoom : core::Error(); }
core::Error Works(int) { return {}; }

// A clock whose pauses pass at once and are written down.
struct PauseRecorder final : core::Clock {
  core::Time Now() const override { return now; }
  core::Error Sleep(const core::Context& ctx, core::Duration d) override {
    pauses.push_back(d);
    now = now.Add(d);
    // With a live context this is no error, so the loop under test carries on as after a completed
    // pause.
    return ctx.Err();
  }
  std::unique_ptr<core::Ticker> NewTicker(core::Duration) override { return nullptr; }
  core::Time now = core::Time::Unix(1700000000);
  std::vector<core::Duration> pauses;
};

TEST(Retrier, AttemptsPausesAndResult) {
  const Case cases[] = {
      {"first success runs once", false, 5, Works, 1, 0, {}},
      {"ordinary error is not repeated", false, 5, Always, 1, 0, ErrBoom},
      {"wrapped time-out is repeated", false, 4, TimesOut, 4, 4, core::ErrDeadlineExceeded},
      {"all errors: three attempts, three pauses", true, 3, Always, 3, 3, ErrBoom},
      {"all errors: success on the second", true, 3, SecondWorks, 2, 1, {}},
      {"zero attempts still runs the operation", true, 0, Always, 1, 1, ErrBoom},
      {"zero attempts reports the success it saw", true, 0, Works, 1, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PauseRecorder clock;
    auto r = New().WithMaxRetries(c.max_retries).WithRetryTimeout(2s).WithClock(clock);
    if (c.all_errors) r.OnAllErrors();
    int calls = 0;
    // The increment comes first, so the first call passes 1, as the fail functions expect.
    core::Error got = r.Exec(core::Context::Background(), [&](const core::Context&) { return c.fail(++calls); });
    EXPECT_EQ(calls, c.want_calls);
    // The parentheses build want_pauses copies of 2 s: 3 gives three equal entries, 0 an empty
    // list.
    EXPECT_EQ(clock.pauses, std::vector<core::Duration>(c.want_pauses, core::Duration(2s)));
    if (c.want) EXPECT_TRUE(core::Is(got, c.want)) << got.Text();
    else EXPECT_FALSE(got) << got.Text();
  }
}

TEST(Retrier, CancelDuringPauseReturnsCancellation) {
  core::FakeClock clock;
  auto r = New().WithMaxRetries(5).OnAllErrors().WithClock(clock);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::atomic<int> calls{0};
  core::Error got;
  // The context is copied into the thread's lambda by its own capture, while got and calls are
  // shared by reference.
  std::thread runner([&, ctx = ctx] {
    got = r.Exec(ctx, [&](const core::Context&) {
      ++calls;
      return ErrBoom;
    });
  });
  // Waiting for a sleeper proves that attempt 1 has failed and the pause has begun, so the
  // cancellation cannot arrive earlier.
  clock.BlockUntilSleepers(1);
  cancel();
  // got is a plain variable written by the thread, so it may be read only after the join.
  runner.join();
  EXPECT_EQ(got, core::ErrCanceled) << got.Text();
  EXPECT_EQ(calls.load(), 1) << "no attempt after the cancellation";
}

TEST(Retrier, AttemptOutlivingItsTimeoutSeesDeadline) {
  core::FakeClock clock;
  auto r = New().WithFuncTimeout(20ms).WithMaxRetries(1).WithClock(clock);
  EXPECT_EQ(r.GetFuncTimeout(), core::Duration(20ms));
  core::Error seen;
  std::thread releaser([&] {
    clock.BlockUntilSleepers(1);
    // Even a single failed attempt is followed by the default 1 s pause. Advancing the fake clock
    // by that much lets Exec return.
    clock.Advance(1s);
  });
  auto got = r.Exec(core::Context::Background(), [&](const core::Context& ctx) {
    ctx.Wait();
    seen = ctx.Err();
    return seen;
  });
  releaser.join();
  EXPECT_EQ(seen, core::ErrDeadlineExceeded);
  EXPECT_EQ(got, core::ErrDeadlineExceeded);
}

}  // namespace
}  // namespace vvz::retrier
