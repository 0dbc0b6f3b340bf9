// The status report over a real cluster: three replication groups of
// PostgreSQL 15 with the extensions, joined into one korvane database, the
// documents in a real etcd, and stand-in node daemons on the groups' hosts.
// Each case breaks one thing, expects exactly the matching failed check,
// and puts it back.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "internal/adapter/etcd/connect.h"
#include "internal/adapter/reseterrors/views.h"
#include "internal/adapter/rezaradi/client.h"
#include "internal/adapter/rezaradi/testdaemon/stub_daemon.h"
#include "internal/cluster/store.h"
#include "internal/core/format.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/logger/silent/silent.h"
#include "internal/status/checks.h"
#include "internal/status/collector.h"
#include "internal/status/daemon_route.h"
#include "internal/status/shared_connections.h"
#include "internal/testsupport/net/free_port.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::status {
namespace {

using Json = nlohmann::json;
namespace stub = adapter::rezaradi::testdaemon;

class StatusClusterTest : public platformtest::KorvaneClusterTest {
 protected:
  // Trouble is kept as text in setup_error_, and every step returns at once on it, because the
  // later steps use the cluster, the daemons and the store connection made before them.
  static void SetUpTestSuite() {
    // The whole suite at once: a connection may take longer than an idle
    // machine's few seconds.
    WidenTimeLimits(5);
    KorvaneClusterTest::SetUpTestSuite();
    if (!setup_error_.empty()) return;
    // One stand-in daemon per host, all on one port, which the cluster
    // document names. A port free on the first host may be taken on
    // another: then all start again on a new one.
    for (int attempt = 0; attempt < 10; ++attempt) {
      // Dropping the daemons of the attempt before frees their port and also empties the list, so
      // that the first daemon of this attempt asks for a new port again.
      daemons_.clear();
      bool all = true;
      for (int id = 1; id <= kGroups && all; ++id) {
        stub::StubOptions o;
        o.cluster = cluster_->Name();
        o.host = Group(id).host;
        o.net_interfaces = {Group(id).host};
        // The first daemon passes 0 to get any free port; the others ask for the port it got. If
        // the first ends up on 40001, groups 2 and 3 must get 40001 on their own hosts or the
        // attempt fails.
        o.port = daemons_.empty() ? 0 : daemons_.front()->Port();
        daemons_.push_back(std::make_unique<stub::StubDaemon>(o));
        all = daemons_.back()->Running();
      }
      if (all) break;
    }
    // Tells a finished loop from ten failed attempts. Both tests are needed: a failure at group 2
    // leaves only two daemons, while a failure at group 3 leaves all three with the last one not
    // running.
    if (daemons_.size() != static_cast<size_t>(kGroups) || !daemons_.back()->Running()) {
      setup_error_ = "stub daemons: no port free on every host";
      return;
    }
    auto raw = Raw();
    if (!raw) {
      setup_error_ = raw.error().Text();
      return;
    }
    auto ctx = core::Context::Background();
    const std::string key = cluster_->Prefix() + "/data/cluster";
    auto doc = (*raw)->Get(ctx, key);
    // The first test catches a failed read, the second a key that does not exist; only after both
    // may the value be parsed.
    if (!doc || !*doc) {
      setup_error_ = "cluster document";
      return;
    }
    auto j = Json::parse((*doc)->Value);
    // Only the port is changed and the whole parsed document is written back, so the rest of what
    // the cluster published stays as it was.
    j["Spec"]["HTTP"]["Port"] = daemons_.front()->Port();
    if (auto err = (*raw)->Put(ctx, key, j.dump())) setup_error_ = err.Text();
  }
  static void TearDownTestSuite() {
    // The list is static and would otherwise outlive the suite: the daemons have to go before
    // their cluster does, and the next suite with this fixture must start from an empty list.
    daemons_.clear();
    KorvaneClusterTest::TearDownTestSuite();
  }

  // Opens a new store connection on each call. It is static because the suite set-up needs it
  // before any fixture object exists.
  static core::Result<std::shared_ptr<adapter::etcd::EtcdV3Store>> Raw() {
    entities::store::ClusterStoreConnInfo info = Info();
    return adapter::etcd::NewStoreFromConnInfo(core::Context::Background(), info, logger::silent::New());
  }
  static entities::store::ClusterStoreConnInfo Info() {
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_->Name();
    for (const auto& e : cluster_->StoreEndpoints()) {
      // The comma goes in before every endpoint but the first: "a" and "b" become "a,b", and a
      // single endpoint stays as it is.
      if (!info.StoreConnInfo.Endpoints.empty()) info.StoreConnInfo.Endpoints += ",";
      info.StoreConnInfo.Endpoints += e;
    }
    return info;
  }

