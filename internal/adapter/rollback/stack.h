#pragma once
// Stack: the undo actions an operation collects while it changes things,
// run newest first when it has to give up.
//
//   rollback::Stack undo;
//   undo.Append([&](const core::Context& ctx) { return dropSlot(ctx); });
//   ...
//   if (err) err = core::Join({err, undo.Rollback(ctx)});

#include <functional>
#include <mutex>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/logger/logger.h"

namespace vvz::adapter::rollback {

using Action = std::function<core::Error(const core::Context&)>;

class Stack {
 public:
  Stack();

  // Replaces the logger unless log is empty.
  Stack& WithLogger(logger::LoggerPtr log);
  // How long the actions may take together (default 60 s).
  Stack& WithTimeout(core::Duration d);

  void Append(Action action);

  // Runs every action, the last appended first, even after failures; each
  // failure is logged and all of them are returned joined (newest first).
  // The actions run on a context of their own, bounded by the timeout and
  // not ended by ctx: an interrupted command still undoes its work. The
  // actions stay on the stack. An action must not use its own stack.
  core::Error Rollback(const core::Context& ctx);

 private:
  std::vector<Action> queue_;
  logger::LoggerPtr log_;
  core::Duration timeout_ = std::chrono::seconds(60);
  std::mutex m_;
};

inline Stack New() { return Stack(); }

}  // namespace vvz::adapter::rollback
