// The keeper's main step, its status publication and its run, against a
// real etcd and PostgreSQL 15 run as the server account.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/cluster/test_fixture.h"
#include "internal/executables/executables.h"
#include "internal/keeper/keeper.h"
#include "internal/keeper/test_config.h"
#include "internal/pg/connect/conn.h"
#include "internal/testsupport/net/free_port.h"
#include "internal/testsupport/postgres/process.h"
#include "internal/testsupport/postgres/velha_double.h"

namespace vvz::keeper {
namespace {

namespace fs = std::filesystem;
using entities::cluster::User;
using entities::cluster::UserGroup;

class KeeperLoop : public cluster::testing::ClusterStoreTest {
 protected:
  void SetUp() override {
    ClusterStoreTest::SetUp();
    char tmpl[] = "/tmp/keeper-loop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/home");
    auto port = testsupport::net::FreePort();
    ASSERT_TRUE(port);
    port_ = *port;
    rg_.MarloName = "shard-1";
    rg_.StorePrefix = "korvane/" + ClusterName() + "/velha/cluster";
  }
  void TearDown() override {
    keeper_.reset();
    (void)testsupport::postgres::Run({executables::Path("pg_ctl"), "stop", "-D", root_ + "/k1/postgres", "-m",
                                      "immediate", "-w", "-o", pgmanager::kSocketDirOption});
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
    ClusterStoreTest::TearDown();
  }

  Config MakeConfig(const std::string& role) {
    Config c = TestConfig(ClusterName(), rg_, 1, root_ + "/k1", role, suPassword_);
    c.PgPort = std::to_string(port_);
    return c;
  }

  void MakeKeeper(const std::string& role) {
    auto k = Keeper::NewKeeper(MakeConfig(role), std::make_shared<ClusterStoreView>(cs_), exec::NewFactory(), log_,
                               adapter::os::NewManager());
    ASSERT_TRUE(k) << k.error().Text();
    keeper_ = *k;
    // The password file goes to a home of the test's own.
    const std::string home = root_ + "/home";
    keeper_->WithAccountLookup([home] { return core::Result<adapter::os::Account>(adapter::os::Account{"t", 0, 0, home}); });
  }

  void PutShard(const std::function<void(entities::shard::ShardSpec&)>& change = {}) {
    entities::shard::ShardSpec spec;
    spec.PGParameters = entities::shard::PGParameters{{"shared_buffers", "16MB"}};
    spec.PGHBA = std::vector<std::string>{"host all all 127.0.0.1/32 scram-sha-256"};
    spec.DBWaitReadyTimeout = core::Second * 60;
    if (change) change(spec);
    auto data = entities::shard::NewShardData(entities::shard::NewCluster("uid-1", spec));
    auto put = cs_->AtomicPutShardData(ctx_, rg_, data, std::nullopt);
    ASSERT_TRUE(put) << put.error().Text();
  }

  // A status document of another keeper of the group.
  void PutOtherKeeper(const std::string& uid, const std::string& state, const std::string& instance_state) {
    KeeperInfo info;
    info.ID = 2;
    info.UID = uid;
    info.State = state;
    entities::keeper::PostgresState ps;
    ps.ListenAddress = "127.0.0.1";
    ps.Port = "1";
    ps.VelhaPort = "25433";
    ps.Healthy = true;
    ps.State = instance_state;
    info.PostgresState = ps;
    ASSERT_FALSE(cs_->PutKeeperInfo(ctx_, rg_, uid, info));
  }

  KeeperInfo Doc(const std::string& uid = "keeper_1") {
    auto d = cs_->GetKeeperInfo(ctx_, rg_, uid);
    EXPECT_TRUE(d) << d.error().Text();
    return d ? d->first : KeeperInfo{};
  }

  // A data directory made the way a leader's is, and a normal status document.
  void InitializedNormalKeeper(const std::string& listen_address = "127.0.0.1") {
    ASSERT_NO_FATAL_FAILURE(MakeKeeper("leader"));
    ASSERT_FALSE(keeper_->pgm()->Init(ctx_, {}));
    KeeperInfo info;
    info.ID = 1;
    info.UID = "keeper_1";
    info.State = entities::keeper::KeeperStateNormal;
    entities::keeper::PostgresState ps;
    ps.ListenAddress = listen_address;
    ps.Port = std::to_string(port_);
    info.PostgresState = ps;
    ASSERT_FALSE(cs_->PutKeeperInfo(ctx_, rg_, "keeper_1", info));
  }

