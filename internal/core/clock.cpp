/*
 * Implements a time source that follows the steady clock and one that moves only through Advance.
 * In the fake, sleeps and ticks both end up in SleepUntil, which lists a Waiter under mu_ and
 * rechecks now_ after each wake. A test calls BlockUntilSleepers before Advance so that the task's
 * target time is already fixed when time moves.
 */
#include "internal/core/clock.h"

#include <algorithm>

#include "internal/core/waiter.h"

namespace vvz::core {
namespace {

class RealTicker final : public Ticker {
 public:
  explicit RealTicker(Duration period)
      : period_(period), next_(std::chrono::steady_clock::now() + period.chrono()) {}
  Error Wait(const Context& ctx) override {
    auto now = std::chrono::steady_clock::now();
    Error err = ctx.Sleep(Duration(next_ - now));
    if (err) return err;
    // Counted from the due time, not from now, so small wake-up delays do not add up.
    next_ += period_.chrono();
    // A slow reader skips the ticks it missed rather than bursting.
    now = std::chrono::steady_clock::now();
    // With a period of 10 and a tick due at 20, a reader coming at 57 gets 30, which is past, so
    // the next tick is 67.
    if (next_ < now) next_ = now + period_.chrono();
    return {};
  }

 private:
  Duration period_;
  std::chrono::steady_clock::time_point next_;
};

class RealClockImpl final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
  Error Sleep(const Context& ctx, Duration d) override { return ctx.Sleep(d); }
  std::unique_ptr<Ticker> NewTicker(Duration period) override { return std::make_unique<RealTicker>(period); }
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl* clock = new RealClockImpl();
  return *clock;
}

class FakeTicker final : public Ticker {
 public:
  FakeTicker(FakeClock* clock, Duration period) : clock_(clock), period_(period), next_(clock->Now().Add(period)) {}
  Error Wait(const Context& ctx) override {
    Error err = clock_->SleepUntil(ctx, next_);
    if (err) return err;
    // Missed ticks are kept here: after an Advance of three periods, three Waits return without
    // blocking.
    next_ = next_.Add(period_);
    return {};
  }

 private:
  FakeClock* clock_;
  Duration period_;
  Time next_;
};

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Error FakeClock::Sleep(const Context& ctx, Duration d) { return SleepUntil(ctx, Now().Add(d)); }

std::unique_ptr<Ticker> FakeClock::NewTicker(Duration period) {
  return std::make_unique<FakeTicker>(this, period);
}

Error FakeClock::SleepUntil(const Context& ctx, Time until) {
  if (auto err = ctx.Err()) return err;
  Waiter w;
  ctx.Subscribe(&w);
  {
    std::lock_guard lock(mu_);
    waiters_.push_back(&w);
    sleepers_++;
  }
  cv_.notify_all();
  Error result;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Time is checked before the context, so a sleeper that is due succeeds even if its context
      // has ended too.
      if (now_ >= until) break;
    }
    if ((result = ctx.Err())) break;
    w.Wait();
  }
  {
    std::lock_guard lock(mu_);
    // The Waiter lives on this stack and must leave the list before returning; Advance notifies
    // under the same lock.
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
    sleepers_--;
  }
  ctx.Unsubscribe(&w);
  return result;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
  // Wakes sleepers that are not yet due as well; they recheck now_ and wait again.
  for (Waiter* w : waiters_) w->Notify();
}

void FakeClock::BlockUntilSleepers(size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sleepers_ >= n; });
}

size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

}  // namespace vvz::core
