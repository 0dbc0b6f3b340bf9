// The update engine over a real cluster: three replication groups of
// PostgreSQL 15 with the extensions, joined into one korvane database, the
// documents in a real etcd. No keeper runs here, so nothing applies the
// shard documents to the servers by itself: the tests that wait for a new
// configuration play the keeper's part.

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <atomic>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/cases/config/revisions/case.h"
#include "internal/cases/config/revisions/store_view.h"
#include "internal/cases/update/store_view.h"
#include "internal/cases/update/update.h"
#include "internal/cluster/store.h"
#include "internal/entities/entitytest/recording_logger.h"
#include "internal/pg/quote.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::cases::update {
namespace {

using Json = nlohmann::json;
using platformtest::KorvaneClusterTest;

// Everything an update may change: the store documents, and per group the
// foreign servers' options, the users' password verifiers and the
// prepared transactions.
using Snapshot = std::map<std::string, std::string>;

// Stands in for the real restart and only counts how often it is asked for, so a test can tell an
// offered restart from one carried out.
class CountingRestart final : public RestartCase {
 public:
  core::Error Exec(const core::Context&) override {
    ++calls;
    return {};
  }
  int calls = 0;
};

// Fails the first CommitTx calls after the coordinator committed, as a
// group that cannot be reached for a moment.
class FlakyCommitStore final : public StoreView {
 public:
  using StoreView::StoreView;
  // Counts the failed calls as well as those passed on, so a test can compare it with the number
  // of attempts.
  std::atomic<int> commitCalls{0};
  int failFirst = 1;

  core::Error CommitTx(const core::Context& ctx, const ClusterData& data, const CoordinatorTx& tx,
                       std::string_view gid) override {
    // fetch_add returns the count before this call. With failFirst at 1 the first call sees 0 and
    // fails, and the second sees 1 and goes through. A failed call never reaches StoreView, so the
    // prepared parts stay on the groups.
    if (commitCalls.fetch_add(1) < failFirst) {
      return core::Errorf("commit prepared {} left prepared on shard-2: connection refused", gid);
    }
    return StoreView::CommitTx(ctx, data, tx, gid);
  }
};

// Gives each test a store, an engine view of it, a revisions case and a recording logger over the
// running cluster. Engine builds the object under test, and Take records the state to compare
// before and after.
class UpdateClusterTest : public KorvaneClusterTest {
 protected:
  void SetUp() override {
    KorvaneClusterTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the code below would go on with a cluster that did not come up.
    if (HasFatalFailure()) return;
    auto cs = OpenClusterStore();
    ASSERT_TRUE(cs) << cs.error().Text();
    cs_ = *cs;
    view_ = NewClusterView(cs_);
    auto revisions = config::revisions::NewCase(config::revisions::ViewOf(cs_));
    ASSERT_TRUE(revisions) << revisions.error().Text();
    (*revisions)->WithHostname("test-host").WithUser("tester");
    versioner_ = *revisions;
    log_ = std::make_shared<entities::entitytest::RecordingLogger>();
    // This is a variable of the fdw namespace, not of one object, so it holds for each fdw::Case
    // made afterwards. The short pause keeps the tests with failing commits quick.
    fdw::commitRetryPause = std::chrono::milliseconds(50);
  }

  // Uses the common view unless the test brings its own store. The wait is set to zero because no
  // keeper applies the documents here; a test that wants to wait sets its own with WithWait
  // afterwards.
  CasePtr Engine(const std::string& spec, ClusterStorePtr store = nullptr) {
    auto c = New(store ? store : view_, versioner_, spec, provider_);
    EXPECT_TRUE(c) << c.error().Text();
    // EXPECT does not stop the test, so a refused engine comes back as null and the caller's
    // ASSERT_TRUE ends the test.
    if (!c) return nullptr;
    (*c)->WithLogger(log_).WithWait(core::Duration());
    return *c;
  }

  // A failed read and a missing key both give "<absent>", so a document can be put into a snapshot
  // without further checks.
  std::string Doc(const std::string& key) {
    auto pair = cs_->GetKeyFromStore(ctx_, key);
    if (!pair || !*pair) return "<absent>";
    return (*pair)->Value;
  }

