/*
 * Checks how keeper documents and the cluster layout turn into status texts, printable rows and
 * JSON records. The status rules are tested on their own with a fixed clock, and the store
 * failures with a fake store whose errors a test switches on and off. The fixture tests read a
 * real store, filled once for the suite. There one fake clock both stamps the written documents
 * and measures their age, so the expected ages are exact. Each fixture test starts by writing the
 * shared layout back, because one of them stores a changed layout.
 */
#include "internal/cluster/topology/topology.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/store.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/testsupport/cluster/cluster.h"

namespace vvz::cluster::topology {
namespace {

namespace tc = testsupport::cluster;
namespace keeper = entities::keeper;
using entities::cluster::KeeperId;
using LayoutEntry = entities::cluster::KeeperInfo;

// Leaves the update stamp empty. A caller either sets it by hand or writes the document through
// the cluster store, which stamps it by the store's clock.
keeper::KeeperInfo DocOf(const std::string& uid, std::optional<keeper::PostgresState> pg) {
  keeper::KeeperInfo d;
  d.UID = uid;
  d.State = keeper::KeeperStateNormal;
  d.PostgresState = std::move(pg);
  return d;
}

keeper::PostgresState PG(keeper::InstantState state, bool healthy) {
  keeper::PostgresState pg;
  pg.State = std::move(state);
  pg.Healthy = healthy;
  return pg;
}

// The cases fix the order of the rules. A missing instance state gives UNKNOWN, a recovery error
// wins over both bad health and age, and bad health wins over freshness. The stamp decides only
// after that: an unreadable one gives UNKNOWN, an age of up to 15 s shows the state, and a greater
// age shows how long ago the keeper was online.
TEST(TopologyStatusTest, StatusFromKeeperDocument) {
  core::FakeClock clock(core::Time::Unix(1700000000));
  // Gives the stamp of an update that lies the given number of seconds before the clock's start,
  // so at(16) is 1699999984 in Unix time.
  auto at = [&](int64_t seconds_ago) { return core::Time::Unix(1700000000 - seconds_ago).RFC3339(); };
  struct Case {
    std::string name;
    std::optional<keeper::PostgresState> pg;
    std::string updated;
    std::string initial_role;
    std::string want;
  };
  // Ages 15 and 16 sit on both sides of the freshness bound. The longer ones check the split into
  // units: 125 s is 2m5s, and 3607 s is 1h0m7s, with the zero minutes kept.
  const std::vector<Case> cases = {
      {"no instance state", std::nullopt, at(1), "leader", "UNKNOWN"},
      {"fresh leader", PG(keeper::StateLeaderRW, true), at(10), "leader", "LEADER_RW"},
      {"fresh at the bound", PG(keeper::StateFollower, true), at(15), "follower", "FOLLOWER"},
      {"just stale", PG(keeper::StateFollower, true), at(16), "follower", "LAST ONLINE 16s AGO"},
      {"minutes", PG(keeper::StateFollower, true), at(125), "follower", "LAST ONLINE 2m5s AGO"},
      {"hours", PG(keeper::StateFollower, true), at(3607), "follower", "LAST ONLINE 1h0m7s AGO"},
      {"referee with WAL", PG(keeper::StateReferee, true), at(1), "referee-with-wal", "REFEREE_WITH_WAL"},
      {"plain referee", PG(keeper::StateReferee, true), at(1), "referee", "REFEREE"},
      {"stale referee with WAL", PG(keeper::StateReferee, true), at(20), "referee-with-wal", "LAST ONLINE 20s AGO"},
      {"recovery error beats unhealthy", PG(keeper::StateRecoveryError, false), at(1), "leader", "RECOVERY_ERROR"},
      {"recovery error even when stale", PG(keeper::StateRecoveryError, true), at(99), "leader", "RECOVERY_ERROR"},
      {"unhealthy even when fresh", PG(keeper::StateLeaderRW, false), at(1), "leader", "NODE_ERROR"},
      {"updated unparsable", PG(keeper::StateLeaderRW, true), "yesterday", "leader", "UNKNOWN"},
      {"updated empty", PG(keeper::StateLeaderRW, true), "", "leader", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    auto doc = DocOf("keeper_1", c.pg);
    doc.Updated = c.updated;
    // The initial role has to come from the row, because both kinds of referee carry the same
    // state in their documents. Only a row with the role "referee-with-wal" turns a fresh REFEREE
    // into REFEREE_WITH_WAL.
    Keeper row{.Host = "h", .Port = "1", .Status = "UNKNOWN", .KeeperId = "keeper_1", .Priority = "1",
               .InitialRole = c.initial_role};
    EXPECT_EQ(StatusOf(doc, row, clock), c.want) << c.name;
  }
  // The time since the update is rounded to the whole second.
  auto doc = DocOf("keeper_1", PG(keeper::StateFollower, true));
  doc.Updated = at(0);
  // The clock moves only after the table is done, since the table's ages count from its start. An
  // age of 16.6 s must show as 17s; cutting off the fraction would give 16s.
  clock.Advance(core::Millisecond * 16600);
  EXPECT_EQ(StatusOf(doc, Keeper{}, clock), "LAST ONLINE 17s AGO");
}

// A store view whose answers a test sets, counting the document reads.
class FakeStore final : public ClusterStore {
 public:
  // An empty error means that the call succeeds. None of these is looked at while inner is set.
  core::Error keepers_err, layout_err, groups_err, stopped_err;
  TureenData layout;
  RepGroups groups;
  std::map<std::string, std::vector<keeper::KeeperInfo>> docs;
  bool stopped = false;
  int keeper_reads = 0;
  std::shared_ptr<ClusterStore> inner;  // when set, answers instead

  core::Result<std::vector<keeper::KeeperInfo>> GetKeepersInfo(const core::Context& ctx,
                                                               const RepGroup& group) override {
    // Counted before the call is passed on or fails, so a test sees every attempt, whichever way
    // it is answered.
    keeper_reads++;
    if (inner) return inner->GetKeepersInfo(ctx, group);
    if (keepers_err) return core::Fail(keepers_err);
    // A group without an entry in the map gets an empty list, not an error.
    return docs[group.MarloName];
  }
  core::Result<TureenData> GetTureenData(const core::Context& ctx) override {
    if (inner) return inner->GetTureenData(ctx);
    if (layout_err) return core::Fail(layout_err);
    return layout;
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override {
    if (inner) return inner->GetRepGroups(ctx);
    if (groups_err) return core::Fail(groups_err);
    return groups;
  }
  core::Result<bool> IsClusterStopped(const core::Context& ctx) override {
    if (inner) return inner->IsClusterStopped(ctx);
    if (stopped_err) return core::Fail(stopped_err);
    return stopped;
  }
};

// Turns errors into plain texts, so that a whole list can be compared at once and printed when a
// check fails.
std::vector<std::string> Texts(const std::vector<core::Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Text());
  return out;
}

// Each stage switches on one failure and clears it before the next, so that the errors seen come
// from a single call. The order follows the report's own path: groups at construction, then the
// stopped flag, the layout and the keeper documents.
TEST(TopologyFailuresTest, StoreFailuresBecomeErrorsOfTheReport) {
  const core::Error boom = core::Sentinel("boom");
  auto bg = core::Context::Background();
  auto store = std::make_shared<FakeStore>();
  // Group 2 is listed before group 1, yet the reports below must start with shard-1.
  store->groups = {{2, {1, "shard-2", "p"}}, {1, {1, "shard-1", "p"}}};
  // Only shard-1 has an entry. The keeper stage below still expects an error for shard-2, so a
  // group's documents are read even when the layout holds nothing for it.
  store->layout.Layout["h1"].Keepers = {
      LayoutEntry{.Id = {"shard-1", 1}, .Priority = 1, .PgPort = 6001, .LumoPort = 0, .VelhaPort = 0,
                  .Stopped = false, .InitialRole = keeper::RoleLeader}};

  store->groups_err = boom;
  auto none = NewCollector(bg, nullptr, store);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "couldn't get repgroups info: boom");
  // The added text must not hide the cause: the original error can still be recognised inside the
  // wrapped one.
  EXPECT_TRUE(core::Is(none.error(), boom));
  store->groups_err = {};
  auto collector = NewCollector(bg, nullptr, store);
  ASSERT_TRUE(collector);
  store->groups.clear();  // read once, at construction

  // A failure to learn whether the cluster is stopped ends the whole report: no items, and a
  // single error passed on without added text.
  store->stopped_err = boom;
  auto [items, errs] = collector->GetTopologyData(bg);
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(Texts(errs), std::vector<std::string>{"boom"});
  store->stopped_err = {};

  // A failed layout read is reported once per group, and the groups stay in the report. In the
  // printable form each gets one placeholder row that has only the status UNKNOWN.
  store->layout_err = boom;
  std::tie(items, errs) = collector->GetTopologyData(bg);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (Item{"REPLICATION GROUP shard-1, RGID - 1", std::vector<Message>{{"", "", "", "UNKNOWN", ""}}}));
  EXPECT_EQ(items[1].Title, "REPLICATION GROUP shard-2, RGID - 2");
  EXPECT_EQ(Texts(errs), (std::vector<std::string>{"couldn't get info for rg shard-1 from tureen: boom",
                                                   "couldn't get info for rg shard-2 from tureen: boom"}));
  EXPECT_TRUE(core::Is(errs[0], boom));
  // The daemon's form has no placeholder row. The same failure gives null instances, while the
  // error texts match those of the printable report.
  auto [topo, cerrs] = collector->CollectTopologyData(bg);
  EXPECT_EQ(json::Encode(topo), R"([{"shard":"shard-1","instances":null},{"shard":"shard-2","instances":null}])");
  EXPECT_EQ(Texts(cerrs), Texts(errs));
  store->layout_err = {};

