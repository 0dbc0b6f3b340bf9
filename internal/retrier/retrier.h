#pragma once
// Retrier: runs an operation under a per-attempt time-out and repeats it
// after a pause when it fails, up to a maximum number of attempts.
//
//   auto r = retrier::New().WithFuncTimeout(5s).WithMaxRetries(5).OnAllErrors();
//   auto err = r.Exec(ctx, [&](const core::Context& attempt) { return kv.Get(attempt, key); });
//
// Without OnAllErrors only attempts that ran out of time (an error that is
// or wraps core::ErrDeadlineExceeded) are repeated.

#include <functional>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"

namespace vvz::retrier {

using Operation = std::function<core::Error(const core::Context&)>;

// What a holder of a retrier needs of it.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual core::Error Exec(const core::Context& ctx, const Operation& op) const = 0;
  virtual core::Duration GetFuncTimeout() const = 0;
};

class Retrier final : public Executor {
 public:
  Retrier() = default;

  Retrier& WithFuncTimeout(core::Duration d);
  Retrier& WithRetryTimeout(core::Duration d);
  // Fewer than one attempt is taken as one: the operation always runs.
  Retrier& WithMaxRetries(int n);
  Retrier& OnAllErrors();
  // The clock of the pauses (the real clock unless set).
  Retrier& WithClock(core::Clock& clock);

  // No error on the first success; otherwise the error that ended the
  // retries, or the context's error when it ended during a pause.
  core::Error Exec(const core::Context& ctx, const Operation& op) const override;
  core::Duration GetFuncTimeout() const override { return timeout_func_; }

 private:
  core::Duration timeout_func_ = core::Second * 5;
  core::Duration timeout_retry_ = core::Second;
  int max_retries_ = 5;
  bool retry_on_all_errors_ = false;
  core::Clock* clock_ = &core::RealClock();
};

// A retrier with the defaults: 5 s per attempt, 1 s pause, 5 attempts,
// repeats only time-outs.
Retrier New();

}  // namespace vvz::retrier