  // The history is part of the snapshot, so a revision recorded for a refused input shows up as a
  // difference too. If the groups cannot be read, the test is marked failed and only the three
  // cluster-wide entries are returned.
  Snapshot Take() {
    Snapshot s;
    s["cluster"] = Doc(cs_->ClusterDataStorePath());
    s["tureen"] = Doc(cs_->TureenDataStorePath());
    s["history"] = Doc(cs_->ConfigHistoryPath());
    auto groups = cs_->GetRepGroups(ctx_);
    EXPECT_TRUE(groups);
    if (!groups) return s;
    for (const auto& [id, g] : *groups) {
      s["shard " + g.MarloName] = Doc(cs_->ShardDataKey(g));
      // The order by makes the text the same for the same rows. The coalesce keeps servers without
      // options in it: text joined with null is null, and string_agg leaves nulls out.
      s["servers " + g.MarloName] =
          Value(id, "select string_agg(srvname || coalesce(srvoptions::text, ''), ';' order by srvname) "
                    "from pg_foreign_server");
      s["roles " + g.MarloName] = Value(
          id, "select string_agg(rolname || coalesce(rolpassword, ''), ';' order by rolname) from pg_authid");
      // Counts the parts of two-phase transactions that were neither committed nor rolled back,
      // which would go on holding their locks.
      s["prepared " + g.MarloName] = Value(id, "select count(*) from pg_prepared_xacts");
    }
    return s;
  }

  Json ShardDoc(int id) {
    auto groups = cs_->GetRepGroups(ctx_);
    EXPECT_TRUE(groups);
    return Json::parse(Doc(cs_->ShardDataKey(groups->at(id))));
  }
  Json ClusterDoc() { return Json::parse(Doc(cs_->ClusterDataStorePath())); }

  // The first value of a query as this user, "<no login>" or "<error>"
  // when it cannot log in or the query fails.
  std::string ValueAs(int id, const std::string& user, const std::string& password, const std::string& sql) {
    const auto& g = Group(id);
    std::string quoted;
    for (char ch : password) {
      // In a libpq connection string a quoted value needs a backslash before each quote and
      // backslash. The password it's n3w becomes 'it\'s n3w', and the outer quotes keep its space
      // from ending the value.
      if (ch == '\\' || ch == '\'') quoted += '\\';
      quoted += ch;
    }
    std::string conninfo = "host=" + g.host + " port=" + std::to_string(g.port) + " dbname=postgres user=" + user +
                           " password='" + quoted + "' connect_timeout=10";
    PGconn* c = PQconnectdb(conninfo.c_str());
    std::string out = "<no login>";
    if (PQstatus(c) == CONNECTION_OK) {
      PGresult* r = PQexec(c, sql.c_str());
      // PQgetvalue points into the result, so the value is copied into out before PQclear frees
      // it. A query that succeeds without rows gives "<error>" too.
      out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "<error>";
      PQclear(r);
    }
    // Needed after a failed login as well, since PQconnectdb hands out an object to be freed even
    // then.
    PQfinish(c);
    return out;
  }
  bool LogsIn(int id, const std::string& user, const std::string& password) {
    return ValueAs(id, user, password, "select 1") == "1";
  }