  // Unlike a layout failure, a failed read of the keeper documents leaves the printable item
  // without any rows, so both forms now show null.
  store->keepers_err = boom;
  std::tie(items, errs) = collector->GetTopologyData(bg);
  EXPECT_EQ(items[0], (Item{"REPLICATION GROUP shard-1, RGID - 1", std::nullopt}));
  EXPECT_EQ(Texts(errs), (std::vector<std::string>{"couldn't get keeper info for repgroup shard-1: boom",
                                                   "couldn't get keeper info for repgroup shard-2: boom"}));
  std::tie(topo, cerrs) = collector->CollectTopologyData(bg);
  EXPECT_EQ(json::Encode(topo), R"([{"shard":"shard-1","instances":null},{"shard":"shard-2","instances":null}])");
  EXPECT_EQ(Texts(cerrs), Texts(errs));
}

// The report of a small cluster read from the test cluster's store: two
// running groups with more entries than instances, and a third group
// without any.
class TopologyTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, and its order matters: the clock goes into the store before any
  // document is written, and the groups and layout are stored before the keeper documents. A
  // failed assertion only leaves this function, which is why SetUp checks again.
  static void SetUpTestSuite() {
    auto c = tc::Start(tc::NewOptions().WithGroups(2).WithName("topology"));
    ASSERT_TRUE(c) << c.error().Text();
    cluster_ = std::move(*c);
    // The expected ages hold only while the documents keep the stamps that are written below.
    cluster_->StopRestamping();

    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_->Name();
    // Joins the endpoints with commas, with none in front of the first.
    for (const auto& e : cluster_->StoreEndpoints())
      info.StoreConnInfo.Endpoints += (info.StoreConnInfo.Endpoints.empty() ? "" : ",") + e;
    auto log = entities::entitytest::NewRecordingLogger();
    auto store = adapter::etcd::NewStoreFromConnInfo(bg_, info, log);
    ASSERT_TRUE(store) << store.error().Text();
    auto cs = NewClusterStore(info, log, *store);
    ASSERT_TRUE(cs) << cs.error().Text();
    cs_ = *cs;
    // Shared by the store and the collectors. The store gets a plain pointer, so the clock has to
    // live as long as the store uses it.
    clock_ = std::make_unique<core::FakeClock>(core::Time::Unix(std::time(nullptr)));
    cs_->WithClock(clock_.get());

    auto groups = cs_->GetRepGroups(bg_);
    ASSERT_TRUE(groups) << groups.error().Text();
    ASSERT_EQ(groups->size(), 2u);
    g1_ = groups->at(1);
    g2_ = groups->at(2);
    (*groups)[3] = RepGroup{.Status = 1, .MarloName = "shard-3", .StorePrefix = g1_.StorePrefix};
    // The third group has neither layout entries nor documents. It must still appear in both
    // reports, with null in place of rows.
    ASSERT_FALSE(cs_->PutRepGroups(bg_, *groups));

    auto layout = cs_->GetTureenData(bg_);
    ASSERT_TRUE(layout) << layout.error().Text();
    // Adds a layout entry with no running instance behind it. The two further ports follow from
    // the first: 7202 gives 7203 and 7204.
    auto add = [&](const std::string& host, const std::string& rg, int uid, int port, std::optional<int> prio,
                   keeper::InstantRole role, bool stopped = false) {
      layout->Layout[host].Keepers.push_back(LayoutEntry{.Id = {rg, uid}, .Priority = prio, .PgPort = port,
                                                         .LumoPort = port + 1, .VelhaPort = port + 2,
                                                         .Stopped = stopped, .InitialRole = role});
    };
    add("127.0.0.3", "shard-1", 2, 7102, 2, keeper::RoleFollower);
    // Without a priority the printable row must say NOT SET, and the daemon's record must leave
    // the field out.
    add("127.0.0.4", "shard-1", 3, 7103, std::nullopt, keeper::RoleRefereeWithWal);
    add("127.0.0.4", "shard-2", 2, 7202, 1, keeper::RoleFollower, true);
    add("127.0.0.5", "shard-2", 3, 7203, 3, keeper::RoleFollower);
    add("127.0.0.5", "shard-2", 4, 7204, 4, keeper::RoleFollower);
    add("127.0.0.5", "shard-2", 5, 7205, 5, keeper::RoleFollower);
    // Added to a host that already holds three shard-2 entries, so the report has to sort a host's
    // entries by group. With the two running instances the layout now has nine entries.
    add("127.0.0.5", "shard-1", 4, 7104, 4, keeper::RoleFollower);
    // Kept as the state that SetUp restores before each test.
    layout_ = *layout;
    ASSERT_FALSE(cs_->PutTureenData(bg_, layout_));

    // Written 16 s before the report: stale.
    Put(g1_, DocOf("keeper_2", PG(keeper::StateFollower, true)));
    // The first document was written at second 0. This step of 6 s and the last one of 10 s make
    // it 16 s old at report time, one second past the bound.
    clock_->Advance(core::Second * 6);
    // Written 10 s before the report: fresh.
    auto leader = cs_->GetKeeperInfo(bg_, g1_, "keeper_1");
    ASSERT_TRUE(leader) << leader.error().Text();
    // Read back and written again unchanged, which gives it a new stamp while the instance data of
    // the running leader stays as it was.
    Put(g1_, leader->first);
    Put(g1_, DocOf("keeper_3", PG(keeper::StateReferee, true)));
    Put(g1_, DocOf("keeper_4", PG(keeper::StateRecoveryError, false)));
    auto unhealthy = cs_->GetKeeperInfo(bg_, g2_, "keeper_1");
    ASSERT_TRUE(unhealthy) << unhealthy.error().Text();
    unhealthy->first.PostgresState->Healthy = false;
    Put(g2_, unhealthy->first);
    // A healthy leader's document for an entry marked stopped in the layout: the row must say
    // STOPPED all the same.
    Put(g2_, DocOf("keeper_2", PG(keeper::StateLeaderRW, true)));
    Put(g2_, DocOf("keeper_3", std::nullopt));
    // A time stamp that does not parse, written as it is.
    auto odd = DocOf("keeper_4", PG(keeper::StateFollower, true));
    odd.Updated = "yesterday";
    // Goes straight to the underlying store, because PutKeeperInfo would replace the unreadable
    // stamp with a current one.
    ASSERT_FALSE(cs_->GetStore()->Put(bg_, cs_->KeeperInfoKey(g2_, "keeper_4"), json::Encode(odd)));
    clock_->Advance(core::Second * 10);
  }
  // A failed write is recorded as a test failure but leaves just this helper, so the suite's setup
  // carries on after it.
  static void Put(const RepGroup& g, keeper::KeeperInfo doc) {
    std::string uid = doc.UID;
    ASSERT_FALSE(cs_->PutKeeperInfo(bg_, g, uid, doc));
  }
  static void TearDownTestSuite() {
    cs_.reset();
    cluster_.reset();
  }
  // The first check stops a test when the cluster did not start. The second undoes what an earlier
  // test stored, so the tests can run in any order.
  void SetUp() override {
    ASSERT_TRUE(cluster_);
    ASSERT_FALSE(cs_->PutTureenData(bg_, layout_));
  }

