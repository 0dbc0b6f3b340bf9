#pragma once
// The daemon's signals: SIGINT and SIGTERM stop it (the first one; later
// ones change nothing), SIGUSR1 prints the stacks of all its threads to
// standard output. The signals are blocked in every thread and taken by
// one task, so none of them ever ends the process by itself.

#include <functional>
#include <string>

#include "internal/core/context.h"
#include "internal/logger/logger.h"

namespace vvz::cmd::rezaradi {

// The stack dump is cut at this size.
inline constexpr size_t kStackDumpLimit = 40960;

// Blocks the three signals in the calling thread; call it before any other
// thread exists, so that every thread inherits the mask.
void BlockSignals();

// Takes the signals until ctx ends: the first SIGINT or SIGTERM calls
// stop, SIGUSR1 writes DumpStacks() to standard output.
void HandleSignals(const core::Context& ctx, const std::function<void()>& stop, const logger::LoggerPtr& log);

// The stacks of every thread of the process, one block per thread, cut
// at limit bytes.
std::string DumpStacks(size_t limit = kStackDumpLimit);

}  // namespace vvz::cmd::rezaradi
