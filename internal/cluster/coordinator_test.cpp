// Coordinator transactions and the finishing of prepared transactions on a
// real three-group test cluster.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "internal/cluster/connections.h"
#include "internal/cluster/groups_test_fixture.h"
#include "internal/pg/quote.h"

extern char** environ;

namespace vvz::cluster::testing {
namespace {

using pg::QL;

class CoordinatorTest : public GroupsTest {
 protected:
  void SetUp() override {
    GroupsTest::SetUp();
    if (HasFatalFailure()) return;
    PsqlAll("CREATE TABLE IF NOT EXISTS twophase_probe(gid text)");
  }

  // Transactions prepared under gid on the group, and rows it committed.
  int Prepared(int id, const std::string& gid) {
    return std::stoi(PsqlValue(id, "SELECT count(*) FROM pg_prepared_xacts WHERE gid = " + QL(gid)));
  }
  int Rows(int id, const std::string& gid) {
    return std::stoi(PsqlValue(id, "SELECT count(*) FROM twophase_probe WHERE gid = " + QL(gid)));
  }
  // The work of one group under gid: a row, prepared.
  void PrepareOn(const std::vector<int>& ids, const std::string& gid) {
    for (int id : ids) {
      SCOPED_TRACE("prepare on group " + std::to_string(id));
      auto conn = cs_->GetSuConnection(ctx_, Group(id), data_);
      ASSERT_TRUE(conn) << conn.error().Text();
      auto tx = (*conn)->Begin(ctx_);
      ASSERT_TRUE(tx) << tx.error().Text();
      ASSERT_FALSE((*tx)->Exec(ctx_, "INSERT INTO twophase_probe(gid) VALUES (" + QL(gid) + ")"));
      ASSERT_FALSE((*tx)->PrepareTransaction(ctx_, gid));
      ASSERT_FALSE((*conn)->Close(ctx_));
    }
  }
  // Makes sure the database exists on the group; with a gid, prepares an
  // empty transaction there under it and returns the connection it used.
  pg::connect::ConnectPtr PrepareInOtherDatabase(int id, const std::string& db, const std::string& gid = "") {
    if (PsqlValue(id, "SELECT count(*) FROM pg_database WHERE datname = " + QL(db)) == "0") {
      (void)PsqlValue(id, "CREATE DATABASE " + db);
    }
    if (gid.empty()) return nullptr;
    auto conn = cs_->GetConnector()->Connect(ctx_, Server(id).server->ConnString(db));
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return nullptr;
    auto tx = (*conn)->Begin(ctx_);
    EXPECT_TRUE(tx) << tx.error().Text();
    if (tx) {
      EXPECT_FALSE((*tx)->PrepareTransaction(ctx_, gid));
    }
    return *conn;
  }
  // Sessions of ours on the group still inside a transaction.
  int OpenTransactions(int id) {
    return std::stoi(PsqlValue(id,
                               "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                               "'korvane_management' AND state LIKE 'idle in transaction%'"));
  }
  void ExpectOnEveryGroup(const std::string& gid, int prepared, int rows) {
    for (int id = 1; id <= 3; ++id) {
      EXPECT_EQ(Prepared(id, gid), prepared) << "prepared on group " << id;
      EXPECT_EQ(Rows(id, gid), rows) << "rows on group " << id;
    }
  }
  std::pair<ClusterStore::CoordinatorTx, std::string> Coordinator() {
    auto c = cs_->GetTwophaseGID(ctx_);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return {};
    EXPECT_FALSE(c->second.empty());
    return *c;
  }
};

// The whole road: a coordinator transaction, every group prepared, then
// committed or rolled back everywhere.
TEST_F(CoordinatorTest, PrepareOnEveryGroupThenCommitOrRollBack) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    auto [tx, gid] = Coordinator();
    ASSERT_TRUE(tx);
    EXPECT_EQ(OpenTransactions(1), 1) << "the coordinator transaction lives on group 1";
    PrepareOn({1, 2, 3}, gid);
    ExpectOnEveryGroup(gid, 1, 0);
    core::Error err = commit ? cs_->CommitTx(ctx_, data_, tx, gid) : cs_->RollbackTx(ctx_, data_, tx, gid);
    ASSERT_FALSE(err) << err.Text();
    ExpectOnEveryGroup(gid, 0, commit ? 1 : 0);
    EXPECT_FALSE(tx->Close(ctx_));
    EXPECT_EQ(OpenTransactions(1), 0);
  }
  // Two coordinator transactions never share an identifier.
  auto [a, gidA] = Coordinator();
  auto [b, gidB] = Coordinator();
  EXPECT_NE(gidA, gidB);
  if (a) (void)a->Close(ctx_);
  if (b) (void)b->Close(ctx_);
}

// The caller's context has ended: the coordinator commit fails and nothing
// is sent to the groups; a rollback still finishes everything.
TEST_F(CoordinatorTest, EndedCallerContext) {
  auto [ended, cancel] = core::WithCancel(ctx_);
  cancel();

  auto [tx, gid] = Coordinator();
  ASSERT_TRUE(tx);
  PrepareOn({1, 2, 3}, gid);
  core::Error err = cs_->CommitTx(ended, data_, tx, gid);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();
  ExpectOnEveryGroup(gid, 1, 0);  // nothing was sent to the groups
  ASSERT_FALSE(cs_->RollbackTx(ended, data_, nullptr, gid));
  ExpectOnEveryGroup(gid, 0, 0);
  (void)tx->Close(ctx_);

  auto [tx2, gid2] = Coordinator();
  ASSERT_TRUE(tx2);
  PrepareOn({1, 2, 3}, gid2);
  err = cs_->RollbackTx(ended, data_, tx2, gid2);
  ASSERT_FALSE(err) << err.Text();
  ExpectOnEveryGroup(gid2, 0, 0);
  (void)tx2->Close(ctx_);
  EXPECT_EQ(OpenTransactions(1), 0) << "the coordinator transaction was not rolled back";
}

// A group that no longer knows the identifier (finished it already, by a
// resolver) counts as done; the others are committed.
TEST_F(CoordinatorTest, CommitCountsAGoneIdentifierAsDone) {
  struct Case {
    const char* name;
    std::vector<int> prepared;
  } cases[] = {
      {"one group lacks the transaction", {1, 3}},
      {"two groups lack it", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, gid] = Coordinator();
    ASSERT_TRUE(tx);
    PrepareOn(c.prepared, gid);
    core::Error err = cs_->CommitTx(ctx_, data_, tx, gid);
    EXPECT_FALSE(err) << err.Text();
    for (int id : c.prepared) {
      EXPECT_EQ(Prepared(id, gid), 0) << "group " << id;
      EXPECT_EQ(Rows(id, gid), 1) << "group " << id;
    }
    (void)tx->Close(ctx_);
  }
}

// A coordinator transaction that cannot be rolled back (its connection is
// gone) was never committed: the groups are rolled back all the same, and
// the call reports the coordinator's failure.
TEST_F(CoordinatorTest, RollbackGoesOnToTheGroupsWhenTheCoordinatorFails) {
  auto [tx, gid] = Coordinator();
  ASSERT_TRUE(tx);
  PrepareOn({1, 2, 3}, gid);
  ASSERT_EQ(OpenTransactions(1), 1);
  (void)PsqlValue(1,
                  "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
                  "'korvane_management' AND state LIKE 'idle in transaction%'");
  core::Error err = cs_->RollbackTx(ctx_, data_, tx, gid);
  ASSERT_TRUE(err) << "the coordinator's failure was not reported";
  ExpectOnEveryGroup(gid, 0, 0);
  bool logged = false;
  for (const auto& m : log_->Messages(logger::Level::Error)) {
    if (m.starts_with("coordinator rollback error: ")) logged = true;
  }
  EXPECT_TRUE(logged);
  (void)tx->Close(ctx_);
}

// On rollback a group without the prepared transaction is fine; any other
// failure fails the call naming the group, and the other groups are rolled
// back.
TEST_F(CoordinatorTest, RollbackIgnoresOnlyAMissingTransaction) {
  auto [tx, gid] = Coordinator();
  ASSERT_TRUE(tx);
  PrepareOn({1, 3}, gid);
  ASSERT_FALSE(cs_->RollbackTx(ctx_, data_, tx, gid));
  ExpectOnEveryGroup(gid, 0, 0);
  (void)tx->Close(ctx_);

  // Group 2's part was prepared in a database nobody may connect to.
  PrepareInOtherDatabase(2, "closeddb");
  auto [tx2, gid2] = Coordinator();
  ASSERT_TRUE(tx2);
  PrepareOn({1, 3}, gid2);
  auto other = PrepareInOtherDatabase(2, "closeddb", gid2);
  (void)PsqlValue(2, "ALTER DATABASE closeddb ALLOW_CONNECTIONS false");

  core::Error err = cs_->RollbackTx(ctx_, data_, tx2, gid2);
  (void)PsqlValue(2, "ALTER DATABASE closeddb ALLOW_CONNECTIONS true");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("connect to shard-2 error: "), std::string::npos) << err.Text();
  EXPECT_EQ(Prepared(1, gid2), 0);
  EXPECT_EQ(Prepared(3, gid2), 0);
  EXPECT_EQ(Prepared(2, gid2), 1);
  EXPECT_FALSE(other->Exec(ctx_, "rollback prepared " + QL(gid2)));
  (void)other->Close(ctx_);
  (void)tx2->Close(ctx_);
}

// Work prepared in another database than postgres (the broadcaster may
// work in any) is finished there, by commit and by rollback alike.
TEST_F(CoordinatorTest, FinishesTransactionsPreparedInAnotherDatabase) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    auto [tx, gid] = Coordinator();
    ASSERT_TRUE(tx);
    PrepareOn({1, 3}, gid);
    auto other = PrepareInOtherDatabase(2, "otherdb", gid);
    (void)other->Close(ctx_);
    core::Error err = commit ? cs_->CommitTx(ctx_, data_, tx, gid) : cs_->RollbackTx(ctx_, data_, tx, gid);
    EXPECT_FALSE(err) << err.Text();
    for (int id = 1; id <= 3; ++id) EXPECT_EQ(Prepared(id, gid), 0) << "group " << id;
    (void)tx->Close(ctx_);
  }
}

