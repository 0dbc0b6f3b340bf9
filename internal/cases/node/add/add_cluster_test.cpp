// Node addition on a running test cluster: real etcd, real PostgreSQL
// groups with the platform extensions, the real server tools. The node
// daemons (which would start the new instances) are stood in for: the
// test cluster runs every group's server from the start and lists only
// the first group; the daemon client answers for the hosts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/adapter/etcd/connect.h"
#include "internal/cases/node/add/add.h"
#include "internal/cases/node/add/cluster_store.h"
#include "internal/cases/node/add/restore_check.h"
#include "internal/cluster/rebalance/service.h"
#include "internal/cluster/store.h"
#include "internal/core/format.h"
#include "internal/exec/command.h"
#include "internal/global/global.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/broadcast/builder.h"
#include "internal/pg/broadcast/cluster_adapter.h"
#include "internal/pg/connect/conn.h"
#include "internal/pg/params/store.h"
#include "internal/pg/quote.h"
#include "internal/testsupport/cluster/cluster.h"
#include "internal/waiting/test_logger.h"

namespace vvz::cases::node::add {
namespace {

using std::chrono::steady_clock;

// Records what it is asked; every host answers "OK" unless told otherwise
// and has applied the configuration at once.
class FakeDaemons final : public Rezaradi {
 public:
  // The mutex guards the maps and the recorded calls. By default a host reports itself as its one
  // interface; an entry in interfaces replaces that list, so a test that wants the host kept in it
  // must name it again.
  DaemonInfo GetStatus(const core::Context&, std::string_view host, std::string_view) override {
    std::lock_guard lock(mu);
    asked.emplace_back(host);
    DaemonInfo info;
    // The lookup goes through contains first because operator[] would insert an empty status for a
    // host not configured.
    info.Status = status.contains(std::string(host)) ? status[std::string(host)] : "OK";
    info.NetInterfaces = {std::string(host)};
    if (interfaces.contains(std::string(host))) info.NetInterfaces = interfaces[std::string(host)];
    return info;
  }
  core::Error WaitRezaradiApplyConfig(const core::Context&, std::string_view host, std::string_view,
                                      std::string_view configID, bool) override {
    // Exec reaches this call just before its first write. An empty waited list therefore shows
    // that a request was refused while the store was still untouched.
    std::lock_guard lock(mu);
    waited.emplace_back(host);
    configs.emplace_back(configID);
    return {};
  }
  std::mutex mu;
  std::map<std::string, std::string> status;
  std::map<std::string, std::vector<std::string>> interfaces;
  std::vector<std::string> asked, waited, configs;
};

// The test cluster's hosts are loopback addresses, which the real check
// refuses; any other text it refuses is refused here too.
class LoopbackResolver final : public Resolver {
 public:
  core::Error ValidateAddress(std::string_view host) const override {
    // rfind with position 0 matches at the start only, so this is a prefix test. A host with a
    // leading blank fails it, which one of the refusal cases relies on.
    if (host.rfind("127.0.0.", 0) == 0) return {};
    return core::Errorf("provided address {} is neither a valid IP address nor a hostname", host);
  }
};

// The cluster is started once per test process and shared by the cases through static members.
// Several cases add group 2 or create the tables s and g and leave them there, which works only on
// a fresh cluster, so such cases need a process each.
class NodeAddTest : public ::testing::Test {
 protected:
  // A failure is kept as text in error_ instead of being asserted here. SetUp then fails each test
  // with that text, and no test body runs against a cluster that is only half set up.
  static void SetUpTestSuite() {
    // Three servers run, but the store lists only group 1. Hosts 2 and 3 are the candidates the
    // tests add.
    auto started = testsupport::cluster::Start(
        testsupport::cluster::NewOptions().WithGroups(3).WithListedGroups(1).WithName("nadd"));
    if (!started) {
      error_ = started.error().Text();
      return;
    }
    cluster_ = std::move(*started);
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_->Name();
    // Builds the comma-separated list the connection info takes: endpoints a and b become "a,b".
    for (const auto& e : cluster_->StoreEndpoints())
      info.StoreConnInfo.Endpoints += (info.StoreConnInfo.Endpoints.empty() ? "" : ",") + e;
    auto log = logger::silent::New();
    auto raw = adapter::etcd::NewStoreFromConnInfo(core::Context::Background(), info, log);
    if (!raw) {
      error_ = "store: " + raw.error().Text();
      return;
    }
    auto cs = cluster::NewClusterStore(info, log, *raw);
    if (!cs) {
      error_ = "cluster store: " + cs.error().Text();
      return;
    }
    store_ = *cs;
    store_->WithWaitInterval(std::chrono::milliseconds(100));
    auto params = pg::params::New({pg::params::WithFile(std::string(global::KorvanePgOptionsPath()))});
    if (!params) {
      error_ = "option template: " + params.error().Text();
      return;
    }
    params_ = *params;
    // The first group of the cluster, as node addition makes it.
    if (auto out = cluster_->GroupByID(1).server->Psql("insert into korvane.repgroups values (1, null)"); !out)
      error_ = "first group: " + out.error().Text();
  }
  static void TearDownTestSuite() {
    // The store goes first, while the etcd endpoints it is connected to still belong to a running
    // cluster. Resetting both here also keeps their end out of static destruction.
    if (store_) (void)store_->Close();
    store_.reset();
    cluster_.reset();
  }
  void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

  static std::string Host(int id) { return cluster_->GroupByID(id).host; }

