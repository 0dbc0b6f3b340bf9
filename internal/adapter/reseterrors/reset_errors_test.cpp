/*
 * Runs keeper-error resets against a started two-group cluster with stub node daemons, then
 * against small fakes for store failures and cancellation. The cluster, daemons and clean copies
 * of the layout and keeper documents are made once for the suite; before each test the copies are
 * written back, each document with two errors added. The adapter reaches the store through a
 * wrapper that counts calls per group and can run a hook between a read and the write after it.
 * Tests compare those counts with the documents, which they read past the wrapper so that their
 * own reads are not counted.
 */
#include "internal/adapter/reseterrors/reset_errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/adapter/etcd/connect.h"
#include "internal/adapter/reseterrors/views.h"
#include "internal/adapter/rezaradi/testdaemon/stub_daemon.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/testsupport/cluster/cluster.h"

namespace vvz::adapter::reseterrors {
namespace {

using namespace std::chrono_literals;
namespace tc = testsupport::cluster;
using rezaradi::testdaemon::StubDaemon;
using rezaradi::testdaemon::StubOptions;

// Counts the store calls and lets a test act between a read and the
// write that follows it, for one group's documents.
class Interposer final : public Cluster {
 public:
  explicit Interposer(ClusterPtr inner) : inner_(std::move(inner)) {}

  core::Result<KVPair> AtomicPutKeeperInfo(const core::Context& ctx, const RepGroup& group, std::string_view keeper,
                                           KeeperInfo& info, const std::optional<KVPair>& previous) override {
    // The store call runs before the lock is taken, so the mutex never holds up a write. Failed
    // writes count in both maps: three writes with two failures means one went through.
    auto r = inner_->AtomicPutKeeperInfo(ctx, group, keeper, info, previous);
    std::lock_guard lock(mu);
    writes[group.MarloName]++;
    if (!r) failed_writes[group.MarloName]++;
    return r;
  }
  core::Result<std::pair<KeeperInfo, KVPair>> GetKeeperInfo(const core::Context& ctx, const RepGroup& group,
                                                            std::string_view keeper) override {
    // Raised before the read and lowered only after the hook, so a hook that sleeps widens the
    // window in which a second reader of the same keeper name would be seen. operator[] inserts a
    // missing key, which is not safe while other threads use the map; a concurrent test must
    // create the key first.
    int n = ++inside[std::string(keeper)];
    max_inside = std::max(max_inside.load(), n);
    auto r = inner_->GetKeeperInfo(ctx, group, keeper);
    int read_no;
    {
      std::lock_guard lock(mu);
      // Numbered from 1 per group, not per keeper. The number is copied under the lock so that the
      // hook can run without it.
      read_no = ++reads[group.MarloName];
    }
    // The caller has not yet received what was read. A document changed here makes the caller's
    // version stale, and its next write fails.
    if (after_read) after_read(group, read_no);
    --inside[std::string(keeper)];
    return r;
  }
  core::Result<TureenData> GetTureenData(const core::Context& ctx) override { return inner_->GetTureenData(ctx); }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return inner_->GetRepGroups(ctx); }

  // Guards the three counting maps. Tests read them without it, but only once the reset has
  // returned.
  std::mutex mu;
  std::map<std::string, int> reads, writes, failed_writes;
  // Runs after every read, with the group and the read's number in it.
  std::function<void(const RepGroup&, int)> after_read;
  std::map<std::string, std::atomic<int>> inside;  // keys made before the run
  std::atomic<int> max_inside{0};

 private:
  ClusterPtr inner_;
};

// The static members last for the whole suite and are shared by its tests; the logger and the
// store wrapper are new for each test.
class ResetErrorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = tc::Start(tc::NewOptions().WithGroups(2).WithName("reseterrors"));
    // A fatal assertion only leaves this function. When the start fails, cluster_ stays empty and
    // SetUp stops the test on it.
    ASSERT_TRUE(c) << c.error().Text();
    cluster_ = std::move(*c);
    cluster_->StopRestamping();  // the tests write the keeper documents themselves

    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_->Name();
    // Joins the endpoints with commas, with none before the first: a and b give "a", then "a,b".
    for (const auto& e : cluster_->StoreEndpoints())
      info.StoreConnInfo.Endpoints += (info.StoreConnInfo.Endpoints.empty() ? "" : ",") + e;
    auto log = entities::entitytest::NewRecordingLogger();
    auto store = etcd::NewStoreFromConnInfo(bg_, info, log);
    ASSERT_TRUE(store) << store.error().Text();
    auto cs = cluster::NewClusterStore(info, log, *store);
    ASSERT_TRUE(cs) << cs.error().Text();
    cs_ = *cs;