  // Wraps the real store in the counting view, so the answers are real while a test can still see
  // how often documents were read. The view is handed back through the pointer when one is given.
  // The collector must use the fixture's clock, or the ages would depend on the real time.
  Collector NewTestCollector(std::shared_ptr<FakeStore>* counting = nullptr) {
    auto view = std::make_shared<FakeStore>();
    view->inner = StoreView(cs_);
    if (counting) *counting = view;
    auto c = NewCollector(bg_, entities::entitytest::NewRecordingLogger(), view);
    EXPECT_TRUE(c) << c.error().Text();
    c->WithClock(clock_.get());
    return std::move(*c);
  }
  // The running instances' ports are looked up from the cluster, whereas the added entries have
  // fixed ones.
  static std::string Port(int group) { return std::to_string(cluster_->GroupByID(group).port); }

  static inline core::Context bg_ = core::Context::Background();
  static inline std::unique_ptr<tc::Cluster> cluster_;
  static inline cluster::ClusterStorePtr cs_;
  static inline std::unique_ptr<core::FakeClock> clock_;
  static inline RepGroup g1_, g2_;
  static inline TureenData layout_;
};

// Covers one row for each way to reach a status. No error is expected, so a missing document, a
// missing instance state and an unreadable stamp each give UNKNOWN without being reported as
// failures.
TEST_F(TopologyTest, PrintableRows) {
  auto [items, errs] = NewTestCollector().GetTopologyData(bg_);
  EXPECT_TRUE(errs.empty()) << core::V(Texts(errs));
  const std::vector<Item> want = {
      {"REPLICATION GROUP shard-1, RGID - 1",
       std::vector<Message>{
           {"127.0.0.2", Port(1), "keeper_1", "LEADER_RW", "NOT SET"},
           {"127.0.0.3", "7102", "keeper_2", "LAST ONLINE 16s AGO", "2"},
           {"127.0.0.4", "7103", "keeper_3", "REFEREE_WITH_WAL", "NOT SET"},
           {"127.0.0.5", "7104", "keeper_4", "RECOVERY_ERROR", "4"},
       }},
      {"REPLICATION GROUP shard-2, RGID - 2",
       std::vector<Message>{
           {"127.0.0.3", Port(2), "keeper_1", "NODE_ERROR", "NOT SET"},
           {"127.0.0.4", "7202", "keeper_2", "STOPPED", "1"},
           {"127.0.0.5", "7203", "keeper_3", "UNKNOWN", "3"},
           {"127.0.0.5", "7204", "keeper_4", "UNKNOWN", "4"},
           {"127.0.0.5", "7205", "keeper_5", "UNKNOWN", "5"},  // no document
       }},
      {"REPLICATION GROUP shard-3, RGID - 3", std::nullopt},
  };
  // Must stop the test on a mismatch, since the loop below indexes both lists by the same number.
  ASSERT_EQ(items.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(items[i].Title, want[i].Title);
    EXPECT_EQ(json::EncodeIndent(items[i]), json::EncodeIndent(want[i]));
  }
}

