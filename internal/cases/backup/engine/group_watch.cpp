#include "internal/cases/backup/engine/group_watch.h"

#include <chrono>

#include "internal/core/clock.h"
#include "internal/core/task_group.h"

namespace vvz::cases::backup::engine {
namespace {

// Probes until the watch is stopped (nil) or the group has been silent
// for the limit (the error naming it).
core::Error Watch(const core::Context& ctx, const std::string& group, const std::string& host,
                  const GroupWatch& watch, const GroupProbe& probe) {
  using Clock = std::chrono::steady_clock;
  auto answered = Clock::now();
  for (;;) {
    if (core::RealClock().Sleep(ctx, watch.tick)) return {};
    auto [pctx, cancel] = core::WithTimeout(ctx, watch.silence);
    auto err = probe(pctx);
    cancel();
    if (ctx.Done()) return {};
    if (!err) {
      answered = Clock::now();
      continue;
    }
    if (Clock::now() - answered >= watch.silence.chrono()) {
      return core::Errorw(err, "replication group {} on {} has not answered for {}: {}", group, host, watch.silence,
                          err);
    }
  }
}

}  // namespace

core::Error RunWatched(const core::Context& ctx, const std::string& group, const std::string& host,
                       const GroupWatch& watch, const GroupProbe& probe, const GroupWork& work) {
  core::TaskGroup tasks(ctx);
  // The watch ends with the work; its failure cancels the work.
  auto [wctx, stop] = core::WithCancel(tasks.ctx());
  tasks.Go([&, wctx = wctx](const core::Context&) { return Watch(wctx, group, host, watch, probe); });
  tasks.Go([&, stop = stop](const core::Context& c) {
    auto err = work(c);
    stop();
    return err;
  });
  auto err = tasks.Wait();
  stop();
  return err;
}

}  // namespace vvz::cases::backup::engine
