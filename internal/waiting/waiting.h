#pragma once
// Waiting polls a set of tasks on a fixed interval, all tasks of a cycle at
// once, until every one reports done, one reports done with an error, or
// the context ends. Progress is drawn as status lines redrawn in place on a
// terminal (while the logger's level is one of the display levels), or
// written as log entries when standard output is not a terminal.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/logger/logger.h"

namespace vvz::waiting {

struct TactResult {
  bool done = false;
  std::string message;
  core::Error err;
};

class Task {
 public:
  virtual ~Task() = default;
  virtual std::string Name() const = 0;
  virtual TactResult Tact(const core::Context& ctx) = 0;
};
using TaskPtr = std::shared_ptr<Task>;

using NameFunc = std::function<std::string()>;
using TactFunc = std::function<TactResult(const core::Context&)>;

// A task from two functions; its Tact runs inside a tracing span that
// records the error.
TaskPtr NewTask(NameFunc name, TactFunc tact);

class Waiting {
 public:
  Waiting();

  Waiting& WithCheckInterval(core::Duration interval);
  // Replaces the set of levels at which lines are drawn on a terminal.
  Waiting& WithIndicatorLevels(std::vector<std::string> levels);
  Waiting& WithLogger(logger::LoggerPtr log);
  Waiting& WithTask(TaskPtr task);
  Waiting& WithSilentMode(bool silent);
  // The clock of the interval (tests).
  Waiting& WithClock(core::Clock* clock);

  core::Error Start(const core::Context& ctx);

 private:
  struct TaskStatus {
    bool end = false;
    std::string message;
    core::Error err;
    double duration = 0;
    bool printed = false;
  };
  enum class Mark { OK, Error, Running };

  bool LevelShown() const;
  std::string StatusText(const std::string& name, const std::string& message, double seconds);
  void ShowLine(Mark mark, const std::string& name, const std::string& message, const core::Error& err,
                double seconds);
  void Output(bool redraw);
  void OutputSilent();

  core::Duration interval_;
  std::set<std::string> display_levels_;
  logger::LoggerPtr log_;
  int64_t line_width_ = 0;
  std::vector<TaskPtr> tasks_;
  bool silent_ = false;
  core::Clock* clock_ = nullptr;

  std::vector<TaskStatus> statuses_;
  size_t spin_ = 0;
};

Waiting New();

}  // namespace vvz::waiting
