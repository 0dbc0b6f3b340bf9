// A group's work watched for a silent primary: the work's own outcome
// while the group answers, a cancelled work and an error naming the group
// once it has been silent for the limit.

#include <gtest/gtest.h>

#include <atomic>

#include "internal/cases/backup/engine/group_watch.h"
#include "internal/core/clock.h"

namespace vvz::cases::backup::engine {
namespace {

using namespace std::chrono_literals;

enum class Group { Answers, SilentOnce, Refuses, Hangs };

TEST(RunWatchedTest, TheGroupsSilenceEndsTheWork) {
  struct Case {
    const char* name;
    Group group;
    core::Duration silence;
    bool workFails;
    std::string want;  // "" : no error
    bool cancelled;    // the work saw its context end
  } cases[] = {
      {"answering group, work done", Group::Answers, 10s, false, "", false},
      {"answering group, work failed", Group::Answers, 10s, true, "copy failed", false},
      {"one missed answer is not silence", Group::SilentOnce, 10s, false, "", false},
      {"refused connections", Group::Refuses, 50ms,  false,
       "replication group shard-2 on h2 has not answered for 50ms: connection refused", true},
      {"a host that never answers", Group::Hangs, 50ms, false,
       "replication group shard-2 on h2 has not answered for 50ms: context deadline exceeded", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> probes = 0;
    auto probe = [&](const core::Context& ctx) -> core::Error {
      const int n = ++probes;
      switch (c.group) {
        case Group::Answers: return {};
        case Group::SilentOnce: return n == 1 ? core::New("connection refused") : core::Error();
        case Group::Refuses: return core::New("connection refused");
        case Group::Hangs: ctx.Wait(); return ctx.Err();
      }
      return {};
    };
    bool cancelled = false;
    // A work that lasts until several probes have been made, or until it
    // is cancelled.
    auto work = [&](const core::Context& ctx) -> core::Error {
      while (probes < 5 || c.group == Group::Refuses || c.group == Group::Hangs) {
        if (core::RealClock().Sleep(ctx, 5ms)) {
          cancelled = true;
          return ctx.Err();
        }
      }
      return c.workFails ? core::New("copy failed") : core::Error();
    };
    auto err = RunWatched(core::Context::Background(), "shard-2", "h2", {.tick = 5ms, .silence = c.silence}, probe,
                          work);
    EXPECT_EQ(err ? err.Text() : "", c.want);
    EXPECT_EQ(cancelled, c.cancelled);
  }
}

TEST(RunWatchedTest, ACancelledRunEndsTheWorkWithTheContextsError) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto err = RunWatched(
      ctx, "shard-1", "h1", {.tick = 5ms, .silence = 10s}, [](const core::Context&) { return core::Error(); },
      [&, cancel = cancel](const core::Context& c) {
        cancel();
        c.Wait();
        return c.Err();
      });
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << (err ? err.Text() : "nil");
}

}  // namespace
}  // namespace vvz::cases::backup::engine