  void SetUp() override {
    KorvaneClusterTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it has to be looked
    // for here before the cluster is used.
    if (HasFatalFailure()) return;
    info_ = Info();
    log_ = std::make_shared<entities::entitytest::RecordingLogger>();
    auto raw = Raw();
    ASSERT_TRUE(raw) << raw.error().Text();
    raw_ = *raw;
    // cs_ is built over raw_, so a document that a case writes through raw_ is in the same store
    // the report reads.
    auto cs = cluster::NewClusterStore(info_, logger::silent::New(), raw_);
    ASSERT_TRUE(cs) << cs.error().Text();
    cs_ = *cs;
    client_ = std::make_shared<adapter::rezaradi::Client>(
        adapter::rezaradi::New(logger::silent::New(), adapter::reseterrors::ConfigView(cs_)));
    // The daemon cases delay an answer by 4 s in order to go past this limit of 2 s.
    client_->WithTimeout(core::Second * 2);
  }
  void TearDown() override {
    // cs_ is still null when SetUp stopped early, since TearDown runs even then.
    if (cs_) (void)cs_->Close();
  }

  // Makes a new collector for each call, so one case can ask for several selections. An error from
  // making the collector and one from collecting come back in the same way. Two empty lists select
  // every section.
  core::Result<CollectedData> Collect(std::vector<std::string> filter = {}, std::vector<std::string> exclude = {}) {
    auto c = NewCollector(ctx_, log_, StoreView(cs_), RezaradiView(client_), &info_, provider_.get(),
                          {MakeFilterOption(ctx_, std::move(filter), std::move(exclude))});
    if (!c) return core::Fail(c.error());
    return (*c)->Collect(ctx_);
  }

  // The sections that are not correct, by title, with their rows as
  // "STATUS|MESSAGE|RG|NODE".
  static std::map<std::string, std::vector<std::string>> Failed(const CollectedData& d) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& item : d.Info) {
      if (item.Correct) continue;
      // The entry is made before the rows are copied, so a failed section without rows still
      // counts in the size of the map. Rows with status OK are kept too: once one row spoils a
      // section, the expected lists hold the rows of the healthy groups as well.
      auto& rows = out[item.Title];
      for (const auto& m : item.Messages) rows.push_back(m.Status + "|" + m.Message + "|" + m.RepGroup + "|" + m.Node);
    }
    return out;
  }
  static std::string Node(int id) { return Group(id).host + ":" + std::to_string(Group(id).port); }

  // The rows of one section, as Failed gives them.
  static std::vector<std::string> Rows(const std::map<std::string, std::vector<std::string>>& failed,
                                       const std::string& title) {
    auto it = failed.find(title);
    // An empty result means that the section was correct or was not in the report; a caller that
    // has to tell these apart looks at Info itself.
    return it == failed.end() ? std::vector<std::string>{} : it->second;
  }

  // Runs sql in velha_db on the server of group id. A failed ASSERT here only leaves this helper,
  // so a caller that must not go on wraps the call in ASSERT_NO_FATAL_FAILURE.
  static void Velha(int id, const std::string& sql) {
    auto out = cluster_->GroupByID(id).server->Psql(sql, "velha_db");
    ASSERT_TRUE(out) << out.error().Text();
  }

  // Writes a keeper status document of group id's shard with a fresh time.
  void PutKeeperDoc(int id, const std::string& keeper, Json doc) {
    // Without a current stamp the keeper would be reported as stale and hide what the case is
    // about. The document is taken by value, so the caller's copy keeps its content.
    doc["updated"] = core::Time::Now().RFC3339();
    auto groups = cs_->GetRepGroups(ctx_);
    ASSERT_TRUE(groups);
    // Put returns an error object, which is false on success. The key is made by cs_ from the
    // group's own entry, so the document lands where the report looks for that shard's keepers.
    ASSERT_FALSE(raw_->Put(ctx_, cs_->KeeperInfoKey(groups->at(id), keeper), doc.dump()));
  }
  // Undoes PutKeeperDoc. It is called right after the report and before the checks on it, so that
  // a failed check leaves no extra keeper behind.
  void DeleteKeeperDoc(int id, const std::string& keeper) {
    auto groups = cs_->GetRepGroups(ctx_);
    ASSERT_TRUE(groups);
    ASSERT_FALSE(raw_->Delete(ctx_, cs_->KeeperInfoKey(groups->at(id), keeper), false));
  }

  static inline std::vector<std::unique_ptr<stub::StubDaemon>> daemons_;
  core::Context ctx_ = core::Context::Background();
  entities::store::ClusterStoreConnInfo info_;
  std::shared_ptr<entities::entitytest::RecordingLogger> log_;
  std::shared_ptr<adapter::etcd::EtcdV3Store> raw_;
  cluster::ClusterStorePtr cs_;
  std::shared_ptr<adapter::rezaradi::Client> client_;
};

// The sections of an unfiltered report in their order; the case below compares the vectors whole,
// so moving a section fails it as well as dropping one.
const std::vector<std::string> kTitles = {
    "STORE STATUS",  "METADATA STATUS", "REZARADI STATUS", "REPLICATION GROUP STATUS",      "MASTER STATUS",
    "DICTIONARY STATUS", "KEEPER STATUS", "RESTART REQUIRED PARAMS STATUS", "VELHA STATUS"};

