// The report model, the collector's flow and the checks' edge cases over
// stand-in stores whose answers each case sets.

#include <gtest/gtest.h>

#include <atomic>

#include "internal/cluster/errors.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/status/checks.h"
#include "internal/status/collector.h"

namespace vvz::status {
namespace {

using entities::cluster::KeeperInfo;
using LayoutEntry = entities::cluster::KeeperInfo;

// Answers MemberList, Status and Endpoints from public fields; the remaining calls give an error
// or an empty value. A check calls Status from several tasks at once, and that only reads the
// fields, so a case must set them before it starts the check and not while it runs.
class FakeEtcd final : public adapter::etcd::Store {
 public:
  // Fails until a case sets it, so a store check over an untouched fake ends at the member list.
  core::Result<adapter::etcd::MemberResponse> members = core::Fail(core::New("no members"));
  // Keyed by the exact client URL, since the check asks each URL of a member separately. A URL
  // with no entry gets an "unknown member" error.
  std::map<std::string, core::Result<adapter::etcd::StatusResponse>> status;
  std::vector<std::string> endpoints = {"http://e1:2379"};

  core::Result<adapter::etcd::MemberResponse> MemberList(const core::Context&) override { return members; }
  bool hang = false;  // Status answers only when its context ends
  // With hang set, the call blocks until its context ends and then returns that context's error,
  // so it needs a context that has a time limit or gets cancelled.
  core::Result<adapter::etcd::StatusResponse> Status(const core::Context& ctx, std::string_view url) override {
    if (hang) {
      ctx.Wait();
      return core::Fail(ctx.Err());
    }
    auto it = status.find(std::string(url));
    if (it == status.end()) return core::Fail(core::New("unknown member"));
    return it->second;
  }
  std::vector<std::string> Endpoints() override { return endpoints; }

  core::Result<entities::store::KVPair> AtomicPutWithTTL(const core::Context&, std::string_view, std::string_view,
                                                         const std::optional<entities::store::KVPair>&,
                                                         int64_t) override {
    return core::Fail(unused());
  }
  core::Error Close() override { return {}; }
  core::Error Delete(const core::Context&, std::string_view, bool) override { return unused(); }
  core::Result<std::optional<entities::store::KVPair>> Get(const core::Context&, std::string_view) override {
    return core::Fail(unused());
  }
  core::Result<entities::store::MetaLockInfo> GetMetaLockInfo(const core::Context&) override {
    return core::Fail(unused());
  }
  core::Result<std::vector<entities::store::KVPair>> List(const core::Context&, std::string_view, bool) override {
    return core::Fail(unused());
  }
  core::Result<adapter::etcd::LockPtr> Lock(const core::Context&, std::string_view) override {
    return core::Fail(unused());
  }
  core::Result<adapter::etcd::LockPtr> MetaLock(const core::Context&) override { return core::Fail(unused()); }
  core::Error Put(const core::Context&, std::string_view, std::string_view) override { return unused(); }
  core::Error PutWithTTL(const core::Context&, std::string_view, std::string_view, int64_t) override {
    return unused();
  }
  core::Result<adapter::etcd::LockPtr> TryLock(const core::Context&, std::string_view) override {
    return core::Fail(unused());
  }
  core::Result<adapter::etcd::LockPtr> TryMetaLock(const core::Context&) override { return core::Fail(unused()); }
  adapter::etcd::WatchChan Watch(const core::Context&, std::string_view) override { return adapter::etcd::WatchChan(); }

 private:
  // Gives calls the checks should not need a recognisable error, so that an unexpected one shows
  // up in the rows or error a case compares.
  static core::Error unused() { return core::New("not used here"); }
};

// Serves the checks and the collector from fields that a case can replace between calls.
// Connecting to a server fails here, so the replication-group sections get no further than a
// failed primary lookup.
class FakeStore final : public ClusterStore {
 public:
  // Shared with whoever calls GetStore, so a change made through this field is seen by a later
  // check on the same store.
  std::shared_ptr<FakeEtcd> etcd = std::make_shared<FakeEtcd>();
  // Starts as a successful but empty list, which is different from a failed read: the first leads
  // to a warning row, the second to an error.
  core::Result<RepGroups> groups = RepGroups{};
  core::Result<std::pair<TureenData, ClusterData>> docs = std::pair<TureenData, ClusterData>{};
  // Keyed by the group's MarloName. A group without an entry yields an empty list, not an error,
  // so a failure has to be put in explicitly.
  std::map<std::string, core::Result<std::vector<entities::keeper::KeeperInfo>>> keepers;

