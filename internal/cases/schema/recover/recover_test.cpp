// The recovery driver over stages that answer from a table: the choice of
// the source group, the plan made before anything runs, the order of the
// executions and where the run stops.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "internal/cases/schema/recover/recover.h"
#include "internal/cases/schema/recover/stages.h"

namespace vvz::cases::schema::recover {
namespace {

core::Context Ctx() { return core::Context::Background(); }

// What every fake stage answers and what they were asked, by stage name
// and group id.
struct World {
  // The three maps are keyed by stage name and group id, so {"b", 2} speaks of stage b on shard-2.
  // An entry in check wins over one in needed.
  std::map<std::pair<std::string, int>, bool> needed;        // default: not needed
  std::map<std::pair<std::string, int>, std::string> check;  // IsNeeded fails with this text
  std::map<std::pair<std::string, int>, std::string> exec;   // Execute fails with this text
  // Entries read "a@shard-1", and in sources "a@shard-1<-shard-2". The events list keeps just
  // "check" or "exec", in one sequence across all stages, so that the two kinds of call can be
  // ordered against each other.
  std::vector<std::string> checks, executed, sources, events;
};

// Writes each call into the shared World and answers from its maps. The World is held by raw
// pointer, so it must outlive the prototypes and every stage that Init makes from them.
class FakeStage final : public StageBase {
 public:
  FakeStage(std::string name, World* world) : name_(std::move(name)), world_(world) {}
  core::Error Execute(const core::Context&) override {
    // The call is recorded before the failure is looked up, so a stage that fails still appears in
    // executed: the case with "insert failed" expects "b@shard-2" in its list.
    world_->executed.push_back(name_ + "@" + Shard());
    world_->events.push_back("exec");
    if (auto it = world_->exec.find({name_, id_}); it != world_->exec.end()) return core::New(it->second);
    return {};
  }
  StagePtr Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                const RepGroups& groups) const override {
    // Make cannot be used here, because it default-constructs the stage and this one needs its
    // name and World. The common fields are therefore filled by hand; unlike Make, an id that is
    // not among the groups throws.
    auto s = std::make_shared<FakeStage>(name_, world_);
    s->cs_ = std::move(cs);
    s->log_ = std::move(log);
    s->cldata_ = data;
    s->id_ = id;
    s->rgs_ = groups;
    s->rg_ = groups.at(id);
    return s;
  }
  core::Result<bool> IsNeeded(const core::Context&) override {
    world_->checks.push_back(name_ + "@" + Shard());
    world_->events.push_back("check");
    if (auto it = world_->check.find({name_, id_}); it != world_->check.end()) return core::Fail(core::New(it->second));
    // A pair without an entry means the stage is not needed, so the cases list only what is
    // broken.
    auto it = world_->needed.find({name_, id_});
    return it != world_->needed.end() && it->second;
  }
  std::string Name() const override { return name_; }
  Stage& WithSource(const RepGroup& source) override {
    // Shard() is the group the stage is bound to, so the entry shows both ends of the handover and
    // the order in which the stages received their source.
    world_->sources.push_back(name_ + "@" + Shard() + "<-" + source.MarloName);
    return *this;
  }

 private:
  std::string name_;
  World* world_;
};

// Three groups, shard-1 to shard-3 under ids 1 to 3, and no connections: the fake stages answer
// without a database, and a call to GetConnection would return an error.
class FakeStore final : public ClusterStore {
 public:
  core::Result<ClusterData> GetClusterData(const core::Context&) override { return ClusterData{}; }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context&, const RepGroup&, const ClusterData&,
                                                      const std::vector<pg::connect::Option>&) override {
    return core::Fail(core::New("no connections here"));
  }
  core::Result<RepGroups> GetRepGroups(const core::Context&) override {
    RepGroups g;
    for (int id : {1, 2, 3}) g[id].MarloName = "shard-" + std::to_string(id);
    return g;
  }
};

