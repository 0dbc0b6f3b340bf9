#include "internal/rezaradi/timer.h"

namespace vvz::rezaradi {

RetryTimer::RetryTimer(core::Clock& clock, core::Duration interval) {
  if (interval.Nanoseconds() <= 0) {
    (void)ch_.TrySend(true);
    return;
  }
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel_ = cancel;
  thread_ = std::thread([&c = clock, ctx, interval, ch = ch_]() mutable {
    if (!c.Sleep(ctx, interval)) (void)ch.TrySend(true);
  });
}

RetryTimer::~RetryTimer() {
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vvz::rezaradi