  core::Result<std::string> FormRelationsOpt(const core::Context&) override { return std::string(); }
  core::Result<ClusterData> GetClusterData(const core::Context&) override { return ClusterData{}; }
  core::Error Close() override { return {}; }
  core::Result<pg::connect::ConnectPtr> Connect(const core::Context&, const ClusterData&, std::string_view, int,
                                                const ConnOptionList&) override {
    return core::Fail(core::New("no servers here"));
  }
  std::string GetClusterName() override { return "c1"; }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context&, const RepGroup&, const ClusterData&,
                                                      const ConnOptionList&) override {
    return core::Fail(core::New("no servers here"));
  }
  pg::connect::ConnectorPtr GetConnector() override { return nullptr; }
  core::Result<std::pair<pg::ConnParams, int>> GetConnstrMap(const core::Context&, const RepGroup&,
                                                             const ClusterData&) override {
    return core::Fail(cluster::ErrMasterNotFound);
  }
  // Counts primary lookups so that a test can tell how many times the groups were walked. It is
  // atomic so that the count holds even if lookups run on different threads.
  std::atomic<int> primaryLookups{0};
  // Fails for each group with ErrMasterNotFound, which the collector test expects to see as
  // "master is not running" rows.
  core::Result<std::pair<std::string, int>> GetConnstrWithPriority(const core::Context&, const RepGroup&,
                                                                   const ClusterData&) override {
    ++primaryLookups;
    return core::Fail(cluster::ErrMasterNotFound);
  }
  core::Result<std::vector<entities::keeper::KeeperInfo>> GetKeepersInfo(const core::Context&,
                                                                         const RepGroup& g) override {
    auto it = keepers.find(g.MarloName);
    if (it == keepers.end()) return std::vector<entities::keeper::KeeperInfo>{};
    return it->second;
  }
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context&) override {
    return docs;
  }
  core::Result<RepGroups> GetRepGroups(const core::Context&) override { return groups; }
  core::Result<std::vector<std::string>> GetSlavesConnstrs(const core::Context&, const RepGroup&,
                                                           const ClusterData&) override {
    return std::vector<std::string>{};
  }
  adapter::etcd::StorePtr GetStore() override { return etcd; }
};

// Returns a preset word per host as the daemon's status. GetStatus runs in concurrent tasks, one
// per host, and only reads the map, so the words must be in place before the check starts.
class FakeDaemons final : public Rezaradi {
 public:
  std::map<std::string, std::string> words;
  DaemonInfo GetStatus(const core::Context&, std::string_view host, std::string_view cluster) override {
    // Must match FakeStore::GetClusterName; this proves the check passes the store's cluster name
    // on to each daemon query.
    EXPECT_EQ(cluster, "c1");
    DaemonInfo d;
    auto it = words.find(std::string(host));
    d.Status = it == words.end() ? "UNAVAILABLE" : it->second;
    return d;
  }
};

// Builds a layout from (host, group) pairs, adding one keeper entry per pair. A repeated host
// collects entries: {"h1", "shard-1"} and {"h1", "shard-2"} give one node with two keepers. The
// other values are the same in each entry, as the metadata check compares group names alone.
TureenData Layout(const std::vector<std::pair<std::string, std::string>>& entries) {
  TureenData t;
  for (const auto& [host, group] : entries) {
    LayoutEntry e;
    e.Id = {group, 1};
    e.PgPort = 5432;
    t.Layout[host].Keepers.push_back(e);
  }
  return t;
}

// Numbers the groups from 1 in the order given, so {"shard-1", "shard-2"} becomes keys 1 and 2. An
// empty list gives an empty set of groups.
RepGroups Groups(const std::vector<std::string>& names) {
  RepGroups g;
  int id = 1;
  for (const auto& n : names) g[id++] = RepGroup{1, n, "p"};
  return g;
}

// Carries no deadline of its own, so any time limit seen in these tests comes from the code under
// test or from a context derived in the case.
const core::Context kCtx = core::Context::Background();