TEST_F(StatusClusterTest, HealthyClusterIsAllGreen) {
  auto d = Collect();
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_FALSE(d->Err) << d->Err.Text();
  std::vector<std::string> titles;
  for (const auto& item : d->Info) titles.push_back(item.Title);
  EXPECT_EQ(titles, kTitles);
  EXPECT_EQ(Failed(*d), (std::map<std::string, std::vector<std::string>>{}));
  // A store of one member is fine, with a warning in the log.
  auto warnings = log_->Messages(logger::Level::Warn);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "store has only one member, consider deploying store cluster"),
            warnings.end());

  // The findings that all say "OK", before the collector drops them.
  auto rg = GetReplicaGroupsStatus(ctx_, *StoreView(cs_), nullptr, nullptr);
  // Without the tureen and cluster data the group check returns an error instead of rows; the same
  // call with both loaded gives one row per group.
  ASSERT_TRUE(rg.Err);
  auto tc = cs_->GetTureenAndClusterData(ctx_);
  ASSERT_TRUE(tc);
  rg = GetReplicaGroupsStatus(ctx_, *StoreView(cs_), &tc->first, &tc->second);
  ASSERT_FALSE(rg.Err) << rg.Err.Text();
  ASSERT_EQ(rg.Master.size(), 3u);
  // Rows stand in group order, so index 1 is shard-2. The whole message is compared here, with its
  // group and node, and not just the text.
  EXPECT_EQ(rg.Master[1], MakeMessage(kOK, "Replication group shard-2 master is running on " + Node(2),
                                      RepGroupInfo{2, "shard-2"}, NodeInfo{Group(2).host, std::to_string(Group(2).port)}));
  ASSERT_EQ(rg.RG.size(), 3u);
  EXPECT_EQ(rg.RG[2].Message, "Replication group shard-3 is OK");
}

// The filter both selects and orders: asking for keeper before store turns round the order of the
// full report.
TEST_F(StatusClusterTest, FilterOrderExcludeAndUnknownKeys) {
  auto d = Collect({"keeper", "store"});
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->Info.size(), 2u);
  EXPECT_EQ(d->Info[0].Title, "KEEPER STATUS");
  EXPECT_EQ(d->Info[1].Title, "STORE STATUS");

  d = Collect({"store", "store"}, {});
  ASSERT_TRUE(d);
  // A key named twice is collected twice; the filter is a list and not a set.
  EXPECT_EQ(d->Info.size(), 2u);

  // Excluding eight of the nine keys leaves the one section that is not named.
  d = Collect({}, {"store", "metadata", "rezaradi", "rg", "master", "dictionary", "keeper", "restart_required_params"});
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Info.size(), 1u);
  EXPECT_EQ(d->Info[0].Title, "VELHA STATUS");

  // Exclusion wins over the filter, and a selection that ends up empty is an error rather than an
  // empty report.
  d = Collect({"velha"}, {"velha"});
  ASSERT_FALSE(d);
  EXPECT_TRUE(core::Is(d.error(), ErrNoDataCollected));

  // Both lists hold an unknown key here, and the one in the filter is reported. The next call has
  // a valid filter, so the exclude list is the one to fail.
  d = Collect({"keeper", "nosuch"}, {"other"});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "unknown filter option: nosuch");
  d = Collect({"keeper"}, {"other"});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "unknown exclude option: other");
}

TEST_F(StatusClusterTest, DaemonAnswer) {
  auto a = ClusterStatusAnswer(ctx_, log_, StoreView(cs_), RezaradiView(client_), &info_, provider_.get(),
                               {"keeper", "rezaradi"}, {});
  ASSERT_TRUE(a) << a.error().Text();
  // The text is compared as a whole: it fixes the field names, the order of the sections as asked
  // for, and that a healthy section is sent with an empty message list.
  EXPECT_EQ(json::Encode(*a), R"({"version":")" + std::string(dto::rezaradi::kVersion) +
                                  R"(","data":[{"title":"KEEPER STATUS","messages":[]},)"
                                  R"({"title":"REZARADI STATUS","messages":[]}]})");
  daemons_[0]->SetDelay(core::Second * 4);
  a = ClusterStatusAnswer(ctx_, log_, StoreView(cs_), RezaradiView(client_), &info_, provider_.get(), {"rezaradi"},
                          {});
  // The delay is taken back before any check, so that a failing ASSERT cannot leave the daemon
  // slow for the next case.
  daemons_[0]->SetDelay({});
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_EQ(a->Data.size(), 1u);
  // One daemon that does not answer in time makes the section fail, and then the OK rows of the
  // other two are sent along with it.
  ASSERT_EQ(a->Data[0].Messages.size(), 3u);
  EXPECT_EQ(a->Data[0].Messages[0], nlohmann::ordered_json::parse(
                                        R"({"Status":"UNAVAILABLE","Message":"rezaradi status on node 127.0.0.2 is )"
                                        R"(UNAVAILABLE","Node":"127.0.0.2"})"));
  // A value is one key, taken whole.
  a = ClusterStatusAnswer(ctx_, log_, StoreView(cs_), RezaradiView(client_), &info_, provider_.get(),
                          {"keeper,store"}, {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "unknown filter option: keeper,store");
}

