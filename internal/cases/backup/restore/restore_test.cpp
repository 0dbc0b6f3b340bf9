// The restore engine over three joined replication groups of PostgreSQL 15
// and a real etcd. A stand-in strategy plays the backup utility's part (it
// describes a backup and records what it is asked to restore); no keeper
// runs, so the groups' primaries stay up and the leader wait is the test's.

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/cases/backup/restore/restore.h"
#include "internal/cases/config/revisions/case.h"
#include "internal/cases/config/revisions/store_view.h"
#include "internal/cluster/store.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/entities/keeper/states.h"
#include "internal/json/json.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::cases::backup::restore {
namespace {

using Json = nlohmann::json;
using platformtest::KorvaneClusterTest;
using Snapshot = std::map<std::string, std::string>;

// Each method answers from a public field or a constant, so a test arranges a case by setting
// fields before it runs the engine and reads the counters and recorded arguments afterwards. A
// default core::Error means success, so the check passes unless a test sets checkError.
class FakeStrategy final : public Strategy {
 public:
  core::Error CheckRestoreCommand(const core::Context&, const std::string&, const BackupInfo&,
                                  const TargetGroups&) override {
    ++checkCalls;
    return checkError;
  }
  core::Result<std::string> DumpClusterName(const core::Context&) override { return std::string("dumped"); }
  core::Result<BackupInfo> GetBackupInfo(const core::Context&) override {
    ++infoCalls;
    return info;
  }
  bool IsSingleShard() const override { return single; }
  core::Error RestoreClusterMetaData(const core::Context&) override { return {}; }
  // Keeps the last set of arguments: the address, the targets keyed by backup group name and the
  // names of the receiving groups. Tests that expect a refusal look for initCalls still at 0.
  core::Error RunMarloInit(const core::Context&, const std::string& address, const BackupInfo&,
                           const TargetGroups& groups, const std::set<std::string>& names) override {
    initAddress = address;
    targets = groups;
    taken = names;
    ++initCalls;
    return {};
  }