    // The daemons and the token maker in Adapter() share this ring, so the tokens are made with
    // the keys the daemons hold.
    keys_ = std::make_shared<token::KeyRing>(std::vector<std::string>{std::string(token::kKeySize, 'r')});
    // One daemon per host of the layout, all on one port as the cluster
    // document's HTTP settings give it.
    for (int tries = 0; tries < 5 && daemons_.size() < cluster_->Groups().size(); ++tries) {
      // Each try starts afresh: daemons left from a partial try are dropped, which gives up their
      // port, and port 0 lets the first daemon choose. The following hosts must get that same
      // port. If one cannot, the inner loop breaks, the map stays short and another try begins,
      // five at most.
      daemons_.clear();
      port_ = 0;
      for (const auto& g : cluster_->Groups()) {
        StubOptions opts{.cluster = cluster_->Name(), .net_interfaces = {g.host}, .cert_file = {}, .key_file = {},
                         .keys = keys_, .host = g.host, .port = port_};
        auto d = std::make_unique<StubDaemon>(opts);
        if (!d->Running()) break;  // the port is taken on this host: try another
        port_ = d->Port();
        daemons_[g.host] = std::move(d);
      }
    }
    // The map is keyed by host, so this also requires the groups to sit on different hosts.
    ASSERT_EQ(daemons_.size(), cluster_->Groups().size()) << "no common free port for the daemons";
    auto data = cs_->GetClusterData(bg_);
    ASSERT_TRUE(data) << data.error().Text();
    // Only the port is replaced; other HTTP settings of the cluster document are kept, or the
    // defaults if it has none.
    entities::cluster::HTTP http = data->Spec.HTTP.value_or(entities::cluster::DefaultHTTP());
    http.Port = port_;
    data->Spec.HTTP = http;
    ASSERT_FALSE(cs_->PutClusterData(bg_, *data));

    auto layout = cs_->GetTureenData(bg_);
    ASSERT_TRUE(layout) << layout.error().Text();
    layout_ = *layout;
    auto groups = cs_->GetRepGroups(bg_);
    ASSERT_TRUE(groups) << groups.error().Text();
    groups_ = *groups;
    for (const auto& [id, g] : groups_) {
      // Every group has its own keeper_1, so the copies are keyed by group name; the keeper name
      // would make them overwrite each other.
      auto doc = cs_->GetKeeperInfo(bg_, g, "keeper_1");
      ASSERT_TRUE(doc) << doc.error().Text();
      docs_[g.MarloName] = doc->first;
    }
  }
  // Goes from users to used: the daemons and the store client are released before the cluster they
  // depend on. Left alone, these statics would live until the process exits.
  static void TearDownTestSuite() {
    daemons_.clear();
    cs_.reset();
    cluster_.reset();
  }

  // CompetingWriter also calls this between its cases, so it must restore everything a run can
  // change, however often it is called.
  void SetUp() override {
    ASSERT_TRUE(cluster_);
    ASSERT_FALSE(cs_->PutTureenData(bg_, layout_));
    for (auto& [name, doc] : docs_) {
      // The errors go into a copy; docs_ stays as first read, for tests that compare against it.
      KeeperInfo d = doc;
      d.Errors = {{"wal receiver stopped", core::Time::Unix(1700000000)}, {"pg_rewind failed", {}}};
      ASSERT_FALSE(cs_->PutKeeperInfo(bg_, Group(name), "keeper_1", d));
    }
    // Lifts the status that a test may have forced on a daemon, since the daemons outlive the
    // test.
    for (auto& [host, d] : daemons_) d->SetForcedStatus(0);
    log_ = entities::entitytest::NewRecordingLogger();
    view_ = std::make_shared<Interposer>(StoreView(cs_));
  }

  // An unknown name gives a shared empty group, not a failure. The reference points into groups_
  // and is valid as long as that map is unchanged.
  static const RepGroup& Group(const std::string& name) {
    for (const auto& [id, g] : groups_)
      if (g.MarloName == name) return g;
    static RepGroup none;
    return none;
  }
  static KeeperInfo Doc(const std::string& group, const std::string& keeper = "keeper_1") {
    auto d = cs_->GetKeeperInfo(bg_, Group(group), keeper);
    // ASSERT_TRUE cannot be used in a function that returns a value. The empty document returned
    // on failure has no errors and would pass a check for a cleared list, so this expectation is
    // what marks the test as failed.
    EXPECT_TRUE(d) << d.error().Text();
    return d ? d->first : KeeperInfo{};
  }
  // The counts run on through the suite, so a test must take them before and after and compare.
  std::map<std::string, int> DaemonHits() const {
    std::map<std::string, int> hits;
    for (const auto& [host, d] : daemons_) hits[host] = d->Hits("reset-errors");
    return hits;
  }
  ResetErrorsAdapter Adapter() {
    auto client = std::make_shared<rezaradi::Client>(rezaradi::New(nullptr, ConfigView(cs_)));
    client->WithTokenMaker(token::NewMaker(60s).WithKeys(keys_));
    // Uses the wrapper that view_ holds at this moment; a test that wants another one must replace
    // view_ before calling.
    auto a = New(view_, DaemonView(client));
    // The second call checks that an empty logger does not displace the first, whose entries the
    // tests read.
    a.WithLogger(log_).WithLogger(nullptr);
    return a;
  }

  static inline core::Context bg_ = core::Context::Background();
  static inline std::unique_ptr<tc::Cluster> cluster_;
  static inline cluster::ClusterStorePtr cs_;
  static inline std::shared_ptr<const token::KeyRing> keys_;
  static inline std::map<std::string, std::unique_ptr<StubDaemon>> daemons_;
  static inline int port_ = 0;
  static inline TureenData layout_;
  static inline RepGroups groups_;
  static inline std::map<std::string, KeeperInfo> docs_;
  std::shared_ptr<entities::entitytest::RecordingLogger> log_;
  std::shared_ptr<Interposer> view_;
};