  // Passing a view lets a test put a FaultView between the case and the real store. The function
  // returns a value, so it cannot use ASSERT macros; it reports with EXPECT and returns null, and
  // the callers assert on the pointer.
  static CasePtr NewAdd(const std::shared_ptr<FakeDaemons>& daemons, ClusterPtr view = nullptr) {
    if (!view) view = NewClusterView(store_);
    auto c = NewCase(view, daemons, std::make_shared<LoopbackResolver>(), exec::NewFactory(),
                     pg::broadcast::NewBuilderFactory(), params_);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
  }

  // psql on one group, trailing line feeds dropped.
  static std::string Psql(int id, const std::string& sql) {
    auto out = cluster_->GroupByID(id).server->Psql(sql);
    EXPECT_TRUE(out) << "group " << id << ": " << sql << ": " << (out ? "" : out.error().Text());
    // A failed statement is reported above and yields "<error>", which no expected value in these
    // tests equals. On success the text loses its final line feeds: "100\n" becomes "100".
    std::string s = out ? *out : "<error>";
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // The documents the cluster is described by, as JSON texts.
  static std::string Documents() {
    auto ctx = core::Context::Background();
    std::string out;
    for (const auto& key : {store_->TureenDataStorePath(), store_->RepGroupsDataStorePath(),
                            store_->ClusterDataStorePath()}) {
      auto kv = store_->GetKeyFromStore(ctx, key);
      out += kv && *kv ? std::string((*kv)->Value.begin(), (*kv)->Value.end()) : "<none>";
      out += "\n";
    }
    return out;
  }

  // Group 2 joined and a sharded and a global table with rows: the
  // two-group cluster the other cases grow.
  static void GrowToTwoGroups() {
    // Group 2 joins while the database has no user tables; they are made afterwards through group
    // 1. Six partitions divide evenly over three groups, which the rebalance check needs. The seed
    // rows have the ids 1 to 100 in s and 1 to 20 in g, and later inserts keep clear of these
    // ranges.
    auto daemons = std::make_shared<FakeDaemons>();
    auto c = NewAdd(daemons);
    ASSERT_TRUE(c);
    c->WithNodes({Host(2)});
    auto err = c->Exec(core::Context::Background());
    ASSERT_FALSE(err) << err.Text();
    Psql(1, "CREATE TABLE s (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 6)");
    Psql(1, "CREATE TABLE g (id int PRIMARY KEY, v text) WITH (global)");
    Psql(1, "INSERT INTO s SELECT i, 'seed' FROM generate_series(1, 100) i");
    Psql(1, "INSERT INTO g SELECT i, 'g' || i FROM generate_series(1, 20) i");
  }

  static void ExpectNothingPrepared() {
    // Asks all three servers, also those that have not joined or whose join failed.
    // pg_prepared_xacts lists the prepared transactions of the whole server, and these outlive the
    // session that made them.
    for (int id = 1; id <= 3; ++id) EXPECT_EQ(Psql(id, "select count(*) from pg_prepared_xacts"), "0") << id;
  }

  static inline std::unique_ptr<testsupport::cluster::Cluster> cluster_;
  static inline cluster::ClusterStorePtr store_;
  static inline std::shared_ptr<pg::params::ParamStore> params_;
  static inline std::string error_;
};

// A rebalance service whose copy of the global tables fails, after
// calling a probe of the state the join is in at that point.
class FailingCopy final : public RebalanceService {
 public:
  explicit FailingCopy(std::function<void()> probe) : probe_(std::move(probe)) {}
  core::Error CopyGlobalTables(const core::Context&, int, const std::vector<GlobalTable>&) override {
    // Runs inside the join, on the thread of Exec, so the probe sees the state exactly at the
    // point where the copy would begin.
    probe_();
    return core::New("copy refused");
  }
  // A failed copy must end the run before this call. Were it reached, its text would turn up in
  // the error of Exec and break the comparison there.
  core::Error EvenRebalance(const core::Context&, bool) override { return core::New("no rebalance expected"); }

 private:
  std::function<void()> probe_;
};

// Passes to another service and times its calls.
class TimedRebalance final : public RebalanceService {
 public:
  explicit TimedRebalance(RebalanceServicePtr inner) : inner_(std::move(inner)) {}
  core::Error CopyGlobalTables(const core::Context& ctx, int rgID, const std::vector<GlobalTable>& tables) override {
    auto start = steady_clock::now();
    auto err = inner_->CopyGlobalTables(ctx, rgID, tables);
    // Added up rather than assigned, since a run with several new groups may copy more than once.
    // The sums are plain doubles and are read after Exec has returned.
    copySeconds += std::chrono::duration<double>(steady_clock::now() - start).count();
    return err;
  }
  core::Error EvenRebalance(const core::Context& ctx, bool takeLock) override {
    auto start = steady_clock::now();
    auto err = inner_->EvenRebalance(ctx, takeLock);
    rebalanceSeconds += std::chrono::duration<double>(steady_clock::now() - start).count();
    return err;
  }
  double copySeconds = 0, rebalanceSeconds = 0;

