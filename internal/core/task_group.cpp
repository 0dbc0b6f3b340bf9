#include "internal/core/task_group.h"

namespace vvz::core {

TaskGroup::TaskGroup(const Context& parent, size_t limit)
    : ctx_(Context::Background()), limit_(limit) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Join(std::list<Worker>& workers) {
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

void TaskGroup::Go(std::function<Error(const Context&)> task) {
  std::list<Worker> ended;
  {
    // A slot frees when a task ends; the group's end frees the wait.
    Context::Callback wake;
    if (limit_ > 0) {
      wake = ctx_.OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
    }
    std::unique_lock lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), workers_, it);
      it = next;
    }
    if (limit_ > 0) {
      cv_.wait(lock, [&] { return running_ < limit_ || ctx_.Done(); });
      if (running_ >= limit_) {
        // The group is over: the task never runs, and Wait says why.
        if (!first_) first_ = ctx_.Err();
        lock.unlock();
        wake.Reset();
        Join(ended);
        return;
      }
    }
    running_++;
    // Started under the lock: Wait (or a task calling Go) sees every thread.
    Worker& worker = workers_.emplace_back();
    worker.thread = std::thread([this, &worker, task = std::move(task)] {
      Error err = task(ctx_);
      bool first = false;
      {
        std::lock_guard lock(mu_);
        if (err && !first_) first_ = err, first = true;
      }
      // Outside the lock: the cancel runs the group's done-callbacks.
      if (first) cancel_();
      std::lock_guard lock(mu_);
      running_--;
      worker.ended = true;
      cv_.notify_all();
    });
    lock.unlock();
    wake.Reset();
  }
  Join(ended);
}

Error TaskGroup::Wait() {
  // Tasks may start further tasks: join until none is left.
  for (;;) {
    std::list<Worker> batch;
    {
      std::lock_guard lock(mu_);
      if (workers_.empty()) return first_;
      batch.swap(workers_);
    }
    Join(batch);
  }
}

}  // namespace vvz::core
