/*
 * Runs an operation in a loop, giving each pass its own time-limited context and span beneath
 * those of the whole execution. The setters store a setting and return the same object, so calls
 * chain, and Exec reads the settings without changing them. A repeatable failure leads to a pause,
 * even on the final pass: three such failures cost three pauses before the last error is returned.
 */
#include "internal/retrier/retrier.h"

#include "internal/tracing/span.h"

namespace vvz::retrier {
namespace {

core::Error Attempt(const core::Context& ctx, const Operation& op, core::Duration timeout) {
  auto [attempt_ctx, cancel] = core::WithTimeout(ctx, timeout);
  auto [span_ctx, span] = tracing::Start(attempt_ctx);
  tracing::SpanEnd end(span);
  core::Error err = op(span_ctx);
  cancel();
  return span->SetError(err);
}

}  // namespace

Retrier New() { return Retrier(); }

Retrier& Retrier::WithFuncTimeout(core::Duration d) {
  timeout_func_ = d;
  return *this;
}

Retrier& Retrier::WithRetryTimeout(core::Duration d) {
  timeout_retry_ = d;
  return *this;
}

Retrier& Retrier::WithMaxRetries(int n) {
  max_retries_ = n;
  return *this;
}

Retrier& Retrier::OnAllErrors() {
  retry_on_all_errors_ = true;
  return *this;
}

Retrier& Retrier::WithClock(core::Clock& clock) {
  clock_ = &clock;
  return *this;
}

core::Error Retrier::Exec(const core::Context& ctx, const Operation& op) const {
  auto [exec_ctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  // Reporting success without ever running the operation would be a lie.
  int attempts = max_retries_ < 1 ? 1 : max_retries_;
  core::Error last;
  for (int i = 0; i < attempts; i++) {
    core::Error err = Attempt(exec_ctx, op, timeout_func_);
    if (!err) return {};
    if (!retry_on_all_errors_ && !core::Is(err, core::ErrDeadlineExceeded)) return span->SetError(err);
    // A failed pause ends the loop. The caller's own context error, if set, is preferred to the
    // one Sleep gave.
    if (auto ctx_err = clock_->Sleep(exec_ctx, timeout_retry_)) return ctx.Err() ? ctx.Err() : ctx_err;
    last = err;
  }
  return span->SetError(last);
}

}  // namespace vvz::retrier