  // GetBackupInfo returns this by value, so a test has to edit it before the engine reads it;
  // later edits don't reach a description already handed out.
  BackupInfo info;
  core::Error checkError;
  int checkCalls = 0;
  bool single = false;
  int infoCalls = 0, initCalls = 0;
  std::string initAddress;
  TargetGroups targets;
  std::set<std::string> taken;
};

class FakeDumper final : public SchemaDumper {
 public:
  core::Error RestoreFromDump(const core::Context&, const entities::backup::DumpInfo& group) override {
    // Stores the backup id in force at the moment of the call, so a dump restored before
    // WithBackupID would show up with an empty id in the record.
    restored.push_back({group.ConnStr, group.MarloName, id});
    return {};
  }
  void WithBackupID(const std::string& backup) override { id = backup; }
  struct Call {
    std::string connstr, name, id;
  };
  std::vector<Call> restored;
  std::string id;
};

class FakeCollector final : public TopologyCollector {
 public:
  std::pair<std::vector<dto::rezaradi::ClusterTopology>, std::vector<core::Error>> CollectTopologyData(
      const core::Context&) override {
    // The second half of the pair, the collection errors, is left empty, so the engine sees a
    // collection that succeeded. With no topology set, the first half is empty too.
    return {topology, {}};
  }
  std::vector<dto::rezaradi::ClusterTopology> topology;
};

class CountingStop final : public StopCase {
 public:
  core::Error Exec(const core::Context&) override {
    ++calls;
    return {};
  }
  // Atomic so that a stop issued from another thread than the test's can be counted without a data
  // race.
  std::atomic<int> calls = 0;
};

class FixedResolver final : public Resolver {
 public:
  // Ignores the layout and gives a fixed name, which the full restore test then expects to find as
  // the address passed to RunMarloInit.
  core::Result<std::string> CurrentAddress(const TureenData&) const override { return std::string("tool-host"); }
};

// The store, with the leader wait played by the test: it answers at once
// unless told to wait for its context.
class TestCluster final : public Cluster {
 public:
  // Apart from WaitLeaderRWState, the overrides forward to the wrapped store, so reads and writes
  // made through this view are visible through cs_ as well.
  explicit TestCluster(ClusterPtr inner) : in_(std::move(inner)) {}
  core::Result<std::string> FormRelationsOpt(const core::Context& ctx) override { return in_->FormRelationsOpt(ctx); }
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return in_->GetClusterData(ctx); }
  std::string GetClusterName() const override { return in_->GetClusterName(); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data) override {
    return in_->GetConnection(ctx, group, data);
  }
  pg::connect::ConnectorPtr GetConnector() const override { return in_->GetConnector(); }
  core::Result<std::pair<pg::ConnParams, int>> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                             const ClusterData& data) override {
    return in_->GetConnstrMap(ctx, group, data);
  }
  core::Result<std::pair<std::string, int>> GetConnstrWithPriority(const core::Context& ctx, const RepGroup& group,
                                                                   const ClusterData& data) override {
    return in_->GetConnstrWithPriority(ctx, group, data);
  }
  core::Result<entities::keeper::Endpoint> GetMaster(const core::Context& ctx, const RepGroup& group) override {
    return in_->GetMaster(ctx, group);
  }
  core::Result<TureenData> GetTureenData(const core::Context& ctx) override { return in_->GetTureenData(ctx); }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return in_->GetRepGroups(ctx); }
  core::Error PutClusterData(const core::Context& ctx, const ClusterData& data) override {
    return in_->PutClusterData(ctx, data);
  }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& data) override {
    return in_->PutTureenData(ctx, data);
  }
  core::Error PutRepGroups(const core::Context& ctx, const RepGroups& groups) override {
    return in_->PutRepGroups(ctx, groups);
  }
  core::Error ShardInit(const core::Context& ctx, const RepGroup& group,
                        const entities::shard::ShardSpec& spec) override {
    return in_->ShardInit(ctx, group, spec);
  }
  // Records how many groups the engine waits for, then follows one of two paths. Without
  // leaderWaitBlocks it returns leaderWaitError at once, which is success by default. With it, the
  // call lasts until its context ends and returns that context's error, so whoever started the
  // wait has to end the context.
  core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData&,
                                const std::vector<RepGroup>& groups) override {
    leaderWaitGroups = groups.size();
    if (!leaderWaitBlocks) return leaderWaitError;
    // Sleeps in steps of 20 ms and leaves the loop once Sleep returns true, which is taken here as
    // the sign that the context is over.
    while (!ctx.Sleep(std::chrono::milliseconds(20))) {
    }
    return ctx.Err();
  }

  bool leaderWaitBlocks = false;
  core::Error leaderWaitError;
  size_t leaderWaitGroups = 0;

 private:
  ClusterPtr in_;
};

class RestoreEngineTest : public KorvaneClusterTest {
 protected:
  // Builds the collaborators in the order they depend on each other: store, view over it,
  // versioner. The documents are put back before Backup() runs, because Backup() reads the groups
  // and specification from the store and would otherwise describe what the previous test left
  // behind.
  void SetUp() override {
    KorvaneClusterTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the rest would go on with a cluster that didn't start.
    if (HasFatalFailure()) return;
    auto cs = OpenClusterStore();
    ASSERT_TRUE(cs) << cs.error().Text();
    cs_ = *cs;
    view_ = std::make_shared<TestCluster>(ClusterOf(cs_));
    auto revisions = config::revisions::NewCase(config::revisions::ViewOf(cs_));
    ASSERT_TRUE(revisions) << revisions.error().Text();
    (*revisions)->WithHostname("test-host").WithUser("tester");
    versioner_ = *revisions;
    log_ = std::make_shared<entities::entitytest::RecordingLogger>();
    // What every test starts from: the groups as the cluster made them.
    if (!original_) {
      // The first test to run takes the snapshot, so it has to find the store as the cluster made
      // it; later tests are reset to this copy.
      original_ = std::make_unique<Snapshot>(Documents());
    } else {
      ResetDocuments();
    }
    strategy_->info = Backup();
  }

