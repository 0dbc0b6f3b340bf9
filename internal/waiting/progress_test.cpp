/*
 * Runs whole waits with a short check interval and compares the returned error and the summary.
 * One test ends the wait through its context, the other through the tasks' own answers.
 */
#include "internal/waiting/progress.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/waiting/test_logger.h"

namespace vvz::waiting {
namespace {

using namespace std::chrono_literals;

TaskPtr Answering(const char* name, TactResult answer) {
  return NewTask([name] { return name; }, [answer](const core::Context&) { return answer; });
}

TEST(ProgressTest, AnEndedContextNamesTheUnfinishedTasks) {
  auto log = std::make_shared<testing::RecordingLogger>("debug");
  Progress p;
  auto w = New();
  w.WithCheckInterval(10ms).WithLogger(log);
  // The wait is ended once every task has answered at least once.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The tasks hold references to these counters, which must outlive the wait; atomics keep the
  // counts right if tasks answer on different threads.
  std::atomic<int> answered[3] = {0, 0, 0};
  auto counted = [&](const char* name, int i, TactResult answer) {
    // i and answer are copied because they are parameters of counted, which has returned by the
    // time the task runs.
    return NewTask([name] { return name; }, [&, i, answer](const core::Context&) {
      ++answered[i];
      if (answered[0] && answered[1] && answered[2]) cancel();
      return answer;
    });
  };
  w.WithTask(p.Watch(counted("h1", 0, {.done = true, .message = "success", .err = {}})));
  // Carries both a message and an error to show that the error becomes the status.
  w.WithTask(p.Watch(counted("h2", 1, {.done = false, .message = "ignored", .err = core::New("daemon status: UNAVAILABLE")})));
  w.WithTask(p.Watch(counted("h3", 2, {})));
  EXPECT_EQ(p.Summary(), "0/3 done, h1: waiting");
  auto err = p.Run(ctx, w, log, {"debug"});
  cancel();
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();
  // h1 is done and left out; h3 answered with neither message nor error, so it stands by name
  // alone.
  EXPECT_EQ(err.Text(), "h2: daemon status: UNAVAILABLE; h3: context canceled");
  EXPECT_EQ(p.Summary(), "1/3 done, h2: daemon status: UNAVAILABLE");
}

TEST(ProgressTest, OtherEndsComeBackAsTheyAre) {
  auto log = std::make_shared<testing::RecordingLogger>("info");
  const auto refused = core::New("daemon status: INVALID_CLUSTER");
  {
    Progress p;
    auto w = New();
    w.WithCheckInterval(10ms).WithLogger(log);
    w.WithTask(p.Watch(Answering("h1", {.done = true, .message = {}, .err = refused})));
    w.WithTask(p.Watch(Answering("h2", {})));
    // A done answer with an error ends the wait. The context is still live, so the error comes
    // back equal, without h2 being named.
    EXPECT_EQ(p.Run(core::Context::Background(), w, log, {"debug"}), refused);
  }
  {
    Progress p;
    auto w = New();
    w.WithCheckInterval(10ms).WithLogger(log);
    w.WithTask(p.Watch(Answering("h1", {.done = true, .message = "success", .err = {}})));
    EXPECT_FALSE(p.Run(core::Context::Background(), w, log, {"debug"}));
    EXPECT_EQ(p.Summary(), "h1: success");
  }
}

}  // namespace
}  // namespace vvz::waiting
