// Every schema check over three joined replication groups: a healthy
// cluster passes them all; each broken state fails exactly its own check
// with its own finding, and passes again once repaired.

#include <gtest/gtest.h>

#include "internal/adapter/etcd/connect.h"
#include "internal/cases/schema/verify/cluster_store.h"
#include "internal/cases/schema/verify/registry/registry.h"
#include "internal/cases/schema/verify/run/run.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/logger/silent/silent.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::cases::schema::verify::run {
namespace {

using entities::entitytest::RecordingLogger;
using logger::Level;

// These are the names that key Results, not the types that GetCheck takes. Run compares the number
// of results with this list, so a newly registered check must be added here or the runs that go
// through Run fail.
const std::vector<std::string> kAllChecks = {
    "check database extensions", "check database indexes", "check tables partitions", "check database roles",
    "check database schemas",    "check database sequences", "check database tables"};

class VerifyClusterTest : public platformtest::KorvaneClusterTest {
 protected:
  // The base class brings up the cluster first, since the store is opened against it. A failure on
  // either side ends up in setup_error_ and leaves store_ null.
  static void SetUpTestSuite() {
    KorvaneClusterTest::SetUpTestSuite();
    if (!setup_error_.empty()) return;
    auto cs = OpenClusterStore();
    if (!cs) {
      setup_error_ = cs.error().Text();
      return;
    }
    store_ = *cs;
  }
  static void TearDownTestSuite() {
    // The store is closed before the base class takes the cluster down. It may be null here,
    // because set-up can stop before opening it.
    if (store_) (void)store_->Close();
    store_.reset();
    KorvaneClusterTest::TearDownTestSuite();
  }

  // Runs every check; the failed checks' names and the log.
  core::Error Run(std::vector<std::string>& failed, std::shared_ptr<RecordingLogger>& log) {
    // A new logger for each run keeps findings of an earlier state from satisfying the
    // expectations of the next one.
    log = entities::entitytest::NewRecordingLogger();
    Results results;
    // The results arrive even when the call fails with ErrSchemaVerifyFailed. They stay empty when
    // a check could not be built, and the size expectation below then fails.
    auto err = VerifyView(core::Context::Background(), NewClusterView(store_), log, &results);
    failed.clear();
    EXPECT_EQ(results.size(), kAllChecks.size());
    for (const auto& name : kAllChecks) {
      EXPECT_TRUE(results.contains(name)) << name;
      // A name without a result is reported by the expectation above and kept out of failed, which
      // holds only checks that ran and did not pass.
      if (results.contains(name) && !results[name]) failed.push_back(name);
    }
    return err;
  }

  // Text for failure messages: one line per entry with its fields as key=value. Entries below Warn
  // are dropped, so the findings are not buried in progress lines.
  static std::string Dump(const RecordingLogger& log) {
    std::string out;
    for (const auto& e : log.Entries()) {
      if (e.level < Level::Warn) continue;
      out += e.message;
      for (const auto& f : e.fields) out += " " + f.key + "=" + e.Field(f.key);
      out += "\n";
    }
    return out;
  }