// Same data as the printable rows in the daemon's form: ports and priorities are numbers, an unset
// priority is left out, and the shard name stands alone. The whole text is compared, so the order
// of the fields is fixed too.
TEST_F(TopologyTest, DaemonRecords) {
  auto [topo, errs] = NewTestCollector().CollectTopologyData(bg_);
  EXPECT_TRUE(errs.empty()) << core::V(Texts(errs));
  const std::string want =
      R"([{"shard":"shard-1","instances":[)"
      R"({"host":"127.0.0.2","port":)" + Port(1) + R"(,"keeper":"keeper_1","status":"LEADER_RW"},)"
      R"({"host":"127.0.0.3","port":7102,"keeper":"keeper_2","status":"LAST ONLINE 16s AGO","priority":2},)"
      R"({"host":"127.0.0.4","port":7103,"keeper":"keeper_3","status":"REFEREE_WITH_WAL"},)"
      R"({"host":"127.0.0.5","port":7104,"keeper":"keeper_4","status":"RECOVERY_ERROR","priority":4}]},)"
      R"({"shard":"shard-2","instances":[)"
      R"({"host":"127.0.0.3","port":)" + Port(2) + R"(,"keeper":"keeper_1","status":"NODE_ERROR"},)"
      R"({"host":"127.0.0.4","port":7202,"keeper":"keeper_2","status":"STOPPED","priority":1},)"
      R"({"host":"127.0.0.5","port":7203,"keeper":"keeper_3","status":"UNKNOWN","priority":3},)"
      R"({"host":"127.0.0.5","port":7204,"keeper":"keeper_4","status":"UNKNOWN","priority":4},)"
      R"({"host":"127.0.0.5","port":7205,"keeper":"keeper_5","status":"UNKNOWN","priority":5}]},)"
      R"({"shard":"shard-3","instances":null}])";
  EXPECT_EQ(json::Encode(topo), want);
}