TEST(StatusModelTest, RowsNodesAndFatalErrors) {
  EXPECT_EQ(FormNodeString(std::nullopt), "");
  EXPECT_EQ(FormNodeString(NodeInfo{"h", ""}), "h");
  EXPECT_EQ(FormNodeString(NodeInfo{"h", "5432"}), "h:5432");

  // The null pointer between two real messages has to be skipped, so three entries turn into two
  // rows. The second message has neither group nor node, and both of those columns come out as
  // empty strings.
  std::vector<MessagePtr> messages = {
      std::make_shared<Message>(MakeMessage(kOK, "a", RepGroupInfo{1, "shard-1"}, NodeInfo{"h", "1"})), nullptr,
      std::make_shared<Message>(MakeMessage(kFatal, "b"))};
  EXPECT_EQ(TransformToMessage(messages),
            (std::vector<PrinterMessage>{{"OK", "a", "shard-1", "h:1"}, {"Fatal", "b", "", ""}}));

  // An error without a priority counts as fatal, as do priorities 1 and 2; priority 3 is the first
  // that does not.
  EXPECT_TRUE(CheckForFatalError(core::New("plain")));
  EXPECT_TRUE(CheckForFatalError(core::Wrap(NewInternalErrorText("x", 1), "wrapped")));
  EXPECT_TRUE(CheckForFatalError(NewInternalErrorText("x", 2)));
  EXPECT_FALSE(CheckForFatalError(NewInternalErrorText("x", 3)));
  auto ie = NewInternalErrorText("cause text", 2);
  EXPECT_EQ(ie.Text(), "cause text");
  EXPECT_NE(AsOwnInternalError(ie), nullptr);
  // AsOwnInternalError accepts only an error that is itself an InternalError and does not look
  // through a wrapper. GetStoreStatus uses it in deciding between a row and a failed check.
  EXPECT_EQ(AsOwnInternalError(core::Wrap(ie, "w")), nullptr);

  // The warning goes out as two separate error-level entries, the heading first and then the text
  // holding the cause.
  auto log = std::make_shared<entities::entitytest::RecordingLogger>();
  DisplayWarning(log, core::New("boom"));
  EXPECT_EQ(log->Messages(logger::Level::Error),
            (std::vector<std::string>{"WARNING!", "Status info may be incomplete. First error to occur was: boom"}));
}

// Takes one fake store through a series of states. Each step changes only part of what the step
// before left, so the steps depend on their order.
TEST(StatusChecksTest, StoreMembers) {
  FakeEtcd etcd;
  adapter::etcd::MemberResponse members;
  members.Header.ClusterId = 7;
  // Two members with three client URLs between them: the check works per URL, so it expects three
  // answers and can give up to three rows.
  members.Members = {{1, "m1", {}, {"http://e1:2379"}, false}, {2, "m2", {}, {"http://e2:2379", "http://e2:2380"}, false}};
  etcd.members = members;
  adapter::etcd::StatusResponse same, other;
  same.Header.ClusterId = 7;
  other.Header.ClusterId = 8;
  etcd.status = {{"http://e1:2379", same}, {"http://e2:2379", same}, {"http://e2:2380", other}};
  // The fake lives on the stack, so the deleter does nothing; without that the shared pointer
  // would delete an object that was never allocated with new.
  auto ptr = std::shared_ptr<FakeEtcd>(&etcd, [](FakeEtcd*) {});
  auto r = GetStoreStatus(kCtx, ptr, nullptr);
  // Only the third URL answers with cluster 8 instead of 7. The first bracket in the text is the
  // store's endpoint list and the second holds all URLs of the differing member, so e2's matching
  // URL appears there too.
  EXPECT_EQ(r.Messages, (std::vector<Message>{MakeMessage(
                            kFatal, "Store members [http://e1:2379] and [http://e2:2379 http://e2:2380] belong to "
                                    "different clusters")}));
  ASSERT_NE(core::As<InternalError>(r.Err), nullptr);
  EXPECT_EQ(core::As<InternalError>(r.Err)->Priority, 2);

  // A member that refuses is reported in a row; the others are still
  // asked and the check does not fail (one lost member of three is what
  // an operator runs status for).
  etcd.status["http://e2:2380"] = core::Fail(core::New("refused"));
  r = GetStoreStatus(kCtx, ptr, nullptr);
  EXPECT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Messages, (std::vector<Message>{MakeMessage(
                            kError, "failed to get status for member http://e2:2380: refused")}));

  // All three URLs now report cluster 7. With no row left from a failure, the check adds its
  // single OK row.
  etcd.status["http://e2:2380"] = same;
  r = GetStoreStatus(kCtx, ptr, nullptr);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Messages, (std::vector<Message>{MakeMessage(kOK, "store is OK")}));

  // Members that never answer are each given up at the member time limit
  // and reported; a caller whose own time is up ends the check.
  etcd.hang = true;
  // The members are asked at once, so three silent URLs should cost about one member limit in
  // total. The bound of four limits leaves slack for a slow machine.
  auto start = std::chrono::steady_clock::now();
  r = GetStoreStatus(kCtx, ptr, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStoreMemberTimeout.chrono() * 4);
  EXPECT_FALSE(r.Err) << r.Err.Text();
  // One row per URL, not per member: one from m1 and two from m2.
  ASSERT_EQ(r.Messages.size(), 3u);
  for (const auto& m : r.Messages) EXPECT_EQ(m.Status, kError);
  {
    // Half a member limit makes the caller's context end before the members' own limits do. The
    // check then sees its own context ended and returns the deadline error instead of turning the
    // failures into rows.
    auto [short_ctx, cancel] = core::WithTimeout(kCtx, kStoreMemberTimeout.chrono() / 2);
    r = GetStoreStatus(short_ctx, ptr, nullptr);
    cancel();
    EXPECT_TRUE(core::Is(r.Err, core::ErrDeadlineExceeded)) << r.Err.Text();
  }
  etcd.hang = false;

  // Without a member list there is nobody to ask, so there are no rows, only an error. Its
  // priority is 1, whereas a cluster mismatch gets 2.
  etcd.members = core::Fail(core::New("no quorum"));
  r = GetStoreStatus(kCtx, ptr, nullptr);
  EXPECT_TRUE(r.Messages.empty());
  EXPECT_EQ(core::As<InternalError>(r.Err)->Priority, 1);
}