  // One store shared by the tests of the suite; each test wraps it in a view of its own.
  static inline cluster::ClusterStorePtr store_;
};

// The real view with faults the live cluster cannot show on its own:
// shard-2's primary unreachable, or the catalogue read edited.
class FaultView final : public ClusterStore {
 public:
  explicit FaultView(ClusterStorePtr inner) : inner_(std::move(inner)) {}
  static inline const core::Error kRefused = core::New("unable to connect to database: connection refused");
  // Affects GetConnection alone. The other calls, including GetRandomConnection and the per-shard
  // dictionary read, still go to the inner view.
  bool refuseShard2 = false;
  // Applied to the result of each successful GetExtensionDictionary, never to the database. The
  // per-shard read is passed on unedited, and an empty function leaves the dictionary as read.
  std::function<void(ExtensionDictionary&)> editDictionary;
  std::function<void(ClusterData&)> editClusterData;
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override {
    auto data = inner_->GetClusterData(ctx);
    if (data && editClusterData) editClusterData(*data);
    return data;
  }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data,
                                                      const std::vector<pg::connect::Option>& options) override {
    // Refused before the inner view is asked, so the error text is exactly kRefused and does not
    // depend on how a real connection attempt would fail.
    if (refuseShard2 && group.MarloName == "shard-2") return core::Fail(kRefused);
    return inner_->GetConnection(ctx, group, data, options);
  }
  core::Result<ExtensionDictionary> GetExtensionDictionary(const core::Context& ctx) override {
    auto dict = inner_->GetExtensionDictionary(ctx);
    // A failed read holds no dictionary to edit, so its error is passed on as it is.
    if (dict && editDictionary) editDictionary(*dict);
    return dict;
  }
  core::Result<ExtensionDictionary> GetExtensionDictionaryOnShard(const core::Context& ctx,
                                                                  const RepGroup& group) override {
    return inner_->GetExtensionDictionaryOnShard(ctx, group);
  }
  core::Result<pg::connect::ConnectPtr> GetRandomConnection(const core::Context& ctx) override {
    return inner_->GetRandomConnection(ctx);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return inner_->GetRepGroups(ctx); }

 private:
  ClusterStorePtr inner_;
};

// SQL that stays on the group it runs on.
std::string Local(const std::string& sql) { return "SET korvane.broadcast_ddl = off; " + sql; }