// With every entry stopped the printable report reads no keeper document;
// the daemon's records still read them and show the entries stopped.
TEST_F(TopologyTest, StoppedCluster) {
  // Changes a copy, because layout_ is what SetUp writes back for the next test.
  TureenData layout = layout_;
  layout.StopAllInstances();
  ASSERT_FALSE(cs_->PutTureenData(bg_, layout));
  std::shared_ptr<FakeStore> view;
  auto collector = NewTestCollector(&view);
  auto [items, errs] = collector.GetTopologyData(bg_);
  EXPECT_TRUE(errs.empty());
  EXPECT_EQ(view->keeper_reads, 0);
  ASSERT_EQ(items.size(), 3u);
  size_t rows = 0;
  for (const auto& item : items) {
    for (const auto& m : item.Messages.value_or(std::vector<Message>{})) {
      EXPECT_EQ(m.Status, "STOPPED") << m.Keeper;
      rows++;
    }
  }
  // Four rows for shard-1, five for shard-2 and none for shard-3. Without this count the loop
  // above would also pass on empty items.
  EXPECT_EQ(rows, 9u);
  auto [topo, cerrs] = collector.CollectTopologyData(bg_);
  EXPECT_TRUE(cerrs.empty());
  // One read per group, including shard-3, which has no entries. The count started from zero, as
  // the printable report read nothing.
  EXPECT_EQ(view->keeper_reads, 3);
  EXPECT_EQ(topo[0].Instances->front().Status, "STOPPED");
}

// The priority column has an empty sort key, unlike the other four. In JSON an empty field of a
// row is left out, but an item without rows still writes its null.
TEST(TopologyMessageTest, ColumnsAndJSON) {
  std::vector<std::string> titles, sorts;
  for (const auto& c : Message::Columns()) {
    titles.emplace_back(c.title);
    sorts.emplace_back(c.sort);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"HOST", "PORT", "KEEPER", "STATUS", "PRIORITY"}));
  EXPECT_EQ(sorts, (std::vector<std::string>{"host", "port", "keeper", "status", ""}));
  EXPECT_EQ(json::Encode(Message{.Host = "h", .Port = "", .Keeper = "keeper_1", .Status = "UNKNOWN", .Priority = ""}),
            R"({"Host":"h","Keeper":"keeper_1","Status":"UNKNOWN"})");
  EXPECT_EQ(json::Encode(Item{"T", std::nullopt}), R"({"Title":"T","Messages":null})");
}

}  // namespace
}  // namespace vvz::cluster::topology
