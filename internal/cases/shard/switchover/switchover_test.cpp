// The choice of the keeper to promote.

#include <gtest/gtest.h>

#include "internal/cases/shard/switchover/switchover.h"
#include "internal/entities/keeper/states.h"

namespace vvz::cases::shard::switchover {
namespace {

namespace ek = entities::keeper;

// A fresh document is stamped through Update(). A stale one carries a fixed date in 2001, so it is
// out of date on every run under the real clock that PickKeeper takes by default.
KeeperInfo K(int id, const char* host, const ek::InstantState& state, bool healthy, bool fresh = true) {
  KeeperInfo k;
  k.ID = id;
  k.UID = "keeper_" + std::to_string(id);
  k.PostgresState = ek::PostgresState{};
  k.PostgresState->ListenAddress = host;
  k.PostgresState->State = state;
  k.PostgresState->Healthy = healthy;
  if (fresh) {
    k.Update();
  } else {
    k.Updated = "2001-02-03T04:05:06Z";
  }
  return k;
}

TEST(PickKeeperTest, Table) {
  // No PostgresState is set here, so the choice must also cope with a keeper that has reported no
  // instance.
  KeeperInfo bare;
  bare.ID = 9;
  // Without a host the walk passes 9 (no state), 1 (leader), 2 (unhealthy) and 6 (stale) before it
  // takes 3. Keeper 4 is just as fit, which shows that the order of the documents decides.
  const std::vector<KeeperInfo> keepers = {bare,
                                           K(1, "a", ek::StateLeaderRW, true),
                                           K(2, "b", ek::StateFollower, false),
                                           K(6, "f", ek::StateFollower, true, false),
                                           K(3, "c", ek::StateFollower, true),
                                           K(4, "d", ek::StateFollower, true),
                                           K(5, "e", ek::StateReferee, true)};
  struct Case {
    std::string host;
    int want;  // 0: refused
    core::Error err;
  };
  for (const auto& c : std::vector<Case>{
           {"", 3, {}},
           {"d", 4, {}},
           {"a", 0, ErrNewMasterUnavailable},  // the leader
           {"b", 0, ErrNewMasterUnavailable},  // unhealthy
           {"e", 0, ErrNewMasterUnavailable},  // a referee
           {"f", 0, ErrNewMasterUnavailable},  // its keeper's document is stale
           {"z", 0, ErrNewMasterUnavailable},  // not in the group
       }) {
    SCOPED_TRACE(c.host);
    auto got = PickKeeper(keepers, c.host);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->ID, c.want);
    } else {
      ASSERT_FALSE(got);
      // Compared by identity, not by text, because the refusal for "f" adds details after the
      // sentinel's own words.
      EXPECT_TRUE(core::Is(got.error(), c.err));
    }
  }
  EXPECT_EQ(PickKeeper(keepers, "f").error().Text(),
            "new master unavailable to switch: the status of its keeper keeper_6 is stale (updated "
            "2001-02-03T04:05:06Z)");
  // Without a host the first fresh follower; a stale one alone is none.
  auto none = PickKeeper({bare, K(1, "a", ek::StateLeaderRW, true), K(2, "b", ek::StateFollower, false),
                          K(6, "f", ek::StateFollower, true, false)},
                         "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "not ready to switch standbys not found");
  // The store is null as well, so the shard name has to be refused before anything needs the
  // store.
  EXPECT_FALSE(New(nullptr, ""));
  EXPECT_EQ(New(nullptr, "").error().Text(), "shard is not set");
}

}  // namespace
}  // namespace vvz::cases::shard::switchover
