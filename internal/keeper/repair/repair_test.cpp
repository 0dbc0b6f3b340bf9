/*
 * Runs the repair case against the real cluster store, with a recorder in place of the instance
 * manager. The fixture stores a shard document with an open, empty repair list, and Run reads it
 * and executes the repair as keeper_1. Interference comes in at two points: RacingStore changes
 * the document just before a conditional write, and onStart can change it during the restart,
 * ahead of the first read for recording. The tests then compare the order of calls, the log and
 * the list left in the store.
 */
#include "internal/keeper/repair/repair.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/cluster/test_fixture.h"
#include "internal/keeper/store.h"

namespace vvz::keeper::repair {
namespace {

using entities::shard::ShardSpec;

// The instance manager's part, recorded; the instance itself is not the
// subject here.
class RecordingPGM final : public PGM {
 public:
  void SetHBA(std::vector<std::string> hba) override { calls.push_back("SetHBA " + std::to_string(hba.size())); }
  void SetParameters(entities::keeper::Parameters p) override {
    calls.push_back("SetParameters " + std::to_string(p ? p->size() : 0));
  }
  core::Error StartTmpMerged(const core::Context& ctx) override {
    calls.push_back("StartTmpMerged");
    // Runs after the call is recorded and before the result is returned, so a test can change the
    // store in the middle of the restart.
    if (onStart) onStart(ctx);
    return startErr;
  }
  core::Error StopIfStarted(const core::Context&, bool fast) override {
    calls.push_back(fast ? "StopIfStarted fast" : "StopIfStarted");
    return stopErr;
  }
  std::vector<std::string> calls;
  core::Error startErr, stopErr;
  std::function<void(const core::Context&)> onStart;
};

// Two parameters and one rule, the counts expected in the recorded "SetParameters 2" and "SetHBA
// 1".
class Creator final : public ParamCreator {
 public:
  entities::keeper::Parameters CreatePGParameters(const ShardData&) override {
    return entities::keeper::ParameterMap{{"port", "5432"}, {"work_mem", "4MB"}};
  }
  std::vector<std::string> GenerateHBA(const ShardData&, bool flag) override {
    EXPECT_FALSE(flag);
    return {"local all all peer"};
  }
};

// The real store; before each compare-and-swap, another keeper may record
// itself first, so the swap meets a real change of the document.
class RacingStore final : public Store {
 public:
  // Members are initialised in the order they are declared, so view_ copies the pointer before cs_
  // takes it over. With cs_ declared first, view_ would get a pointer already moved from.
  RacingStore(std::shared_ptr<cluster::ClusterStore> cs, int races) : view_(cs), cs_(std::move(cs)), races_(races) {}
  core::Result<KVPair> AtomicPutShardData(const core::Context& ctx, const RepGroup& group, const ShardData& data,
                                          const std::optional<KVPair>& previous) override {
    // Counts down with each write, so Run(1) disturbs only the first attempt and Run(7) disturbs
    // all seven.
    if (races_ > 0) {
      --races_;
      auto [doc, pair] = *cs_->GetShardData(ctx, group);
      auto& field = doc.Cluster->Spec->RepairProcessed;
      // An empty list takes its first entry without a comma. After that the closing bracket is cut
      // off and an entry appended: ["keeper_2"] becomes ["keeper_2","keeper_x"]. The text grows
      // each time, so the document really changes.
      field = field == "[]" ? R"(["keeper_2"])" : field.substr(0, field.size() - 1) + R"(,"keeper_x"])";
      EXPECT_FALSE(cs_->PutShardData(ctx, group, doc));
    }
    // data and previous date from before the interfering write, so after a race this write is
    // refused.
    return view_.AtomicPutShardData(ctx, group, data, previous);
  }
  core::Result<std::pair<ShardData, KVPair>> GetShardData(const core::Context& ctx, const RepGroup& group) override {
    return view_.GetShardData(ctx, group);
  }

 private:
  keeper::ClusterStoreView view_;
  std::shared_ptr<cluster::ClusterStore> cs_;
  int races_;
};

class RepairCase : public cluster::testing::ClusterStoreTest {
 protected:
  void SetUp() override {
    ClusterStoreTest::SetUp();
    group_.MarloName = "shard-1";
    group_.StorePrefix = "korvane/" + ClusterName() + "/velha/cluster";
    ShardSpec spec;
    spec.PGParameters = entities::shard::PGParameters{{"work_mem", "4MB"}};
    spec.PGHBA = std::vector<std::string>{};
    // An open request that no keeper has answered yet. With an empty string Exec would take the
    // request as closed and record nothing.
    spec.RepairProcessed = "[]";
    ASSERT_FALSE(cs_->PutShardData(ctx_, group_, entities::shard::NewShardData(entities::shard::NewCluster("u", spec))));
  }