  // A backup of this cluster: its groups under their ids and names, an
  // address the cluster no longer has, and a specification whose template
  // and daemon ports differ from the current ones.
  BackupInfo Backup() {
    BackupInfo info;
    auto groups = cs_->GetRepGroups(ctx_);
    EXPECT_TRUE(groups);
    for (const auto& [id, g] : *groups) {
      // The map key and MarloName are the same name here. Tests that rename a backup group change
      // both so that they stay in step.
      auto& r = info.ServerInfo[g.MarloName];
      r.Id = id;
      r.MarloName = g.MarloName;
      r.Status = entities::cluster::RepGroupStatusReady;
      // Not an address of the running cluster, so a test can prove that the engine used the
      // current primary by checking that this one doesn't appear in a connection string.
      r.ConnStr = "host=198.51.100.1 port=5432 dbname=postgres";
      r.BackupIDs["B1"].ID = "B1";
    }
    auto data = cs_->GetClusterData(ctx_);
    EXPECT_TRUE(data);
    info.ClusterSpec = data->Spec;
    // These values differ from the cluster's on purpose: after a full restore MaxStandbys must
    // have become 7, taken from the backup, while 9999 must not have replaced the running daemons'
    // port.
    info.ClusterSpec.HTTP = entities::cluster::HTTP{9999, 9998};
    info.ClusterSpec.MarloSpec.MaxStandbys = 7;
    return info;
  }

  // Builds a new engine from the fixture's present state. shard_ is copied into the arguments
  // here, so a test must set it before the call. The short intervals, 10 and 50 ms, keep the
  // engine's periodic work from slowing the tests. With withStop false the engine gets a null stop
  // case.
  core::Result<std::unique_ptr<Restore>> Engine(bool withStop = true) {
    TidekeepArgs args;
    args.BackupID = "B1";
    args.ShardName = shard_;
    return NewRestore(view_, dumper_, std::make_shared<FixedResolver>(), versioner_, provider_, collector_,
                      {WithBackupStrategy(strategy_), WithLogger(log_), WithArgs(args),
                       WithStopCase(withStop ? stop_ : nullptr),
                       WithIntervals({std::chrono::milliseconds(10), std::chrono::milliseconds(50),
                                      std::chrono::milliseconds(50)})});
  }

  // Brings the store documents back to the first snapshot. A key recorded with the marker from
  // Doc() had no value then, so it is deleted instead of being written with the marker as its
  // text. Foreign servers aren't part of this snapshot.
  void ResetDocuments() {
    for (const auto& [key, value] : *original_) {
      auto err = value == "<absent>" ? cs_->GetStore()->Delete(ctx_, key, false) : cs_->GetStore()->Put(ctx_, key, value);
      ASSERT_FALSE(err) << err.Text();
    }
  }
  // A key that is missing and a read that fails both give the marker, which lets snapshots be
  // compared as plain strings and tells ResetDocuments which keys to delete.
  std::string Doc(const std::string& key) {
    auto pair = cs_->GetKeyFromStore(ctx_, key);
    if (!pair || !*pair) return "<absent>";
    return (*pair)->Value;
  }
  Snapshot Documents() {
    Snapshot s;
    for (const auto& key : {cs_->ClusterDataStorePath(), cs_->TureenDataStorePath(), cs_->RepGroupsDataStorePath(),
                            cs_->ConfigHistoryPath()}) {
      s[key] = Doc(key);
    }
    return s;
  }
  // The store documents and every group's foreign servers.
  Snapshot Take() {
    Snapshot s = Documents();
    // Group ids run from 1 to Groups(), and the prefix keeps these entries apart from the store
    // paths in the same map.
    for (int id = 1; id <= Groups(); ++id) s["servers " + std::to_string(id)] = Servers(id);
    return s;
  }
  // Gives one group's foreign servers as a single string, such as name{options};name{options}.
  // Ordering by name makes two readings comparable. The coalesce keeps a server without options in
  // the list: joining its name with null would give null, and string_agg skips nulls.
  std::string Servers(int id) {
    return Value(id, "select string_agg(srvname || coalesce(srvoptions::text, ''), ';' order by srvname) "
                     "from pg_foreign_server where srvname like 'korvane_rg_%'");
  }
  std::vector<std::string> Messages(logger::Level level) {
    std::vector<std::string> out;
    for (const auto& e : log_->Entries()) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }

  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<cluster::ClusterStore> cs_;
  std::shared_ptr<TestCluster> view_;
  std::shared_ptr<Versioner> versioner_;
  std::shared_ptr<entities::entitytest::RecordingLogger> log_;
  std::shared_ptr<FakeStrategy> strategy_ = std::make_shared<FakeStrategy>();
  std::shared_ptr<FakeDumper> dumper_ = std::make_shared<FakeDumper>();
  std::shared_ptr<FakeCollector> collector_ = std::make_shared<FakeCollector>();
  std::shared_ptr<CountingStop> stop_ = std::make_shared<CountingStop>();
  std::string shard_;
  // Static because googletest creates a new fixture object for each test, while the snapshot has
  // to survive from the first test to the last.
  static inline std::unique_ptr<Snapshot> original_;
};