// Compares groups in both directions, from layout to group list and back, then covers absent
// documents and a failed read of the list.
TEST(StatusChecksTest, MetadataAgainstTheLayout) {
  FakeStore cs;
  // Left empty on purpose: the metadata check only asks whether cluster data is present and reads
  // nothing from it.
  ClusterData cl;
  struct Case {
    std::string name;
    TureenData layout;
    RepGroups groups;
    std::vector<Message> want;
    bool fatal;
  };
  // The two fatal cases differ in direction: in the first, the layout names a group the list
  // lacks; in the second, the list holds shard-2, which no layout entry names. An empty list is
  // only a warning when the layout is empty as well.
  const std::vector<Case> cases = {
      {"both empty", {}, {}, {MakeMessage(kWarning, "Replication group list is empty")}, false},
      {"empty list, a layout",
       Layout({{"h1", "shard-1"}}),
       {},
       {MakeMessage(kFatal, "Replication group shard-1 definition is found in tureen data, but not in repgroup list")},
       true},
      {"group without instances",
       Layout({{"h1", "shard-1"}}),
       Groups({"shard-1", "shard-2"}),
       {MakeMessage(kFatal, "Replication group shard-2 is not present in layout.")},
       true},
      {"agreeing", Layout({{"h1", "shard-1"}, {"h2", "shard-2"}}), Groups({"shard-1", "shard-2"}),
       {MakeMessage(kOK, "Metadata is OK")}, false},
  };
  for (const auto& c : cases) {
    cs.groups = c.groups;
    auto r = GetMetadataStatus(kCtx, cs, &c.layout, &cl);
    EXPECT_EQ(r.Messages, c.want) << c.name;
    EXPECT_EQ(static_cast<bool>(r.Err), c.fatal) << c.name;
    if (c.fatal) {
      EXPECT_EQ(core::As<InternalError>(r.Err)->Priority, 2) << c.name;
    }
  }
  TureenData t;
  // With both documents absent, only the cluster data is reported, because it is tested first. The
  // groups left over from the last case play no part, as the check returns before reading them.
  auto r = GetMetadataStatus(kCtx, cs, nullptr, nullptr);
  EXPECT_EQ(r.Messages, (std::vector<Message>{MakeMessage(kFatal, "Data for cluster c1 not found")}));
  r = GetMetadataStatus(kCtx, cs, nullptr, &cl);
  EXPECT_EQ(r.Messages, (std::vector<Message>{MakeMessage(kFatal, "Tureen data for cluster c1 not found")}));
  // The prefix is added to the error alone; the row keeps the bare sentence. The wrapped error
  // must still count as fatal, which the next assertion confirms.
  EXPECT_EQ(r.Err.Text(), "couldn't check metadata status: Tureen data for cluster c1 not found");
  EXPECT_TRUE(CheckForFatalError(r.Err));
  // Both documents are passed here, so the check gets past its first test and the failure can only
  // come from reading the groups.
  cs.groups = core::Fail(core::New("etcd down"));
  r = GetMetadataStatus(kCtx, cs, &t, &cl);
  EXPECT_EQ(core::As<InternalError>(r.Err)->Priority, 1);
}