 private:
  RebalanceServicePtr inner_;
};

// Numbered rows written into the sharded table through group 1, one
// statement each; every acknowledged number is kept.
class WriteLoad {
 public:
  explicit WriteLoad(std::string connstr, int64_t first) : connstr_(std::move(connstr)), next_(first) {
    // The thread starts in the constructor body, after all members are initialised, so Run never
    // sees an unset stop_, mu_ or next_.
    thread_ = std::thread([this] { Run(); });
  }
  // A failed ASSERT leaves the test early. Without this Stop the thread member would be destroyed
  // while still joinable, which ends the whole process.
  ~WriteLoad() { Stop(); }
  void Stop() {
    // May be called again, as the destructor does after an explicit Stop: the second time the
    // thread is no longer joinable. After the first return the lists do not change any more.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Acknowledged rows so far.
  size_t Acked() {
    std::lock_guard lock(mu_);
    return acked_.size();
  }
  std::vector<int64_t> AckedRows() {
    std::lock_guard lock(mu_);
    return acked_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  void Run() {
    auto ctx = core::Context::Background();
    auto connector = pg::connect::NewConnector(logger::silent::New());
    pg::connect::ConnectPtr conn;
    while (!stop_) {
      // Connects on the first pass and again after each failed statement, so a connection broken
      // during the join does not end the load.
      if (!conn) {
        auto c = connector->Connect(ctx, connstr_);
        if (!c) {
          record(c.error().Text());
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        conn = *c;
      }
      // The number advances only after an acknowledged insert; a failed one is tried again with
      // the same id. The acknowledged ids therefore have no gaps: 1000, 1001, 1002 and so on.
      int64_t id = next_;
      if (auto err = conn->Exec(ctx, "insert into s values ($1, 'load')", {id})) {
        record(err.Text());
        conn.reset();
        continue;
      }
      ++next_;
      std::lock_guard lock(mu_);
      acked_.push_back(id);
    }
    if (conn) (void)conn->Close(ctx);
  }
  void record(std::string e) {
    std::lock_guard lock(mu_);
    // Keeps the first 20 texts, so that front() shows the earliest cause and a long outage cannot
    // grow the list.
    if (errors_.size() < 20) errors_.push_back(std::move(e));
  }
  std::string connstr_;
  int64_t next_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int64_t> acked_;
  std::vector<std::string> errors_;
  std::thread thread_;
};

// Grows two groups to three while rows are written through group 1, then compares store,
// catalogue, rows and partitions on each group. The load is stopped before the first assertion
// about the outcome, so the counts below refer to a finished list.
TEST_F(NodeAddTest, JoinsAThirdGroupUnderAWriteLoad) {
  GrowToTwoGroups();
  // Group 2 holds only part of the partitions, yet must return all 100 seed rows, so it has to
  // reach the partitions of group 1.
  ASSERT_EQ(Psql(2, "select count(*) from s"), "100");
  EXPECT_EQ(Psql(2, "select string_agg(id::text, ',' order by id) from korvane.repgroups"), "1,2");

  auto daemons = std::make_shared<FakeDaemons>();
  auto builder = std::make_shared<pg::broadcast::BaseBuilder>();
  builder->Cluster = pg::broadcast::NewClusterStoreAdapter(store_);
  auto service = cluster::rebalance::NewService(cluster::rebalance::StoreCluster(store_), builder);
  ASSERT_TRUE(service) << service.error().Text();
  // The real service is wrapped twice: NewRebalanceView gives it the interface the case expects,
  // and TimedRebalance measures the calls passing through.
  auto rebalance = std::make_shared<TimedRebalance>(NewRebalanceView(*service));
  auto c = NewAdd(daemons);
  ASSERT_TRUE(c);
  c->WithNodes({Host(3)}).WithRebalance(rebalance);

  // Load ids begin at 1000, above the seed rows and above the ids 500 to 509 written through group
  // 3 later, so each set can be counted by its range.
  WriteLoad load(cluster_->GroupByID(1).server->ConnString(), 1000);
  // A steady load before, during and after the join.
  auto settle = steady_clock::now() + std::chrono::seconds(30);
  while (load.Acked() < 200 && steady_clock::now() < settle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The load's own pace, measured over one second before the join.
  const size_t paceStart = load.Acked();
  const auto paceFrom = steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Divides by the time really elapsed, as the sleep may last longer than asked: 250 rows in 1.25
  // s are 200 rows/s.
  const double pace = (load.Acked() - paceStart) / std::chrono::duration<double>(steady_clock::now() - paceFrom).count();
  // Taken right before Exec, so that during counts the rows acknowledged while the join and the
  // rebalance ran.
  const size_t before = load.Acked();
  const auto start = steady_clock::now();
  auto err = c->Exec(core::Context::Background());
  const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
  const size_t during = load.Acked() - before;
  load.Stop();
  ASSERT_FALSE(err) << err.Text();
  // Printed for the reader only; no assertion depends on a speed, which varies with the machine.
  std::printf("nodes add of a third group: %.2f s (copy of the global tables %.2f s, final rebalance %.2f s); the write "
              "load kept %.0f rows/s during it (%zu rows), %.0f rows/s before it\n",
              seconds, rebalance->copySeconds, rebalance->rebalanceSeconds, during / seconds, during, pace);

  // The store: three ready groups, the new host in the layout with the
  // cluster's configuration awaited from its daemon.
  auto groups = store_->GetRepGroups(core::Context::Background());
  ASSERT_TRUE(groups) << groups.error().Text();
  // Must be an ASSERT: at(3) below throws if the group is missing.
  ASSERT_EQ(groups->size(), 3u);
  for (const auto& [id, g] : *groups) EXPECT_EQ(g.Status, 1) << id;
  // The host was given without a name. The store listed 1 and 2, so the operation chose id 3 and
  // formed the name from it.
  EXPECT_EQ(groups->at(3).MarloName, "shard-3");
  auto layout = store_->GetTureenData(core::Context::Background());
  ASSERT_TRUE(layout);
  EXPECT_TRUE(layout->Layout.contains(Host(3)));
  // One wait, for the new host alone. The daemons of the existing hosts are asked for their status
  // but not waited for.
  EXPECT_EQ(daemons->waited, std::vector<std::string>{Host(3)});
  EXPECT_EQ(daemons->configs, std::vector<std::string>{layout->ClusterUUID});

  // Every group: the same groups and catalogue, no inconsistency, no
  // maintenance left, nothing prepared.
  for (int id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Psql(id, "select string_agg(id::text, ',' order by id) from korvane.repgroups"), "1,2,3");
    EXPECT_EQ(Psql(id, "select count(*) from korvane.dictionary_check()"), "0");
    EXPECT_EQ(Psql(id, "select korvane.maintenance_enabled()"), "f");
    // 1 + 2 + ... + 20 = 210. Count and sum together show that the copy of the global table
    // neither lost nor doubled a row nor mixed up ids.
    EXPECT_EQ(Psql(id, "select count(*) || ' ' || sum(id) from g"), "20 210");
    // After the rebalance, two of the six partitions on each group.
    EXPECT_EQ(Psql(id, "select string_agg(n::text, ',' order by rgid) from (select rgid, count(*) n from korvane.parts"
                       " where rel = 's'::regclass group by rgid) p"),
              "2,2,2");
  }
  ExpectNothingPrepared();
  // The new group holds the schema and reaches every partition; no
  // acknowledged row of the load is missing.
  EXPECT_EQ(Psql(3, "select count(*) from pg_class where relname ~ '^s_[0-9]+(_fdw)?$'"), "6");
  auto acked = load.AckedRows();
  ASSERT_FALSE(acked.empty());
  // The upper bound is the last acknowledged id. An insert still unanswered when the load stopped
  // may have left a row above it, and that row must not upset the count.
  EXPECT_EQ(Psql(3, fmt::format("select count(*) from s where id >= 1000 and id <= {}", acked.back())),
            std::to_string(acked.size()))
      << "load errors: " << (load.Errors().empty() ? "" : load.Errors().front());
  // Has to come before the insert of 500 to 509, which falls into the same range.
  EXPECT_EQ(Psql(3, "select count(*) from s where id < 1000"), "100");
  // Writes through the new group reach the others, and a global row
  // written there reaches every group.
  Psql(3, "insert into s select i, 'from 3' from generate_series(500, 509) i");
  // Id 100 is free in g, whose seed rows end at 20.
  Psql(3, "insert into g values (100, 'from 3')");
  for (int id = 1; id <= 3; ++id) {
    EXPECT_EQ(Psql(id, "select count(*) from s where v = 'from 3'"), "10") << id;
    EXPECT_EQ(Psql(id, "select v from g where id = 100"), "from 3") << id;
  }
}

// Each case makes one check of Exec fail and expects its error, no wait for a daemon and no shard
// document. A case may alter the fake daemons or the store before the run; the loop puts the three
// stored documents back afterwards.
TEST_F(NodeAddTest, RefusesBeforeWritingAnything) {
  struct Case {
    std::string name;
    std::function<void(FakeDaemons&)> daemons;
    std::function<void(Case&, CasePtr&)> request;
    std::function<void()> store;  // changes the store first (undone after)
    std::string error;
    // Left empty where the error has no sentinel to compare with; then only the text is checked.
    core::Error is;
  };
  const std::string original = Documents();
  auto ctx = core::Context::Background();
  const std::vector<Case> cases = {
      {"no node", {}, [](Case&, CasePtr&) {}, {}, "empty node list", ErrEmptyNodeList},
      {"a group not ready", {}, [](Case&, CasePtr& c) { c->WithNodes({Host(2)}); },
       [ctx] {
         // Status 0 differs from the ready status 1. The change is made through the store itself,
         // so Exec reads it like any other document.
         auto g = store_->GetRepGroups(ctx);
         ASSERT_TRUE(g);
         (*g)[1].Status = 0;
         ASSERT_FALSE(store_->PutRepGroups(ctx, *g));
       },
       "refusing to add new nodes while there are not ready repgroups", ErrNotReadyRepGroups},
      {"a host already in the layout", {}, [](Case&, CasePtr& c) { c->WithNodes({Host(1)}); }, {},
       fmt::format("node {0} is already in the cluster as {0}", Host(1)), {}},
      {"an existing daemon that does not answer",
       [](FakeDaemons& d) { d.status[Host(1)] = "UNAVAILABLE"; }, [](Case&, CasePtr& c) { c->WithNodes({Host(2)}); },
       {}, fmt::format("cannot add {}, node {} has an unsatisfactory status: UNAVAILABLE", Host(2), Host(1)), {}},
      {"an address of an existing node",
       [](FakeDaemons& d) { d.interfaces[Host(1)] = {Host(1), Host(2)}; },
       [](Case&, CasePtr& c) { c->WithNodes({Host(2)}); }, {},
       fmt::format("node {} is already in the cluster as {}", Host(2), Host(1)), {}},
      {"an address that does not resolve", {}, [](Case&, CasePtr& c) { c->WithNodes({" " + Host(2)}); }, {},
       "is neither a valid IP address nor a hostname", {}},
      {"an existing shard name", {},
       [](Case&, CasePtr& c) { c->WithShardNodes({{"shard-1", entities::cluster::NewDefaultNode(Host(2), "leader")}}); },
       {}, "shard already exists", ErrShardAlreadyExists},
      {"one shard name twice", {},
       [](Case&, CasePtr& c) {
         // The store does not list shard-5, so both pairs pass the comparison with stored names.
         // It is NameGroups that refuses the second, because its id is already taken by the first.
         c->WithShardNodes({{"shard-5", entities::cluster::NewDefaultNode(Host(2), "leader")},
                            {"shard-5", entities::cluster::NewDefaultNode(Host(3), "leader")}});
       },
       {}, "shard already exists", ErrShardAlreadyExists},
      {"a later pair that is no leader", {},
       [](Case&, CasePtr& c) {
         // The first pair is valid on its own. Checking pair by pair while writing would leave a
         // document for shard-5, which the lookup at the end of the loop would find.
         c->WithShardNodes({{"shard-5", entities::cluster::NewDefaultNode(Host(2), "leader")},
                            {"shard-6", entities::cluster::NewDefaultNode(Host(3), "follower")}});
       },
       {}, "role node must be leader for node add command", ErrRoleNotLeader},
      {"a name of another form", {},
       [](Case&, CasePtr& c) { c->WithShardNodes({{"rg-5", entities::cluster::NewDefaultNode(Host(2), "leader")}}); },
       {}, "failed to parse shard name", {}},
      {"synchronous standbys required", {}, [](Case&, CasePtr& c) { c->WithNodes({Host(2)}); },
       [ctx] {
         auto d = store_->GetClusterData(ctx);
         ASSERT_TRUE(d);
         d->Spec.MarloSpec.MinSynchronousStandbys = 1;
         ASSERT_FALSE(store_->PutClusterData(ctx, *d));
       },
       "minSynchronousStandbys must be 0 to avoid instance lock", ErrMinSyncStandbys},
      {"a layout without initial ports", {}, [](Case&, CasePtr& c) { c->WithNodes({Host(2)}); },
       [ctx] {
         // NewDefaultNode names no ports here, so they come from the initial ports of the layout.
         // With all three at 0 the layout refuses the entry while it is still only in memory.
         auto t = store_->GetTureenData(ctx);
         ASSERT_TRUE(t);
         t->Spec.PGsInitialPort = t->Spec.LumoInitialPort = t->Spec.VelhaInitialPort = 0;
         ASSERT_FALSE(store_->PutTureenData(ctx, *t));
       },
       fmt::format("invalid port for node {}: PostgreSQL port 0, lumo port 0, velha port 0", Host(2)),
       entities::cluster::ErrInvalidPort},
      {"a later leader with a given port 0", {},
       [](Case&, CasePtr& c) {
         // The first pair is accepted into the in-memory layout, the second is refused for its
         // lumo port alone. The accepted entry is lost with the local copy and never stored.
         c->WithShardNodes({{"shard-5", entities::cluster::NewDefaultNode(Host(2), "leader")},
                            {"shard-6", entities::cluster::Node{.Host = Host(3), .Role = "leader", .PGPort = 5440,
                                                                .LumoPort = 0, .VelhaPort = 25440}}});
       },
       {}, fmt::format("invalid port for node {}: PostgreSQL port 5440, lumo port 0, velha port 25440", Host(3)),
       entities::cluster::ErrInvalidPort},
  };
  // The stored bytes are kept as they are, so that putting them back does not depend on how the
  // typed Put calls encode a document.
  auto rawLayout = store_->GetKeyFromStore(ctx, store_->TureenDataStorePath());
  ASSERT_TRUE(rawLayout && *rawLayout);
  auto rawGroups = store_->GetKeyFromStore(ctx, store_->RepGroupsDataStorePath());
  auto rawData = store_->GetKeyFromStore(ctx, store_->ClusterDataStorePath());
  ASSERT_TRUE(rawGroups && *rawGroups && rawData && *rawData);
  // Dereferences without a check; the assertions above have made sure that all three values exist.
  auto raw = [](const std::optional<entities::store::KVPair>& kv) { return std::string(kv->Value.begin(), kv->Value.end()); };
  // A copy, because request takes its case by non-const reference while the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto daemons = std::make_shared<FakeDaemons>();
    if (c.daemons) c.daemons(*daemons);
    if (c.store) c.store();
    auto add = NewAdd(daemons);
    ASSERT_TRUE(add);
    c.request(c, add);
    auto err = add->Exec(ctx);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    if (c.is) {
      EXPECT_TRUE(core::Is(err, c.is)) << err.Text();
    }
    EXPECT_TRUE(daemons->waited.empty());
    // Put back what the case changed; nothing else may have changed.
    ASSERT_FALSE(store_->GetStore()->Put(ctx, store_->RepGroupsDataStorePath(), raw(*rawGroups)));
    ASSERT_FALSE(store_->GetStore()->Put(ctx, store_->ClusterDataStorePath(), raw(*rawData)));
    ASSERT_FALSE(store_->GetStore()->Put(ctx, store_->TureenDataStorePath(), raw(*rawLayout)));
    EXPECT_EQ(Documents(), original);
    // shard-5 is the name used by the cases with two pairs. The read must succeed and find no
    // value; a failed read does not count as absent.
    auto kv = store_->GetKeyFromStore(ctx, store_->CalcMarloKey("shard-5", "clusterdata"));
    EXPECT_TRUE(kv && !*kv);
  }
}

// Lets the join of group 3 fail at the copy of the global tables, after the others already know
// the group, and checks that the run takes back each trace on groups 1 and 2 and in the store.
TEST_F(NodeAddTest, AJoinThatFailsMidwayLeavesTheClusterAsItWas) {
  GrowToTwoGroups();
  auto ctx = core::Context::Background();
  const std::string documents = Documents();
  // Lists each group with the foreign server that leads to it, for instance "1:-" for group 1 on
  // itself, whose row was inserted with a null. Comparing the text before and after shows both a
  // leftover group and a lost or changed link.
  auto membership = [](int id) {
    return Psql(id, "select string_agg(r.id || ':' || coalesce(s.srvname, '-'), ',' order by r.id)"
                    " from korvane.repgroups r left join pg_foreign_server s on s.oid = r.srvid");
  };
  const std::string m1 = membership(1), m2 = membership(2);

  // The copy of the global tables fails: the new group was already
  // attached to the others and listed in the store as not ready.
  auto daemons = std::make_shared<FakeDaemons>();
  std::string listedMidway;
  auto rebalance = std::make_shared<FailingCopy>([&] {
    // psql is a session of its own and sees only committed work. A count of 1 therefore proves
    // that group 3 was attached to group 1 before the copy, so there is something to undo.
    listedMidway = Psql(1, "select count(*) from pg_foreign_server where srvname = 'korvane_rg_3'");
    auto g = store_->GetRepGroups(ctx);
    if (g && g->contains(3)) listedMidway += fmt::format(" status {}", g->at(3).Status);
  });
  auto c = NewAdd(daemons);
  ASSERT_TRUE(c);
  c->WithNodes({Host(3)}).WithRebalance(rebalance);
  WriteLoad load(cluster_->GroupByID(1).server->ConnString(), 1000);
  auto err = c->Exec(ctx);
  load.Stop();
  ASSERT_TRUE(err);
  // Shows the order of wrapping: the count of new groups from Exec, then the step of the join,
  // then the text of the failed service.
  EXPECT_EQ(err.Text(),
            "failed to add 1 repgroups, err: failed to copy global tables data to the new repgroup: copy refused");
  EXPECT_EQ(listedMidway, "1 status 0");

  // Equal text means that the layout lost the host, the group list lost the entry of status 0, and
  // the cluster data is as before. The shard document is not among the three and is looked up
  // separately.
  EXPECT_EQ(Documents(), documents);
  auto shard = store_->GetKeyFromStore(ctx, store_->CalcMarloKey("shard-3", "clusterdata"));
  EXPECT_TRUE(shard && !*shard);
  EXPECT_EQ(membership(1), m1);
  EXPECT_EQ(membership(2), m2);
  ExpectNothingPrepared();
  for (int id = 1; id <= 2; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Psql(id, "select korvane.maintenance_enabled()"), "f");
    EXPECT_EQ(Psql(id, "select count(*) from korvane.dictionary_check()"), "0");
  }
  // The cluster keeps working, and lost none of the load.
  auto acked = load.AckedRows();
  ASSERT_FALSE(acked.empty());
  // Written through group 1 but counted through group 2, so the path between the two groups must
  // have survived the undo.
  EXPECT_EQ(Psql(2, fmt::format("select count(*) from s where id >= 1000 and id <= {}", acked.back())),
            std::to_string(acked.size()));
  // A write to a global table has to reach each group. An attachment to group 3 left behind would
  // be in its way.
  Psql(1, "insert into g values (200, 'after')");
  EXPECT_EQ(Psql(2, "select v from g where id = 200"), "after");
}

// A coordinator whose commit is lost: the outcome is unknown.
class LostCommit final : public pg::connect::TinyTx {
 public:
  explicit LostCommit(pg::broadcast::CoordinatorTx inner) : inner_(std::move(inner)) {}
  core::Error Close(const core::Context& ctx) override { return inner_->Close(ctx); }
  // Closes the real transaction without committing and reports an error such as a broken
  // connection gives. The caller cannot tell whether the commit took effect, while the parts
  // already prepared on the groups remain.
  core::Error Commit(const core::Context& ctx) override {
    (void)inner_->Close(ctx);
    return core::New("server closed the connection unexpectedly");
  }
  core::Error Rollback(const core::Context& ctx) override { return inner_->Rollback(ctx); }