TEST_F(StatusClusterTest, CollectorNeedsConfigAndStore) {
  // Here the store view is given and only the connection info is null; the second call is the
  // other way round, so each error belongs to one missing argument.
  auto c = NewCollector(ctx_, log_, StoreView(cs_), nullptr, nullptr, nullptr, {});
  ASSERT_FALSE(c);
  EXPECT_TRUE(core::Is(c.error(), ErrInvalidConfig));
  c = NewCollector(ctx_, log_, nullptr, nullptr, &info_, nullptr, {});
  ASSERT_FALSE(c);
  const auto* ie = core::As<InternalError>(c.error());
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->Priority, 2);
  EXPECT_EQ(c.error().Text(), "failed to connect to cluster store");
}

TEST_F(StatusClusterTest, DaemonDownOrSlow) {
  // A delay of 4 s is over the client's 2 s, so this daemon runs but counts as UNAVAILABLE, as a
  // stopped one does further down.
  daemons_[1]->SetDelay(core::Second * 4);
  auto d = Collect({"rezaradi"});
  daemons_[1]->SetDelay({});
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(Rows(Failed(*d), "REZARADI STATUS"),
            (std::vector<std::string>{"OK|rezaradi status on node 127.0.0.2 is OK||127.0.0.2",
                                      "UNAVAILABLE|rezaradi status on node 127.0.0.3 is UNAVAILABLE||127.0.0.3",
                                      "OK|rezaradi status on node 127.0.0.4 is OK||127.0.0.4"}));

  // A stopped daemon refuses the connection until the request's time is
  // up; only its section fails.
  stub::StubOptions o;
  o.cluster = cluster_->Name();
  o.host = Group(3).host;
  o.net_interfaces = {Group(3).host};
  // The port is read while the daemon still exists. Its successor must listen on the same one,
  // because the cluster document names a single port for all hosts.
  o.port = daemons_[2]->Port();
  daemons_[2].reset();
  d = Collect();
  // Put back before the checks: the slot is null in between, and later cases use the daemons by
  // index.
  daemons_[2] = std::make_unique<stub::StubDaemon>(o);
  ASSERT_TRUE(d) << d.error().Text();
  auto failed = Failed(*d);
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_EQ(Rows(failed, "REZARADI STATUS"),
            (std::vector<std::string>{"OK|rezaradi status on node 127.0.0.2 is OK||127.0.0.2",
                                      "OK|rezaradi status on node 127.0.0.3 is OK||127.0.0.3",
                                      "UNAVAILABLE|rezaradi status on node 127.0.0.4 is UNAVAILABLE||127.0.0.4"}));
}

TEST_F(StatusClusterTest, ForeignServerPointingAtAnOldPrimary) {
  // Group 1 still reaches group 2 at a port where group 2's primary no
  // longer is.
  Exec(1, "set korvane.broadcast_ddl = off; alter server korvane_rg_2 options (set port '1')");
  auto d = Collect();
  Exec(1, fmt::format("set korvane.broadcast_ddl = off; alter server korvane_rg_2 options (set port '{}')",
                      Group(2).port));
  ASSERT_TRUE(d) << d.error().Text();
  auto failed = Failed(*d);
  EXPECT_EQ(failed.size(), 1u) << ::testing::PrintToString(failed);
  auto rows = Rows(failed, "DICTIONARY STATUS");
  // Sorting makes the comparison independent of the order of the rows. The status comes first in
  // the text, so Fatal sorts before Unknown.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "Fatal|foreign server definition for replication group 2 in replication group shard-1 "
                      "dictionary doesn't match metadata|shard-1|",
                      "Unknown|Not all checks performed for replication group shard-2 dictionary due to issues with "
                      "other repgroups|shard-2|",
                      "Unknown|Not all checks performed for replication group shard-3 dictionary due to issues with "
                      "other repgroups|shard-3|"}));
  EXPECT_FALSE(d->Err) << d->Err.Text();

  // Afterwards all three dictionaries are OK again.
  d = Collect({"dictionary"});
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Info.at(0).Correct) << ::testing::PrintToString(Failed(*d));
}