TEST(StatusChecksTest, DaemonsAndKeepers) {
  FakeStore cs;
  FakeDaemons daemons;
  // h3 is left out, so the fake reports it as UNAVAILABLE.
  daemons.words = {{"h1", "OK"}, {"h2", "INVALID_CLUSTER"}};
  auto t = Layout({{"h1", "shard-1"}, {"h2", "shard-1"}, {"h3", "shard-2"}});
  // Bad daemon states show up as rows and do not fail the check. The daemon's word is used
  // unchanged as the row's status, and the node column is the host alone because no port is given.
  auto r = GetRezaradiStatus(kCtx, cs, daemons, &t, nullptr);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(TransformToMessage(r.Messages),
            (std::vector<PrinterMessage>{{"OK", "rezaradi status on node h1 is OK", "", "h1"},
                                         {"INVALID_CLUSTER", "rezaradi status on node h2 is INVALID_CLUSTER", "", "h2"},
                                         {"UNAVAILABLE", "rezaradi status on node h3 is UNAVAILABLE", "", "h3"}}));
  // An empty layout starts no queries and gives no rows, whereas a null layout below is a fatal
  // finding.
  TureenData empty;
  EXPECT_TRUE(GetRezaradiStatus(kCtx, cs, daemons, &empty, nullptr).Messages.empty());
  r = GetRezaradiStatus(kCtx, cs, daemons, nullptr, nullptr);
  EXPECT_EQ(r.Messages, (std::vector<Message>{MakeMessage(kFatal, "Tureen data for cluster c1 not found")}));

  cs.groups = Groups({"shard-1", "shard-2"});
  entities::keeper::KeeperInfo k;
  k.UID = "keeper_1";
  cs.keepers["shard-1"] = std::vector<entities::keeper::KeeperInfo>{k};
  // shard-1 answers but shard-2 fails, and the keeper check is expected to return the error with
  // no rows rather than part of the picture.
  cs.keepers["shard-2"] = core::Fail(core::New("etcd down"));
  auto kr = GetKeeperStatus(kCtx, cs);
  EXPECT_TRUE(kr.Messages.empty());
  EXPECT_EQ(kr.Err.Text(), "failed to get keepers info: etcd down");
  // Failing the group list as well moves the error one step earlier, to before any keeper is read,
  // and so changes its text.
  cs.groups = core::Fail(core::New("etcd down"));
  kr = GetKeeperStatus(kCtx, cs);
  EXPECT_EQ(kr.Err.Text(), "failed to get replication groups: etcd down");
  EXPECT_EQ(core::As<InternalError>(kr.Err)->Priority, 1);
}

// Makes a store whose store check passes: one member that answers, with both responses keeping the
// default cluster ID so that they match. The group list is empty, so the metadata check still
// gives a warning.
std::shared_ptr<FakeStore> HealthyDocs() {
  auto cs = std::make_shared<FakeStore>();
  adapter::etcd::MemberResponse members;
  members.Members = {{1, "m1", {}, {"http://e1:2379"}, false}};
  cs->etcd->members = members;
  cs->etcd->status = {{"http://e1:2379", adapter::etcd::StatusResponse{}}};
  cs->groups = RepGroups{};
  return cs;
}