// Each case states which stages are broken where and which names are asked for, then compares the
// error text, the executions and, for runs without an error, the sources handed over.
TEST(RecoverDriver, SourcePlanAndExecution) {
  using Key = std::pair<std::string, int>;
  struct Case {
    std::string name;
    std::vector<std::string> shards;
    std::map<Key, bool> needed;
    std::map<Key, std::string> check, exec;
    std::string wantErr;
    std::vector<std::string> wantExecuted, wantSources;
  };
  // In the second case stage a is needed on shard-1, so the search goes on to shard-2, where
  // nothing is needed, and both targets get it as source. When every group is broken, the
  // executions a@shard-2, b@shard-1, c@shard-3 show that stage order comes before group order. In
  // the last case b fails on shard-2, so neither b on shard-3 nor c on shard-2 runs.
  const std::vector<Case> cases = {
      {"nothing needed: the first group is the source, nothing runs", {}, {}, {}, {}, "", {},
       {"a@shard-1<-shard-1", "a@shard-2<-shard-1", "a@shard-3<-shard-1", "b@shard-1<-shard-1",
        "b@shard-2<-shard-1", "b@shard-3<-shard-1", "c@shard-1<-shard-1", "c@shard-2<-shard-1",
        "c@shard-3<-shard-1"}},
      {"one broken group: an intact one is the source, stage by stage",
       {"shard-1", "shard-3"},
       {{{"a", 1}, true}, {{"c", 1}, true}, {{"c", 3}, true}},
       {}, {}, "",
       {"a@shard-1", "c@shard-1", "c@shard-3"},
       {"a@shard-1<-shard-2", "a@shard-3<-shard-2", "b@shard-1<-shard-2", "b@shard-3<-shard-2",
        "c@shard-1<-shard-2", "c@shard-3<-shard-2"}},
      {"every group broken: no source handed over",
       {},
       {{{"b", 1}, true}, {{"a", 2}, true}, {{"c", 3}, true}},
       {}, {}, "",
       {"a@shard-2", "b@shard-1", "c@shard-3"},
       {}},
      {"a name given twice plans its group twice", {"shard-2", "shard-2"}, {{{"b", 2}, true}}, {}, {}, "",
       {"b@shard-2", "b@shard-2"},
       {"a@shard-2<-shard-1", "a@shard-2<-shard-1", "b@shard-2<-shard-1", "b@shard-2<-shard-1",
        "c@shard-2<-shard-1", "c@shard-2<-shard-1"}},
      {"an unknown name among known ones", {"shard-1", "shard-9", "shard-8"}, {}, {}, {}, "shard shard-9 not found",
       {}, {}},
      {"a failing check in the plan: nothing runs",
       {"shard-3"},
       {{{"a", 3}, true}},
       {{{"b", 3}, "catalog broken"}},
       {}, "catalog broken", {}, {}},
      {"a failing check on a non-target group tried as source ends the run",
       {"shard-3"},
       {},
       {{{"a", 1}, "unreachable"}},
       {}, "unreachable", {}, {}},
      {"a failing execution stops the rest",
       {},
       {{{"a", 2}, true}, {{"b", 2}, true}, {{"b", 3}, true}, {{"c", 2}, true}},
       {},
       {{{"b", 2}, "insert failed"}},
       "insert failed",
       {"a@shard-2", "b@shard-2"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh World for each case keeps the records of one run out of the next.
    World w;
    w.needed = c.needed;
    w.check = c.check;
    w.exec = c.exec;
    std::vector<StagePtr> stages = {std::make_shared<FakeStage>("a", &w), std::make_shared<FakeStage>("b", &w),
                                    std::make_shared<FakeStage>("c", &w)};
    auto rc = NewWithStages(std::make_shared<FakeStore>(), stages);
    ASSERT_TRUE(rc);
    (*rc)->WithShards(c.shards);
    auto err = (*rc)->Exec(Ctx());
    EXPECT_EQ(err ? err.Text() : "", c.wantErr);
    EXPECT_EQ(w.executed, c.wantExecuted);
    // The failing cases leave wantSources empty without claiming that nothing was handed over, so
    // the comparison is limited to runs that succeed.
    if (c.wantErr.empty()) {
      EXPECT_EQ(w.sources, c.wantSources);
    }
    // This matches an error text that begins with "shard", which among these cases is the unknown
    // name alone. The names must be resolved before any stage is asked about a group.
    if (c.wantErr.rfind("shard", 0) == 0) {
      EXPECT_TRUE(w.checks.empty()) << "a group was asked before the names";
    }
  }
}

TEST(RecoverDriver, EveryCheckIsAnsweredBeforeTheFirstExecution) {
  World w;
  w.needed = {{{"a", 2}, true}, {{"b", 2}, true}, {{"b", 3}, true}};
  std::vector<StagePtr> stages = {std::make_shared<FakeStage>("a", &w), std::make_shared<FakeStage>("b", &w)};
  auto rc = NewWithStages(std::make_shared<FakeStore>(), stages);
  ASSERT_TRUE(rc);
  ASSERT_FALSE((*rc)->Exec(Ctx()));
  // The source search asks shard-1 (a, b); the plan asks 3 groups x 2 stages.
  EXPECT_EQ(w.checks.size(), 2u + 6u);
  // The search for a "check" begins at the first "exec". Without any execution it would pass
  // trivially; the comparison of executed below rules that out.
  const auto firstExec = std::find(w.events.begin(), w.events.end(), "exec");
  EXPECT_EQ(std::find(firstExec, w.events.end(), "check"), w.events.end()) << "a check after an execution";
  EXPECT_EQ(w.executed, (std::vector<std::string>{"a@shard-2", "b@shard-2", "b@shard-3"}));
}

TEST(RecoverDriver, WithoutAStore) {
  auto rc = New(nullptr);
  ASSERT_FALSE(rc);
  // The sentinel must stay recognisable through the added text, so both the identity and the full
  // wording are compared.
  EXPECT_TRUE(core::Is(rc.error(), ErrInvalidParam));
  EXPECT_EQ(rc.error().Text(), "empty cluster store: invalid param");
}

TEST(RecoverDriver, TheEightStagesInTheirOrder) {
  std::vector<std::string> names;
  // The names are read from the prototypes, so Name() has to work before Init has bound a stage to
  // a group.
  for (const auto& s : Stages()) names.push_back(s->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"extension_stage", "rep_groups_stage", "global_tables_stage",
                                             "sharded_tables_stage", "partitions_stage", "sub_partitions_stage",
                                             "tablespace_stage", "sequences_stage"}));
}