TEST_F(StatusClusterTest, DictionaryProblemsTheExtensionFinds) {
  // Group 2 lists a group the store does not know: the first phase stops
  // there, the others are "Unknown".
  Exec(2, "set korvane.broadcast_ddl = off; insert into korvane.repgroups values (9, null)");
  auto d = Collect({"dictionary"});
  Exec(2, "set korvane.broadcast_ddl = off; delete from korvane.repgroups where id = 9");
  ASSERT_TRUE(d) << d.error().Text();
  auto rows = Rows(Failed(*d), "DICTIONARY STATUS");
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "Fatal|Replication group 9 is defined in replication group shard-2 dictionary, but is not "
                      "known to the metadata store|shard-2|",
                      "Unknown|Not all checks performed for replication group shard-1 dictionary due to issues with "
                      "other repgroups|shard-1|",
                      "Unknown|Not all checks performed for replication group shard-3 dictionary due to issues with "
                      "other repgroups|shard-3|"}));

  // Group 3's catalogue places a partition elsewhere than the others':
  // the extension's own check names the groups that disagree.
  Exec(1, "create table st (id int primary key, v text) with (distributed_by = 'id', num_parts = 3)");
  // Picks a partition that group 3 holds by its own catalogue. The number is kept because the undo
  // needs it: after the first update that row no longer has rgid 3 and this query would not find
  // it.
  const std::string pnum =
      Value(3, "select min(p.pnum) from korvane.parts p where p.rel = 'st'::regclass and p.rgid = 3");
  // A failed query comes back as this text, which would otherwise be pasted into the two updates
  // below.
  ASSERT_NE(pnum, "<error>");
  Exec(3, "update korvane.parts set rgid = 1 where rel = 'st'::regclass and pnum = " + pnum);
  d = Collect({"dictionary"});
  Exec(3, "update korvane.parts set rgid = 3 where rel = 'st'::regclass and pnum = " + pnum);
  ASSERT_TRUE(d) << d.error().Text();
  rows = Rows(Failed(*d), "DICTIONARY STATUS");
  ASSERT_FALSE(rows.empty());
  bool named = false;
  for (const auto& r : rows) {
    // The wording belongs to the extension and is not fixed here. It is enough that one Fatal row
    // names shard-3, the group whose catalogue was changed, and that no group is called OK.
    named = named || (r.starts_with("Fatal|") && r.ends_with("|shard-3|"));
    EXPECT_FALSE(r.starts_with("OK|")) << r;
  }
  EXPECT_TRUE(named) << ::testing::PrintToString(rows);
  EXPECT_FALSE(d->Err) << d->Err.Text();
  // Asked again while the table still exists; after the drop there would be no partition left to
  // show that the placement was put right.
  d = Collect({"dictionary"});
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Info.at(0).Correct) << ::testing::PrintToString(Failed(*d));
  Exec(1, "drop table st");
}

TEST_F(StatusClusterTest, KeeperErrorsPendingRestartAndVelhaState) {
  // Two more keepers of shard-1 publish errors: one without an instance
  // state (no node), one a referee.
  Json noState = {{"id", 2}, {"uid", "keeper_2"}, {"state", "normal"},
                  {"errors", {{{"Message", "older"}, {"Time", "2026-01-01T10:00:01Z"}},
                              {{"Message", "newer"}, {"Time", "2026-01-01T10:00:05Z"}}}}};
  // With no postgresState there is no address, so this keeper's row ends in an empty node. Its
  // errors are given oldest first and expected newest first.
  PutKeeperDoc(1, "keeper_2", noState);
  Json referee = {{"id", 3},
                  {"uid", "keeper_3"},
                  {"state", "normal"},
                  {"postgresState", {{"listenAddress", "127.0.0.2"}, {"port", "7"}, {"state", "REFEREE"}}},
                  {"errors", {{{"Message", "disk full"}, {"Time", "2026-01-01T10:00:00+02:00"}}}}};
  PutKeeperDoc(1, "keeper_3", referee);
  // A parameter that needs a restart on group 2, a bad last known state
  // on group 3.
  Exec(2, "alter system set max_connections = 111");
  Exec(2, "select pg_reload_conf()");
  ASSERT_NO_FATAL_FAILURE(Velha(3, "update velha.node_status set last_known_state = 'LEADER_RO' where id = 1"));

  auto d = Collect();
  DeleteKeeperDoc(1, "keeper_2");
  DeleteKeeperDoc(1, "keeper_3");
  Exec(2, "alter system reset max_connections");
  // The reload is needed after the reset too: only then does the server see that the configured
  // value matches the running one again and drop the pending mark.
  Exec(2, "select pg_reload_conf()");
  Velha(3, "update velha.node_status set last_known_state = 'LEADER_RW' where id = 1");

  ASSERT_TRUE(d) << d.error().Text();
  auto failed = Failed(*d);
  // One section for each kind of damage: the two keepers, the parameter and the node state. None
  // of them may spill over into another section.
  EXPECT_EQ(failed.size(), 3u) << ::testing::PrintToString(failed);
  auto keepers = Rows(failed, "KEEPER STATUS");
  std::sort(keepers.begin(), keepers.end());
  EXPECT_EQ(keepers, (std::vector<std::string>{
                         "Error|Keeper keeper_2 has errors:\n2026-01-01T10:00:05Z: newer\n2026-01-01T10:00:01Z: "
                         "older|shard-1|",
                         "Error|Keeper keeper_3 has errors:\n2026-01-01T10:00:00+02:00: disk full|shard-1|127.0.0.2:7",
                         "OK|Keeper keeper_1 is OK|shard-1|" + Node(1),
                         "OK|Keeper keeper_1 is OK|shard-2|" + Node(2),
                         "OK|Keeper keeper_1 is OK|shard-3|" + Node(3)}));
  auto pending = Rows(failed, "RESTART REQUIRED PARAMS STATUS");
  std::sort(pending.begin(), pending.end());
  // These rows name the node by host alone, while the keeper and velha rows give host and port.
  EXPECT_EQ(pending, (std::vector<std::string>{
                         "OK|No pending restart parameters|shard-1|" + Group(1).host,
                         "OK|No pending restart parameters|shard-3|" + Group(3).host,
                         "Warning|Pending restart required for parameters : [max_connections]|shard-2|" +
                             Group(2).host}));
  auto velha = Rows(failed, "VELHA STATUS");
  std::sort(velha.begin(), velha.end());
  EXPECT_EQ(velha, (std::vector<std::string>{
                       "Error|instance " + Node(3) + " has a bad last known state: LEADER_RO|shard-3|" + Node(3),
                       "OK|Velha is OK|shard-1|" + Node(1), "OK|Velha is OK|shard-2|" + Node(2)}));
}

