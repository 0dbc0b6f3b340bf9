#pragma once
// A one-shot timer on a clock: its channel receives one value once the
// interval has passed (at once for an interval of zero or less). Dropping
// the timer stops it and waits for its task.

#include <memory>

#include "internal/core/channel.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/task_group.h"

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
  std::unique_ptr<core::TaskGroup> task_;
};

}  // namespace vvz::rezaradi
