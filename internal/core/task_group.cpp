#include "internal/core/task_group.h"

namespace vvz::core {

TaskGroup::TaskGroup(const Context& parent, size_t limit)
    : ctx_(Context::Background()), limit_(limit) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<Error(const Context&)> task) {
  {
    std::unique_lock lock(mu_);
    if (limit_ > 0) cv_.wait(lock, [&] { return running_ < limit_; });
    running_++;
  }
  threads_.emplace_back([this, task = std::move(task)] {
    Error err = task(ctx_);
    std::lock_guard lock(mu_);
    if (err && !first_) {
      first_ = err;
      cancel_();
    }
    running_--;
    cv_.notify_all();
  });
}

Error TaskGroup::Wait() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  std::lock_guard lock(mu_);
  return first_;
}

}  // namespace vvz::core
