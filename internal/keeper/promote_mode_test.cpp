// The pre-promote check: which instance states and terms set the keeper's
// flag, and what happens to the mode on the others.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "internal/entities/entitytest/recording_logger.h"
#include "internal/keeper/keeper.h"

namespace vvz::keeper {
namespace {

using entities::keeper::InstantState;

// Answers the check from memory. State and term stay fixed for the whole call, while the mode may
// change from one read to the next, which is how a case scripts what the re-checks inside a single
// call find.
class FakePromoteInfo final : public PromoteInfoGetter {
 public:
  InstantState state;
  int term = 1;
  std::deque<bool> modes;  // answers of successive reads; the last repeats
  int disabled = 0;

  core::Error DisablePrePromoteMode(const core::Context&) override {
    // Only counts the call and leaves modes alone, so a read made after it still gets the scripted
    // answer.
    ++disabled;
    return {};
  }
  core::Result<entities::keeper::InstantStatus> GetVelhaStatus(const core::Context&, int64_t id) override {
    entities::keeper::InstantStatus st;
    st.ID = static_cast<int>(id);
    st.State = state;
    st.Term = term;
    return st;
  }
  core::Result<bool> GetPrePromoteMode() override {
    // modes must hold at least one value, since front() on an empty deque is undefined. With
    // {true, false} the first read gives true and the later ones false; with {true} the mode never
    // goes off.
    bool v = modes.front();
    if (modes.size() > 1) modes.pop_front();
    return v;
  }
};

// One run of the check: what the instance shows.
struct Seen {
  InstantState state;
  // Compared by the keeper with the term it was repointed for: in the table a writable leader of
  // term 4 sets the flag after a repoint for 3, but not after one for 4 with the mode off.
  int term;
  std::deque<bool> modes;
};

TEST(CheckPromoteMode, TheFlagFollowsLeadershipAndTheModeNeverAStandby) {
  auto dir = adapter::os::NewManager()->MkdirTemp("", "promote-mode-*");
  ASSERT_TRUE(dir.has_value());
  Config cfg;
  cfg.DataDir = *dir;
  cfg.RepGroup = "shard-1";
  cfg.ID = 2;
  auto log = std::make_shared<entities::entitytest::RecordingLogger>();
  struct Case {
    const char* name;
    int64_t repointed;  // the term repointed for before the checks
    bool before;
    std::vector<Seen> checks;
    bool after;
    int disabled;
  };
  const std::vector<Case> cases = {
      {"a writable leader of a term not repointed for", 3, false, {{"LEADER_RW", 4, {false}}}, true, 0},
      {"a keeper that starts on a writable leader checks once", -1, false, {{"LEADER_RW", 1, {false}}}, true, 0},
      {"a leader of the term repointed for, mode off", 4, true, {{"LEADER_RW", 4, {false}}}, false, 0},
      {"a read-only leader waits for writes", 3, false, {{"LEADER_RO", 4, {false}}}, false, 0},
      {"a leader with the mode on through every re-check", 4, false, {{"LEADER_RO", 4, {true}}}, true, 0},
      {"a leader whose mode turns off while re-checked keeps the flag", 4, true, {{"LEADER_RO", 4, {true, true, false}}},
       true, 0},
      {"same, flag clear before", 4, false, {{"LEADER_RO", 4, {true, false}}}, false, 0},
      // The window of a switchover: the check read the state just before
      // velha's offer callback set the mode, and the promotion follows.
      {"the mode seen on in a follower, then the promotion", 3, false,
       {{"FOLLOWER", 3, {true}}, {"LEADER_RW", 4, {true, false}}}, true, 0},
      {"same, the mode cleared in between", 3, false,
       {{"FOLLOWER", 3, {true}}, {"FOLLOWER", 3, {true}}, {"LEADER_RW", 4, {false}}}, true, 1},
      {"a stray mode in a follower is left on the first time", 3, true, {{"FOLLOWER", 3, {true}}}, false, 0},
      {"and switched off when the next check finds it again", 3, false,
       {{"FOLLOWER", 3, {true}}, {"FOLLOWER", 3, {true}}}, false, 1},
      {"a follower whose mode went meanwhile is not switched off", 3, false,
       {{"FOLLOWER", 3, {true}}, {"FOLLOWER", 3, {false}}, {"FOLLOWER", 3, {true}}}, false, 0},
      {"a candidate waits", 3, false, {{"CANDIDATE", 4, {true}}}, false, 0},
      {"an offered follower waits", 3, false, {{"FOLLOWER_OFFERED", 3, {true}}, {"FOLLOWER_OFFERED", 3, {true}}},
       false, 0},
      {"a referee is left alone", 3, true, {{"REFEREE", 9, {true}}}, true, 0},
      {"a follower clears a flag left from before", 3, true, {{"FOLLOWER", 3, {false}}}, false, 0},
  };
  for (const auto& c : cases) {
    // A new keeper for each case keeps the flag, the repointed term and what an earlier check saw
    // from leaking into the next one. Within a case the same keeper runs all the checks, because
    // switching a stray mode off depends on the check before.
    Keeper k(cfg, nullptr, exec::NewFactory(), log, adapter::os::NewManager());
    k.setPrePromoteMode(c.before);
    k.setRepointedTerm(c.repointed);
    int disabled = 0;
    for (const auto& seen : c.checks) {
      // Each check gets its own fake and so its own sequence of modes. The fake's counter starts
      // at 0 again, hence the sum below: two follower checks with the mode on give 0 + 1 = 1.
      FakePromoteInfo info;
      info.state = seen.state;
      info.term = seen.term;
      info.modes = seen.modes;
      EXPECT_FALSE(k.CheckPromoteMode(core::Context::Background(), info)) << c.name;
      disabled += info.disabled;
    }
    // The flag is compared only after the last check of a case; what it was between the checks is
    // not looked at.
    EXPECT_EQ(k.prePromoteMode(), c.after) << c.name;
    EXPECT_EQ(disabled, c.disabled) << c.name;
  }
  // Cancelled during the re-checks: the context's error, the flag as it was.
  Keeper k(cfg, nullptr, exec::NewFactory(), log, adapter::os::NewManager());
  // Equals the fake's default term of 1, so this is a leader of the term repointed for, the
  // situation in which a mode that is on gets re-checked.
  k.setRepointedTerm(1);
  FakePromoteInfo info;
  info.state = "LEADER_RO";
  info.modes = {true};
  // The deadline has to fall inside the re-checks. With the mode on throughout, the same state
  // ends without an error and with the flag set, as a case above shows, so re-checks that took
  // less than 300 ms in total would make the next line fail.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), core::Millisecond * 300);
  EXPECT_TRUE(k.CheckPromoteMode(ctx, info));
  cancel();
  EXPECT_FALSE(k.prePromoteMode());
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace vvz::keeper
