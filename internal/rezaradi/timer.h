#pragma once
// A one-shot timer on a clock: its channel receives one value once the
// interval has passed (at once for an interval of zero or less). Dropping
// the timer stops it.

#include <memory>
#include <thread>

#include "internal/core/channel.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/duration.h"

namespace vvz::rezaradi {

class RetryTimer {
 public:
  RetryTimer(core::Clock& clock, core::Duration interval);
  ~RetryTimer();
  RetryTimer(const RetryTimer&) = delete;
  RetryTimer& operator=(const RetryTimer&) = delete;

  core::Channel<bool> C() const { return ch_; }

 private:
  core::Channel<bool> ch_{1};
  core::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace vvz::rezaradi
