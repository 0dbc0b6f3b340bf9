/*
 * Checks the rollback stack's promises: reverse order, going on after failures, joined errors,
 * actions that stay for another run, and a context that keeps the caller's values but not its
 * cancellation. The first and third tests go through RollbackOf, which records what ran, what was
 * returned and what was logged; the others build a stack directly.
 */
#include "internal/adapter/rollback/stack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/entities/entitytest/recording_logger.h"

namespace vvz::adapter::rollback {
namespace {

struct Step {
  std::string name;
  bool fails = false;
};

struct Outcome {
  std::vector<std::string> order;
  core::Error result;
  std::vector<std::string> logged;
};

// Builds a stack whose actions note their names, then rolls it back the given number of times. The
// order and the log add up over all the runs, while result is that of the last run only.
Outcome RollbackOf(const std::vector<Step>& steps, int times = 1) {
  auto log = entities::entitytest::NewRecordingLogger();
  Outcome run;
  Stack s;
  s.WithLogger(log).WithLogger(nullptr);  // an empty logger keeps the given one
  for (const auto& step : steps) {
    // run is captured by reference and must outlive the actions, so it is declared before the
    // stack.
    s.Append([&run, step](const core::Context&) -> core::Error {
      run.order.push_back(step.name);
      if (step.fails) return core::Errorf("undo {} failed", step.name);
      return {};
    });
  }
  for (int i = 0; i < times; ++i) run.result = s.Rollback(core::Context::Background());
  run.logged = log->Messages(logger::Level::Error);
  return run;
}

TEST(RollbackStackTest, RunsNewestFirstAndReportsEveryFailure) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string want;  // "" for no error
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "", {}},
      {"all succeed", {{"A"}, {"B"}, {"C"}}, "", {}},
      {"newest fails, oldest succeeds", {{"A"}, {"B"}, {"C", true}}, "undo C failed", {"rollback: undo C failed"}},
      {"oldest fails", {{"A", true}, {"B"}, {"C"}}, "undo A failed", {"rollback: undo A failed"}},
      {"two failing steps",
       {{"A"}, {"B", true}, {"C", true}},
       "undo C failed\nundo B failed",
       {"rollback: undo C failed", "rollback: undo B failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = RollbackOf(c.steps);
    std::vector<std::string> want_order;
    // Every step is expected, failing or not, in the reverse of the order it was appended.
    for (auto it = c.steps.rbegin(); it != c.steps.rend(); ++it) want_order.push_back(it->name);
    EXPECT_EQ(run.order, want_order);
    // An empty error has to match the "" of the cases without a failure.
    EXPECT_EQ(run.result ? run.result.Text() : "", c.want);
    EXPECT_EQ(run.logged, c.logged);
  }
}

TEST(RollbackStackTest, FailuresStayRecognisable) {
  const core::Error first = core::Sentinel("slot busy");
  const core::Error second = core::Sentinel("role missing");
  Stack s;
  s.Append([&](const core::Context&) { return core::Wrap(first, "drop slot"); });
  // A success between two failures must leave no trace in the joined text, not even an empty line.
  s.Append([](const core::Context&) { return core::Error(); });
  s.Append([&](const core::Context&) { return core::Wrap(second, "drop role"); });
  core::Error err = s.Rollback(core::Context::Background());
  ASSERT_TRUE(err);
  // Both causes must still be found through the wrapping and the join, not just in the text.
  EXPECT_TRUE(core::Is(err, first));
  EXPECT_TRUE(core::Is(err, second));
  EXPECT_EQ(err.Text(), "drop role: role missing\ndrop slot: slot busy");
}

TEST(RollbackStackTest, ActionsStayForASecondRollback) {
  Outcome run = RollbackOf({{"A"}, {"B", true}}, 2);
  // The failure of B keeps neither A nor the second round from running.
  EXPECT_EQ(run.order, (std::vector<std::string>{"B", "A", "B", "A"}));
  EXPECT_EQ(run.result.Text(), "undo B failed");
}

TEST(RollbackStackTest, ActionsSeeTheCallersContextValues) {
  // The address of key identifies the value, so setter and reader must use the same object.
  static const int key = 0;
  core::Context ctx = core::WithValue(core::Context::Background(), &key, std::string("v"));
  std::string seen;
  Stack s;
  s.Append([&](const core::Context& c) {
    if (const std::any* v = c.Value(&key)) seen = std::any_cast<std::string>(*v);
    return core::Error();
  });
  EXPECT_FALSE(s.Rollback(ctx));
  EXPECT_EQ(seen, "v");
}

// An interrupted command still undoes its work: the actions run on a
// context that the caller's cancellation does not end, and that ends by
// itself once the stack's time is up.
TEST(RollbackStackTest, ActionsRunOnABoundedContextOfTheirOwn) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the rollback starts, so an action that got the caller's cancellation would
  // already see an error in atStart.
  cancel();
  Stack s;
  // Long enough that a loaded machine starts the action well within it.
  s.WithTimeout(std::chrono::seconds(2));
  core::Error atStart, afterWait;
  s.Append([&](const core::Context& c) {
    atStart = c.Err();
    // Asks for far more than the 2 s the stack allows, so the sleep can only end early through the
    // deadline.
    afterWait = c.Sleep(std::chrono::seconds(30));
    return core::Error();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Rollback(ctx));
  EXPECT_FALSE(atStart) << atStart.Text();
  EXPECT_TRUE(core::Is(afterWait, core::ErrDeadlineExceeded)) << afterWait.Text();
  // 20 s lies between the 2 s timeout and the 30 s sleep: a slow machine still passes, a sleep
  // that ran to its end does not.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

}  // namespace
}  // namespace vvz::adapter::rollback
