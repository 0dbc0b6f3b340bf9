/*
 * Checks the rules that callers of the keeper types lean on: the age limit of a status, who counts
 * as leader, which states are stable, how parameter sets compare and the default priority of an
 * endpoint. Time comes from a FakeClock placed relative to a fixed stamp, so the edge cases are
 * exact and no test waits.
 */
#include <gtest/gtest.h>

#include "internal/core/clock.h"
#include "internal/entities/keeper/keeper_info.h"

namespace vvz::entities::keeper {
namespace {

using core::Millisecond;
using core::Second;

TEST(KeeperFreshness, BoundIsFifteenSecondsInclusive) {
  const core::Time stamp = core::Time::Unix(1700000000);
  struct Case {
    std::string name;
    std::string updated;
    core::Duration age;
    bool fresh;
  };
  // The pair 15 s and 15.001 s pins the limit as inclusive and finer than whole seconds. The
  // other-zone case has a different text for the same instant, so its age is still 15 s.
  const std::vector<Case> cases = {
      {"just written", stamp.RFC3339(), core::Duration(), true},
      {"exactly 15 s", stamp.RFC3339(), Second * 15, true},
      {"15.001 s", stamp.RFC3339(), Second * 15 + Millisecond, false},
      {"in the future", stamp.RFC3339(), -Second * 60, true},
      {"other zone, 15 s", stamp.In(3 * 3600).RFC3339(), Second * 15, true},
      {"empty", "", core::Duration(), false},
      {"unparsable", "yesterday", core::Duration(), false},
  };
  for (const auto& c : cases) {
    // The clock moves and the stamp stays, so an age of -60 s puts now a minute before the stamp.
    core::FakeClock clock(stamp.Add(c.age));
    KeeperInfo info;
    info.Updated = c.updated;
    EXPECT_EQ(info.IsUpdated(clock), c.fresh) << c.name;
  }
}

TEST(KeeperFreshness, UpdateStampsToTheSecondInLocalTime) {
  core::FakeClock clock(core::Time::Unix(1700000000, 750000000));
  KeeperInfo info;
  info.Update(clock);
  // The clock stands at .75 s, yet the expected text is that of the whole second.
  EXPECT_EQ(info.Updated, core::Time::Unix(1700000000).Local().RFC3339());
  EXPECT_TRUE(info.IsUpdated(clock));
  // The age is now 16.75 s: 16 s of advance plus the 0.75 s cut from the stamp.
  clock.Advance(Second * 16);
  EXPECT_FALSE(info.IsUpdated(clock));
}

TEST(KeeperLeader, LeaderTests) {
  const core::Time stamp = core::Time::Unix(1700000000);
  core::FakeClock clock(stamp.Add(Second * 10));

  // The status is only 10 s old, so the second check fails because of State and not because of
  // age.
  PostgresState follower_was_leader{.State = StateFollower, .LastKnownState = StateLeaderRO};
  EXPECT_TRUE(follower_was_leader.IsLeader());
  EXPECT_FALSE(follower_was_leader.IsCurrentLeader(stamp, clock));

  PostgresState rw{.State = StateLeaderRW};
  EXPECT_TRUE(rw.IsCurrentLeader(stamp, clock));
  // Moving the stamp back 6 s makes the age 10 + 6 = 16 s, past the limit.
  EXPECT_FALSE(rw.IsCurrentLeader(stamp.Add(-Second * 6), clock)) << "16 s old";
  PostgresState ro{.State = StateLeaderRO};
  EXPECT_TRUE(ro.IsCurrentLeader(stamp, clock));
  EXPECT_FALSE(PostgresState{.State = StateReferee}.IsLeader());

  // This is the free function on KeeperState, not the PostgresState method; it compares texts, so
  // a KeeperState holding "LEADER_RW" passes.
  EXPECT_FALSE(IsLeader(KeeperStateNormal));
  EXPECT_TRUE(IsLeader(KeeperState("LEADER_RW")));
}

TEST(KeeperStates, StableStates) {
  for (const auto& s : {StateLeaderRW, StateFollower, StateReferee}) EXPECT_TRUE(IsStableState(s)) << s;
  // LEADER_RO belongs here although it is a leader state, and so does the empty state.
  for (const auto& s : {StateLeaderRO, StateRefereeWithWal, StateNodeError, StateUninitialized, InstantState("")}) {
    EXPECT_FALSE(IsStableState(s)) << s;
  }
  EXPECT_EQ(StateLeaderRW.String(), "LEADER_RW");
  EXPECT_EQ(RoleRefereeWithWal.String(), "referee-with-wal");
}

TEST(KeeperParameters, EqualsAndDiff) {
  const Parameters absent;
  const Parameters empty = ParameterMap{};
  // An absent set differs from an empty one here, while Diff below finds no names between the two.
  EXPECT_FALSE(Equals(absent, empty));
  EXPECT_TRUE(Equals(absent, absent));
  EXPECT_TRUE(Equals(Parameters(ParameterMap{{"a", "1"}, {"b", "2"}}), Parameters(ParameterMap{{"b", "2"}, {"a", "1"}})));
  EXPECT_FALSE(Equals(Parameters(ParameterMap{{"a", "1"}}), Parameters(ParameterMap{{"a", "2"}})));

  using Names = std::vector<std::string>;
  // "a" is equal on both sides and left out, "b" has a new value and "c" exists only in the second
  // set.
  EXPECT_EQ(Diff(ParameterMap{{"a", "1"}, {"b", "2"}}, ParameterMap{{"a", "1"}, {"b", "3"}, {"c", "4"}}),
            (Names{"b", "c"}));
  EXPECT_EQ(Diff(ParameterMap{{"a", "1"}}, ParameterMap{}), (Names{"a"}));
  EXPECT_EQ(Diff(ParameterMap{{"z", "1"}}, ParameterMap{{"a", "1"}}), (Names{"a", "z"})) << "the other's names first";
  EXPECT_TRUE(Diff(ParameterMap{{"a", "1"}}, ParameterMap{{"a", "1"}}).empty());
  EXPECT_TRUE(Diff(absent, empty).empty());
}

TEST(KeeperEndpoint, AbsentPriorityIsZero) {
  auto e = NewEndpoint("10.0.0.1", "5432", "25432", "8000", std::nullopt, "keeper_1");
  EXPECT_EQ(e.Priority, 0);
  EXPECT_EQ(e.KeeperID, "keeper_1");
  // A given priority passes through unchanged.
  EXPECT_EQ(NewEndpoint("h", "1", "2", "3", 7, "keeper_2").Priority, 7);
}

}  // namespace
}  // namespace vvz::entities::keeper