// A group whose primary cannot be found fails the call as a connection
// failure naming the group; the reachable groups are still committed.
TEST_F(CoordinatorTest, UnreachableGroupIsNamed) {
  auto [tx, gid] = Coordinator();
  ASSERT_TRUE(tx);
  PrepareOn({1, 2, 3}, gid);
  ASSERT_FALSE(cluster_->SetKeeperStatus(2, tc::KeeperStatus{.state = "LEADER_RW", .healthy = false}));
  core::Error err = cs_->CommitTx(ctx_, data_, tx, gid);
  ASSERT_FALSE(cluster_->SetKeeperStatus(2, tc::KeeperStatus{}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "commit prepared " + gid + " left prepared on shard-2: connect to shard-2 error: master not found");
  EXPECT_TRUE(core::Is(err, ErrMasterNotFound));
  EXPECT_EQ(Rows(1, gid), 1);
  EXPECT_EQ(Rows(3, gid), 1);
  EXPECT_EQ(Prepared(2, gid), 1);
  (void)PsqlValue(2, "COMMIT PREPARED " + QL(gid));
  (void)tx->Close(ctx_);
}

// When the identifier cannot be had, its statement's error comes back, the
// coordinator transaction is rolled back and its connection closed.
TEST_F(CoordinatorTest, IdentifierStatementFails) {
  (void)PsqlValue(1, "ALTER FUNCTION korvane.get_twophase_gid() RENAME TO get_twophase_gid_away");
  auto got = cs_->GetTwophaseGID(ctx_);
  (void)PsqlValue(1, "ALTER FUNCTION korvane.get_twophase_gid_away() RENAME TO get_twophase_gid");
  ASSERT_FALSE(got);
  EXPECT_EQ(pg::connect::GetPgErrorCode(got.error()), "42883") << got.error().Text();
  EXPECT_EQ(OpenTransactions(1), 0);
  bool logged = false;
  for (const auto& m : log_->Messages(logger::Level::Error)) {
    if (m.starts_with("failed SELECT korvane.get_twophase_gid(): ")) logged = true;
  }
  EXPECT_TRUE(logged);
}

// A coordinator process killed between prepare and commit leaves its
// prepared transactions behind on every group; they are finished later
// without the (gone) coordinator transaction.
TEST_F(CoordinatorTest, CrashedCoordinatorLeftovers) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "resolved by commit" : "resolved by rollback");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string endpoint = cluster_->StoreEndpoints().at(0), name = cluster_->Name();
    std::vector<char*> argv{const_cast<char*>(COORDINATOR_CRASHER_PATH), endpoint.data(), name.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[512] = {0};
    bool got = fgets(line, sizeof line, in) != nullptr;
    fclose(in);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(got) << "the coordinator process ended before it prepared";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    std::string gid(line);
    while (!gid.empty() && gid.back() == '\n') gid.pop_back();

    ExpectOnEveryGroup(gid, 1, 0);
    core::Error err = commit ? cs_->CommitTx(ctx_, data_, nullptr, gid) : cs_->RollbackTx(ctx_, data_, nullptr, gid);
    ASSERT_FALSE(err) << err.Text();
    ExpectOnEveryGroup(gid, 0, commit ? 1 : 0);
  }
}

}  // namespace
}  // namespace vvz::cluster::testing
