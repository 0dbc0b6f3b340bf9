#pragma once
// What an operator sees of a wait: the tasks of a Waiting watched, so that
// on a terminal where the Waiting draws nothing (the logger's level is not
// one of its indicator levels) a spinner keeps one summary line turning,
// and so that a wait its context ended names every unfinished task with
// its last status ("waiting node h2 start: daemon status: UNAVAILABLE:
// context canceled"; the context's error stays recognisable).
//
//   waiting::Progress progress;
//   auto w = waiting::New();
//   w.WithLogger(log).WithTask(progress.Watch(waiting::NewTask(name, tact)));
//   return progress.Run(ctx, w, log, {"debug"});

#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/logger/logger.h"
#include "internal/waiting/waiting.h"

namespace vvz::waiting {

class Progress {
 public:
  Progress();

  // The task, its answers noted.
  TaskPtr Watch(TaskPtr task);
  // Starts the wait; indicatorLevels are the Waiting's.
  core::Error Run(const core::Context& ctx, Waiting& w, const logger::LoggerPtr& log,
                  const std::vector<std::string>& indicatorLevels);

  // "1/3 done, <name>: <status>" of the first unfinished task.
  std::string Summary() const;
  // The unfinished tasks with their last statuses, "; " between them.
  std::string Unfinished() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vvz::waiting