TEST_F(ResetErrorsTest, ResetsEveryDaemonThenEveryKeeperDocument) {
  // An entry of a group the group list lacks is left alone.
  TureenData layout = layout_;
  // The entry sits on a node that already has a daemon, so no node is added. No group is named
  // shard-9, so the reset never looks for its document; a lookup would fail the run.
  layout.Layout["127.0.0.2"].Keepers.push_back({.Id = {"shard-9", 1}, .Priority = {}, .PgPort = 7000,
                                                .LumoPort = 7001, .VelhaPort = 7002, .Stopped = false,
                                                .InitialRole = entities::keeper::RoleLeader});
  ASSERT_FALSE(cs_->PutTureenData(bg_, layout));
  auto before = DaemonHits();

  core::Error err = Adapter().ResetKeeperErrors(bg_);
  ASSERT_FALSE(err) << err.Text();

  for (const auto& [host, n] : DaemonHits()) EXPECT_EQ(n, before[host] + 1) << host;
  for (const auto& [name, original] : docs_) {
    SCOPED_TRACE(name);
    KeeperInfo now = Doc(name);
    EXPECT_TRUE(now.Errors.empty());
    // Everything else the keeper wrote is kept.
    EXPECT_EQ(now.PostgresState, original.PostgresState);
    EXPECT_EQ(now.UID, original.UID);
    EXPECT_EQ(now.ClusterUID, original.ClusterUID);
    EXPECT_EQ(view_->reads[name], 2);  // cleared, then read back empty
    EXPECT_EQ(view_->writes[name], 1);
  }
  // A second run finds nothing to clear and writes nothing.
  auto second = std::make_shared<Interposer>(StoreView(cs_));
  view_ = second;
  ASSERT_FALSE(Adapter().ResetKeeperErrors(bg_));
  EXPECT_EQ(second->reads["shard-1"], 1);
  EXPECT_EQ(second->writes["shard-1"], 0);
  EXPECT_EQ(KeepersInReset(), 0u);
}

TEST_F(ResetErrorsTest, FailingDaemonStopsBeforeAnyDocument) {
  daemons_["127.0.0.2"]->SetForcedStatus(404);  // answered at once, never retried
  auto before = DaemonHits();
  core::Error err = Adapter().ResetKeeperErrors(bg_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, rezaradi::ErrInvalidHTTPStatusCode)) << err.Text();
  EXPECT_EQ(DaemonHits()["127.0.0.3"], before["127.0.0.3"]);  // the later node was not asked
  EXPECT_TRUE(view_->reads.empty());
  for (const auto& [name, doc] : docs_) EXPECT_EQ(Doc(name).Errors.size(), 2u) << name;
  auto logged = log_->Entries();
  ASSERT_FALSE(logged.empty());
  bool found = false;
  for (const auto& e : logged)
    if (e.message == "reset keeper errors" && e.Field("node") == "127.0.0.2") found = true;
  EXPECT_TRUE(found);
}