// The used end of the range moves one increment past the furthest value, and the other end stays.
// Ascending by five from 250 gives a minimum of 255; descending by ten from -40 gives a maximum of
// -50. Without a furthest value the sequence's own bounds come back unchanged.
TEST(SequencesStage, BoundsFollowTheSequencesDirection) {
  using S = SequencesStage::globalSequence;
  struct Case {
    const char* name;
    int64_t min, max, inc;
    std::optional<int64_t> furthest;
    std::pair<int64_t, int64_t> want;
  };
  const std::vector<Case> cases = {
      {"ascending, used", 1, 1000, 1, 250, {251, 1000}},
      {"ascending by five, used", 1, 1000, 5, 250, {255, 1000}},
      {"ascending, never used: its own first value", 100, 1000, 1, std::nullopt, {100, 1000}},
      {"descending, used", -1000, -1, -1, -40, {-1000, -41}},
      {"descending by ten, used", -1000, -1, -10, -40, {-1000, -50}},
      {"descending, never used", -1000, -1, -1, std::nullopt, {-1000, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S s;
    s.MinValue = c.min;
    s.MaxValue = c.max;
    s.IncrementBy = c.inc;
    EXPECT_EQ(SequencesStage::boundsAfter(s, c.furthest), c.want);
  }
}

TEST(SequencesStage, CreateOptionsQuoteTheOwner) {
  SequencesStage::globalSequence s;
  s.DataType = "bigint";
  s.IncrementBy = 1;
  s.CacheSize = 1;
  s.OwnedByNamespace = "App";
  s.OwnedByTable = "orders";
  s.OwnedByColumn = "Id";
  // Quotes appear only around the names that need them: App and Id have capitals, orders does not.
  // The list is compared as a whole, so the order of the options counts too.
  EXPECT_EQ(SequencesStage::createOptions(s, 11, 99, 64),
            (std::vector<std::string>{"as=bigint", "minvalue=11", "maxvalue=99", "increment=1", "cache=1",
                                      "block_size=64", "owned_by=\"App\".orders.\"Id\""}));
  // The schema and table are still set here, yet the owner option must disappear, which leaves the
  // six options that are always written.
  s.OwnedByColumn.reset();
  EXPECT_EQ(SequencesStage::createOptions(s, 1, 2, 3).size(), 6u) << "no owner without a column";
}

}  // namespace
}  // namespace vvz::cases::schema::recover
