/*
 * Sleeps in a background task and reports through a one-slot channel, so the send needs no waiting
 * receiver.
 */
#include "internal/rezaradi/timer.h"

namespace vvz::rezaradi {

RetryTimer::RetryTimer(core::Clock& clock, core::Duration interval) {
  if (interval.Nanoseconds() <= 0) {
    (void)ch_.TrySend(true);
    return;
  }
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel_ = cancel;
  task_ = std::make_unique<core::TaskGroup>(ctx);
  task_->Go([&c = clock, interval, ch = ch_](const core::Context& tctx) mutable {
    if (!c.Sleep(tctx, interval)) (void)ch.TrySend(true);
    return core::Error();
  });
}

RetryTimer::~RetryTimer() {
  // Empty when the interval was zero or less, since no task was started.
  if (cancel_) cancel_();
  task_.reset();
}

}  // namespace vvz::rezaradi