  bool Started() {
    auto s = keeper_->pgm()->IsStarted(ctx_);
    return s && *s;
  }
  long PostmasterPid() {
    std::ifstream in(root_ + "/k1/postgres/postmaster.pid");
    long pid = 0;
    in >> pid;
    return pid;
  }
  // One step on an instance that is no velha node: it starts the stopped
  // instance, goes on to the configuration update (which ends any
  // initialisation) and stops at velha's part.
  void StepWithoutVelha() {
    auto err = keeper_->tact(ctx_);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Logged("update velha config")) << err.Text();
    std::ifstream in(root_ + "/k1/dbstate");
    std::string state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(state.find("\"Initializing\":false"), std::string::npos) << state;
  }
  bool Logged(const std::string& text) {
    for (const auto& e : log_->Entries()) {
      if (e.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string root_;
  int port_ = 0;
  std::string suPassword_ = "su-" + std::to_string(::getpid());
  RepGroup rg_;
  std::shared_ptr<Keeper> keeper_;
};

TEST_F(KeeperLoop, WaitsForTheShardDocumentAndRefusesAnUnknownFormat) {
  ASSERT_NO_FATAL_FAILURE(MakeKeeper("leader"));
  EXPECT_FALSE(keeper_->tact(ctx_));
  EXPECT_TRUE(Logged("no cluster data available, waiting for it to appear"));
  auto doc = cs_->GetKeeperInfo(ctx_, rg_, "keeper_1");
  EXPECT_FALSE(doc) << "nothing written without a shard document";

  auto data = entities::shard::NewShardData(entities::shard::NewCluster("uid-1", {}));
  data.FormatVersion = 2;
  ASSERT_TRUE(cs_->AtomicPutShardData(ctx_, rg_, data, std::nullopt));
  auto err = keeper_->tact(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unsupported cluster data format version");
  EXPECT_FALSE(fs::exists(root_ + "/k1/postgres"));
}

// A stopped or killed instance is started again by the next step, and the
// publication shows it running.
TEST_F(KeeperLoop, AKilledPostmasterIsStartedByTheNextStep) {
  ASSERT_NO_FATAL_FAILURE(PutShard());
  ASSERT_NO_FATAL_FAILURE(InitializedNormalKeeper());
  auto states = std::make_shared<KeeperStates>();

  EXPECT_FALSE(keeper_->UpdateKeeperInfo(ctx_, *states));
  EXPECT_EQ(states->Get(keeper_->config()->Name)->State, entities::keeper::StateStopped);
  EXPECT_FALSE(Doc().PostgresState->Healthy);

  ASSERT_NO_FATAL_FAILURE(StepWithoutVelha());
  ASSERT_TRUE(Started());
  const long first = PostmasterPid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The test process adopts the orphaned server; its zombie is reaped here.
  for (int i = 0; i < 200 && Started(); ++i) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(Started());

  ASSERT_NO_FATAL_FAILURE(StepWithoutVelha()) << "one step";
  ASSERT_TRUE(Started());
  EXPECT_NE(PostmasterPid(), first);

  // Running without velha: healthy, waiting for it; the document is fresh
  // and carries the keeper's errors of the last minute.
  EXPECT_FALSE(keeper_->UpdateKeeperInfo(ctx_, *states));
  auto doc = Doc();
  EXPECT_EQ(doc.State, entities::keeper::KeeperStateNormal) << "the publication never changes the keeper state";
  ASSERT_TRUE(doc.PostgresState);
  EXPECT_TRUE(doc.PostgresState->Healthy);
  EXPECT_EQ(doc.PostgresState->State, entities::keeper::StateWaitVelha);
  EXPECT_EQ(doc.PostgresState->VelhaPort, "25432");
  EXPECT_EQ(doc.PostgresBinaryVersion.Maj, 15);
  EXPECT_TRUE(doc.IsUpdated());
  EXPECT_EQ(states->Get(keeper_->config()->Name)->State, entities::keeper::StateWaitVelha);
  EXPECT_EQ(states->Get(keeper_->config()->Name)->Shard, "shard-1");
}

// A document that names another address is rewritten; the initialised
// instance keeps its state and its data.
TEST_F(KeeperLoop, AMovedAddressRewritesTheDocumentAndKeepsTheData) {
  ASSERT_NO_FATAL_FAILURE(PutShard());
  ASSERT_NO_FATAL_FAILURE(InitializedNormalKeeper("198.18.0.99"));
  std::ofstream(root_ + "/k1/postgres/marker") << "kept";
  ASSERT_NO_FATAL_FAILURE(StepWithoutVelha());
  auto doc = Doc();
  EXPECT_EQ(doc.State, entities::keeper::KeeperStateNormal);
  EXPECT_EQ(doc.PostgresState->ListenAddress, "127.0.0.1");
  EXPECT_TRUE(fs::exists(root_ + "/k1/postgres/marker"));
  EXPECT_TRUE(Started());
}

// A leader entry whose group already has a primary joins that primary and
// never builds a second group: no initdb runs. (The join itself needs the
// primary's velha; here it fails and is undone.)
TEST_F(KeeperLoop, AStaleLeaderEntryJoinsTheCurrentPrimary) {
  ASSERT_NO_FATAL_FAILURE(PutShard());
  ASSERT_NO_FATAL_FAILURE(PutOtherKeeper("keeper_2", "normal", "LEADER_RW"));
  ASSERT_NO_FATAL_FAILURE(MakeKeeper("leader"));
  auto err = keeper_->tact(ctx_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Logged("the group has a primary already, joining it as follower"));
  EXPECT_TRUE(Logged("failed to initialize follower"));
  EXPECT_FALSE(Logged("initializing the leader database"));
  EXPECT_FALSE(fs::exists(root_ + "/k1/postgres/PG_VERSION"));
  EXPECT_EQ(Doc().State, entities::keeper::KeeperStateInitLeader) << "tried again next step";
  EXPECT_TRUE(fs::exists(root_ + "/home/.pgpass"));
}

// A follower whose primary's keeper has not finished initialising does not
// join, and is not marked normal.
TEST_F(KeeperLoop, AFollowerWaitsForAReadyPrimary) {
  ASSERT_NO_FATAL_FAILURE(PutShard());
  ASSERT_NO_FATAL_FAILURE(PutOtherKeeper("keeper_2", "init-leader", "LEADER_RW"));
  ASSERT_NO_FATAL_FAILURE(MakeKeeper("follower"));
  auto err = keeper_->tact(ctx_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("master not ready"), std::string::npos) << err.Text();
  EXPECT_EQ(Doc().State, entities::keeper::KeeperStateInitFollower);

  // Without any primary: "master not found", and still not normal.
  ASSERT_FALSE(cs_->DeleteKeeperInfo(ctx_, rg_, "keeper_2"));
  err = keeper_->tact(ctx_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, cluster::ErrMasterNotFound)) << err.Text();
  EXPECT_EQ(Doc().State, entities::keeper::KeeperStateInitFollower);
}

// The run: the jobs start at once; when the context ends the run waits for
// them, stops the instance, leaves the table and frees the lock.
TEST_F(KeeperLoop, TheRunStopsEverythingItStarted) {
  ASSERT_NO_FATAL_FAILURE(PutShard());
  ASSERT_NO_FATAL_FAILURE(InitializedNormalKeeper());
  auto states = std::make_shared<KeeperStates>();
  auto [rctx, cancel] = core::WithCancel(ctx_);
  std::thread run([&, c = rctx] { keeper_->Start(c, states); });
  bool up = false;
  for (int i = 0; i < 1200 && !up; ++i) {
    auto st = states->Get(keeper_->config()->Name);
    up = st && st->State == entities::keeper::StateWaitVelha;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(up) << "started and published";
  cancel();
  run.join();
  EXPECT_FALSE(Started());
  EXPECT_FALSE(states->Get(keeper_->config()->Name));
  auto again = keeper_->fileLock(*keeper_->config());
  EXPECT_TRUE(again) << "the lock is free";
}

// While velha's rewind holds the data directory the step starts nothing
// and says why, among the keeper's errors; once it is done, the next step
// starts the instance.
TEST_F(KeeperLoop, NothingStartsUnderVelhasRewindAndTheKeeperSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(PutShard());
  ASSERT_NO_FATAL_FAILURE(InitializedNormalKeeper());
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string dir = root_ + "/k1/postgres";
  fs::create_directories(dir + "/pg_velha");
  std::ofstream(dir + "/postmaster.pid") << holder << "\nvelhactl rewind\n";
  std::ofstream(dir + "/pg_velha/rewind.log") << "velhactl rewind: running pg_rewind\n";
  EXPECT_FALSE(keeper_->tact(ctx_));
  EXPECT_FALSE(Started());
  bool said = false;
  for (const auto& e : keeper_->Errors()) {
    said = said || e.Message.find("the instance is being rebuilt by velha, error: velhactl rewind (pid") == 0;
  }
  EXPECT_TRUE(said) << "the reason is among the keeper's errors";
  EXPECT_TRUE(fs::exists(dir + "/PG_VERSION"));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_NO_FATAL_FAILURE(StepWithoutVelha());
  EXPECT_TRUE(Started());
}

// A shutdown its clients keep waiting is made a fast one after the grace;
// the step after that starts the instance again.
TEST_F(KeeperLoop, AStuckShutdownIsMadeFastAndTheInstanceStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(PutShard());
  ASSERT_NO_FATAL_FAILURE(InitializedNormalKeeper());
  keeper_->WithShutdownGrace(core::Second);
  ASSERT_NO_FATAL_FAILURE(StepWithoutVelha());
  ASSERT_TRUE(Started());
  auto client = pg::connect::New(ctx_, keeper_->GetLocalSUConnParams().ConnString(), log_);
  ASSERT_TRUE(client) << client.error().Text();
  const long pid = PostmasterPid();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  for (int i = 0; i < 100 && !keeper_->pgm()->ShutdownPending(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(keeper_->pgm()->ShutdownPending());
  EXPECT_FALSE(keeper_->tact(ctx_));
  EXPECT_TRUE(Logged("the server is shutting down"));
  EXPECT_TRUE(Started()) << "within the grace the keeper waits";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE(keeper_->tact(ctx_));
  EXPECT_TRUE(Logged("the server's shutdown does not finish, stopping it fast"));
  EXPECT_FALSE(Started());
  (void)(*client)->Close(ctx_);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  ASSERT_NO_FATAL_FAILURE(StepWithoutVelha());
  EXPECT_TRUE(Started());
  EXPECT_NE(PostmasterPid(), pid);
}

// velha's reason for NODE_ERROR reaches the keeper's errors and so its
// status document.
TEST_F(KeeperLoop, VelhasReasonForANodeErrorIsPublished) {
  ASSERT_NO_FATAL_FAILURE(PutShard());
  ASSERT_NO_FATAL_FAILURE(InitializedNormalKeeper());
  ASSERT_NO_FATAL_FAILURE(StepWithoutVelha());
  auto run = [&](const std::string& sql, const std::string& db) {
    auto params = keeper_->GetLocalSUConnParams();
    params.Set("dbname", db);
    auto c = pg::connect::New(ctx_, params.ConnString(), log_);
    if (!c) return c.error();
    auto err = (*c)->Exec(ctx_, sql);
    (void)(*c)->Close(ctx_);
    return err;
  };
  ASSERT_FALSE(run("CREATE DATABASE velha_db", "postgres"));
  ASSERT_FALSE(run(std::string(testsupport::postgres::kVelhaDoubleSQL), "velha_db"));
  ASSERT_FALSE(run("CREATE ROLE velha_replication_user LOGIN PASSWORD 'velha-secret'", "postgres"));
  ASSERT_FALSE(run("INSERT INTO velha.node_status (id, leader_id, online, state, last_known_state, error) "
                   "VALUES (1, 2, true, 'NODE_ERROR', 'FOLLOWER', 'rewind failed: no route to the leader')",
                   "velha_db"));
  auto states = std::make_shared<KeeperStates>();
  EXPECT_FALSE(keeper_->UpdateKeeperInfo(ctx_, *states));
  auto doc = Doc();
  ASSERT_TRUE(doc.PostgresState);
  EXPECT_EQ(doc.PostgresState->State, entities::keeper::StateNodeError);
  bool said = false;
  for (const auto& e : doc.Errors) {
    said = said || e.Message == "velha reports the instance in NODE_ERROR, error: rewind failed: no route to the leader";
  }
  EXPECT_TRUE(said) << "the status document carries velha's reason";
}

}  // namespace
}  // namespace vvz::keeper