// Each case leaves out one required collaborator and supplies the other required ones, so the
// error can be tied to the missing one. The resolver is null in all the cases, yet the error names
// the other argument.
TEST_F(RestoreEngineTest, ConstructorRefusesMissingCollaborators) {
  auto strategy = WithBackupStrategy(strategy_);
  struct Case {
    const char* want;
    core::Result<std::unique_ptr<Restore>> got;
  } cases[] = {
      {"empty cluster: invalid params", NewRestore(nullptr, dumper_, nullptr, versioner_, provider_, collector_, {strategy})},
      {"empty versioner: invalid params", NewRestore(view_, dumper_, nullptr, nullptr, provider_, collector_, {strategy})},
      {"empty schema dumper: invalid params",
       NewRestore(view_, nullptr, nullptr, versioner_, provider_, collector_, {strategy})},
      {"empty topology collector: invalid params",
       NewRestore(view_, dumper_, nullptr, versioner_, provider_, nullptr, {strategy})},
      {"empty strategy: invalid params", NewRestore(view_, dumper_, nullptr, versioner_, provider_, collector_, {})},
  };
  for (auto& c : cases) {
    // The text and the error kind are checked separately: callers can match ErrInvalidParams while
    // the message tells which collaborator was missing.
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().Text(), c.want);
    EXPECT_TRUE(core::Is(c.got.error(), ErrInvalidParams));
  }
}

