/*
 * Collects undo actions and runs them from last to first on a detached, time-limited context. One
 * mutex guards the list and stays locked during a whole rollback, so an Append from another thread
 * waits until it ends.
 */
#include "internal/adapter/rollback/stack.h"

#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::adapter::rollback {

Stack::Stack() : log_(logger::silent::New()) { queue_.reserve(16); }

Stack& Stack::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Stack& Stack::WithTimeout(core::Duration d) {
  timeout_ = d;
  return *this;
}

void Stack::Append(Action action) {
  std::lock_guard lock(m_);
  queue_.push_back(std::move(action));
}

core::Error Stack::Rollback(const core::Context& parent) {
  auto [sctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto [ctx, cancel] = core::Detached(sctx, timeout_);
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnExit{cancel};
  std::lock_guard lock(m_);
  std::vector<core::Error> failures;
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    // Calling an empty std::function would throw and skip the older actions.
    if (!*it) continue;
    if (core::Error err = (*it)(ctx)) {
      log_->Errorf("rollback: {}", err);
      failures.push_back(err);
    }
  }
  if (failures.empty()) return {};
  return span->SetError(core::Join(failures));
}

}  // namespace vvz::adapter::rollback