// Checks the healthy state first, then takes the cases in turn: break, run, compare, repair, run
// again. All of them share one cluster, so a case whose repairs do not fully undo its breaks would
// spoil the ones after it.
TEST_F(VerifyClusterTest, HealthyThenEachBrokenState) {
  ASSERT_TRUE(ChecksLinked());
  // Cluster-wide objects made once on group 1; the role and the sequence
  // listed by the extension on every group.
  Exec(1,
       "CREATE TABLE sv_sharded (id int PRIMARY KEY, v int) WITH (distributed_by = 'id', num_parts = 3);"
       "CREATE TABLE sv_colo (id int, w int) WITH (distributed_by = 'id', num_parts = 3, colocate_with = 'sv_sharded');"
       "CREATE TABLE sv_global (id int PRIMARY KEY, name text) WITH (global);"
       "CREATE SCHEMA sv_app");
  // The loop visits each group itself, so the statements are wrapped in Local to keep the role's
  // creation from being sent to the other groups as well.
  for (int id = 1; id <= kGroups; ++id) {
    Exec(id, Local("CREATE ROLE sv_app_user LOGIN;"
                   "INSERT INTO korvane.users (usename) VALUES ('sv_app_user');"
                   "INSERT INTO korvane.sequence (seqns, seqname, seqmin, seqmax, seqblk)"
                   " VALUES ('public', 'sv_ids', 1, 1000000, 1000)"));
  }
  // The partition cases below rely on this placement: their repairs put partition 0 back on group
  // 1 and partition 1 back on group 2.
  ASSERT_EQ(platformtest::Layout(1, "sv_sharded"), "{1,2,3}");

  std::vector<std::string> failed;
  std::shared_ptr<RecordingLogger> log;
  {
    auto err = Run(failed, log);
    ASSERT_FALSE(err) << err.Text() << "\n" << Dump(*log);
    EXPECT_TRUE(failed.empty());
    // VerifyView writes one such line per check, and only when none failed, so the count must
    // equal the number of checks.
    size_t ok = 0;
    for (const auto& e : log->Entries()) ok += e.message == "schema check ok";
    EXPECT_EQ(ok, kAllChecks.size());
  }

  struct Step {
    int group;
    std::string sql;
  };
  // A finding matches when a single log entry has this level and message and each listed field
  // contains the given text. Fields not listed are ignored.
  struct Finding {
    Level level;
    std::string message;
    std::map<std::string, std::string> fields;  // key -> text the field holds
  };
  struct TestCase {
    std::string name;
    // Both lists run in order, each step on its own group. The repairs must restore the state that
    // the healthy run accepted.
    std::vector<Step> breaks, repairs;
    std::string check;    // the one check that fails
    Level level;          // of the finding
    std::string message;  // the finding
    std::map<std::string, std::string> fields;  // key -> text the field holds
    // Defaulted so that a case with a single finding can leave it out.
    std::vector<Finding> also = {};  // further findings of the same state
  };
  // The first placeholder is the group, the second the partition number. With 2 and 0, partition 0
  // is recorded on group 2 while its table stays on group 1, so the finding names
  // public.sv_sharded_0 and shard-2. With 9 and 1, the recorded group does not exist at all.
  const std::string parts = "UPDATE korvane.parts SET rgid = {} WHERE rel = 'sv_sharded'::regclass AND pnum = {}";
  // Some states give more than one finding. With sv_global deleted from group 3's catalogue, its
  // table is still there, so shard-3 is reported both for lacking the global table and for a local
  // table of the same name. In the index case the index is made on (qq2, qq1) but the finding is
  // expected to hold qq1,qq2, so the reported columns do not follow index order.
  const std::vector<TestCase> cases = {
      {"partition placed on a group without it",
       {{1, fmt::format(fmt::runtime(parts), 2, 0)}}, {{1, fmt::format(fmt::runtime(parts), 1, 0)}},
       "check tables partitions", Level::Error, "table not found, korvane.parts corrupted",
       {{"table", "public.sv_sharded_0"}, {"repgroup", "shard-2"}}},
      {"partition placed on an unknown group",
       {{1, fmt::format(fmt::runtime(parts), 9, 1)}}, {{1, fmt::format(fmt::runtime(parts), 2, 1)}},
       "check tables partitions", Level::Error, "repgroup not found, korvane.parts corrupted",
       {{"rgID", "9"}, {"partNum", "1"}, {"table", "public.sv_sharded"}}},
      {"index on one group only",
       {{2, Local("CREATE TABLE sv_lonely (qq1 int, qq2 int); CREATE INDEX sv_lonely_idx ON sv_lonely (qq2, qq1)")}},
       {{2, Local("DROP TABLE sv_lonely")}},
       "check database indexes", Level::Error, "mismatch indexes",
       {{"index_name", "sv_lonely_idx"}, {"shards", "shard-2"}, {"index_columns", "qq1,qq2"}}},
      {"global table missing from one catalogue",
       {{3, "DELETE FROM korvane.global_tables WHERE relname = 'sv_global'"}},
       {{3, "INSERT INTO korvane.global_tables (relid, relname, nspname)"
            " VALUES ('public.sv_global'::regclass, 'sv_global', 'public')"}},
       "check database tables", Level::Error, "local table naming conflict with global table",
       {{"table", "public.sv_global"}, {"shard", "shard-3"}},
       {{Level::Error, "global table not found", {{"table", "public.sv_global"}, {"shards", "shard-3"}}}}},
      {"extension on one group only",
       {{2, Local("CREATE EXTENSION pg_trgm")}}, {{2, Local("DROP EXTENSION pg_trgm")}},
       "check database extensions", Level::Error, "mismatch extensions",
       {{"extension", "pg_trgm"}, {"shards", "shard-2"}}},
      {"schema on one group only",
       {{2, Local("CREATE SCHEMA sv_lonely_schema")}}, {{2, Local("DROP SCHEMA sv_lonely_schema")}},
       "check database schemas", Level::Error, "schema not found",
       {{"schema", "sv_lonely_schema"}, {"shards", "shard-1"}},
       {{Level::Error, "schema check failed", {{"check_result", "\"shard_names\":[\"shard-1\",\"shard-3\"]"}}}}},
      {"schema owned by another role on one group",
       {{3, Local("ALTER SCHEMA sv_app OWNER TO repluser")}}, {{3, Local("ALTER SCHEMA sv_app OWNER TO postgres")}},
       "check database schemas", Level::Error, "schema check failed",
       {{"check_result", "\"shard_names\":[\"shard-3\"]"}}},
      {"role attributes differ on one group",
       {{2, Local("ALTER ROLE sv_app_user CREATEDB")}}, {{2, Local("ALTER ROLE sv_app_user NOCREATEDB")}},
       "check database roles", Level::Error, "roles check failed", {{"check_result", "createdb"}}},
      {"global role not listed on one group",
       {{3, "DELETE FROM korvane.users WHERE usename = 'sv_app_user'"}},
       {{3, "INSERT INTO korvane.users (usename) VALUES ('sv_app_user')"}},
       "check database roles", Level::Error, "global role not found",
       {{"role", "sv_app_user"}, {"shards", "shard-3"}},
       {{Level::Warn, "local role matches missing global role", {{"role", "sv_app_user"}, {"shards", "shard-3"}}}}},
      {"postgres not listed as global on one group",
       {{2, "DELETE FROM korvane.users WHERE usename = 'postgres'"}},
       {{2, "INSERT INTO korvane.users (usename, system) VALUES ('postgres', true)"}},
       "check database roles", Level::Error, "config postgres role not found", {{"shards", "shard-2"}},
       {{Level::Error, "global role not found", {{"role", "postgres"}, {"shards", "shard-2"}}}}},
      {"global sequence not listed on one group, a plain one of its name there",
       {{3, Local("DELETE FROM korvane.sequence WHERE seqname = 'sv_ids'; CREATE SEQUENCE sv_ids")}},
       {{3, Local("DROP SEQUENCE sv_ids; INSERT INTO korvane.sequence (seqns, seqname, seqmin, seqmax, seqblk)"
                  " VALUES ('public', 'sv_ids', 1, 1000000, 1000)")}},
       "check database sequences", Level::Error, "global sequence not found",
       {{"sequence", "sv_ids"}, {"shards", "shard-3"}},
       {{Level::Warn, "local sequence matches missing global sequence", {{"sequence", "sv_ids"}, {"shards", "shard-3"}}},
        {Level::Warn, "local sequence not found on certain shards", {{"sequence", "sv_ids"}, {"shards", "shard-1"}}}}},
  };
  for (const auto& tc : cases) {
    for (const auto& s : tc.breaks) Exec(s.group, s.sql);
    auto err = Run(failed, log);
    EXPECT_TRUE(core::Is(err, ErrSchemaVerifyFailed)) << tc.name << ": " << err.Text();
    // Comparing the whole list, not just looking for the name, also proves that the other checks
    // still pass in this state.
    EXPECT_EQ(failed, std::vector<std::string>{tc.check}) << tc.name << "\n" << Dump(*log);
    // The main finding and the further ones go through the same search, so each of them must be in
    // the log.
    std::vector<Finding> findings = {{tc.level, tc.message, tc.fields}};
    findings.insert(findings.end(), tc.also.begin(), tc.also.end());
    for (const auto& f : findings) {
      bool found = false;
      for (const auto& e : log->Entries()) {
        if (e.level != f.level || e.message != f.message) continue;
        bool all = true;
        // The fields must match within one entry; matches spread over several entries with the
        // same message do not count. Containment is enough because a field such as shards or
        // check_result may hold more than the wanted text.
        for (const auto& [key, text] : f.fields) all = all && e.Field(key).find(text) != std::string::npos;
        found = found || all;
      }
      EXPECT_TRUE(found) << tc.name << ": no " << f.message << "\n" << Dump(*log);
    }
    size_t failedLines = 0;
    for (const auto& e : log->Entries()) {
      // The name is needed to tell the lines apart: the schemas check logs findings of its own
      // under the same message, with a check_result, and those must not be counted as the verdict
      // line.
      if (e.message == "schema check failed" && e.Field("name") == tc.check) ++failedLines;
    }
    EXPECT_EQ(failedLines, 1u) << tc.name;

    // Run again after the repairs, so that an incomplete repair is reported under the case that
    // caused it rather than as a puzzling failure of the next one.
    for (const auto& s : tc.repairs) Exec(s.group, s.sql);
    err = Run(failed, log);
    EXPECT_FALSE(err) << tc.name << " repaired: " << err.Text() << "\n" << Dump(*log);
  }
}