// The whole restore: groups paired by name and then by what is left, the
// group list, specification, revision and layout rewritten before the
// strategy is asked, each group's primary of now as its target, and the
// foreign server that no longer names its primary rewritten (the others
// left as they are).
TEST_F(RestoreEngineTest, FullRestoreRewritesTheClusterAndRepairsForeignServers) {
  auto& info = strategy_->info;
  // Moves the map node out, renames it and puts it back, which changes the key without copying the
  // group. The backup now has shard-1, shard-2 and old-3 against the cluster's shard-1, shard-2
  // and shard-3, so the first two pair by name and old-3 gets the group left over.
  auto third = info.ServerInfo.extract("shard-3");
  third.key() = "old-3";
  third.mapped().MarloName = "old-3";
  info.ServerInfo.insert(std::move(third));
  // The current daemons answer on a port of their own.
  auto data = cs_->GetClusterData(ctx_);
  ASSERT_TRUE(data);
  // The backup says 9999 and the cluster now says 16000, so the port found after the restore shows
  // which side it came from.
  data->Spec.HTTP = entities::cluster::HTTP{16000, 16001};
  ASSERT_FALSE(cs_->PutClusterData(ctx_, *data));
  // A failover: the layout's leader of shard-1 is an entry that is not the
  // group's primary.
  auto layout = cs_->GetTureenData(ctx_);
  ASSERT_TRUE(layout);
  const std::string oldUUID = layout->ClusterUUID;
  std::string host1;
  // Marks the real shard-1 entry as a follower and remembers its host, where the false leader is
  // added below.
  for (auto& [host, node] : layout->Layout) {
    for (auto& k : node.Keepers) {
      if (k.Id.RepGroup == "shard-1") {
        k.InitialRole = entities::keeper::RoleFollower;
        host1 = host;
      }
    }
  }
  // A copy, not a reference, because push_back below may reallocate the vector. It differs from
  // the entry it came from by Uid 2 and a port 100 higher, so no running primary matches it
  // although the layout calls it the leader.
  auto moved = layout->Layout.at(host1).Keepers.front();
  moved.Id.Uid = 2;
  moved.PgPort += 100;
  moved.InitialRole = entities::keeper::RoleLeader;
  layout->Layout.at(host1).Keepers.push_back(moved);
  ASSERT_FALSE(cs_->PutTureenData(ctx_, *layout));
  // Group 1 reaches group 2 through a server that names a wrong port.
  const std::string port2 = Value(1, "select option_value from pg_options_to_table((select srvoptions from "
                                      "pg_foreign_server where srvname = 'korvane_rg_2')) where option_name = 'port'");
  // The right port was read into port2 just before, since after this statement group 1 no longer
  // holds it and the final check needs it.
  Exec(1, "alter server korvane_rg_2 options (set port '1')");
  // Taken after group 1 was changed and before the restore, to show later that the servers of
  // groups 2 and 3 kept their exact text.
  const std::string others2 = Servers(2), others3 = Servers(3);

  auto r = Engine();
  ASSERT_TRUE(r) << r.error().Text();
  auto err = (*r)->Exec(ctx_);
  ASSERT_FALSE(err) << err.Text();

  // Pairing and the strategy's inputs.
  EXPECT_EQ(strategy_->initCalls, 1);
  EXPECT_EQ(strategy_->initAddress, "tool-host");
  ASSERT_EQ(strategy_->targets.size(), 3u);
  // The key is the backup's name and the value describes the receiver: old-3 leads to the cluster
  // group that is still called shard-3.
  EXPECT_EQ(strategy_->targets.at("old-3").MarloName, "shard-3");
  for (int id = 1; id <= 3; ++id) {
    const std::string name = id == 3 ? "old-3" : "shard-" + std::to_string(id);
    EXPECT_EQ(strategy_->targets.at(name).Host, Group(id).host) << name;
    EXPECT_FALSE(strategy_->targets.at(name).StorePrefix.empty());
  }
  // These are the receivers' names, so shard-3 is expected here and not old-3.
  EXPECT_EQ(strategy_->taken, (std::set<std::string>{"shard-1", "shard-2", "shard-3"}));
  EXPECT_EQ(view_->leaderWaitGroups, 3u);

  // The documents.
  auto groups = cs_->GetRepGroups(ctx_);
  ASSERT_TRUE(groups);
  // The restore takes the backup's data for group 3 but keeps the name the cluster gave that
  // group.
  EXPECT_EQ(groups->at(3).MarloName, "shard-3");
  auto stored = cs_->GetClusterData(ctx_);
  ASSERT_TRUE(stored);
  // The cluster had no such setting of its own to give, so 7 can only have come from the backup's
  // specification.
  EXPECT_EQ(stored->Spec.MarloSpec.MaxStandbys, std::optional<uint16_t>(7));
  ASSERT_TRUE(stored->Spec.HTTP);
  EXPECT_EQ(stored->Spec.HTTP->Port, 16000) << "the daemons' ports come from the running cluster";
  EXPECT_EQ(stored->Spec.Users, info.ClusterSpec.Users);
  EXPECT_TRUE(stored->Spec.PgSuUsername.empty());
  auto history = cs_->GetConfigHistory(ctx_);
  ASSERT_TRUE(history);
  // A full restore leaves one revision, recorded under its own operation name. The single-shard
  // test below expects the history document not to change at all.
  ASSERT_EQ(history->Revisions.size(), 1u);
  EXPECT_EQ(history->Revisions.back().Operation, "restore");
  auto after = cs_->GetTureenData(ctx_);
  ASSERT_TRUE(after);
  // The layout must carry a newly made identifier; 36 characters is the length of a UUID in its
  // usual text form with hyphens.
  EXPECT_NE(after->ClusterUUID, oldUUID);
  EXPECT_EQ(after->ClusterUUID.size(), 36u);
  for (const auto& k : after->Layout.at(host1).Keepers) {
    if (k.Id.RepGroup != "shard-1") continue;
    // The roles arranged above must be swapped back: Uid 1, which matches the running primary,
    // becomes leader again, and the added Uid 2 becomes a follower.
    EXPECT_EQ(k.InitialRole, k.Id.Uid == 1 ? entities::keeper::RoleLeader : entities::keeper::RoleFollower)
        << "the leader entry is the group's primary of now";
  }

  // The foreign servers.
  EXPECT_NE(Servers(1).find("korvane_rg_2{dbname=postgres,host=" + Group(2).host + ",port=" + port2 + ","),
            std::string::npos)
      << Servers(1);
  EXPECT_EQ(Servers(2), others2);
  EXPECT_EQ(Servers(3), others3);
  auto info_lines = Messages(logger::Level::Info);
  // The first count finds the one expected alteration, and the second counts by prefix, so an
  // alteration on a different group or server would raise it above 1.
  EXPECT_EQ(std::count(info_lines.begin(), info_lines.end(), "altering foreign server for rg 2 on cluster shard-1"), 1);
  EXPECT_EQ(std::count_if(info_lines.begin(), info_lines.end(),
                          [](const std::string& m) { return m.starts_with("altering foreign server"); }),
            1);
  EXPECT_NE(std::find(info_lines.begin(), info_lines.end(), "korvane cluster is ready"), info_lines.end());
}