 private:
  pg::broadcast::CoordinatorTx inner_;
};

// The cluster store with faults the real one cannot show: the coordinator
// of every two-phase commit lost, or a wait for the new groups that ends.
class FaultView final : public Cluster {
 public:
  explicit FaultView(ClusterPtr inner) : inner_(std::move(inner)) {}
  core::Result<std::pair<pg::broadcast::CoordinatorTx, std::string>> GetTwophaseGID(
      const core::Context& ctx) override {
    auto r = inner_->GetTwophaseGID(ctx);
    // An error passes through unchanged, as does each call while loseCommit is off. Otherwise the
    // id is kept for the test and the coordinator is wrapped, while the id handed to the caller
    // stays the real one.
    if (!r || !loseCommit) return r;
    gid = r->second;
    return std::pair<pg::broadcast::CoordinatorTx, std::string>(std::make_shared<LostCommit>(r->first), r->second);
  }
  // The remaining calls go to the real store, apart from WaitRepGroupGoingOnline, so documents,
  // connections and prepared transactions in these tests are real.
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return inner_->GetClusterData(ctx); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& g,
                                                      const ClusterData& d,
                                                      const std::vector<pg::connect::Option>& o) override {
    return inner_->GetConnection(ctx, g, d, o);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return inner_->GetRepGroups(ctx); }
  std::string CalcMarloKey() const override { return inner_->CalcMarloKey(); }
  core::Error DisableKorvaneMaintenance(const core::Context& ctx, pg::broadcast::BuilderFactory& f) override {
    return inner_->DisableKorvaneMaintenance(ctx, f);
  }
  core::Result<std::string> FormRelationsOpt(const core::Context& ctx) override { return inner_->FormRelationsOpt(ctx); }
  std::string GetClusterName() const override { return inner_->GetClusterName(); }
  pg::connect::ConnectorPtr GetConnector() const override { return inner_->GetConnector(); }
  core::Result<std::string> GetConnstr(const core::Context& ctx, const RepGroup& g, const ClusterData& d) override {
    return inner_->GetConnstr(ctx, g, d);
  }
  core::Result<std::pair<pg::ConnParams, int>> GetConnstrMap(const core::Context& ctx, const RepGroup& g,
                                                             const ClusterData& d) override {
    return inner_->GetConnstrMap(ctx, g, d);
  }
  core::Result<ExtensionDictionary> GetExtensionDictionary(const core::Context& ctx) override {
    return inner_->GetExtensionDictionary(ctx);
  }
  core::Result<std::pair<TureenData, ClusterData>> GetTureenAndClusterData(const core::Context& ctx) override {
    return inner_->GetTureenAndClusterData(ctx);
  }
  core::Result<std::pair<std::string, bool>> GetPassword(const core::Context& ctx, const RepGroup& g,
                                                         const ClusterData& d) override {
    return inner_->GetPassword(ctx, g, d);
  }
  core::Error PutClusterData(const core::Context& ctx, const ClusterData& d) override {
    return inner_->PutClusterData(ctx, d);
  }
  core::Error PutTureenData(const core::Context& ctx, const TureenData& l) override {
    return inner_->PutTureenData(ctx, l);
  }
  core::Error PutRepGroups(const core::Context& ctx, const RepGroups& g) override { return inner_->PutRepGroups(ctx, g); }
  core::Error ShardInit(const core::Context& ctx, const RepGroup& g, const ShardSpec& s) override {
    return inner_->ShardInit(ctx, g, s);
  }
  core::Error ShardUpdate(const core::Context& ctx, const ShardUpdateOpts& o) override {
    return inner_->ShardUpdate(ctx, o);
  }
  core::Error DeleteShardData(const core::Context& ctx, const RepGroup& g) override {
    return inner_->DeleteShardData(ctx, g);
  }
  core::Error WaitLeaderRWState(const core::Context& ctx, const ClusterData& d,
                                const std::vector<RepGroup>& g) override {
    return inner_->WaitLeaderRWState(ctx, d, g);
  }
  core::Error WaitRepGroupGoingOnline(const core::Context& ctx, const ClusterData& d, const RepGroup& g,
                                      std::string_view q) override {
    // An empty function counts as false and leaves the real wait in place; a set one replaces it
    // entirely.
    if (waitOnline) return waitOnline();
    return inner_->WaitRepGroupGoingOnline(ctx, d, g, q);
  }
  bool loseCommit = false;
  std::function<core::Error()> waitOnline;
  std::string gid;