// With one group refusing connections, each check must fail with that error and none may pass by
// skipping the group. The case also has to carry on after the first failure, since an entry is
// wanted for each of the seven types.
TEST_F(VerifyClusterTest, UnreachableGroupFailsEveryCheckWithItsConnectionError) {
  // A partition on the unreachable group, so that the partition check asks it.
  Exec(1, "CREATE TABLE sv_reach (id int) WITH (distributed_by = 'id', num_parts = 3)");
  auto log = entities::entitytest::NewRecordingLogger();
  Results results;
  auto view = std::make_shared<FaultView>(NewClusterView(store_));
  view->refuseShard2 = true;
  auto err = VerifyView(core::Context::Background(), view, log, &results);
  EXPECT_TRUE(core::Is(err, ErrSchemaVerifyFailed)) << err.Text();
  std::map<std::string, std::string> errors;  // check type -> its error
  for (const auto& e : log->Entries()) {
    // This line comes from the verify case, which logs the check's type and error. The later
    // "schema check failed" line carries only the name.
    if (e.message == "check failed") errors[e.Field("type")] = e.Field("error");
  }
  const std::string refused = FaultView::kRefused.Text();
  // The extension and index checks put the name of the group before the connection error; the
  // other five are expected to return it unchanged.
  const std::map<std::string, std::string> want = {
      {"extensions", "failed to fetch extensions for repgroup shard-2: " + refused},
      {"indexes", "failed to fetch indexes for repgroup shard-2: " + refused},
      {"partitions", refused},
      {"roles", refused},
      {"schemas", refused},
      {"sequences", refused},
      {"tables", refused},
  };
  // Equality of the whole maps also catches a check that logged no error, which a lookup of single
  // entries could miss.
  EXPECT_EQ(errors, want);
  for (const auto& [name, ok] : results) EXPECT_FALSE(ok) << name;
}