// Restoring one group still goes through the strategy and the leader wait, but what belongs to the
// whole cluster must stay: the specification and the history are compared as raw text, the UUID
// with the one the cluster was created with.
TEST_F(RestoreEngineTest, SingleShardLeavesSpecificationHistoryAndUUIDAlone) {
  // Both settings are needed: the shard name travels in the engine's arguments, while the strategy
  // is what reports that a single group is being restored.
  shard_ = "shard-2";
  strategy_->single = true;
  const auto before = Documents();
  auto r = Engine();
  ASSERT_TRUE(r) << r.error().Text();
  auto err = (*r)->Exec(ctx_);
  ASSERT_FALSE(err) << err.Text();
  auto now = Documents();
  EXPECT_EQ(now[cs_->ClusterDataStorePath()], before.at(cs_->ClusterDataStorePath()));
  EXPECT_EQ(now[cs_->ConfigHistoryPath()], before.at(cs_->ConfigHistoryPath()));
  auto layout = cs_->GetTureenData(ctx_);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->ClusterUUID, cluster_->ClusterUUID());
  EXPECT_EQ(strategy_->initCalls, 1);
  EXPECT_EQ(view_->leaderWaitGroups, 3u) << "the wait covers every group";
}

// Refusals before anything is written.
TEST_F(RestoreEngineTest, GroupChecksRefuseWithNothingWritten) {
  struct Case {
    const char* name;
    // Changes the starting state for one case. An ASSERT inside the lambda leaves just the lambda,
    // not the test.
    std::function<void()> arrange;
    core::Error want;
    // Tells whether the refusal comes after the backup description was read. An empty group list
    // is refused before that, while the other two cases need the description for comparison.
    bool infoRead;
  } cases[] = {
      {"more groups than the backup",
       [&] { strategy_->info.ServerInfo.erase("shard-3"); }, ErrIncompatible, true},
      {"two cluster groups of one name",
       [&] {
         // Both sides still have three groups, so the counts agree and the refusal has to come
         // from the pairing: the cluster offers shard-1, shard-2, shard-2 and the backup shard-1,
         // shard-2, shard-3.
         auto groups = cs_->GetRepGroups(ctx_);
         ASSERT_TRUE(groups);
         (*groups)[3].MarloName = "shard-2";
         ASSERT_FALSE(cs_->PutRepGroups(ctx_, *groups));
       },
       ErrNotAssigned, true},
      {"no groups", [&] { ASSERT_FALSE(cs_->PutRepGroups(ctx_, {})); }, ErrEmptyRepGroups, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store and one strategy, so the documents, the description and the call
    // counter are renewed before each arrangement, in this order because Backup() reads the store.
    ResetDocuments();
    strategy_->info = Backup();
    strategy_->infoCalls = 0;
    c.arrange();
    // Read after arrange(), so the arranged state is the baseline and a difference can only come
    // from the engine.
    const auto before = Take();
    // Exec and RestoreSchema must refuse in the same way. The second run starts from the same
    // state, as the first has just been shown to change nothing.
    for (bool schema : {false, true}) {
      auto r = Engine();
      ASSERT_TRUE(r);
      auto err = schema ? (*r)->RestoreSchema(ctx_) : (*r)->Exec(ctx_);
      EXPECT_TRUE(core::Is(err, c.want)) << err.Text();
      EXPECT_EQ(Take(), before);
    }
    EXPECT_EQ(strategy_->infoCalls > 0, c.infoRead);
    EXPECT_EQ(strategy_->initCalls, 0);
  }
  auto errors = Messages(logger::Level::Error);
  // This message belongs to the first case: three groups in the cluster and two in the backup once
  // shard-3 is erased.
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "cluster is incompatible with backup: number of replication groups in cluster is 3, number of "
                      "replication groups in backup is 2"),
            errors.end());
}