TEST(StatusCollectorTest, SectionsErrorsAndTheFatalStore) {
  entities::store::ClusterStoreConnInfo cfg;
  auto cs = HealthyDocs();
  // Builds a new collector per call, so the documents are read afresh each time. It captures cs by
  // reference, which lets the cases below replace the whole store and keep using the same helper.
  // The null passed after cs is what leads to the "no node-daemon client" row.
  auto collect = [&](std::vector<std::string> filter) {
    auto c = NewCollector(kCtx, nullptr, cs, nullptr, &cfg, nullptr, {MakeFilterOption(kCtx, std::move(filter), {})});
    EXPECT_TRUE(c) << c.error().Text();
    return (*c)->Collect(kCtx);
  };
  // A check that fails never leaves its section healthy: a row that
  // already states the error stands, else an "Unknown" row gives it. The
  // first error in section order is the report's.
  cs->groups = core::Fail(core::New("etcd down"));
  // The sections come back in the order of this filter, so the expected list below follows it. Of
  // the six, only the store check can succeed, as it does not need the replication groups.
  auto d = collect({"keeper", "store", "restart_required_params", "rg", "master", "rezaradi"});
  ASSERT_TRUE(d) << d.error().Text();
  // Both replication-group sections show this same row. It already states the error, so neither
  // gets an "Unknown" row on top.
  const PrinterMessage repgroups{"Fatal", "failed to get repgroups info: etcd down", "", ""};
  // The flag after each title says whether the section is healthy. The healthy store section has
  // no rows: its "store is OK" row is dropped.
  EXPECT_EQ(d->Info, (std::vector<Item>{
                         {"KEEPER STATUS",
                          false,
                          {{"Unknown", "check did not complete: failed to get replication groups: etcd down", "", ""}}},
                         {"STORE STATUS", true, {}},
                         {"RESTART REQUIRED PARAMS STATUS", false, {{"Unknown", "check did not complete: etcd down", "", ""}}},
                         {"REPLICATION GROUP STATUS", false, {repgroups}},
                         {"MASTER STATUS", false, {repgroups}},
                         {"REZARADI STATUS", false, {{"Unknown", "check did not complete: no node-daemon client", "", ""}}},
                     }));
  // Several sections failed, but the keeper section is named first in the filter, so its error
  // becomes the report's.
  EXPECT_EQ(d->Err.Text(), "failed to get replication groups: etcd down");

  // A failing store check ends the report after other sections ran.
  cs->etcd->members = core::Fail(core::New("no quorum"));
  d = collect({"keeper", "store", "metadata"});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "error getting store data: no quorum");

  // The layout and cluster documents absent: the report says so.
  cs = HealthyDocs();
  // ErrNoData is the one read failure shown here that construction accepts; the collector is then
  // built without the documents, and the metadata check reports the gap.
  cs->docs = core::Fail(core::Errorw(cluster::ErrNoData, "get cluster data: {}", cluster::ErrNoData));
  d = collect({"store", "metadata"});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "couldn't check metadata status: Data for cluster c1 not found");
  // Another read failure ends the construction.
  cs->docs = core::Fail(core::New("etcd down"));
  // No filter is needed, because the failure appears before anything is collected.
  auto c = NewCollector(kCtx, nullptr, cs, nullptr, &cfg, nullptr, {});
  ASSERT_FALSE(c);
  EXPECT_EQ(core::As<InternalError>(c.error())->Priority, 1);

  // The replication-group walk is made once for both of its sections,
  // which may be named in any order and more than once.
  cs = HealthyDocs();
  cs->groups = Groups({"shard-1", "shard-2"});
  // Names three sections that all rest on the same walk, one of them twice.
  d = collect({"master", "rg", "master"});
  ASSERT_TRUE(d) << d.error().Text();
  // Two groups looked up once each make two. A separate walk for each of the three named sections
  // would have made six.
  EXPECT_EQ(cs->primaryLookups.load(), 2);
  ASSERT_EQ(d->Info.size(), 3u);
  // A section named twice appears twice with equal content, so the result has three items, not
  // two.
  EXPECT_EQ(d->Info[0], d->Info[2]);
  EXPECT_EQ(d->Info[0].Messages,
            (std::vector<PrinterMessage>{{"Fatal", "Replication group shard-1 master is not running", "shard-1", ""},
                                         {"Fatal", "Replication group shard-2 master is not running", "shard-2", ""}}));

  // A warning among OK rows keeps them all.
  cs = HealthyDocs();
  // The warning row makes the section unhealthy, so its row is kept where a lone OK row would have
  // been dropped.
  d = collect({"metadata"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Info.at(0),
            (Item{"METADATA STATUS", false, {{"Warning", "Replication group list is empty", "", ""}}}));
}

}  // namespace
}  // namespace vvz::status