  std::string Field() {
    auto doc = cs_->GetShardData(ctx_, group_);
    EXPECT_TRUE(doc) << doc.error().Text();
    return doc ? doc->first.Cluster->Spec->RepairProcessed : "<unread>";
  }

  core::Error Run(int races) {
    auto store = std::make_shared<RacingStore>(cs_, races);
    auto c = Case::NewCase(pgm_, store, std::make_shared<Creator>());
    EXPECT_TRUE(c);
    (*c)->WithLogger(log_);
    // This copy serves only to generate the settings. For the recording Exec reads the document
    // again, which is why a change made during the restart is noticed.
    auto doc = cs_->GetShardData(ctx_, group_);
    EXPECT_TRUE(doc);
    return (*c)->Exec(ctx_, "keeper_1", doc->first, group_);
  }

  RepGroup group_;
  std::shared_ptr<RecordingPGM> pgm_ = std::make_shared<RecordingPGM>();
};

TEST_F(RepairCase, RestartsWithFreshSettingsAndRecordsItself) {
  ASSERT_FALSE(Run(0));
  EXPECT_EQ(pgm_->calls,
            (std::vector<std::string>{"StopIfStarted fast", "SetParameters 2", "SetHBA 1", "StartTmpMerged"}));
  EXPECT_EQ(Field(), R"(["keeper_1"])");
  EXPECT_EQ(log_->Messages(logger::Level::Info), (std::vector<std::string>{"repair mode", "repair mode success"}));
}

TEST_F(RepairCase, ALostRaceCostsOneAttempt) {
  ASSERT_FALSE(Run(1));
  // The other keeper's entry survives because the second attempt adds to the list it has just
  // read, not to the one from the lost attempt.
  EXPECT_EQ(Field(), R"(["keeper_2","keeper_1"])");
  EXPECT_EQ(log_->Messages(logger::Level::Error), std::vector<std::string>{"reset repair mode error"});
}

TEST_F(RepairCase, SevenLostRacesFailWithTheLastConflict) {
  auto err = Run(7);
  ASSERT_TRUE(err);
  // Exec returns the last store error without wrapping it, so the caller can still recognise the
  // conflict.
  EXPECT_TRUE(core::Is(err, adapter::etcd::ErrKeyModified)) << err.Text();
  auto errors = log_->Messages(logger::Level::Error);
  // Seven lost writes log one error each, and the closing message makes eight. The number follows
  // kRecordAttempts, so changing that constant means changing this test.
  ASSERT_EQ(errors.size(), 8u);
  EXPECT_EQ(errors.back(), "repair mode failed. retry later");
  EXPECT_EQ(Field().find("keeper_1"), std::string::npos);
}

TEST_F(RepairCase, ARequestClosedDuringTheRestartIsNotWritten) {
  pgm_->onStart = [&](const core::Context& ctx) {
    auto [doc, pair] = *cs_->GetShardData(ctx, group_);
    // Closes the request after Run has read the document but before Exec reads it for the
    // recording.
    doc.Cluster->Spec->RepairProcessed.clear();
    ASSERT_FALSE(cs_->PutShardData(ctx, group_, doc));
  };
  auto before = raw_->Get(ctx_, cs_->ShardDataKey(group_));
  ASSERT_FALSE(Run(0));
  EXPECT_EQ(Field(), "");
  // The missing success message shows that Exec returned at the closed request instead of going on
  // to the write.
  EXPECT_EQ(log_->Messages(logger::Level::Info), std::vector<std::string>{"repair mode"});
}

TEST_F(RepairCase, AFailedStopOrStartRecordsNothing) {
  pgm_->stopErr = core::New("pg_ctl failed");
  auto err = Run(0);
  EXPECT_EQ(err.Text(), "stop if started failed: pg_ctl failed");
  // A failed stop ends the repair before any settings are handed over, so nothing after the stop
  // is recorded.
  EXPECT_EQ(pgm_->calls, std::vector<std::string>{"StopIfStarted fast"});

  // Both runs share the recorder, so the stop error and the recorded calls are reset before the
  // start is made to fail.
  pgm_->stopErr = {};
  pgm_->calls.clear();
  pgm_->startErr = core::New("no space left");
  err = Run(0);
  EXPECT_EQ(err.Text(), "start instance failed: no space left");
  // The list is still empty after both failures: an id in it would claim a restart that did not
  // succeed.
  EXPECT_EQ(Field(), "[]");
  // A missing store is refused when the case is built, so Exec does not have to test for it.
  auto c = Case::NewCase(pgm_, nullptr, std::make_shared<Creator>());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), ErrNoStore);
}

}  // namespace
}  // namespace vvz::keeper::repair
