/*
 * Checks the cluster store from the outside: its key layout, the JSON it stores and how reads
 * report missing or malformed data. The first two tests need no etcd. The fixture tests plant raw
 * JSON with Put and call a typed method, or write through the store and inspect the raw text with
 * Value. Documents build up under one cluster name within a test, so later steps can depend on
 * earlier writes. The last test checks that the shared harness and the store agree on keys and
 * content.
 */
#include <gtest/gtest.h>

#include "internal/cluster/test_fixture.h"
#include "internal/testsupport/cluster/documents.h"

namespace vvz::cluster {
namespace {

using testing::ClusterStoreTest;

// The order of the checks matters: with logger and store both null, the logger is the one
// reported. The name is valid so that it cannot be the cause.
TEST(ClusterStoreNew, RefusesMissingPartsAndBadNames) {
  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = "c1";
  auto log = entities::entitytest::NewRecordingLogger();
  auto noLog = NewClusterStore(info, nullptr, nullptr);
  ASSERT_FALSE(noLog);
  EXPECT_EQ(noLog.error().Text(), "empty logger: invalid param");
  auto noStore = NewClusterStore(info, log, nullptr);
  ASSERT_FALSE(noStore);
  EXPECT_EQ(noStore.error().Text(), "empty store: invalid param");
  EXPECT_TRUE(core::Is(noStore.error(), ErrInvalidParam));

  // The name becomes a segment of the store's keys, as in korvane/c1/data, so a slash would add a
  // level. Single dots inside a name pass (c-1.prod_2), but a lone dot or two in a row do not. A
  // true result is an error.
  for (std::string bad : {"", ".", "a..b", "..", "a/b", "a b", "x\n", "*"}) {
    EXPECT_TRUE(core::Is(ValidateClusterName(bad), ErrInvalidParam)) << core::Quote(bad);
  }
  for (std::string good : {"main", "c-1.prod_2", "A.b", "x"}) EXPECT_FALSE(ValidateClusterName(good)) << good;
}

TEST(ClusterStoreKeys, Scheme) {
  ClusterStore cs(nullptr, "c1", nullptr, nullptr, nullptr);
  EXPECT_EQ(cs.CalcClusterPrefix(), "korvane/c1");
  EXPECT_EQ(cs.CalcKeyName(), "korvane/c1/data");
  EXPECT_EQ(cs.CalcKeyName("monitor", "dump"), "korvane/c1/data/monitor/dump");
  EXPECT_EQ(cs.CalcKeyName("x/"), "korvane/c1/data/x/");
  EXPECT_EQ(cs.ClusterDataStorePath(), "korvane/c1/data/cluster");
  EXPECT_EQ(cs.TureenDataStorePath(), "korvane/c1/data/tureen");
  EXPECT_EQ(cs.RepGroupsDataStorePath(), "korvane/c1/data/repgroups");
  EXPECT_EQ(cs.CalcTablePartMovePath(), "korvane/c1/data/partmove");
  EXPECT_EQ(cs.CalcSpecParamsPath("p"), "korvane/c1/data/params/p");
  EXPECT_EQ(cs.CalcSpecParamsPath(""), "korvane/c1/data/params_global");
  EXPECT_EQ(cs.CalcMarloKey(), "korvane/c1/velha/cluster");
  EXPECT_EQ(cs.CalcMarloKey("shard-1", "clusterdata"), "korvane/c1/velha/cluster/shard-1/clusterdata");
  EXPECT_EQ(cs.CalcRemoteLogsKey(), "korvane/c1/velha/remoteLogs");
  EXPECT_EQ(cs.CommandHistoryPath(), "korvane/c1/history");
  EXPECT_EQ(cs.ConfigHistoryPath(), "korvane/c1/data/cluster/revisions");
  EXPECT_EQ(cs.SpecRevisionPath("r1"), "korvane/c1/data/cluster/revisions/r1");
  // StorePrefix already ends in a slash and the shard name follows it directly, which gives the
  // same key as CalcMarloKey above with no doubled slash.
  RepGroup g{.Status = 1, .MarloName = "shard-1", .StorePrefix = "korvane/c1/velha/cluster/"};
  EXPECT_EQ(cs.ShardDataKey(g), "korvane/c1/velha/cluster/shard-1/clusterdata");
  EXPECT_EQ(cs.KeeperInfoKey(g, "keeper_2"), "korvane/c1/velha/cluster/shard-1/keepers/info/keeper_2");
  EXPECT_EQ(cs.KeepersInfoPrefix(g), "korvane/c1/velha/cluster/shard-1/keepers/info/keeper_");
}

// Reading fills in defaults and keeps given values. PortMetrics falls back to the settled Port: no
// HTTP gives 15432 for both, Port 0 counts as unset while PortMetrics 9000 is kept, and Port 7000
// alone gives 7000 for both.
TEST_F(ClusterStoreTest, ClusterDataFillsHTTPAndUsers) {
  struct Case {
    std::string http;
    int port, metrics;
  };
  for (const auto& c : std::vector<Case>{{"", 15432, 15432},
                                         {R"(,"HTTP":{"Port":0,"PortMetrics":9000})", 15432, 9000},
                                         {R"(,"HTTP":{"Port":7000})", 7000, 7000}}) {
    // Each http fragment brings its own leading comma, so the case without one still forms valid
    // JSON.
    Put(cs_->ClusterDataStorePath(),
        R"({"FormatVersion":1,"Spec":{"PgSuUsername":"postgres","PgSuAuthMethod":"trust","MarloSpec":{})" + c.http + "}}");
    auto data = cs_->GetClusterData(ctx_);
    ASSERT_TRUE(data) << data.error().Text();
    ASSERT_TRUE(data->Spec.HTTP);
    EXPECT_EQ(data->Spec.HTTP->Port, c.port) << c.http;
    EXPECT_EQ(data->Spec.HTTP->PortMetrics, c.metrics) << c.http;
    EXPECT_FALSE(data->Spec.Users.empty());
  }
  // Written and read back, the document stays the same.
  auto data = cs_->GetClusterData(ctx_);
  ASSERT_TRUE(data);
  // The store still holds the last case, and the data written here already has its defaults, so
  // equality shows that a second read changes nothing more.
  ASSERT_FALSE(cs_->PutClusterData(ctx_, *data));
  auto again = cs_->GetClusterData(ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *data);
}

// Callers must tell several forms of absence apart: cluster data, tureen data and repgroups wrap
// ErrNoData in the name of the operation, GetSpecParams returns it bare, and part-move tables read
// as an empty map. GetKeyFromStore succeeds with an empty inner value, so its result needs two
// checks.
TEST_F(ClusterStoreTest, AbsentDocuments) {
  auto cd = cs_->GetClusterData(ctx_);
  ASSERT_FALSE(cd);
  EXPECT_EQ(cd.error().Text(), "get cluster data: no data");
  EXPECT_TRUE(core::Is(cd.error(), ErrNoData));
  auto td = cs_->GetTureenData(ctx_);
  ASSERT_FALSE(td);
  EXPECT_EQ(td.error().Text(), "get tureen data: no data");
  auto rg = cs_->GetRepGroups(ctx_);
  ASSERT_FALSE(rg);
  EXPECT_EQ(rg.error().Text(), "get repgroups: no data");
  auto sp = cs_->GetSpecParams(ctx_, "x");
  ASSERT_FALSE(sp);
  EXPECT_EQ(sp.error(), ErrNoData);
  auto pm = cs_->GetPartMoveTables(ctx_);
  ASSERT_TRUE(pm);
  EXPECT_TRUE(pm->empty());
  auto key = cs_->GetKeyFromStore(ctx_, cs_->ClusterDataStorePath());
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);
}

TEST_F(ClusterStoreTest, DocumentRoundTrips) {
  TureenData t;
  t.FormatVersion = 1;
  t.ClusterUUID = "u-1";
  entities::cluster::KeeperInfo k;
  k.Id.RepGroup = "shard-1";
  k.Id.Uid = 3;
  k.PgPort = 6432;
  t.Layout["h1"].Keepers.push_back(k);
  ASSERT_FALSE(cs_->PutTureenData(ctx_, t));
  auto tr = cs_->GetTureenData(ctx_);
  ASSERT_TRUE(tr) << tr.error().Text();
  EXPECT_EQ(*tr, t);

  // Ids 10 and 2 expose the key order of the stored JSON: keys sort as text there, so "10" comes
  // before "2", unlike the ascending integers of the map.
  RepGroups groups{{10, {1, "shard-10", cs_->CalcMarloKey()}}, {2, {0, "shard-2", cs_->CalcMarloKey()}}};
  ASSERT_FALSE(cs_->PutRepGroups(ctx_, groups));
  EXPECT_EQ(Value(cs_->RepGroupsDataStorePath()).substr(0, 6), R"({"10":)");
  auto gr = cs_->GetRepGroups(ctx_);
  ASSERT_TRUE(gr);
  EXPECT_EQ(*gr, groups);
  auto g2 = cs_->GetRepGroup(ctx_, "shard-2");
  ASSERT_TRUE(g2);
  EXPECT_EQ(g2->Status, 0);
  auto missing = cs_->GetRepGroup(ctx_, "shard-3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no data: shard shard-3");
  EXPECT_TRUE(core::Is(missing.error(), ErrNoData));

  ASSERT_FALSE(cs_->PutPartMoveTables(ctx_, {}));
  EXPECT_EQ(Value(cs_->CalcTablePartMovePath()), "[]");
  // The stored form is a sorted list of the names whose flag is true, so s.c is dropped. Reading
  // turns the list back into a map, where the repeated x becomes one entry.
  ASSERT_FALSE(cs_->PutPartMoveTables(ctx_, {{"s.b", true}, {"s.a", true}, {"s.c", false}}));
  EXPECT_EQ(Value(cs_->CalcTablePartMovePath()), R"(["s.a","s.b"])");
  Put(cs_->CalcTablePartMovePath(), R"(["x","x","y"])");
  auto pm = cs_->GetPartMoveTables(ctx_);
  ASSERT_TRUE(pm);
  EXPECT_EQ(*pm, (std::map<std::string, bool>{{"x", true}, {"y", true}}));
  // Malformed JSON is an error, while an absent key reads as an empty map.
  Put(cs_->CalcTablePartMovePath(), "{");
  auto bad = cs_->GetPartMoveTables(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("GetPartMoveTables unmarshal error: ")) << bad.error().Text();

  ASSERT_FALSE(cs_->PutSpecParams(ctx_, {{"a", "1"}}, ""));
  ASSERT_FALSE(cs_->PutSpecParams(ctx_, {{"b", "2"}}, "n"));
  EXPECT_EQ(*cs_->GetSpecParams(ctx_, ""), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(*cs_->GetSpecParams(ctx_, "n"), (std::map<std::string, std::string>{{"b", "2"}}));
}

TEST_F(ClusterStoreTest, StoppedTests) {
  // Missing layout: all false, one error line from HasNotStoppedInstances.
  EXPECT_EQ(*cs_->IsClusterStopped(ctx_), false);
  EXPECT_EQ(*cs_->HasStoppedInstances(ctx_), false);
  EXPECT_EQ(*cs_->HasNotStoppedInstances(ctx_), false);
  EXPECT_EQ(log_->Messages(logger::Level::Error), std::vector<std::string>{"get tureen data"});

  struct Case {
    std::string layout;
    bool stopped, hasStopped, hasRunning;
  };
  const std::string a = R"({"Id":{"RepGroup":"shard-1","Uid":1},"Stopped":true})";
  const std::string b = R"({"Id":{"RepGroup":"shard-1","Uid":2}})";
  // Stopped needs at least one keeper and no running one, so a layout without hosts or with an
  // empty keeper list is false for all three. One stopped and one running keeper on h1 give false
  // for stopped but true for both Has calls.
  for (const auto& c : std::vector<Case>{
           {"{}", false, false, false},
           {R"({"h1":{"Keepers":[]}})", false, false, false},
           {R"({"h1":{"Keepers":[)" + a + "]},\"h2\":{\"Keepers\":[" + a + "]}}", true, true, false},
           {R"({"h1":{"Keepers":[)" + a + "," + b + "]}}", false, true, true},
           {R"({"h1":{"Keepers":[)" + b + "]}}", false, false, true},
       }) {
    Put(cs_->TureenDataStorePath(), R"({"FormatVersion":1,"Layout":)" + c.layout + "}");
    EXPECT_EQ(*cs_->IsClusterStopped(ctx_), c.stopped) << c.layout;
    EXPECT_EQ(*cs_->HasStoppedInstances(ctx_), c.hasStopped) << c.layout;
    EXPECT_EQ(*cs_->HasNotStoppedInstances(ctx_), c.hasRunning) << c.layout;
  }
  // Unlike a missing layout, an unreadable one is an error. The checks test the result itself,
  // without the dereference used above, so a successful false would not pass.
  Put(cs_->TureenDataStorePath(), "not json");
  EXPECT_FALSE(cs_->IsClusterStopped(ctx_));
  EXPECT_FALSE(cs_->HasNotStoppedInstances(ctx_));
}

TEST_F(ClusterStoreTest, PrefixCleanups) {
  const auto logs = cs_->CalcRemoteLogsKey();
  // node10 starts with the text node1, so it shows that deletion takes the key itself and those
  // below node1/, not whatever shares the prefix.
  Put(logs + "/node1", "a");
  Put(logs + "/node1/x", "b");
  Put(logs + "/node10", "c");
  Put(cs_->CalcMarloKey("shard-1", "clusterdata"), "{}");
  Put(cs_->ClusterDataStorePath(), "{}");
  ASSERT_FALSE(cs_->DeleteNodeLogs(ctx_, "node1"));
  EXPECT_EQ(Value(logs + "/node1"), "<absent>");
  EXPECT_EQ(Value(logs + "/node1/x"), "<absent>");
  EXPECT_EQ(Value(logs + "/node10"), "c");  // another node's logs stay
  EXPECT_TRUE(cs_->DeleteNodeLogs(ctx_, ""));
  // The remote logs and the shard data both sit under velha and go together; the documents under
  // data must survive.
  ASSERT_FALSE(cs_->CleanupMarloData(ctx_));
  EXPECT_EQ(Value(logs + "/node10"), "<absent>");
  EXPECT_EQ(Value(cs_->CalcMarloKey("shard-1", "clusterdata")), "<absent>");
  EXPECT_EQ(Value(cs_->ClusterDataStorePath()), "{}");
}

}  // namespace
}  // namespace vvz::cluster

