#pragma once
// TaskGroup: runs tasks on their own threads under a shared context. The
// first task to fail cancels the others and its error is the one Wait
// returns; Wait always waits for every task, those started by tasks too.
// An optional limit bounds how many run at once: Go blocks until a slot is
// free, or returns at once without running the task when the group's
// context is done (Wait then reports the context's error). Go may be
// called from any task, a running task of the group included. The threads
// of tasks that have ended are joined by the next Go, so a long-lived
// group that starts tasks now and then holds no more threads than run.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "internal/core/context.h"

namespace vvz::core {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent, size_t limit = 0);
  ~TaskGroup();  // waits for the tasks
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: cancelled by the first failure or by the parent.
  const Context& ctx() const { return ctx_; }

  void Go(std::function<Error(const Context&)> task);
  Error Wait();

 private:
  Context ctx_;
  CancelFunc cancel_;
  size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  struct Worker {
    std::thread thread;
    bool ended = false;  // the task has returned; the thread is ending
  };
  // Joins the threads of the workers in the list (outside the lock).
  static void Join(std::list<Worker>& workers);

  size_t running_ = 0;
  Error first_;
  std::list<Worker> workers_;
};

}  // namespace vvz::core