 private:
  ClusterPtr inner_;
};

// Loses the commit of the coordinator while group 2 joins. The outcome is then unknown, so the run
// must leave the group in place, not ready, and name the transaction someone has to resolve.
TEST_F(NodeAddTest, ALostCommitLeavesTheGroupNotReadyAndNamesTheTransaction) {
  auto ctx = core::Context::Background();
  auto view = std::make_shared<FaultView>(NewClusterView(store_));
  view->loseCommit = true;
  auto daemons = std::make_shared<FakeDaemons>();
  auto c = NewAdd(daemons, view);
  ASSERT_TRUE(c);
  c->WithNodes({Host(2)});
  auto err = c->Exec(ctx);
  ASSERT_TRUE(err);
  // Filled only when the join got as far as its two-phase commit; empty would mean that it failed
  // earlier and the rest proves nothing.
  ASSERT_FALSE(view->gid.empty());
  EXPECT_EQ(err.Text(), fmt::format("failed to add 1 repgroups, err: auxbcst failed: server closed the connection "
                                    "unexpectedly (transaction {})",
                                    view->gid));
  // Listed, but not ready: the next node addition refuses until cleanup.
  auto groups = store_->GetRepGroups(ctx);
  ASSERT_TRUE(groups);
  ASSERT_TRUE(groups->contains(2));
  EXPECT_EQ(groups->at(2).Status, 0);
  auto layout = store_->GetTureenData(ctx);
  ASSERT_TRUE(layout);
  // Unlike after a join that surely failed, the host stays in the layout: had the commit taken
  // effect, removing it would cut off a member of the cluster.
  EXPECT_TRUE(layout->Layout.contains(Host(2)));
  // The parts stay prepared under the named transaction for resolution.
  for (int id = 1; id <= 2; ++id)
    EXPECT_EQ(Psql(id, "select string_agg(gid, ',') from pg_prepared_xacts"), view->gid) << id;
  auto data = store_->GetClusterData(ctx);
  ASSERT_TRUE(data);
  // An error value that is false means success. The rollback ends the parts on both groups, which
  // the next line confirms.
  EXPECT_FALSE(store_->RollbackTx(ctx, *data, nullptr, view->gid));
  ExpectNothingPrepared();

  auto again = NewAdd(daemons);
  ASSERT_TRUE(again);
  // Host 3 is not in the layout and its daemon answers, so the status 0 of group 2 is what stops
  // this run.
  again->WithNodes({Host(3)});
  EXPECT_TRUE(core::Is(again->Exec(ctx), ErrNotReadyRepGroups));
}

// Adds both hosts with one Exec. No rebalance service is set and g holds no rows, so the case is
// about the joins alone and the second one building on the first.
TEST_F(NodeAddTest, TwoGroupsJoinInOneRun) {
  Psql(1, "CREATE TABLE s (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 4)");
  Psql(1, "CREATE TABLE g (id int PRIMARY KEY, v text) WITH (global)");
  Psql(1, "INSERT INTO s SELECT i, 'seed' FROM generate_series(1, 40) i");
  auto daemons = std::make_shared<FakeDaemons>();
  auto c = NewAdd(daemons);
  ASSERT_TRUE(c);
  c->WithNodes({Host(2), Host(3)});
  auto err = c->Exec(core::Context::Background());
  ASSERT_FALSE(err) << err.Text();
  // The waits follow the order in which the hosts were given. The extra parentheses are needed
  // because the macro would otherwise split its arguments at the comma inside the braces.
  EXPECT_EQ(daemons->waited, (std::vector<std::string>{Host(2), Host(3)}));
  auto groups = store_->GetRepGroups(core::Context::Background());
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 3u);
  // Only id 1 was stored, so the first unnamed pair gets 2 and the next counts on to 3.
  EXPECT_EQ(groups->at(2).MarloName, "shard-2");
  EXPECT_EQ(groups->at(3).MarloName, "shard-3");
  for (const auto& [id, g] : *groups) EXPECT_EQ(g.Status, 1) << id;
  // The second join took the first as one of the others: every group
  // reaches every other one, and all see the rows.
  for (int id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Psql(id, "select string_agg(id::text, ',' order by id) from korvane.repgroups"), "1,2,3");
    EXPECT_EQ(Psql(id, "select count(*) from korvane.dictionary_check()"), "0");
    // Asked on each group, so all three must reach the partitions wherever they lie.
    EXPECT_EQ(Psql(id, "select count(*) from s"), "40");
    EXPECT_EQ(Psql(id, "select korvane.maintenance_enabled()"), "f");
  }
  ExpectNothingPrepared();
}

// Covers two failures in one process: a schema restore that hits an existing table, and a wait for
// the instance that is cut short. Both must leave the stored documents as they were, which is why
// the second can run on the same cluster.
TEST_F(NodeAddTest, ACopyThatMeetsAnUnexpectedErrorChangesNothing) {
  Psql(1, "CREATE TABLE s (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 4)");
  // The new server already has a relation of that name.
  Psql(2, "CREATE TABLE public.s (x int)");
  auto ctx = core::Context::Background();
  const std::string documents = Documents();
  // Records the log entries, as the cause found by psql appears there and not in the returned
  // error.
  auto log = std::make_shared<waiting::testing::RecordingLogger>("info");
  auto daemons = std::make_shared<FakeDaemons>();
  auto c = NewAdd(daemons);
  ASSERT_TRUE(c);
  c->WithLogger(log).WithNodes({Host(2)});
  auto err = c->Exec(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to add 1 repgroups, err: failed to dump and restore schema: psql schema restore failed");
  // The sentinel must still be found beneath the two layers of text that the join and Exec put
  // around it.
  EXPECT_TRUE(core::Is(err, ErrSchemaRestoreFailed));
  std::vector<std::string> errors;
  for (const auto& e : log->Entries()) {
    // Only errors are collected, so the entry after the heading is the next error even if other
    // lines were logged between them.
    if (e.level == logger::Level::Error) errors.push_back(e.message);
  }
  auto at = std::find(errors.begin(), errors.end(), "list of occurred errors during psql restore: ");
  ASSERT_NE(at, errors.end());
  // Guards at[1] below, which would read past the end if the heading were the last error.
  ASSERT_NE(at + 1, errors.end());
  // 42P07 is the PostgreSQL code for a relation that already exists. Only the start is compared,
  // as more text may follow the message.
  EXPECT_EQ(at[1].rfind("ERROR:  42P07: relation \"s\" already exists", 0), 0u) << at[1];

  EXPECT_EQ(Documents(), documents);
  EXPECT_EQ(Psql(1, "select string_agg(id::text, ',' order by id) from korvane.repgroups"), "1");
  // Group 1 was alone before the run and had no foreign server, so any found now would be left
  // over from the failed join.
  EXPECT_EQ(Psql(1, "select count(*) from pg_foreign_server"), "0");
  EXPECT_EQ(Psql(1, "select korvane.maintenance_enabled()"), "f");
  ExpectNothingPrepared();

  // A wait for the new group's instance that ends (the command was
  // interrupted): its layout entry and shard document are taken back too.
  auto view = std::make_shared<FaultView>(NewClusterView(store_));
  // The wait comes after the layout was saved, so here the undo has to rewrite the layout as well
  // as delete the shard document.
  view->waitOnline = [] { return core::ErrCanceled; };
  auto interrupted = NewAdd(daemons, view);
  ASSERT_TRUE(interrupted);
  interrupted->WithNodes({Host(3)});
  err = interrupted->Exec(ctx);
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();
  EXPECT_EQ(Documents(), documents);
  // The new group is called shard-2 although it was to run on host 3: the name follows the next
  // free id, and the store still lists only group 1.
  auto shard = store_->GetKeyFromStore(ctx, store_->CalcMarloKey("shard-2", "clusterdata"));
  EXPECT_TRUE(shard && !*shard);
}

}  // namespace
}  // namespace vvz::cases::node::add
