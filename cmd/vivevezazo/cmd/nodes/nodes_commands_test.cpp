// "cleanup" and "nodes rm" as the real binary runs them against three
// joined replication groups with real data, under a steady write load.
// The groups run one instance each, so removing a host removes its whole
// group: its partitions are drained to the others first.

#include <gtest/gtest.h>

#include "cmd/vivevezazo/cmd/process_helper.h"
#include "internal/adapter/etcd/connect.h"
#include "internal/cluster/store.h"
#include "internal/logger/silent/silent.h"
#include "platform/tests/korvane_cluster.h"
#include "platform/tests/korvane_writer.h"

namespace vvz {
namespace {

using clitest::Child;
using clitest::Outcome;
using platformtest::KorvaneClusterTest;
using platformtest::Eventually;
using platformtest::Writer;

const std::string kTool = VIVEVEZAZO_PATH;

// Adds a store connection of its own to the shared cluster, so that tests can plant broken state
// and read the documents without going through the commands under test.
class NodesCommandsTest : public KorvaneClusterTest {
 protected:
  // The base class has to start the cluster first, because the name and endpoints come from it. A
  // failure is recorded in setup_error_ and leaves store_ null.
  static void SetUpTestSuite() {
    KorvaneClusterTest::SetUpTestSuite();
    if (!setup_error_.empty()) return;
    entities::store::ClusterStoreConnInfo info;
    info.ClusterName = cluster_->Name();
    for (const auto& e : cluster_->StoreEndpoints())
      info.StoreConnInfo.Endpoints += (info.StoreConnInfo.Endpoints.empty() ? "" : ",") + e;
    auto log = logger::silent::New();
    auto raw = adapter::etcd::NewStoreFromConnInfo(core::Context::Background(), info, log);
    if (!raw) {
      setup_error_ = "store: " + raw.error().Text();
      return;
    }
    auto cs = cluster::NewClusterStore(info, log, *raw);
    if (!cs) {
      setup_error_ = "cluster store: " + cs.error().Text();
      return;
    }
    store_ = *cs;
  }
  static void TearDownTestSuite() {
    // store_ is null when the setup stopped early. It is closed before the base class takes the
    // cluster down.
    if (store_) (void)store_->Close();
    store_.reset();
    KorvaneClusterTest::TearDownTestSuite();
  }

  // Runs the tool to its end with the connection flags appended. Standard input is closed at once,
  // so a command that asks a question gets no answer; such tests pass -y or start the child
  // themselves. The exit status is left to the caller.
  static Outcome Run(std::vector<std::string> rest) {
    std::vector<std::string> a{kTool};
    a.insert(a.end(), rest.begin(), rest.end());
    std::string endpoints;
    for (const auto& e : cluster_->StoreEndpoints()) endpoints += (endpoints.empty() ? "" : ",") + e;
    a.push_back("--store-endpoints=" + endpoints);
    a.push_back("--cluster-name=" + cluster_->Name());
    Child c(a, {});
    c.CloseStdin();
    auto r = c.Wait();
    // A sanitizer report need not change the exit status a test expects, so the error output is
    // searched on every run.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
    return r;
  }

  // The documents the commands may change, as text.
  static std::string Documents() {
    auto ctx = core::Context::Background();
    std::string out;
    for (const auto& key : {store_->TureenDataStorePath(), store_->RepGroupsDataStorePath()}) {
      auto kv = store_->GetKeyFromStore(ctx, key);
      out += key + "=" + (kv && *kv ? (*kv)->Value : std::string("<none>")) + "\n";
    }
    return out;
  }
  // Asks the given instance for its own view of the membership, so comparing ids 1 and 2 shows
  // whether the groups agree.
  static std::string Members(int id) { return Value(id, "select string_agg(id::text, ',' order by id) from korvane.repgroups"); }
  // The groups that hold at least one partition of the table, as group 1 sees it. PostgreSQL
  // requires the ordering of a distinct aggregate to match its argument, hence the cast in both
  // places.
  static std::string Holders(const std::string& table) {
    return Value(1, "select string_agg(distinct rgid::text, ',' order by rgid::text) from korvane.parts where rel = '" +
                        table + "'::regclass");
  }
  // Every acknowledged row with its last acknowledged value.
  static void ExpectAcked(const Writer& w, const std::string& table) {
    // Guards against a pass that proves nothing because hardly any write got through. A failed
    // ASSERT leaves only this helper, not the calling test.
    ASSERT_GT(w.Acked().size(), 10u);
    auto rows = Rows(1, "select id, v from " + table);
    std::map<long, std::string> have;
    for (const auto& r : rows) have[std::stol(r[0].value_or("0"))] = r[1].value_or("");
    size_t lost = 0;
    // A row counts as lost if it is missing or holds another value. Rows the writer never had
    // acknowledged, such as the seeded ones, are ignored.
    for (const auto& [id, v] : w.Acked()) lost += !have.contains(id) || have[id] != v;
    EXPECT_EQ(lost, 0u) << "of " << w.Acked().size() << " acknowledged rows";
  }

