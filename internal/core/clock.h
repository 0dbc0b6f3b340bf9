#pragma once
// Clock: the time source of timers, tickers and pauses. Production code
// uses RealClock(); tests hand a FakeClock to the component and move time
// forward with Advance, so nothing has to sleep.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/time.h"

namespace vvz::core {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Waits for the next tick; the context's error when it ends first.
  virtual Error Wait(const Context& ctx) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Pauses for d; the context's error when it ends first.
  virtual Error Sleep(const Context& ctx, Duration d) = 0;
  virtual std::unique_ptr<Ticker> NewTicker(Duration period) = 0;
};

// The process's real clock (shared, never destroyed).
Clock& RealClock();

// A clock that moves only when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::Unix(1700000000));
  Time Now() const override;
  Error Sleep(const Context& ctx, Duration d) override;
  std::unique_ptr<Ticker> NewTicker(Duration period) override;

  // Moves time forward and wakes the sleepers that are due.
  void Advance(Duration d);
  // Blocks until at least n tasks are sleeping on this clock.
  void BlockUntilSleepers(size_t n);
  size_t Sleepers() const;

 private:
  friend class FakeTicker;
  Error SleepUntil(const Context& ctx, Time until);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  size_t sleepers_ = 0;
  std::vector<Waiter*> waiters_;
};

}  // namespace vvz::core
