// The pre-promote check: which instance states may set the keeper's flag,
// and what happens to the mode on the others.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "internal/entities/entitytest/recording_logger.h"
#include "internal/keeper/keeper.h"

namespace vvz::keeper {
namespace {

using entities::keeper::InstantState;

class FakePromoteInfo final : public PromoteInfoGetter {
 public:
  InstantState state;
  std::deque<bool> modes;  // answers of successive reads; the last repeats
  int disabled = 0;

  core::Error DisablePrePromoteMode(const core::Context&) override {
    ++disabled;
    return {};
  }
  core::Result<entities::keeper::InstantStatus> GetVelhaStatus(const core::Context&, int64_t id) override {
    entities::keeper::InstantStatus st;
    st.ID = static_cast<int>(id);
    st.State = state;
    return st;
  }
  core::Result<bool> GetPrePromoteMode() override {
    bool v = modes.front();
    if (modes.size() > 1) modes.pop_front();
    return v;
  }
};

TEST(CheckPromoteMode, OnlyALeaderSetsTheFlag) {
  auto dir = adapter::os::NewManager()->MkdirTemp("", "promote-mode-*");
  ASSERT_TRUE(dir.has_value());
  Config cfg;
  cfg.DataDir = *dir;
  cfg.RepGroup = "shard-1";
  cfg.ID = 2;
  auto log = std::make_shared<entities::entitytest::RecordingLogger>();
  struct Case {
    const char* name;
    InstantState state;
    std::deque<bool> modes;
    bool before;
    bool after;
    int disabled;
  };
  const std::vector<Case> cases = {
      {"leader with the mode on through every re-check", "LEADER_RW", {true}, false, true, 0},
      {"leader whose mode turns off while re-checked keeps the flag", "LEADER_RO", {true, true, false}, true, true,
       0},
      {"same, flag clear before", "LEADER_RW", {true, false}, false, false, 0},
      {"a follower with the mode on leaves it and never sets the flag", "FOLLOWER", {true}, false, false, 1},
      {"a follower clears a flag left from before", "FOLLOWER", {true}, true, false, 1},
      {"a candidate waits", "CANDIDATE", {true}, false, false, 0},
      {"an offered follower waits", "FOLLOWER_OFFERED", {true}, false, false, 0},
      {"a referee is left alone", "REFEREE", {true}, true, true, 0},
      {"the mode off clears the flag", "LEADER_RW", {false}, true, false, 0},
  };
  for (const auto& c : cases) {
    Keeper k(cfg, nullptr, exec::NewFactory(), log, adapter::os::NewManager());
    k.setPrePromoteMode(c.before);
    FakePromoteInfo info;
    info.state = c.state;
    info.modes = c.modes;
    EXPECT_FALSE(k.CheckPromoteMode(core::Context::Background(), info)) << c.name;
    EXPECT_EQ(k.prePromoteMode(), c.after) << c.name;
    EXPECT_EQ(info.disabled, c.disabled) << c.name;
  }
  // Cancelled during the re-checks: the context's error, the flag as it was.
  Keeper k(cfg, nullptr, exec::NewFactory(), log, adapter::os::NewManager());
  FakePromoteInfo info;
  info.state = "LEADER_RW";
  info.modes = {true};
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), core::Millisecond * 300);
  EXPECT_TRUE(k.CheckPromoteMode(ctx, info));
  cancel();
  EXPECT_FALSE(k.prePromoteMode());
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace vvz::keeper