namespace vvz::cluster {
namespace {

// The documents the multi-group test harness writes read back through the
// store at the keys the store builds.
TEST_F(ClusterStoreTest, ReadsTheTestHarnessDocuments) {
  namespace tc = testsupport::cluster;
  const auto name = ClusterName();
  tc::GroupDoc g{.id = 1, .name = "shard-1", .host = "127.0.0.1", .pg_port = 6000, .lumo_port = 6001,
                 .velha_port = 6002, .keeper_uid = 1, .shard_uid = "0123abcd"};
  EXPECT_EQ(tc::ClusterPrefix(name), cs_->CalcClusterPrefix());
  EXPECT_EQ(tc::GroupsStorePrefix(name), cs_->CalcMarloKey());
  Put(cs_->ClusterDataStorePath(), tc::ClusterDataJSON({{"postgres", {"su"}, "scram-sha-256", "pw"}}, {{"a", "1"}},
                                                       {"local all all trust"}));
  Put(cs_->TureenDataStorePath(), tc::TureenDataJSON({g}, "uuid-1"));
  Put(cs_->RepGroupsDataStorePath(), tc::RepGroupsJSON(name, {g}));
  auto group = cs_->GetRepGroup(ctx_, "shard-1");
  ASSERT_TRUE(group) << group.error().Text();
  EXPECT_EQ(cs_->ShardDataKey(*group), tc::ShardDataKey(name, g));
  EXPECT_EQ(cs_->KeeperInfoKey(*group, "keeper_1"), tc::KeeperInfoKey(name, g));
  // Written at the harness's keys and read below through the store's, which works only if the key
  // checks above hold.
  Put(tc::ShardDataKey(name, g), tc::ShardDataJSON(g, {{"a", "1"}}, {"local all all trust"}));
  Put(tc::KeeperInfoKey(name, g),
      tc::KeeperInfoJSON(g, "uuid-1", 15, 4, {{"korvane.lumo_use_port", "6001"}}, {}, core::Time::Now().RFC3339()));

  auto both = cs_->GetTureenAndClusterData(ctx_);
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(both->first.ClusterUUID, "uuid-1");
  EXPECT_EQ(both->second.Spec.HTTP->Port, 15432);
  EXPECT_FALSE(*cs_->IsClusterStopped(ctx_));
  auto spec = cs_->GetShardSpec(ctx_, *group);
  ASSERT_TRUE(spec) << spec.error().Text();
  // Only "a" is passed to ShardDataJSON as a parameter, so korvane.rgid is added along the way,
  // with the group's id as text.
  EXPECT_EQ((*spec->PGParameters)["korvane.rgid"], "1");
  auto master = cs_->GetMaster(ctx_, *group);
  ASSERT_TRUE(master) << master.error().Text();
  // The ports are not in GroupDoc order: after pg_port 6000 comes velha_port 6002, then lumo_port
  // 6001.
  EXPECT_EQ(*master, (Endpoint{"127.0.0.1", "6000", "6002", "6001", 0, "keeper_1"}));
}

}  // namespace
}  // namespace vvz::cluster