TEST_F(StatusClusterTest, StoppedFollower) {
  // shard-1 has a live standby whose server is gone.
  auto port = testsupport::net::FreePort();
  ASSERT_TRUE(port);
  // The document alone makes the standby: it is fresh, healthy and in state FOLLOWER, so the group
  // check tries to connect to a port where no server listens.
  Json follower = {{"id", 2},
                   {"uid", "keeper_2"},
                   {"state", "normal"},
                   {"postgresState",
                    {{"listenAddress", "127.0.0.2"}, {"port", std::to_string(*port)}, {"healthy", true},
                     {"state", "FOLLOWER"}}}};
  PutKeeperDoc(1, "keeper_2", follower);
  auto d = Collect();
  DeleteKeeperDoc(1, "keeper_2");
  ASSERT_TRUE(d) << d.error().Text();
  auto failed = Failed(*d);
  EXPECT_EQ(failed.size(), 1u) << ::testing::PrintToString(failed);
  auto rows = Rows(failed, "REPLICATION GROUP STATUS");
  ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
  // The reason after the last colon is the connection's own error text, so only the part before it
  // is fixed.
  EXPECT_TRUE(rows[0].starts_with("Error|failed to connect to slave 127.0.0.2:" + std::to_string(*port) +
                                  " in replication group shard-1: "))
      << rows[0];
  // The row names shard-1's primary as its node; the standby appears only in the message.
  EXPECT_TRUE(rows[0].ends_with("|shard-1|" + Node(1))) << rows[0];
  EXPECT_EQ(rows[1], "OK|Replication group shard-2 is OK|shard-2|");
}

// A standby whose host takes connections but never answers (a listening
// socket nobody accepts on, as a frozen host's kernel does): the group
// check gives up on it at the connect time-out, and a report of the
// primaries alone never asks it.
TEST_F(StatusClusterTest, StandbyThatNeverAnswers) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Closes the socket however the case ends, also when an ASSERT returns early.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr), 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections to a listening socket by itself, so the client gets connected
  // and then waits for an answer that never comes.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  // Binding to port 0 let the kernel choose; the chosen port is read back here for the keeper
  // document.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  // A listening socket is readable once a connection waits in its queue. Nothing is ever accepted,
  // so the connection stays there and can be seen after the report is done; the zero time-out
  // keeps the question from blocking.
  auto asked = [&] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  Json follower = {{"id", 2},
                   {"uid", "keeper_2"},
                   {"state", "normal"},
                   {"postgresState",
                    {{"listenAddress", "127.0.0.2"}, {"port", port}, {"healthy", true}, {"state", "FOLLOWER"}}}};
  PutKeeperDoc(1, "keeper_2", follower);

  auto d = Collect({"master"});
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE(d->Info.at(0).Correct) << ::testing::PrintToString(Failed(*d));
  // This must be checked before the report with the rg section, whose connection stays in the
  // queue and would make the answer true from then on.
  EXPECT_FALSE(asked()) << "the primaries' report asked the standby";

  d = Collect({"rg", "master"});
  DeleteKeeperDoc(1, "keeper_2");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE(asked());
  auto failed = Failed(*d);
  EXPECT_EQ(failed.size(), 1u) << ::testing::PrintToString(failed);
  auto rows = Rows(failed, "REPLICATION GROUP STATUS");
  ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
  // The limit is taken from ConnectTimeout() so that the expected text follows the value in force
  // instead of a fixed number of seconds.
  EXPECT_TRUE(rows[0].starts_with("Error|failed to connect to slave 127.0.0.2:" + port +
                                  " in replication group shard-1: no connection within " +
                                  ConnectTimeout().String() + ": "))
      << rows[0];
}