// Runs the partition check alone on an edited dictionary while the tables in the database stay as
// created, so each mismatch exists only in what the check reads through the view.
TEST_F(VerifyClusterTest, ColocatedPartitionsAgainstTheirTarget) {
  Exec(1,
       "CREATE TABLE sv_base (id int) WITH (distributed_by = 'id', num_parts = 3);"
       "CREATE TABLE sv_follow (id int) WITH (distributed_by = 'id', num_parts = 3, colocate_with = 'sv_base')");
  using entities::cluster::ShardedTable;
  // Returns a reference into the dictionary, so that the edits below change the very entry the
  // check will read.
  auto table = [](ExtensionDictionary& d, const std::string& name) -> ShardedTable& {
    for (auto& t : d.ShardedTables) {
      if (t.Relname == name) return t;
    }
    ADD_FAILURE() << "no sharded table " << name;
    return d.ShardedTables.front();
  };
  struct TestCase {
    std::string name;
    std::function<void(ExtensionDictionary&)> edit;
    std::string error;                             // of the partition check; "" passes
    // Here the table field must equal the text exactly, unlike the containment used for the broken
    // states above.
    std::vector<std::pair<std::string, std::string>> lines;  // message, table
  };
  // Partitions count from 0. Cutting sv_follow to two leaves 0 and 1 against the target's 0 to 2,
  // so sv_follow_2 is not found. Cutting sv_base to two instead makes the same sv_follow_2 the one
  // too many, so it is unexpected.
  const std::vector<TestCase> cases = {
      {"as placed", nullptr, "", {}},
      {"fewer partitions than the target",
       [&](ExtensionDictionary& d) { table(d, "sv_follow").Partmap.resize(2); }, "different partitions",
       {{"table not found", "public.sv_follow_2"}}},
      {"more partitions than the target",
       [&](ExtensionDictionary& d) {
         auto& base = table(d, "sv_base");
         base.Partmap.resize(2);
         // Changed together with Partmap, so that the target itself reads as a consistent table of
         // two partitions and only the follower is at odds with it.
         base.Nparts = 2;
       },
       "different partitions", {{"table unexpected", "public.sv_follow_2"}}},
      {"target is not sharded",
       [&](ExtensionDictionary& d) { table(d, "sv_follow").ColocateWithRelname = "sv_nosuch"; },
       "colocate with table not found", {{"colocate with table not found", "public.sv_follow"}}},
  };
  for (const auto& tc : cases) {
    auto view = std::make_shared<FaultView>(NewClusterView(store_));
    view->editDictionary = tc.edit;
    auto log = entities::entitytest::NewRecordingLogger();
    // The registry is a temporary that ends with this statement. The check lives on because
    // GetCheck passes copies of the view and logger pointers to the builder.
    auto check = registry::New(view)->WithLogger(log).GetCheck("partitions");
    ASSERT_TRUE(check.has_value()) << check.error().Text();
    auto err = (*check)->Exec(core::Context::Background());
    EXPECT_EQ(err ? err.Text() : "", tc.error) << tc.name << "\n" << Dump(*log);
    for (const auto& [message, name] : tc.lines) {
      bool found = false;
      for (const auto& e : log->Entries()) found = found || (e.message == message && e.Field("table") == name);
      EXPECT_TRUE(found) << tc.name << ": no " << message << " " << name << "\n" << Dump(*log);
    }
  }
}

