/*
 * Pins the JSON text of the keeper status document, byte for byte, and checks that it reads back
 * to an equal value. The first test encodes and decodes each case in a table; the second reads a
 * document laid out differently from what the encoder writes, then encodes part of it again. A
 * change to the order, the names or the OmitEmpty marks in JsonFields shows up here.
 */
#include <gtest/gtest.h>

#include "internal/entities/keeper/keeper_info.h"
#include "internal/json/json.h"

namespace vvz::entities::keeper {
namespace {

TEST(KeeperJSON, DocumentsAgainstTheirText) {
  struct Case {
    std::string name;
    KeeperInfo info;
    std::string want;
  };
  KeeperInfo full;
  full.ID = 3;
  full.State = KeeperStateNormal;
  full.UID = "keeper_3";
  full.ClusterUID = "0b6c8f8e-1d2a-4c47-9a53-0e6f1a2b3c4d";
  full.PostgresBinaryVersion = {15, 4};
  // A priority of 0 that is present must be written, while an absent one is left out, as the empty
  // document shows.
  full.Priority = 0;
  full.PostgresState = PostgresState{};
  full.PostgresState->ListenAddress = "10.0.0.1";
  full.PostgresState->Port = "5432";
  full.PostgresState->VelhaPort = "25432";
  full.PostgresState->Healthy = true;
  full.PostgresState->State = StateLeaderRW;
  full.PostgresState->PGParameters = ParameterMap{{"korvane.lumo_use_port", "8000"}, {"a<b", "x&y"}};
  // A present but empty list is written as [], an absent one as null, as in the state_only case.
  // The field has no OmitEmpty, so the key appears either way.
  full.PostgresState->SynchronousStandbys = std::vector<std::string>{};
  full.PostgresState->LastKnownState = StateLeaderRW;
  full.Updated = "2026-12-15T04:00:00+01:00";
  // The fraction .25 has to survive both directions. The parse result is dereferenced unchecked,
  // so the literal must stay valid.
  full.Errors = {Error{"disk full", *core::Time::ParseRFC3339("2026-12-15T03:59:58.25Z")}};

  KeeperInfo state_only;
  state_only.ID = 1;
  state_only.State = KeeperStateInitFollower;
  state_only.PostgresState = PostgresState{};
  state_only.PostgresState->State = StateUninitialized;

  const std::vector<Case> cases = {
      {"empty document: binary version always written", KeeperInfo{},
       R"({"id":0,"state":"","postgresBinaryVersion":{"Maj":0,"Min":0}})"},
      {"state without parameters", state_only,
       R"({"id":1,"state":"init-follower","postgresBinaryVersion":{"Maj":0,"Min":0},)"
       R"("postgresState":{"state":"UNINITIALIZED","synchronousStandbys":null}})"},
      {"full", full,
       R"({"id":3,"state":"normal","uid":"keeper_3","clusterUID":"0b6c8f8e-1d2a-4c47-9a53-0e6f1a2b3c4d",)"
       R"("postgresBinaryVersion":{"Maj":15,"Min":4},"priority":0,)"
       R"("postgresState":{"listenAddress":"10.0.0.1","port":"5432","velhaPort":"25432","healthy":true,)"
       R"("state":"LEADER_RW","pgParameters":{"a\u003cb":"x\u0026y","korvane.lumo_use_port":"8000"},)"
       R"("synchronousStandbys":[],"lastKnownState":"LEADER_RW"},"updated":"2026-12-15T04:00:00+01:00",)"
       R"("errors":[{"Message":"disk full","Time":"2026-12-15T03:59:58.25Z"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Encode(c.info), c.want) << c.name;
    // Decoding must turn null and missing keys back into absent or default values, or the
    // comparison of all fields below fails.
    auto back = json::Decode<KeeperInfo>(c.want);
    ASSERT_TRUE(back) << c.name << ": " << back.error().Text();
    EXPECT_EQ(*back, c.info) << c.name;
  }
}

TEST(KeeperJSON, ReadsDocumentsOfOtherWriters) {
  // Keys in any letter case; unknown keys ignored; format-only fields kept.
  auto info = json::Decode<KeeperInfo>(
      R"({"ID":7,"State":"pitr","uid":"keeper_7","unknown":{"x":1},"postgresState":{"uid":"u","generation":2,)"
      R"("systemID":"73","timelineID":4,"xLogPos":99,"timelinesHistory":[{"timelineID":1,"switchPoint":10,"reason":"r"}],)"
      R"("olderWalFile":"w","state":"FOLLOWER","synchronousStandbys":["a"]}})");
  // Stops the test here on failure, since the lines below dereference info.
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->ID, 7);
  EXPECT_EQ(info->State, KeeperStatePITR);
  ASSERT_TRUE(info->PostgresState);
  EXPECT_EQ(info->PostgresState->TimelinesHistory, (PostgresTimelinesHistory{{1, 10, "r"}}));
  // The output follows the order of JsonFields, not that of the input: state now stands before
  // systemID. The healthy key is missing because false counts as empty.
  EXPECT_EQ(json::Encode(*info->PostgresState),
            R"({"uid":"u","generation":2,"state":"FOLLOWER","systemID":"73","timelineID":4,"xLogPos":99,)"
            R"("timelinesHistory":[{"timelineID":1,"switchPoint":10,"reason":"r"}],"synchronousStandbys":["a"],)"
            R"("olderWalFile":"w"})");

  // A number where a text is expected is an error and is not converted to "5".
  auto bad = json::Decode<KeeperInfo>(R"({"state":5})");
  ASSERT_FALSE(bad);
}

}  // namespace
}  // namespace vvz::entities::keeper