TEST_F(StatusClusterTest, MetadataContradictionStopsTheReport) {
  auto groups = cs_->GetRepGroups(ctx_);
  ASSERT_TRUE(groups);
  // A copy is cut down and stored, while the list as read is kept to be written back. Group 3 is
  // then in the tureen data but not in the group list.
  auto fewer = *groups;
  fewer.erase(3);
  ASSERT_FALSE(cs_->PutRepGroups(ctx_, fewer));
  auto d = Collect();
  auto meta = GetMetadataStatus(ctx_, *StoreView(cs_), nullptr, nullptr);
  ASSERT_FALSE(cs_->PutRepGroups(ctx_, *groups));
  // A contradiction in the metadata is the error of the whole report and not a row in a section,
  // so no data comes back at all.
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "Replication group shard-3 definition is found in tureen data, but not in repgroup list");
  const auto* ie = core::As<InternalError>(d.error());
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->Priority, 2);
  EXPECT_EQ(meta.Messages, (std::vector<Message>{MakeMessage(kFatal, "Data for cluster kv not found")}));
  EXPECT_EQ(meta.Err.Text(), "couldn't check metadata status: Data for cluster kv not found");
}

// A primary whose host stops answering (its postmaster frozen): the
// report ends within its time limits and names the group.
TEST_F(StatusClusterTest, FrozenPrimary) {
  // The list counts from 0, so index 1 is group 2's postmaster, as the expected rows for shard-2
  // confirm.
  const long pid = cluster_->PostmasterPIDs().at(1);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  // Wakes the postmaster on every way out of the case; left stopped, it would hang the later cases
  // and the tear-down.
  struct Thaw {
    long pid;
    ~Thaw() { ::kill(static_cast<pid_t>(pid), SIGCONT); }
  } thaw{pid};
  auto start = std::chrono::steady_clock::now();
  auto d = Collect({"rg", "master", "velha"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(d) << d.error().Text();
  // Within the time limits (10 s per group check, 2 s per HA query) and
  // some slack.
  EXPECT_LT(took, std::chrono::seconds(40));
  auto failed = Failed(*d);
  // These rows are compared unsorted: the frozen group must keep its place between the other two.
  EXPECT_EQ(Rows(failed, "REPLICATION GROUP STATUS"),
            (std::vector<std::string>{"OK|Replication group shard-1 is OK|shard-1|",
                                      "Fatal|failed to connect to replication group shard-2|shard-2|",
                                      "OK|Replication group shard-3 is OK|shard-3|"}));
  EXPECT_EQ(Rows(failed, "MASTER STATUS"),
            (std::vector<std::string>{
                "OK|Replication group shard-1 master is running on " + Node(1) + "|shard-1|" + Node(1),
                "Fatal|Replication group shard-2 master is not running|shard-2|",
                "OK|Replication group shard-3 master is running on " + Node(3) + "|shard-3|" + Node(3)}));
  auto velha = Rows(failed, "VELHA STATUS");
  std::sort(velha.begin(), velha.end());
  EXPECT_EQ(velha, (std::vector<std::string>{"Error|failed to connect to velha_db|shard-2|" + Node(2),
                                             "OK|Velha is OK|shard-1|" + Node(1), "OK|Velha is OK|shard-3|" + Node(3)}));
}

// The sections of one report share each primary's connection. A shared
// connection that breaks between two sections (its backend terminated) is
// replaced: the later sections report what they would have on their own.
// Nothing stays connected after the report.
TEST_F(StatusClusterTest, SectionsShareConnectionsAndReplaceBrokenOnes) {
  auto tc = cs_->GetTureenAndClusterData(ctx_);
  ASSERT_TRUE(tc) << tc.error().Text();
  auto groups = cs_->GetRepGroups(ctx_);
  ASSERT_TRUE(groups) << groups.error().Text();
  auto shared = SharedConnections::New(StoreView(cs_));

  // The backend of the connection the shared view hands out for group id's
  // primary (through the connector, as the group check asks, or through
  // GetConnection), given back at once.
  auto backend = [&](int id, bool quiet) -> std::string {
    // Starts as an error only because the variable needs a value; both branches below replace it.
    core::Result<pg::connect::ConnectPtr> conn = core::Fail(core::New("none"));
    if (quiet) {
      conn = shared->GetConnection(ctx_, groups->at(id), tc->second, {});
    } else {
      auto connstr = shared->GetConnstrWithPriority(ctx_, groups->at(id), tc->second);
      // Errors are returned as text in place of the pid, so they show up in the comparison that
      // fails.
      if (!connstr) return connstr.error().Text();
      conn = shared->GetConnector()->Connect(ctx_, connstr->first);
    }
    if (!conn) return conn.error().Text();
    int64_t pid = 0;
    auto err = (*conn)->QueryRow(ctx_, "select pg_backend_pid()").Scan(pid);
    (*conn)->Close(ctx_);
    return err ? err.Text() : std::to_string(pid);
  };
  auto terminate = [&](int id, const std::string& pid) {
    // With a time-out of 10000 ms PostgreSQL waits for the backend to end before it answers "t",
    // so the next use of the connection is sure to find it dead.
    EXPECT_EQ(Value(id, "select pg_terminate_backend(" + pid + ", 10000)"), "t") << "group " << id;
  };
  // Waits (10 s at most) until the backend has ended.
  auto ended = [&](int id, const std::string& where) {
    return platformtest::Eventually(
        [&] {
          // The counting session leaves itself out, since it would otherwise be able to match the
          // condition. The count is polled because a server ends a backend a little after the
          // client has closed.
          return Value(id, "select count(*) from pg_stat_activity where pid <> pg_backend_pid() and (" + where + ")") ==
                 "0";
        },
        std::chrono::seconds(10));
  };

  const auto first = GetReplicaGroupsStatus(ctx_, *shared, &tc->first, &tc->second);
  ASSERT_FALSE(first.Err) << first.Err.Text();
  ASSERT_EQ(first.Master.size(), 3u);
  std::map<int, std::string> loud, quiet;
  for (int id = 1; id <= kGroups; ++id) {
    loud[id] = backend(id, false);
    // The pid shows which connection was handed out: had the view opened a new one, the second pid
    // would differ.
    EXPECT_EQ(backend(id, false), loud[id]) << "group " << id << ": the same connection twice";
    terminate(id, loud[id]);
  }
  // The idle connections of all three groups are now dead. The view has to notice that and replace
  // them, so this report must match the first one.
  const auto again = GetReplicaGroupsStatus(ctx_, *shared, &tc->first, &tc->second);
  EXPECT_FALSE(again.Err) << again.Err.Text();
  auto texts = [](const std::vector<Message>& rows) {
    std::vector<std::string> out;
    for (const auto& m : rows) out.push_back(m.Status + "|" + m.Message);
    return out;
  };
  EXPECT_EQ(texts(again.RG), texts(first.RG));
  EXPECT_EQ(texts(again.Master), texts(first.Master));
  EXPECT_EQ(again.Master, first.Master);

  // GetConnection gives quiet connections (they log nothing), kept apart
  // from the ones above.
  auto pending = GetRestartRequiredParams(ctx_, *shared, &tc->second);
  EXPECT_FALSE(pending.Err) << pending.Err.Text();
  EXPECT_EQ(pending.Messages.size(), 3u);
  for (int id = 1; id <= kGroups; ++id) {
    quiet[id] = backend(id, true);
    // The connection opened through the connector is idle at this point, so an equal pid would
    // mean that the two kinds share one entry.
    EXPECT_NE(quiet[id], backend(id, false)) << "group " << id;
    terminate(id, quiet[id]);
  }
  pending = GetRestartRequiredParams(ctx_, *shared, &tc->second);
  EXPECT_FALSE(pending.Err) << pending.Err.Text();
  EXPECT_EQ(pending.Messages.size(), 3u);

  // The pids are taken anew because those noted above belong to ended backends, for which the
  // check after CloseIdle would hold whatever it did.
  for (int id = 1; id <= kGroups; ++id) {
    loud[id] = backend(id, false);
    quiet[id] = backend(id, true);
  }
  shared->CloseIdle();
  for (int id = 1; id <= kGroups; ++id) {
    EXPECT_TRUE(ended(id, "pid in (" + loud[id] + ", " + quiet[id] + ")")) << "group " << id;
  }
  shared.reset();

  // A whole report: green, and it leaves no session behind.
  const std::string app = "korvane_management";
  // Sessions from earlier work must be gone first, so that one found after Collect can only come
  // from that report.
  for (int id = 1; id <= kGroups; ++id) ASSERT_TRUE(ended(id, "application_name = '" + app + "'"));
  auto d = Collect();
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_FALSE(d->Err) << d->Err.Text();
  EXPECT_EQ(Failed(*d), (std::map<std::string, std::vector<std::string>>{}));
  for (int id = 1; id <= kGroups; ++id) {
    EXPECT_TRUE(ended(id, "application_name = '" + app + "'")) << "group " << id;
  }
}

}  // namespace
}  // namespace vvz::status