// Findings that are only reported: every check still passes.
TEST_F(VerifyClusterTest, WarningsAloneDoNotFail) {
  // Both roles exist on all groups, and audit_seq on groups 1 and 2 only, which is why its warning
  // must name shard-3. None of them is entered in the korvane tables, so they count as local.
  for (int id = 1; id <= kGroups; ++id) {
    Exec(id, Local("CREATE ROLE reader_app; CREATE ROLE velha_helper"));
    if (id != 3) Exec(id, Local("CREATE SEQUENCE audit_seq"));
  }
  Exec(2, Local("CREATE TABLE sv_local_t (a int)"));
  std::vector<std::string> failed;
  std::shared_ptr<RecordingLogger> log;
  auto err = Run(failed, log);
  ASSERT_FALSE(err) << err.Text() << "\n" << Dump(*log);
  struct Want {
    std::string message;
    std::string key, text;  // a field that holds the text
  };
  // Each of these must be logged at Warn; the same message at Error would not match.
  for (const auto& w : std::vector<Want>{{"found local tables", "tables", "public.sv_local_t"},
                                         {"local role found", "role", "reader_app"},
                                         {"local sequence not found on certain shards", "shards", "shard-3"}}) {
    bool found = false;
    for (const auto& e : log->Entries())
      found = found || (e.level == Level::Warn && e.message == w.message && e.Field(w.key).find(w.text) != std::string::npos);
    EXPECT_TRUE(found) << "no " << w.message << "\n" << Dump(*log);
  }
  // The role velha_helper was created just like reader_app, so only its prefix can explain that it
  // goes unreported.
  for (const auto& e : log->Entries()) {
    EXPECT_FALSE(e.message == "local role found" && e.Field("role") == "velha_helper") << "velha_ roles are the system's";
  }
}

// A user of the cluster specification that is a local role on two groups.
TEST_F(VerifyClusterTest, SpecificationUserMissingOnOneGroup) {
  // Groups 1 and 2 get the role and group 3 does not, so the finding must name shard-3.
  for (int id = 1; id <= 2; ++id) Exec(id, Local("CREATE ROLE sv_spec_user LOGIN"));
  auto view = std::make_shared<FaultView>(NewClusterView(store_));
  // The user is added only to the cluster data the check reads; the stored specification is not
  // changed.
  view->editClusterData = [](ClusterData& d) {
    entities::cluster::User u;
    u.Name = "sv_spec_user";
    d.Spec.Users.push_back(u);
  };
  auto log = entities::entitytest::NewRecordingLogger();
  auto check = registry::New(view)->WithLogger(log).GetCheck("roles");
  ASSERT_TRUE(check.has_value()) << check.error().Text();
  auto err = (*check)->Exec(core::Context::Background());
  EXPECT_EQ(err ? err.Text() : "", "mismatch global roles");
  bool found = false;
  for (const auto& e : log->Entries()) {
    found = found || (e.message == "config role not found" && e.Field("role") == "sv_spec_user" &&
                      e.Field("shards").find("shard-3") != std::string::npos);
    // A role named in the specification must not be reported as a stray local one too, even though
    // it was created with Local on two groups.
    EXPECT_FALSE(e.message == "local role found" && e.Field("role") == "sv_spec_user");
  }
  EXPECT_TRUE(found) << Dump(*log);
}

}  // namespace
}  // namespace vvz::cases::schema::verify::run