// The strategy refuses the backup (an unknown backup id, a bad mapping)
// before the engine writes anything.
TEST_F(RestoreEngineTest, StrategyRefusalChangesNothing) {
  // The text is compared in full below, so the engine has to pass the strategy's error on without
  // adding a prefix.
  strategy_->checkError = core::New("old dir does not exist: ls: cannot access '/nonexistent'");
  const auto before = Take();
  auto r = Engine();
  ASSERT_TRUE(r);
  auto err = (*r)->Exec(ctx_);
  EXPECT_EQ(err.Text(), "old dir does not exist: ls: cannot access '/nonexistent'");
  // The check ran once and the data restore didn't start, which places the check ahead of both
  // RunMarloInit and the first write.
  EXPECT_EQ(strategy_->checkCalls, 1);
  EXPECT_EQ(strategy_->initCalls, 0);
  EXPECT_EQ(Take(), before);
}

// A group whose recovery failed: the cluster is stopped, each failed
// instance logged, and the restore fails.
TEST_F(RestoreEngineTest, RecoveryErrorStopsTheClusterAndFails) {
  // The faked wait won't succeed by itself, so the outcome depends on what the collector reports:
  // the engine has to notice the failed group and end the wait's context.
  view_->leaderWaitBlocks = true;
  dto::rezaradi::ClusterTopology ok{"shard-1", std::vector<dto::rezaradi::Instance>{{"h1", 1, "keeper_1", "RUNNING", {}}}};
  // Two failed instances in one group give two log lines but a single stop of the cluster. The
  // running shard-1 must not be logged as failed.
  dto::rezaradi::ClusterTopology bad{
      "shard-2", std::vector<dto::rezaradi::Instance>{{"h2", 1, "keeper_1", "RECOVERY_ERROR", {}},
                                                      {"h3", 1, "keeper_2", "RECOVERY_ERROR", {}}}};
  collector_->topology = {ok, bad};
  auto r = Engine();
  ASSERT_TRUE(r);
  auto err = (*r)->Exec(ctx_);
  EXPECT_TRUE(core::Is(err, ErrRestoreFailed)) << err.Text();
  EXPECT_EQ(err.Text(), "backup restore failed");
  EXPECT_EQ(stop_->calls, 1);
  int lines = 0;
  for (const auto& e : log_->Entries()) {
    if (e.message == "recovery shard failed") {
      ++lines;
      EXPECT_EQ(e.Field("shard"), "shard-2");
    }
  }
  EXPECT_EQ(lines, 2);
}

// Here the wait returns its error at once, and the engine must hand it on with its text unchanged.
// Passing false also shows that an engine can be built and run without a stop case.
TEST_F(RestoreEngineTest, LeaderWaitFailureIsTheRestoresError) {
  view_->leaderWaitError = core::New("leader of shard-1 never came");
  auto r = Engine(false);
  ASSERT_TRUE(r);
  auto err = (*r)->Exec(ctx_);
  EXPECT_EQ(err.Text(), "leader of shard-1 never came");
  EXPECT_EQ(stop_->calls, 0);
}