  static inline cluster::ClusterStorePtr store_;
};

// Takes one damaged cluster through four runs: a report that changes nothing, a repair interrupted
// while waiting for the lock, a repair under load, and a repeat that finds no work.
TEST_F(NodesCommandsTest, CleanupReportsThenRepairsWhatAFailedAdditionLeft) {
  auto ctx = core::Context::Background();
  Exec(1, "CREATE TABLE cl (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 6)");
  Exec(1, "insert into cl select g, 'x' from generate_series(1, 600) g");
  // Group 3 must hold partitions at the start, or removing it later would not show that its data
  // moves.
  ASSERT_EQ(Holders("cl"), "1,2,3");

  // What a node addition that failed after its join left: group 3 listed
  // as not ready; a host whose entry names a group the store lacks; and in
  // group 1 a group row with its server for a group that never joined.
  auto groups = store_->GetRepGroups(ctx);
  ASSERT_TRUE(groups);
  (*groups)[3].Status = 0;
  // The store's write methods return an error that is true on failure, so ASSERT_FALSE means the
  // write succeeded.
  ASSERT_FALSE(store_->PutRepGroups(ctx, *groups));
  auto layout = store_->GetTureenData(ctx);
  ASSERT_TRUE(layout);
  entities::cluster::KeeperInfo stray;
  stray.Id = {"shard-9", 1};
  stray.PgPort = 6432;
  stray.InitialRole = "leader";
  layout->Layout["127.0.0.50"].Keepers.push_back(stray);
  ASSERT_FALSE(store_->PutTureenData(ctx, *layout));
  // The row and its server are planted on group 1 alone. Maintenance mode is turned off again in
  // the same call, so the commands start with it off.
  Exec(1, "select korvane.enable_maintenance(); "
          "create server korvane_rg_9 foreign data wrapper postgres_fdw; "
          "insert into korvane.repgroups select 9, oid from pg_foreign_server where srvname = 'korvane_rg_9'; "
          "select korvane.disable_maintenance()");
  ASSERT_EQ(Members(1), "1,2,3,9");

  // Taken after the damage is planted, so that equality later means the damage is still exactly as
  // it was.
  const std::string before = Documents();
  auto report = Run({"cleanup", "--after-node-operation"});
  ASSERT_EQ(report.status, 0) << report.err;
  for (const char* line : {"working in report-only mode", "would remove replication groups 9,korvane_rg_9",
                           "layout 127.0.0.50=", "definition would be removed from tureen store",
                           "replication group 3 is not ready", "Node(s) 127.0.0.4 would be removed from the cluster"}) {
    EXPECT_NE(report.err.find(line), std::string::npos) << line << "\n" << report.err;
  }
  EXPECT_EQ(Documents(), before);
  EXPECT_EQ(Members(1), "1,2,3,9");

  // The lock held by another command: the repair waits, is interrupted,
  // and changes nothing.
  {
    // Started by hand and not through Run, because the test has to act while the child is still
    // running.
    std::vector<std::string> a{kTool, "cleanup", "--after-node-operation", "-p"};
    std::string endpoints;
    for (const auto& e : cluster_->StoreEndpoints()) endpoints += (endpoints.empty() ? "" : ",") + e;
    a.push_back("--store-endpoints=" + endpoints);
    a.push_back("--cluster-name=" + cluster_->Name());
    a.push_back("--log-level=debug");
    // Taken before the child starts, so the repair cannot get past the lock, and released only
    // after the child has exited.
    auto held = (*store_->GetStore()).MetaLock(ctx);
    ASSERT_TRUE(held) << held.error().Text();
    Child c(a, {});
    c.CloseStdin();
    // Waiting for this message makes sure that the signal arrives during the lock wait and not
    // during startup.
    ASSERT_TRUE(c.WaitForOutput("Waiting for metadata lock"));
    c.Signal(SIGINT);
    auto r = c.Wait();
    (*held)->Unlock(ctx);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("failed to get metadata lock"), std::string::npos) << r.err;
    EXPECT_EQ(Documents(), before);
    EXPECT_EQ(Members(1), "1,2,3,9");
  }

  Writer w(1, "cl", 100000);
  // At least 21 writes are done before the repair starts, and at least 41 before the writer stops,
  // so the load is real and still advances.
  ASSERT_TRUE(Eventually([&] { return w.Done() > 20; }));
  auto repair = Run({"cleanup", "--after-node-operation", "-p"});
  ASSERT_TRUE(Eventually([&] { return w.Done() > 40; }));
  w.Stop();
  ASSERT_EQ(repair.status, 0) << repair.err;

