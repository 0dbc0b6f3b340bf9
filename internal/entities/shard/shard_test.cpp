/*
 * Pins the behaviour of the shard types: defaulting on a copy, the order in which checks fail, the
 * exact JSON text, and the update of the cluster record. The table tests loop over their cases and
 * put the case name in the failure message. Valid supplies a minimal specification that passes
 * Validate, and the validation cases start from it and change what they test. Order is pinned by
 * setting several faults at once and expecting the error of the earliest check.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/entities/shard/shard_data.h"
#include "internal/json/json.h"

namespace vvz::entities::shard {
namespace {

using core::Second;

const core::Context& Ctx() {
  static const core::Context ctx = core::Context::Background();
  return ctx;
}

TEST(ShardSpecDefaults, FillsAbsentFieldsOnACopy) {
  const ShardSpec empty;
  ShardSpec d = empty.WithDefaults();
  EXPECT_EQ(empty, ShardSpec()) << "the original is left unchanged";
  EXPECT_EQ(d.DBWaitReadyTimeout, Second * 60);
  EXPECT_EQ(d.SyncTimeout, core::Duration());
  EXPECT_EQ(d.MaxStandbys, 20);
  EXPECT_EQ(d.MinSynchronousStandbys, 1);
  EXPECT_EQ(d.MaxSynchronousStandbys, 1);
  EXPECT_EQ(d.AdditionalWalSenders, 5);
  // Compared with false rather than tested with EXPECT_FALSE, which would look at presence: the
  // default must be a present false, not an absent value.
  EXPECT_EQ(d.UsePgrewind, false);
  EXPECT_EQ(d.MergePgParameters, false);
  EXPECT_EQ(d.StrictUserHBA, false);
  EXPECT_EQ(d.ForceSuUserLocalPeerAuth, false);
  EXPECT_EQ(d.DefaultSUReplAccessMode, SUReplAccessModeAll);
  // These have no default and must stay absent, which lets Validate tell that the first two were
  // not given.
  EXPECT_FALSE(d.PGParameters);
  EXPECT_FALSE(d.PGHBA);
  EXPECT_FALSE(d.VelhaAutoRewind);
  // Defaulted false values are written because their optionals are present. Plain false flags such
  // as minSyncMonitorEnabled are left out, except certVersion and automaticPgRestart.
  EXPECT_EQ(json::Encode(d),
            R"({"dbWaitReadyTimeout":"1m0s","syncTimeout":"0s","maxStandbys":20,"minSynchronousStandbys":1,)"
            R"("maxSynchronousStandbys":1,"additionalWalSenders":5,"usePgrewind":false,"certVersion":false,)"
            R"("mergePgParameters":false,"defaultSUReplAccessMode":"all","strictUserHBA":false,)"
            R"("forceSuUserLocalPeerAuth":false,"automaticPgRestart":false})");

  // The values differ from the defaults (3 against 20, true against false, strict against all), so
  // an overwrite would show.
  ShardSpec given;
  given.MaxStandbys = 3;
  given.UsePgrewind = true;
  given.DefaultSUReplAccessMode = SUReplAccessModeStrict;
  ShardSpec gd = given.WithDefaults();
  EXPECT_EQ(gd.MaxStandbys, 3);
  EXPECT_EQ(gd.UsePgrewind, true);
  EXPECT_EQ(gd.DefaultSUReplAccessMode, SUReplAccessModeStrict);
}

// An empty map and an empty list are enough: Validate asks for their presence, and defaults cover
// the other fields it checks.
ShardSpec Valid() {
  ShardSpec s;
  s.PGParameters = PGParameters{};
  s.PGHBA = std::vector<std::string>{};
  return s;
}

TEST(ShardSpecValidate, FailuresInTheirOrder) {
  struct Case {
    std::string name;
    std::function<void(ShardSpec&)> change;
    std::string want;
  };
  // An empty want means the specification passes. The whole error text is compared, so a change of
  // wording fails here too.
  const std::vector<Case> cases = {
      {"valid with empty pgParameters and pgHBA", [](ShardSpec&) {}, ""},
      {"empty specification", [](ShardSpec& s) { s = ShardSpec(); }, "PGParameters is not set"},
      {"pgHBA absent", [](ShardSpec& s) { s.PGHBA.reset(); }, "PGHBA is not set"},
      {"dbWaitReadyTimeout negative", [](ShardSpec& s) { s.DBWaitReadyTimeout = -Second; },
       "dbWaitReadyTimeout must be positive"},
      {"dbWaitReadyTimeout 0", [](ShardSpec& s) { s.DBWaitReadyTimeout = core::Duration(); }, ""},
      {"syncTimeout negative", [](ShardSpec& s) { s.SyncTimeout = -Second; }, "syncTimeout must be positive"},
      {"maxStandbys 0", [](ShardSpec& s) { s.MaxStandbys = 0; }, "maxStandbys must be at least 1"},
      {"maxSynchronousStandbys 0", [](ShardSpec& s) { s.MaxSynchronousStandbys = 0; },
       "maxSynchronousStandbys must be at least 1"},
      {"min 2 max 2",
       [](ShardSpec& s) {
         // The boundary case: equal values pass, since the check refuses only a minimum greater
         // than the maximum.
         s.MinSynchronousStandbys = 2;
         s.MaxSynchronousStandbys = 2;
       },
       ""},
      {"min 2 max 1",
       [](ShardSpec& s) {
         s.MinSynchronousStandbys = 2;
         s.MaxSynchronousStandbys = 1;
       },
       "maxSynchronousStandbys must be greater or equal to minSynchronousStandbys"},
      {"min 2 and default max", [](ShardSpec& s) { s.MinSynchronousStandbys = 2; },
       "maxSynchronousStandbys must be greater or equal to minSynchronousStandbys"},
      {"newline in pgHBA", [](ShardSpec& s) { s.PGHBA = {{"local all all trust", "host all\nall"}}; },
       "pgHBA entries cannot contain newline characters"},
      {"strict", [](ShardSpec& s) { s.DefaultSUReplAccessMode = SUReplAccessModeStrict; }, ""},
      {"Strict", [](ShardSpec& s) { s.DefaultSUReplAccessMode = "Strict"; },
       R"(unknown defaultSUReplAccessMode: "Strict")"},
      {"newline before the access mode",
       [](ShardSpec& s) {
         // Both settings are faulty; the pgHBA check runs first, so its error is the one expected.
         s.PGHBA = {{"a\nb"}};
         s.DefaultSUReplAccessMode = "x";
       },
       "pgHBA entries cannot contain newline characters"},
  };
  for (const auto& c : cases) {
    ShardSpec s = Valid();
    c.change(s);
    // Taken after the change, to show that Validate does not write defaults into the specification
    // it is called on.
    const ShardSpec before = s;
    auto err = s.Validate(Ctx());
    EXPECT_EQ(s, before) << c.name;
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want) << c.name;
    }
  }
  // The table compares text; this shows that the sentinel can still be found under the wrapped
  // error.
  ShardSpec mode = Valid();
  mode.DefaultSUReplAccessMode = "x";
  EXPECT_TRUE(core::Is(mode.Validate(Ctx()), ErrUnknownSUReplAccessMode));
}

TEST(ShardSpecJSON, DurationsAndEmptyVersusAbsent) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;  // "" when decoding fails
  };
  // A duration is read from text with a unit and written in a normal form: 1500ms is 1 s plus 500
  // ms, so 1.5s. Of bare numbers, the cases accept 0 and refuse 5. Input keys in another letter
  // case or order come out in the spelling and order of JsonFields.
  const std::vector<Case> cases = {
      {"empty", "{}", R"({"certVersion":false,"automaticPgRestart":false})"},
      {"1500ms is written as 1.5s", R"({"syncTimeout":"1500ms"})",
       R"({"syncTimeout":"1.5s","certVersion":false,"automaticPgRestart":false})"},
      {"bare 0 is accepted", R"({"syncTimeout":0})",
       R"({"syncTimeout":"0s","certVersion":false,"automaticPgRestart":false})"},
      {"bare number refused", R"({"syncTimeout":5})", ""},
      {"not a duration", R"({"dbWaitReadyTimeout":"soon"})", ""},
      {"durations of every kind",
       R"({"dbWaitReadyTimeout":"72h3m0.5s","storeDumpMonitorTick":"300ms","korvaneSchemaDumpMonitorTick":"1.5µs",)"
       R"("minSyncMonitorUnhealthyTimeout":"-10ns"})",
       R"({"dbWaitReadyTimeout":"72h3m0.5s","certVersion":false,"automaticPgRestart":false,)"
       R"("storeDumpMonitorTick":"300ms","korvaneSchemaDumpMonitorTick":"1.5µs","minSyncMonitorUnhealthyTimeout":"-10ns"})"},
      {"empty pgParameters and pgHBA stay empty", R"({"pgParameters":{},"pgHBA":[]})",
       R"({"certVersion":false,"pgParameters":{},"pgHBA":[],"automaticPgRestart":false})"},
      {"null pgHBA is absent", R"({"pgHBA":null})", R"({"certVersion":false,"automaticPgRestart":false})"},
      {"false flags omitted, present optional false written",
       R"({"velhaReplicaWithTidekeep":false,"velhaAutoRewind":false,"minSyncMonitorEnabled":true,"syncPointMonitorLimit":0})",
       R"({"certVersion":false,"velhaAutoRewind":false,"automaticPgRestart":false,"minSyncMonitorEnabled":true,)"
       R"("syncPointMonitorLimit":0})"},
      {"key case does not matter, parameters sorted",
       R"({"PGPARAMETERS":{"b":"2","a":"1"},"velHAAutoRewind":true,"RepairProcessed":"[]"})",
       R"({"certVersion":false,"pgParameters":{"a":"1","b":"2"},"velhaAutoRewind":true,"automaticPgRestart":false,)"
       R"("repairProcessed":"[]"})"},
      {"recovery settings",
       R"({"pitrConfig":{"masterKeeperId":"keeper_1","archiveRecoverySettings":{"restoreCommand":"cp %f %p"},)"
       R"("recoveryTargetSettings":{"recoveryTargetTime":"2026-01-01"},"tableSpaces":[{"OID":16384,"Name":"t","Path":"/p"}],)"
       R"("rgTablespaces":{"shard-1":[]}},"newConfig":{"dataChecksums":true}})",
       R"({"certVersion":false,"newConfig":{"dataChecksums":true},"pitrConfig":{"archiveRecoverySettings":)"
       R"({"restoreCommand":"cp %f %p"},"recoveryTargetSettings":{"recoveryTargetTime":"2026-01-01"},)"
       R"("masterKeeperId":"keeper_1","tableSpaces":[{"OID":16384,"Name":"t","Path":"/p"}],)"
       R"("rgTablespaces":{"shard-1":[]}},"automaticPgRestart":false})"},
  };
  for (const auto& c : cases) {
    auto spec = json::Decode<ShardSpec>(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(spec) << c.name;
      continue;
    }
    ASSERT_TRUE(spec) << c.name << ": " << spec.error().Text();
    EXPECT_EQ(json::Encode(*spec), c.out) << c.name;
  }
  // Decoding accepts a negative duration; the range is left to Validate. Both required fields are
  // given so that the checks get as far as syncTimeout.
  auto negative = json::Decode<ShardSpec>(R"({"pgParameters":{},"pgHBA":[],"syncTimeout":"-1s"})");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->Validate(Ctx()).Text(), "syncTimeout must be positive");
}

TEST(ShardDataJSON, ClusterRecordAndDocument) {
  // The cluster field has no omit option, so an absent record is written as null.
  EXPECT_EQ(json::Encode(ShardData{.FormatVersion = 1}), R"({"formatVersion":1,"cluster":null})");
  ShardSpec spec;
  // Of the settings that have defaults, only this one appears in the stored JSON; the others stay
  // absent.
  spec.MaxStandbys = 2;
  ShardData doc = NewShardData(NewCluster("1a2b3c4d", spec));
  EXPECT_EQ(json::Encode(doc), R"({"formatVersion":1,"cluster":{"uid":"1a2b3c4d","generation":1,"spec":)"
                               R"({"maxStandbys":2,"certVersion":false,"automaticPgRestart":false}}})");
  // The fields of the record all use OmitEmpty, so an empty record leaves no keys.
  EXPECT_EQ(json::Encode(Cluster{}), "{}");
  auto back = json::Decode<ShardData>(json::Encode(doc));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, doc);
}

TEST(ShardCluster, UpdateSpecAndDefSpec) {
  // NewCluster does not validate: it takes the empty specification that UpdateSpec refuses below.
  Cluster c = NewCluster("u", ShardSpec());
  EXPECT_EQ(c.DefSpec().MaxStandbys, 20);
  EXPECT_EQ(Cluster{}.DefSpec(), ShardSpec().WithDefaults()) << "an absent spec reads as an empty one";

  auto err = c.UpdateSpec(Ctx(), ShardSpec());
  EXPECT_EQ(err.Text(), "invalid cluster spec: PGParameters is not set");
  EXPECT_TRUE(core::Is(err, ErrPGParametersNotSet));
  EXPECT_EQ(c.Spec, ShardSpec()) << "unchanged after a failure";

  ShardSpec good = Valid();
  good.MaxStandbys = 4;
  // An empty error converts to false, so ASSERT_FALSE means success. The spec kept equals the one
  // passed, without defaults.
  ASSERT_FALSE(c.UpdateSpec(Ctx(), good));
  EXPECT_EQ(c.Spec, good);
}

TEST(ShardUpdateOpts, CheckOrder) {
  // The required options are all missing at first; filling one at a time moves the error to the
  // next check.
  ShardUpdateOpts o;
  EXPECT_EQ(o.Check(Ctx()).Text(), "invalid value of RgID field");
  o.RgID = 1;
  EXPECT_EQ(o.Check(Ctx()).Text(), "invalid value of RepGroup field");
  // Presence is enough: a default RepGroup passes, as does the empty ShardSpec below, which
  // Validate would refuse.
  o.RepGroup = cluster::RepGroup{};
  EXPECT_EQ(o.Check(Ctx()).Text(), "invalid value of Spec field");
  EXPECT_TRUE(core::Is(o.Check(Ctx()), ErrInvalidSpec));
  o.Spec = ShardSpec();
  EXPECT_FALSE(o.Check(Ctx()));
  // Values below 1 are refused, so -1 fails like 0 did, even with the other fields set.
  o.RgID = -1;
  EXPECT_TRUE(core::Is(o.Check(Ctx()), ErrInvalidRgID));
}

}  // namespace
}  // namespace vvz::entities::shard