// The schema goes into each receiving group's current primary, never to
// the address the backup recorded; the dump is found under the backup
// group's name.
TEST_F(RestoreEngineTest, SchemaOnlyTargetsTheReceivingPrimaries) {
  // The same renaming as in the full restore, so that the name used to find the dump, old-3,
  // differs from the receiving group, shard-3.
  auto& info = strategy_->info;
  auto third = info.ServerInfo.extract("shard-3");
  third.key() = "old-3";
  third.mapped().MarloName = "old-3";
  info.ServerInfo.insert(std::move(third));
  // Gives the repair something to do on group 2, so the check further down can tell whether a
  // schema restore repairs foreign servers too.
  Exec(2, "alter server korvane_rg_3 options (set host '127.0.0.99')");
  auto r = Engine();
  ASSERT_TRUE(r);
  auto err = (*r)->RestoreSchema(ctx_);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(dumper_->restored.size(), 3u);
  for (const auto& call : dumper_->restored) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(call.id, "B1");
    // The dumper is called with backup names, so old-3 has to be mapped to group 3 by hand before
    // its host can be compared. The order of the calls isn't checked.
    const int id = call.name == "old-3" ? 3 : call.name == "shard-2" ? 2 : 1;
    EXPECT_NE(call.connstr.find("host=" + Group(id).host), std::string::npos) << call.connstr;
    EXPECT_EQ(call.connstr.find("198.51.100.1"), std::string::npos);
  }
  EXPECT_EQ(Value(2, "select srvoptions::text from pg_foreign_server where srvname = 'korvane_rg_3'")
                .find("127.0.0.99"),
            std::string::npos)
      << "the foreign servers are repaired after the schema";
  // A schema restore goes through the dumper alone; the strategy's data restore must not start.
  EXPECT_EQ(strategy_->initCalls, 0);
  auto stored = cs_->GetClusterData(ctx_);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->Spec.MarloSpec.MaxStandbys) << "a schema restore leaves the specification alone";
}

// A backup group id without a foreign server on the other groups: the
// repair fails with the comparison's error.
TEST_F(RestoreEngineTest, RepairFailsOnAMissingServer) {
  auto& info = strategy_->info;
  auto node = info.ServerInfo.extract("shard-3");
  // Only the id changes, so the group still pairs by name with the cluster's shard-3. The other
  // groups have a server korvane_rg_3 but none for id 9.
  node.mapped().Id = 9;
  info.ServerInfo.insert(std::move(node));
  auto r = Engine();
  ASSERT_TRUE(r);
  auto err = (*r)->RestoreSchema(ctx_);
  EXPECT_EQ(err.Text(), "foreign server for rgid 9 doesn't exist");
  auto groups = cs_->GetRepGroups(ctx_);
  ASSERT_TRUE(groups);
  // The new id is in the store although the call failed, which shows that the group list is
  // written before the foreign servers are compared and isn't rolled back.
  EXPECT_TRUE(groups->contains(9)) << "the group list carries the backup's ids";
}

TEST(DBInitModeFixer, StopsEveryInstanceOfTheDumpedLayout) {
  TureenData layout;
  entities::cluster::KeeperInfo k;
  k.Id.RepGroup = "shard-1";
  k.Id.Uid = 1;
  // Two instances on one host and one on another, so stopping just the first instance, or just the
  // first host, would fail the loop below.
  layout.Layout["h1"].Keepers = {k, k};
  layout.Layout["h2"].Keepers = {k};
  std::vector<entities::store::KVPair> entries = {
      {"korvane/c1/data/tureen", json::Encode(layout), 3},
      {"korvane/c1/data/clusterdata", "{\"tureen\":1}", 4},
  };
  // The entries are changed in place: the layout is decoded, altered and encoded back into the
  // same entry's value.
  ASSERT_FALSE(DBInitModeFixer(entries));
  TureenData fixed;
  ASSERT_FALSE(json::Decode(entries[0].Value, fixed));
  for (const auto& [host, node] : fixed.Layout) {
    for (const auto& keeper : node.Keepers) EXPECT_TRUE(keeper.Stopped) << host;
  }
  // This value contains the word tureen while its key doesn't end in it, so its unchanged text
  // shows that the layout entry is picked by key and not by content.
  EXPECT_EQ(entries[1].Value, "{\"tureen\":1}");
  std::vector<entities::store::KVPair> broken = {{"korvane/c1/data/tureen", "not json", 1}};
  // A layout entry that can't be decoded is reported as an error and not skipped.
  EXPECT_TRUE(DBInitModeFixer(broken));
}

}  // namespace
}  // namespace vvz::cases::backup::restore