  // Looks for a message equal to the whole text, not for a part of it.
  bool Logged(const std::string& message) {
    for (const auto& e : log_->Entries()) {
      if (e.message == message) return true;
    }
    return false;
  }

  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<cluster::ClusterStore> cs_;
  ClusterStorePtr view_;
  VersionerPtr versioner_;
  std::shared_ptr<entities::entitytest::RecordingLogger> log_;
};

// Refusals of several kinds are covered: input of no known form, a well-formed document whose
// values are refused, and changes to fields that must stay as they are. For each one the error
// must fit and the stored documents, servers, roles and prepared transactions must stay the same.
TEST_F(UpdateClusterTest, RefusedInputChangesNothing) {
  struct Case {
    std::string name;
    std::string spec;
    bool patch;
    bool repair;
    std::string error;  // a part of the error text
  };
  // {"maxStandbys": 0} has a valid form, so it passes the detection and is refused only when the
  // resulting specification is checked. {} without a patch is taken for a full specification with
  // both parts absent, hence "spec is nil" and not a format error.
  const std::vector<Case> cases = {
      {"unknown key", R"({"pgParameters": {}, "noSuchKey": 1})", true, false, "invalid spec file format"},
      {"unknown key deep", R"({"ClusterSpec": {"MarloSpec": {"bogus": true}}})", true, false,
       "invalid spec file format"},
      {"wrong type", R"({"maxStandbys": "many"})", true, false, "invalid spec file format"},
      {"not json", R"({"pgParameters": )", true, false, "invalid spec file format"},
      {"invalid patch result", R"({"maxStandbys": 0})", true, false, "maxStandbys must be at least 1"},
      {"repfactor change", R"({"TureenSpec": {"Repfactor": 3}})", true, false, "Repfactor cannot be changed"},
      {"max sync change", R"({"ClusterSpec": {"MarloSpec": {"maxSynchronousStandbys": 7}}})", true, false,
       "MaxSynchronousStandbys cannot be changed"},
      {"users replaced", R"({"ClusterSpec": {"Users": [{"Name": "x", "Groups": ["client"], "AuthMethod": "md5", "Password": "p"}]}})",
       true, false, ""},
      {"empty full spec", "{}", false, false, "spec is nil"},
      // Repair mode stops the instances only for an input it can apply.
      {"repair with invalid input", R"({"maxStandbys": 0})", true, true, "maxStandbys must be at least 1"},
      {"repair with unknown key", R"({"nope": 1})", true, true, "invalid spec file format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a change that slips through is reported under the case that
    // made it.
    const Snapshot before = Take();
    auto engine = Engine(c.spec);
    ASSERT_TRUE(engine);
    if (c.patch) engine->WithPatch();
    engine->WithRepairMode(c.repair);
    auto err = engine->Exec(ctx_);
    ASSERT_TRUE(err);
    // An empty expected text is found in any error, so the "users replaced" case asks only that
    // the input be refused.
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    EXPECT_EQ(Take(), before);
  }
}

TEST_F(UpdateClusterTest, ShardPatchReachesEveryShardDocumentTheClusterDocumentAndARevision) {
  auto history = cs_->GetConfigHistory(ctx_);
  // A history that cannot be read, as when none has been written yet, counts as zero revisions.
  const size_t revisionsBefore = history ? history->Revisions.size() : 0;

  auto engine = Engine(R"({"pgParameters": {"work_mem": "8MB"}})");
  ASSERT_TRUE(engine);
  engine->WithPatch();
  auto err = engine->Exec(ctx_);
  ASSERT_FALSE(err) << err.Text();

  const Json cluster = ClusterDoc();
  const auto& params = cluster["Spec"]["MarloSpec"]["pgParameters"];
  EXPECT_EQ(params["work_mem"], "8MB");
  const std::string uuid = params["korvane.config_uuid"];
  // The text form of a UUID has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(cluster["Spec"]["MarloSpec"]["automaticPgRestart"], false);
  for (int id = 1; id <= Groups(); ++id) {
    SCOPED_TRACE(id);
    const Json spec = ShardDoc(id)["cluster"]["spec"];
    EXPECT_EQ(spec["pgParameters"]["work_mem"], "8MB");
    // One update gives all groups the same identity, the one in the cluster document.
    // korvane.rgid, in contrast, differs per group and is written as a string: "1" for group 1.
    EXPECT_EQ(spec["pgParameters"]["korvane.config_uuid"], uuid);
    EXPECT_EQ(spec["pgParameters"]["korvane.rgid"], std::to_string(id));
    EXPECT_EQ(spec["automaticPgRestart"], false);
    EXPECT_EQ(Value(id, "select count(*) from pg_prepared_xacts"), "0");
  }
  history = cs_->GetConfigHistory(ctx_);
  ASSERT_TRUE(history) << history.error().Text();
  ASSERT_GE(history->Revisions.size(), revisionsBefore);
  ASSERT_FALSE(history->Revisions.empty());
  EXPECT_EQ(history->Revisions.back().Operation, "update");
  // Follows the last history entry to the stored revision, which must hold the specification with
  // the new value and not the one from before the update.
  auto revision = cs_->GetSpecRevision(ctx_, history->Revisions.back().ID);
  ASSERT_TRUE(revision) << revision.error().Text();
  ASSERT_TRUE(revision->ClusterSpec);
  EXPECT_EQ(revision->ClusterSpec->MarloSpec.PGParameters->at("work_mem"), "8MB");
}

TEST_F(UpdateClusterTest, AGroupKeepsItsOwnRecoverySettings) {
  auto groups = *cs_->GetRepGroups(ctx_);
  // Writes the recovery settings straight into one group's shard document, past the engine. The
  // pair read together with the document is handed back as the previous value for the atomic put.
  // A failed assertion in here leaves only the lambda.
  auto setPitr = [&](int id, std::optional<entities::shard::PITRConfig> pitr) {
    auto doc = cs_->GetShardData(ctx_, groups.at(id));
    ASSERT_TRUE(doc) << doc.error().Text();
    doc->first.Cluster->Spec->PITRConfig = pitr;
    ASSERT_TRUE(cs_->AtomicPutShardData(ctx_, groups.at(id), doc->first, doc->second));
  };
  entities::shard::PITRConfig own;
  own.DataRestoreCommand = "restore-group-1";
  setPitr(1, own);

  auto engine = Engine(R"({"pgParameters": {"work_mem": "6MB"}})");
  ASSERT_TRUE(engine);
  engine->WithPatch();
  auto err = engine->Exec(ctx_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ShardDoc(1)["cluster"]["spec"]["pitrConfig"]["dataRestoreCommand"], "restore-group-1");
  // The setting of group 1 must not spread: neither the other shard documents nor the cluster
  // document may gain a pitrConfig from the update.
  for (int id = 2; id <= Groups(); ++id) {
    EXPECT_FALSE(ShardDoc(id)["cluster"]["spec"].contains("pitrConfig")) << id;
  }
  EXPECT_FALSE(ClusterDoc()["Spec"]["MarloSpec"].contains("pitrConfig"));
  // Removes the setting again so that it does not outlive this test.
  setPitr(1, std::nullopt);
}

TEST_F(UpdateClusterTest, UnsetRemovesTheParameterEverywhere) {
  // The parameter is set first, so that its absence at the end is the work of the unset and not
  // its starting state.
  auto set = Engine(R"({"pgParameters": {"temp_buffers": "16MB"}})");
  ASSERT_TRUE(set);
  set->WithPatch();
  ASSERT_FALSE(set->Exec(ctx_));
  // The same input sets temp_buffers and names it in the unset list. The parameter must be gone
  // afterwards, so the unset wins over the patch.
  auto unset = Engine(R"({"pgParameters": {"temp_buffers": "16MB"}})");
  ASSERT_TRUE(unset);
  unset->WithPatch().WithUnset({"temp_buffers"});
  auto err = unset->Exec(ctx_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(ClusterDoc()["Spec"]["MarloSpec"]["pgParameters"].contains("temp_buffers"));
  for (int id = 1; id <= Groups(); ++id) {
    EXPECT_FALSE(ShardDoc(id)["cluster"]["spec"]["pgParameters"].contains("temp_buffers")) << id;
  }
}

TEST_F(UpdateClusterTest, FdwOptionsReachEveryGroupsForeignServers) {
  auto engine = Engine(R"({"ClusterSpec": {"FDWOptions": {"fetch_size": "777"}}})");
  ASSERT_TRUE(engine);
  engine->WithPatch();
  auto err = engine->Exec(ctx_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ClusterDoc()["Spec"]["FDWOptions"]["fetch_size"], "777");
  // With three groups each one holds two foreign servers, one for each of the others, so the
  // expected count is Groups() - 1, or 2.
  for (int id = 1; id <= Groups(); ++id) {
    SCOPED_TRACE(id);
    // Every other group's server, none of its own.
    EXPECT_EQ(Value(id, "select count(*) from pg_foreign_server where srvname like 'korvane_rg_%' and "
                        "'fetch_size=777' = any(srvoptions)"),
              std::to_string(Groups() - 1));
    EXPECT_EQ(Value(id, "select count(*) from pg_prepared_xacts"), "0");
  }

  // The command's own update sets them from the store as it is.
  ClusterData data = *cs_->GetClusterData(ctx_);
  // Only the stored document is changed here, and to a value other than the 777 set above, so
  // finding 555 on the servers shows that the direct run took it from the store.
  data.Spec.FDWOptions["fetch_size"] = "555";
  ASSERT_FALSE(cs_->PutClusterData(ctx_, data));
  fdw::Case direct(view_, provider_);
  err = direct.Exec(ctx_);
  ASSERT_FALSE(err) << err.Text();
  for (int id = 1; id <= Groups(); ++id) {
    EXPECT_EQ(Value(id, "select count(*) from pg_foreign_server where 'fetch_size=555' = any(srvoptions)"),
              std::to_string(Groups() - 1))
        << id;
  }
}

TEST_F(UpdateClusterTest, AGroupWithoutPrimaryRollsTheFdwUpdateBackEverywhere) {
  const Snapshot before = Take();
  testsupport::cluster::KeeperStatus down;
  down.state = "FOLLOWER";
  down.last_known_state = "FOLLOWER";
  // With its keeper reported as a follower, group 3 has no primary, so the update cannot be
  // completed on every group.
  ASSERT_FALSE(cluster_->SetKeeperStatus(3, down));
  fdw::Case c(view_, provider_);
  c.WithLogger(log_);
  auto err = c.Exec(ctx_);
  // The status is put back before the first assertion on the result, so a failing check does not
  // leave group 3 without a primary.
  ASSERT_FALSE(cluster_->SetKeeperStatus(3, testsupport::cluster::KeeperStatus{}));
  ASSERT_TRUE(err);
  // The log entry shows that the run got as far as a rollback, and the equal snapshots show that
  // the rollback left neither changed options nor prepared parts behind.
  EXPECT_TRUE(Logged("rollback")) << err.Text();
  EXPECT_EQ(Take(), before);
}

TEST_F(UpdateClusterTest, AFailedCommitPreparedIsRetriedAndThenNamedWithItsGid) {
  auto flaky = std::make_shared<FlakyCommitStore>(cs_);
  fdw::Case once(flaky, provider_);
  auto err = once.Exec(ctx_);
  ASSERT_FALSE(err) << err.Text();
  // One call failed by the test and one passed on: a single retry is enough, and no further call
  // follows a success.
  EXPECT_EQ(flaky->commitCalls.load(), 2);
  for (int id = 1; id <= Groups(); ++id) EXPECT_EQ(Value(id, "select count(*) from pg_prepared_xacts"), "0") << id;

  auto broken = std::make_shared<FlakyCommitStore>(cs_);
  // Set to outlast the retries, so each attempt fails and the run gives up after kCommitAttempts
  // calls.
  broken->failFirst = 100;
  fdw::Case never(broken, provider_);
  never.WithLogger(log_);
  err = never.Exec(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(broken->commitCalls.load(), fdw::kCommitAttempts);
  EXPECT_NE(err.Text().find("failed to commit tx: commit prepared pgfdw:"), std::string::npos) << err.Text();
  // The decision was commit: finish what the test kept back.
  const std::string gid = Value(1, "select gid from pg_prepared_xacts limit 1");
  ASSERT_FALSE(gid.empty());
  EXPECT_NE(err.Text().find(gid), std::string::npos) << err.Text();
  ClusterData data = *cs_->GetClusterData(ctx_);
  // Goes through the plain view, which does not fail the call. No coordinator transaction is
  // passed, since that one has already been committed and only the prepared parts remain.
  ASSERT_FALSE(view_->CommitTx(ctx_, data, nullptr, gid));
}

TEST_F(UpdateClusterTest, ALeftoverPartHoldingTheForeignServersIsNamedAfterTheLockTimeOut) {
  // A part whose coordinator transaction nobody can know (its id lies in
  // the future), holding the third group's foreign-server rows.
  const std::string gid = "pgfdw:1700000000:1:1:4000000000:1:1:0";
  // Locks taken by a transaction outlive its session once it is prepared, so these rows stay
  // locked until the gid is committed or rolled back.
  Exec(3, "begin; select srvname from pg_foreign_server for update; prepare transaction '" + gid + "'");
  const Snapshot before = Take();
  ASSERT_EQ(before.at("prepared " + cs_->GetRepGroups(ctx_)->at(3).MarloName), "1");
  // A limit shared by all runs, cut to 300 milliseconds so that the blocked statement soon fails.
  // It goes back to 30 seconds right after the run, ahead of the assertions that could end the
  // test.
  fdw::lockTimeout = std::chrono::milliseconds(300);
  fdw::Case c(view_, provider_);
  auto err = c.Exec(ctx_);
  fdw::lockTimeout = core::Second * 30;
  // Taken while the test's own part is still prepared, as the first snapshot was, so both count
  // one prepared transaction on group 3 and can be compared whole.
  const Snapshot after = Take();
  Exec(3, "rollback prepared '" + gid + "'");
  ASSERT_TRUE(err);
  const std::string shard = cs_->GetRepGroups(ctx_)->at(3).MarloName;
  EXPECT_NE(err.Text().find("transactions left prepared on " + shard + ": " + gid), std::string::npos) << err.Text();
  // 55P03 is PostgreSQL's code for a lock that could not be obtained, so the run ended at the lock
  // limit and not for some other reason.
  EXPECT_NE(err.Text().find("SQLSTATE 55P03"), std::string::npos) << err.Text();
  // The other groups' parts were rolled back.
  EXPECT_EQ(after, before);
}

TEST_F(UpdateClusterTest, PasswordChangesReachEveryGroupAsVerifiers) {
  ClusterData data = *cs_->GetClusterData(ctx_);
  // The patches below are built from Spec.Users, so the list has to be filled before it is copied.
  data.Spec.FillUsersIfNotExists();
  const std::string su = cluster_->Superuser();
  const std::string oldSu = cluster_->SuperuserPassword();
  const std::string oldRepl = cluster_->ReplPassword();
  // Sends the whole user list with at most two passwords changed, since a list with other users in
  // it is refused, as the "users replaced" case shows. Giving a user's current password leaves
  // that user as it is.
  auto patchUsers = [&](const std::string& suPassword, const std::string& replPassword) {
    Json users = Json::array();
    for (const auto& u : data.Spec.Users) {
      Json j = Json::parse(json::Encode(u));
      if (u.Name == su) j["Password"] = suPassword;
      if (u.Name == cluster_->ReplUser()) j["Password"] = replPassword;
      users.push_back(j);
    }
    return Json{{"ClusterSpec", {{"Users", users}}}}.dump();
  };

  // The quote and the space make sure that the password survives quoting both in SQL and in the
  // connection string.
  const std::string newRepl = "it's n3w";
  auto engine = Engine(patchUsers(oldSu, newRepl));
  ASSERT_TRUE(engine);
  engine->WithPatch();
  auto err = engine->Exec(ctx_);
  ASSERT_FALSE(err) << err.Text();
  for (int id = 1; id <= Groups(); ++id) {
    SCOPED_TRACE(id);
    // The server must hold a SCRAM verifier with 4096 iterations and not the password itself. "t"
    // is how PostgreSQL writes true as text.
    EXPECT_EQ(Value(id, "select rolpassword like 'SCRAM-SHA-256$4096:%' from pg_authid where rolname = " +
                            pg::QL(cluster_->ReplUser())),
              "t");
    EXPECT_TRUE(LogsIn(id, cluster_->ReplUser(), newRepl));
    // That the old password fails also shows that the server asks for one at all; if it let
    // everybody in, the check above would pass with any password.
    EXPECT_FALSE(LogsIn(id, cluster_->ReplUser(), oldRepl));
  }

  // The superuser's on every group, since each group's server keeps its own.
  const std::string newSu = "su-" + oldSu;
  // The replication user keeps the password set just before, so this run changes the superuser's
  // alone.
  engine = Engine(patchUsers(newSu, newRepl));
  ASSERT_TRUE(engine);
  engine->WithPatch();
  err = engine->Exec(ctx_);
  ASSERT_FALSE(err) << err.Text();
  for (int id = 1; id <= Groups(); ++id) {
    EXPECT_TRUE(LogsIn(id, su, newSu)) << id;
    EXPECT_FALSE(LogsIn(id, su, oldSu)) << id;
    // The groups reach each other as the superuser: their user mappings
    // follow, or every query across groups is refused.
    EXPECT_EQ(ValueAs(id, su, newSu,
                      "select count(*) from pg_user_mappings where srvname like 'korvane_rg_%' and "
                      "umoptions @> array[" + pg::QL("password=" + newSu) + "]"),
              std::to_string(Groups() - 1))
        << id;
  }
  // Back as they were, for the fixture's sessions.
  engine = Engine(patchUsers(oldSu, oldRepl));
  ASSERT_TRUE(engine);
  engine->WithPatch();
  err = engine->Exec(ctx_);
  ASSERT_FALSE(err) << err.Text();
  for (int id = 1; id <= Groups(); ++id) EXPECT_TRUE(LogsIn(id, su, oldSu)) << id;

  // With an instance stopped, no password change is accepted, the
  // superuser's or any other.
  auto layout = *cs_->GetTureenData(ctx_);
  const TureenData running = layout;
  // One stopped instance anywhere in the layout is enough for the refusal; the copy in running
  // serves to undo the mark at the end.
  layout.Layout.begin()->second.Keepers.front().Stopped = true;
  ASSERT_FALSE(cs_->PutTureenData(ctx_, layout));
  const Snapshot before = Take();
  // Both passwords are back at their old values by now, so each input changes exactly one: the
  // first the replication user's, the second the superuser's.
  for (const auto& spec : {patchUsers(oldSu, "other"), patchUsers("other", oldRepl)}) {
    engine = Engine(spec);
    ASSERT_TRUE(engine);
    engine->WithPatch();
    err = engine->Exec(ctx_);
    EXPECT_TRUE(core::Is(err, ErrPasswordWithStopped)) << err.Text();
    EXPECT_EQ(Take(), before);
  }
  ASSERT_FALSE(cs_->PutTureenData(ctx_, running));
}

TEST_F(UpdateClusterTest, PendingRestartIsReportedAndOffered) {
  // A change waiting for a restart on one group, made by hand.
  Exec(2, "alter system set max_prepared_transactions = 77");
  Exec(2, "select pg_reload_conf()");
  // pg_reload_conf only signals the server, and the files are read a moment later, so the mark has
  // to be polled for.
  ASSERT_TRUE(platformtest::Eventually(
      [&] { return Value(2, "select count(*) from pg_settings where pending_restart") != "0"; }));

  auto restart = std::make_shared<CountingRestart>();
  std::vector<std::string> asked;
  auto engine = Engine(R"({"pgParameters": {"work_mem": "9MB"}})");
  ASSERT_TRUE(engine);
  // Answers no, which must give ErrNotRestarted without calling the restart. The update itself
  // stays in place, as the work_mem check below shows.
  engine->WithPatch().WithRestartCase(restart).WithPrompt([&](std::string_view q) -> core::Result<bool> {
    asked.emplace_back(q);
    return false;
  });
  auto err = engine->Exec(ctx_);
  EXPECT_TRUE(core::Is(err, ErrNotRestarted)) << err.Text();
  EXPECT_EQ(asked, std::vector<std::string>{"Do you want to restart the cluster now?"});
  EXPECT_EQ(restart->calls, 0);
  // The input changes only work_mem, yet the message names the parameter pending on group 2: what
  // needs a restart is learned from the servers and not from the input.
  EXPECT_TRUE(Logged("parameters requiring cluster restart have been changed: max_prepared_transactions"));
  EXPECT_EQ(ClusterDoc()["Spec"]["MarloSpec"]["pgParameters"]["work_mem"], "9MB");

  engine = Engine(R"({"pgParameters": {"work_mem": "10MB"}})");
  ASSERT_TRUE(engine);
  // With yes set the restart runs without a question. No prompt is given here, so a question would
  // go to the terminal.
  engine->WithPatch().WithRestartCase(restart).WithYes(true);
  err = engine->Exec(ctx_);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(restart->calls, 1);

  Exec(2, "alter system reset max_prepared_transactions");
  Exec(2, "select pg_reload_conf()");
  ASSERT_TRUE(platformtest::Eventually(
      [&] { return Value(2, "select count(*) from pg_settings where pending_restart") == "0"; }));
  // The same counter object is used again, so the restart counted above must not show in the last
  // check.
  restart->calls = 0;
  engine = Engine(R"({"pgParameters": {"work_mem": "11MB"}})");
  ASSERT_TRUE(engine);
  // Neither yes nor a prompt is set: with nothing pending the run must end without asking and
  // without a restart.
  engine->WithPatch().WithRestartCase(restart);
  err = engine->Exec(ctx_);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(restart->calls, 0);
}

TEST_F(UpdateClusterTest, RepairModeStartsEveryInstanceAndClearsTheMarks) {
  auto layout = *cs_->GetTureenData(ctx_);
  // Starts from a layout with one instance already stopped, so the check at the end covers a mark
  // set before the run as well as those that repair mode sets.
  layout.Layout.begin()->second.Keepers.front().Stopped = true;
  ASSERT_FALSE(cs_->PutTureenData(ctx_, layout));

  auto engine = Engine(R"({"pgParameters": {"work_mem": "12MB"}})");
  ASSERT_TRUE(engine);
  engine->WithPatch().WithRepairMode(true);
  auto err = engine->Exec(ctx_);
  ASSERT_FALSE(err) << err.Text();
  auto after = *cs_->GetTureenData(ctx_);
  for (const auto& [host, node] : after.Layout) {
    for (const auto& k : node.Keepers) EXPECT_FALSE(k.Stopped) << host;
  }
  for (int id = 1; id <= Groups(); ++id) {
    SCOPED_TRACE(id);
    const Json spec = ShardDoc(id)["cluster"]["spec"];
    EXPECT_EQ(spec["pgParameters"]["work_mem"], "12MB");
    // repairProcessed must be gone from every shard document once the repair is over, while the
    // parameter change made in the same run stays.
    EXPECT_FALSE(spec.contains("repairProcessed")) << spec.dump();
  }
  EXPECT_TRUE(Logged("reset repair mode success"));
}

TEST_F(UpdateClusterTest, TheWaitEndsWhenEveryPrimaryRunsTheNewConfiguration) {
  // The keepers' part: each group's server gets the identity of its shard
  // document into its configuration files.
  std::atomic<bool> stop{false};
  std::thread keeper([&] {
    // Remembers the identity last written for each group, so the setting is written again only
    // when the shard document carries a new one.
    std::map<int, std::string> applied;
    while (!stop) {
      for (int id = 1; id <= Groups(); ++id) {
        auto groups = cs_->GetRepGroups(ctx_);
        if (!groups) continue;
        auto spec = cs_->GetShardSpec(ctx_, groups->at(id));
        if (!spec || !spec->PGParameters) continue;
        auto it = spec->PGParameters->find("korvane.config_uuid");
        if (it == spec->PGParameters->end() || applied[id] == it->second) continue;
        auto s = Connect(id);
        if (!s) continue;
        // The identity is noted only when the statement succeeds; after a failure, as after the
        // reads above that fail, the next round tries again.
        if (!s->Exec("alter system set korvane.config_uuid = " + pg::QL(it->second))) applied[id] = it->second;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  auto engine = Engine(R"({"pgParameters": {"work_mem": "13MB"}})");
  ASSERT_TRUE(engine);
  // Replaces the default 10 second pause before the first check and the 180 second limit per
  // group, so the test does not sit through them.
  engine->WithPatch().WithWait(std::chrono::seconds(120)).WithWaitTimes({std::chrono::milliseconds(100),
                                                                        std::chrono::seconds(60)});
  auto err = engine->Exec(ctx_);
  // The thread is stopped and joined before the second part, so from then on nobody brings a new
  // identity to the servers.
  stop = true;
  keeper.join();
  EXPECT_FALSE(err) << err.Text();

  // A primary that never shows the new identity.
  engine = Engine(R"({"pgParameters": {"work_mem": "14MB"}})");
  ASSERT_TRUE(engine);
  // The 3 second limit for a group is far below the 60 second wait, so it is the group limit that
  // runs out, and the error must still be recognisable as ErrConfigNotChanged beneath the added
  // text.
  engine->WithPatch().WithWait(std::chrono::seconds(60)).WithWaitTimes({std::chrono::milliseconds(100),
                                                                       std::chrono::seconds(3)});
  err = engine->Exec(ctx_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, cluster::ErrConfigNotChanged)) << err.Text();
  EXPECT_NE(err.Text().find("failed to update shard: failed to wait rep groups: "), std::string::npos) << err.Text();
  // ALTER SYSTEM settings survive the session, so the identity the thread wrote would otherwise
  // stay in each server's configuration.
  for (int id = 1; id <= Groups(); ++id) Exec(id, "alter system reset korvane.config_uuid");
}

}  // namespace
}  // namespace vvz::cases::update
