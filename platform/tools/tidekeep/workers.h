#pragma once
// Workers: runs many small tasks (one per file) on a fixed number of
// threads of one task group. Go queues a task; Wait starts the threads,
// each taking the next queued task until none is left or one failed, and
// returns the first failure. A thread per file would cost more than
// copying a small file.

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

#include "internal/core/task_group.h"

namespace vvz::tidekeep {

class Workers {
 public:
  using Task = std::function<core::Error(const core::Context&)>;
  Workers(const core::Context& ctx, size_t threads) : ctx_(ctx), threads_(std::max<size_t>(1, threads)) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { (void)Wait(); }

  void Go(Task task) { tasks_.push_back(std::move(task)); }

  core::Error Wait() {
    if (tasks_.empty()) return ctx_.Err();
    std::atomic<size_t> next{0};
    core::TaskGroup group(ctx_);
    for (size_t w = 0; w < std::min(threads_, tasks_.size()); ++w)
      group.Go([&](const core::Context& ctx) -> core::Error {
        for (size_t i; (i = next.fetch_add(1)) < tasks_.size();) {
          if (auto err = ctx.Err()) return err;
          if (auto err = tasks_[i](ctx)) return err;
        }
        return {};
      });
    auto err = group.Wait();
    tasks_.clear();
    return err;
  }

 private:
  const core::Context& ctx_;
  size_t threads_;
  std::vector<Task> tasks_;
};

}  // namespace vvz::tidekeep