// Another writer (the keeper itself) rewrites the document between the
// reset's read and its write: the write fails, the next attempt starts
// from the other writer's version, and that writer's changes survive.
TEST_F(ResetErrorsTest, CompetingWriter) {
  struct Case {
    std::string name;
    int competing_reads;  // the writer strikes after this many reads
    bool start_empty;
    int reads, writes, failed;
    std::string want;  // "" for no error
  };
  // The store's message, which the adapter wraps. The two blanks before "last error" in the
  // expected texts are the adapter's own and must match exactly.
  const std::string conflict = "unable to complete atomic operation, key modified";
  // Each case follows the five-attempt loop. With two conflicts, attempts 1 and 2 read and fail to
  // write, attempt 3 writes and attempt 4 reads the list back empty: 4 reads, 3 writes, 2 failed.
  // With four, the fifth write succeeds but no attempt is left to confirm it, so the fourth's
  // error is returned although the document is already cleared.
  const std::vector<Case> cases = {
      {"already empty", 0, true, 1, 0, 0, ""},
      {"no competitor", 0, false, 2, 1, 0, ""},
      {"two conflicts then cleared", 2, false, 4, 3, 2, ""},
      {"four conflicts, fifth write not read back", 4, false, 5, 5, 4,
       "keeper_1 of shard-1: after 5 attempts,  last error: " + conflict},
      {"conflict on every attempt", 5, false, 5, 5, 5,
       "keeper_1 of shard-1: after 5 attempts,  last error: " + conflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs fresh documents and a wrapper with zero counts and no hook.
    SetUp();
    if (c.start_empty) {
      // The suite's copy is written back without the errors SetUp added, so the first read already
      // finds nothing to clear.
      KeeperInfo d = docs_["shard-1"];
      ASSERT_FALSE(cs_->PutKeeperInfo(bg_, Group("shard-1"), "keeper_1", d));
    }
    std::atomic<int> competitor_writes{0};
    // The hook goes to the store directly; through view_ it would count its own reads and call
    // itself again. It refers to locals of this iteration, which is sound because it runs only
    // inside the reset below.
    view_->after_read = [&](const RepGroup& g, int read_no) {
      if (g.MarloName != "shard-1" || read_no > c.competing_reads) return;
      auto doc = cs_->GetKeeperInfo(bg_, g, "keeper_1");
      ASSERT_TRUE(doc);
      KeeperInfo d = doc->first;
      // The position records the last strike: after two conflicts it is 1002, and a reset that
      // wrote over that change would put an older value back.
      d.PostgresState->XLogPos = 1000 + read_no;
      d.Errors.push_back({"new error " + std::to_string(read_no), {}});
      ASSERT_FALSE(cs_->PutKeeperInfo(bg_, g, "keeper_1", d));
      competitor_writes++;
    };
    core::Error err = Adapter().ResetKeeperErrors(bg_);
    EXPECT_EQ(err ? err.Text() : "", c.want);
    if (!c.want.empty()) {
      EXPECT_TRUE(core::Is(err, etcd::ErrKeyModified));
    }
    EXPECT_EQ(view_->reads["shard-1"], c.reads);
    EXPECT_EQ(view_->writes["shard-1"], c.writes);
    EXPECT_EQ(view_->failed_writes["shard-1"], c.failed);
    // Confirms that each planned strike took place, so the counts above come from real conflicts.
    EXPECT_EQ(competitor_writes.load(), c.competing_reads);

    KeeperInfo now = Doc("shard-1");
    if (c.competing_reads > 0) {
      // Nothing the other writer wrote is lost: its last position stays,
      // and its errors are cleared only by a write over its version.
      EXPECT_EQ(now.PostgresState->XLogPos, static_cast<uint64_t>(1000 + c.competing_reads));
    }
    // Only the case with five failures leaves errors: the two from SetUp plus one from each
    // strike, seven in all.
    EXPECT_EQ(now.Errors.empty(), c.failed < 5) << now.Errors.size();
    EXPECT_TRUE(Doc("shard-2").Errors.empty());  // the other group is cleared all the same
  }
}

TEST_F(ResetErrorsTest, UnreadableKeeperDocumentDoesNotStopTheOthers) {
  TureenData layout = layout_;
  // Adds keeper_2 to shard-1 in the layout only; no status document exists for it. A failed read
  // is not retried, and the walk goes on to the remaining keepers.
  layout.Layout["127.0.0.3"].Keepers.push_back({.Id = {"shard-1", 2}, .Priority = 2, .PgPort = 7000,
                                                .LumoPort = 7001, .VelhaPort = 7002, .Stopped = false,
                                                .InitialRole = entities::keeper::RoleFollower});
  ASSERT_FALSE(cs_->PutTureenData(bg_, layout));
  core::Error err = Adapter().ResetKeeperErrors(bg_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "keeper_2 of shard-1: no data");
  EXPECT_TRUE(core::Is(err, cluster::ErrNoData));
  for (const auto& [name, doc] : docs_) EXPECT_TRUE(Doc(name).Errors.empty()) << name;
}

// Resets of one keeper name never overlap in the process, and the lock
// map is empty again afterwards.
TEST_F(ResetErrorsTest, ConcurrentResetsOfOneKeeperAreSerialised) {
  // Creates the key before the threads start; from then on they only find it, and the map's
  // structure stays unchanged.
  view_->inside["keeper_1"] = 0;
  view_->after_read = [](const RepGroup&, int) { std::this_thread::sleep_for(2ms); };
  std::vector<std::thread> runs;
  // Sized in advance so that each thread writes its own element and the vector never moves.
  std::vector<core::Error> errs(4);
  for (size_t i = 0; i < errs.size(); ++i)
    runs.emplace_back([&, i] { errs[i] = Adapter().ResetKeeperErrors(bg_); });
  for (auto& t : runs) t.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Text();
  // Both groups use the name keeper_1 and so share one lock: across four runs and two groups, no
  // two reads may overlap.
  EXPECT_EQ(view_->max_inside.load(), 1);
  EXPECT_EQ(KeepersInReset(), 0u);
  for (const auto& [name, doc] : docs_) EXPECT_TRUE(Doc(name).Errors.empty()) << name;
}

// Store failures before any reset.
class BrokenStore final : public Cluster {
 public:
  core::Error layout_err, groups_err;
  TureenData layout;
  RepGroups groups;
  core::Result<KVPair> AtomicPutKeeperInfo(const core::Context&, const RepGroup&, std::string_view, KeeperInfo&,
                                           const std::optional<KVPair>&) override {
    return core::Fail(core::New("unexpected write"));
  }
  core::Result<std::pair<KeeperInfo, KVPair>> GetKeeperInfo(const core::Context&, const RepGroup&,
                                                            std::string_view) override {
    return core::Fail(core::New("unexpected read"));
  }
  core::Result<TureenData> GetTureenData(const core::Context&) override {
    if (layout_err) return core::Fail(layout_err);
    return layout;
  }
  core::Result<RepGroups> GetRepGroups(const core::Context&) override {
    if (groups_err) return core::Fail(groups_err);
    return groups;
  }
};

// Fails when called, so a run that asks a daemon too early returns this error and not the store's.
class NoDaemons final : public RezaradiClient {
 public:
  core::Error ResetErrors(const core::Context&, std::string_view) override { return core::New("unexpected call"); }
};

// Lets the run pass the daemon stage and reach the documents.
class QuietDaemons final : public RezaradiClient {
 public:
  core::Error ResetErrors(const core::Context&, std::string_view) override { return {}; }
};

TEST(ResetErrorsStoreFailures, ReadsBeforeAnyReset) {
  const core::Error down = core::Sentinel("store down");
  auto store = std::make_shared<BrokenStore>();
  store->layout_err = down;
  // The layout error comes back unchanged and can be compared directly. The groups error below is
  // wrapped with a prefix, so there the cause is checked with Is.
  EXPECT_EQ(New(store, std::make_shared<NoDaemons>()).ResetKeeperErrors(core::Context::Background()), down);
  store->layout_err = {};
  store->groups_err = down;
  core::Error err = New(store, std::make_shared<NoDaemons>()).ResetKeeperErrors(core::Context::Background());
  EXPECT_EQ(err.Text(), "failed to get repgroups: store down");
  EXPECT_TRUE(core::Is(err, down));
}

TEST(ResetErrorsStoreFailures, CancelledContextEndsTheRunBeforeAnyDocument) {
  auto store = std::make_shared<BrokenStore>();
  // The group's name must equal the one in the keeper entry below. Otherwise the entry is skipped
  // before the context is checked, and the run would end without an error.
  store->groups = {{1, RepGroup{.Status = 1, .MarloName = "shard-1", .StorePrefix = "p"}}};
  store->layout.Layout["h1"].Keepers.push_back({.Id = {"shard-1", 1}, .Priority = {}, .PgPort = 1, .LumoPort = 2,
                                                .VelhaPort = 3, .Stopped = false,
                                                .InitialRole = entities::keeper::RoleLeader});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the run starts. The fakes ignore the context, so the error can come only from
  // the adapter's own check ahead of the first document.
  cancel();
  core::Error err = New(store, std::make_shared<QuietDaemons>()).ResetKeeperErrors(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "context canceled");  // never the store's "unexpected read"
}

}  // namespace
}  // namespace vvz::adapter::reseterrors
