// The catch-up rule of the move job, and the names it uses.

#include "internal/cluster/rebalance/job.h"

#include <gtest/gtest.h>

namespace vvz::cluster::rebalance {
namespace {

using namespace std::chrono_literals;

TEST(CheckRebalanceStucked, Cases) {
  struct Case {
    core::Duration since;
    int64_t start, lag;
    bool stuck;
  };
  const std::vector<Case> cases = {
      {61s, 5000000, 5000000, true},   // not below its start after 60 s
      {61s, 5000000, 6000000, true},   // grown
      {61s, 5000000, 4999999, false},  // one byte below: still moving
      {60s, 5000000, 5000000, false},  // not more than 60 s
      {10s, 5000000, 5000000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckRebalanceStucked(c.since, 60s, c.start, c.lag), c.stuck) << c.lag;
  EXPECT_EQ(kMaxLagBeforeBlock, 1048576);
}

TEST(Job, Names) {
  EXPECT_EQ(CopyObjectName(2), "korvane_copy_2");
  Task move{TaskKind::Move, 1, "", 2, "", "public", "orders", 3};
  EXPECT_EQ(Job(1, nullptr, nullptr, move).calcTabname(), "orders_3");
  Task copy{TaskKind::Copy, 1, "", 2, "", "public", "g", -1};
  EXPECT_EQ(Job(1, nullptr, nullptr, copy).calcTabname(), "g");
  Task odd{static_cast<TaskKind>(5), 1, "", 2, "", "public", "g", -1};
  EXPECT_EQ(Job(1, nullptr, nullptr, odd).calcTabname(), "");
}

}  // namespace
}  // namespace vvz::cluster::rebalance
