#pragma once
// The process's runtime statistics in exposition form, under the stems of
// RuntimeStems(): memory ("runtime_memory_"), scheduler ("runtime_sched_")
// and thread count ("runtime_threads"). The process has no garbage
// collector and no task scheduler of its own, so those families are absent.

#include <string>

namespace vvz::metrics {

std::string RuntimeExposition();

}  // namespace vvz::metrics