  auto after = store_->GetTureenData(ctx);
  ASSERT_TRUE(after);
  // Both kinds of leftover are gone from the layout, the stray host and the host of the group that
  // was not ready, while a healthy host stays.
  EXPECT_FALSE(after->Layout.contains("127.0.0.50"));
  EXPECT_FALSE(after->Layout.contains(Group(3).host));
  EXPECT_TRUE(after->Layout.contains(Group(1).host));
  auto left = store_->GetRepGroups(ctx);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 2u);
  EXPECT_FALSE(left->contains(3));
  EXPECT_EQ(Members(1), "1,2");
  EXPECT_EQ(Members(2), "1,2");
  // Dropping the group rows alone would leave their foreign servers behind, so these are counted
  // separately.
  EXPECT_EQ(Value(1, "select count(*) from pg_foreign_server where srvname in ('korvane_rg_9', 'korvane_rg_3')"), "0");
  EXPECT_EQ(Holders("cl"), "1,2");
  EXPECT_EQ(SameEverywhere("select korvane.maintenance_enabled()"), "f");
  ExpectAcked(w, "cl");

  // Nothing is left to repair.
  auto again = Run({"cleanup", "--after-node-operation", "-p"});
  ASSERT_EQ(again.status, 0) << again.err;
  // Matches the wording of both a proposal and a planned removal; the next check shows that the
  // run still reached the group databases and did not simply stop early.
  EXPECT_EQ(again.err.find("be removed"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("done fixing repgroups at rg shard-1 database"), std::string::npos) << again.err;
}

// Checks the refusals and the declined prompt first, while all three groups are intact, and only
// then removes group 3 under load.
TEST_F(NodesCommandsTest, NodesRmDrainsAndDropsAWholeGroup) {
  auto ctx = core::Context::Background();
  Exec(1, "CREATE TABLE nr (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 4)");
  Exec(1, "insert into nr select g, 'x' from generate_series(1, 400) g");
  Exec(1, "CREATE TABLE gt (id bigint PRIMARY KEY) WITH (global)");
  ASSERT_EQ(Holders("nr"), "1,2,3");

  // Refused before anything changes.
  const std::string before = Documents();
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  // The first case leaves out -n, the second names all three hosts. Both pass -y, so the refusal
  // cannot come from the prompt.
  for (const auto& b : std::vector<Bad>{
           {{"nodes", "rm", "-y"}, "no nodes specified"},
           {{"nodes", "rm", "-y", "-n", Group(1).host + "," + Group(2).host + "," + Group(3).host},
            "unable to remove all nodes"},
       }) {
    SCOPED_TRACE(b.err);
    auto r = Run(b.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(b.err), std::string::npos) << r.err;
    EXPECT_EQ(Documents(), before);
  }

  {
    // Answered no: nothing happens and the command succeeds.
    std::vector<std::string> a{kTool, "nodes", "rm", "-n", Group(3).host};
    std::string endpoints;
    for (const auto& e : cluster_->StoreEndpoints()) endpoints += (endpoints.empty() ? "" : ",") + e;
    a.push_back("--store-endpoints=" + endpoints);
    a.push_back("--cluster-name=" + cluster_->Name());
    Child c(a, {});
    c.Write("n\n");
    c.CloseStdin();
    auto r = c.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("operation canceled"), std::string::npos) << r.err;
    EXPECT_EQ(Documents(), before);
  }

  Writer w(1, "nr", 200000);
  ASSERT_TRUE(Eventually([&] { return w.Done() > 20; }));
  // One known and one unknown host together: the unknown one must be logged and skipped without
  // failing the removal of the other.
  auto rm = Run({"nodes", "rm", "-y", "-n", Group(3).host + ",127.0.0.77"});
  ASSERT_TRUE(Eventually([&] { return w.Done() > 40; }));
  w.Stop();
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_NE(rm.err.find("node not found in the cluster. skip"), std::string::npos) << rm.err;

  auto layout = store_->GetTureenData(ctx);
  ASSERT_TRUE(layout);
  // Each group has a single instance on its own host, so three hosts less one leaves two, the same
  // as the count of groups below.
  EXPECT_EQ(layout->Layout.size(), 2u);
  EXPECT_FALSE(layout->Layout.contains(Group(3).host));
  auto left = store_->GetRepGroups(ctx);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 2u);
  EXPECT_EQ(Members(1), "1,2");
  EXPECT_EQ(Members(2), "1,2");
  EXPECT_EQ(Holders("nr"), "1,2");
  // A prepared transaction left behind would keep its locks after the command has ended.
  EXPECT_EQ(SameEverywhere("select count(*) from pg_prepared_xacts"), "0");
  EXPECT_EQ(SameEverywhere("select korvane.maintenance_enabled()"), "f");
  // The global tables are usable again (unlocked) on the remaining groups.
  Exec(2, "insert into gt values (1)");
  // The row went in through group 2 and is read through group 1, so the global table must work
  // across both remaining groups.
  EXPECT_EQ(Value(1, "select count(*) from gt"), "1");
  ExpectAcked(w, "nr");
}

}  // namespace
}  // namespace vvz