namespace vvz::status {
namespace {

// Keepers that stopped publishing (a cluster of its own, since its keeper
// documents stay stale).
class StaleKeepersTest : public StatusClusterTest {};

// The derived fixture is a suite of its own, so the inherited set-up runs again and gives it a
// fresh cluster whose stamps can stay stopped.
TEST_F(StaleKeepersTest, KeepersThatStoppedPublishing) {
  cluster_->StopRestamping();
  // The documents go stale 15 s after their last stamp.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::map<std::string, std::vector<std::string>> failed;
  for (;;) {
    auto d = Collect();
    ASSERT_TRUE(d) << d.error().Text();
    failed = Failed(*d);
    auto rows = Rows(failed, "KEEPER STATUS");
    // The count is needed because all_of holds for an empty list: while the documents are fresh
    // the section is correct and Rows returns nothing, which would end the loop at once.
    if (rows.size() == 3 && std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.starts_with("Error|"); }))
      break;
    // Checked only after the rows, so a last report that is good still counts even if it ended
    // past the deadline.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ::testing::PrintToString(failed);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Only the keeper section fails: the primaries still run where their
  // keepers last saw them.
  EXPECT_EQ(failed.size(), 1u) << ::testing::PrintToString(failed);
  for (const auto& row : Rows(failed, "KEEPER STATUS")) {
    // The time of the last stamp changes from run to run, so just the first two digits of its year
    // are fixed.
    EXPECT_TRUE(row.starts_with("Error|Keeper keeper_1 status is stale, last update at 20")) << row;
  }
}

}  // namespace
}  // namespace vvz::status
