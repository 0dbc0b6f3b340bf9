// Point-in-time restore of a leader: the restore flow against a recording
// instance manager, the removal of the restore settings from the stored
// shard document, the limit of failed restores, and the keeper's main step
// with a real (failing) restore command, on a real etcd and PostgreSQL 15.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "internal/cluster/errors.h"
#include "internal/cluster/test_fixture.h"
#include "internal/executables/executables.h"
#include "internal/keeper/keeper.h"
#include "internal/keeper/pitr.h"
#include "internal/keeper/test_config.h"
#include "internal/testsupport/net/free_port.h"
#include "internal/testsupport/postgres/process.h"

namespace vvz::keeper {
namespace {

namespace fs = std::filesystem;
using entities::cluster::User;
using entities::cluster::UserGroup;
using entities::shard::PITRConfig;

// Compares the whole parameter map for each case, so a stray extra key fails as surely as a
// missing one. Archive settings bring archive_command and archive_mode with them, and a target
// brings recovery_target_action and recovery_target_inclusive, however few of its own fields are
// set.
TEST(RecoveryOptions, ParametersFollowTheSettings) {
  using entities::shard::ArchiveRecoverySettings;
  using entities::shard::RecoveryTargetSettings;
  struct Case {
    const char* name;
    std::optional<ArchiveRecoverySettings> archive;
    std::optional<RecoveryTargetSettings> target;
    ParameterMap want;
  };
  // The two kinds of settings treat empty fields differently. An ArchiveRecoverySettings that is
  // present but empty still yields restore_command "" with archiving off, whereas a target yields
  // only the fields that are filled: the time alone gives three keys, not eight. The last case
  // fills the target by position, so reordering the fields of RecoveryTargetSettings would break
  // it.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, {}},
      {"empty restore command",
       ArchiveRecoverySettings{},
       std::nullopt,
       {{"restore_command", ""}, {"archive_command", "/bin/true"}, {"archive_mode", "off"}}},
      {"time only",
       std::nullopt,
       RecoveryTargetSettings{.RecoveryTargetTime = "2026-12-15 20:00:00+00"},
       {{"recovery_target_time", "2026-12-15 20:00:00+00"},
        {"recovery_target_action", "promote"},
        {"recovery_target_inclusive", "false"}}},
      {"every field",
       ArchiveRecoverySettings{.RestoreCommand = "cp /a/%f %p"},
       RecoveryTargetSettings{"immediate", "0/3000000", "before-upgrade", "2026-12-15", "1234", "latest"},
       {{"restore_command", "cp /a/%f %p"},
        {"archive_command", "/bin/true"},
        {"archive_mode", "off"},
        {"recovery_target", "immediate"},
        {"recovery_target_lsn", "0/3000000"},
        {"recovery_target_name", "before-upgrade"},
        {"recovery_target_time", "2026-12-15"},
        {"recovery_target_xid", "1234"},
        {"recovery_target_timeline", "latest"},
        {"recovery_target_action", "promote"},
        {"recovery_target_inclusive", "false"}}},
  };
  for (const auto& c : cases) {
    auto got = createRecoveryOptions(pgmanager::RecoveryModeRecovery, c.archive, c.target);
    EXPECT_EQ(got.RecoveryMode, pgmanager::RecoveryModeRecovery) << c.name;
    // RecoveryParameters is dereferenced in the "nothing" case too, so it must be set, to an empty
    // map, even when neither kind of settings is given.
    EXPECT_EQ(*got.RecoveryParameters, c.want) << c.name;
  }
}

// Records the calls; the restore leaves the node files a restored data
// directory holds.
class RecordingPITR final : public InitPITRManager {
 public:
  // The directory must be the keeper's own data directory: the keeper goes on to rewrite the files
  // that Restore leaves there.
  explicit RecordingPITR(std::string data_dir) : dataDir_(std::move(data_dir)) {}
  // Deletes nothing on disk, so any file that disappears during a test was removed by the keeper
  // itself.
  core::Error RemoveAll(const core::Context&) override {
    calls.push_back("RemoveAll");
    return {};
  }
  // The command and the failure mode are recorded before the error check, so failed attempts count
  // as well. With restoreError set, no file is written, as if the command had produced nothing.
  core::Error Restore(const core::Context&, const std::string& command, pgmanager::RestoreFailure f) override {
    calls.push_back("Restore");
    commands.push_back(command);
    failures.push_back(f);
    if (restoreError) return restoreError;
    fs::create_directories(dataDir_ + "/pg_velha");
    // These files describe a foreign node: three nodes, id 7, port 9999. A keeper with id 1 must
    // replace those values, while the line "other = 1" has to survive the rewrite.
    std::ofstream(dataDir_ + "/pg_velha/velha.conf") << "node_count=3\n";
    std::ofstream(dataDir_ + "/pg_velha/velha.state") << "node_id=7\nleader_id=7\ncrc=1\n";
    std::ofstream(dataDir_ + "/postgresql.velha.conf") << "velha.id = 7\nport = 9999\nother = 1\n";
    // An empty file is enough: PostgreSQL starts as a standby on the mere presence of
    // standby.signal.
    std::ofstream(dataDir_ + "/standby.signal") << "";
    return {};
  }
  void SetParameters(pgmanager::Parameters) override { calls.push_back("SetParameters"); }
  // Keeps the last options that were actually given. The flow later clears them with nullopt, and
  // that call must not wipe what the test wants to inspect.
  void SetRecoveryOptions(std::optional<pgmanager::RecoveryOptions> o) override {
    calls.push_back(o ? "SetRecoveryOptions(recovery)" : "SetRecoveryOptions(none)");
    if (o) recovery = *o;
  }
  core::Error StartTmpMerged(const core::Context&) override {
    calls.push_back("StartTmpMerged");
    return {};
  }
  core::Error StopIfStarted(const core::Context&, bool fast) override {
    calls.push_back(fast ? "StopIfStarted(fast)" : "StopIfStarted");
    return {};
  }
  core::Error WaitReady(const core::Context&, core::Duration) override {
    calls.push_back("WaitReady");
    return {};
  }
  // The timeout is kept so that a test can tell which setting of the shard it came from.
  core::Error WaitRecoveryDone(const core::Context&, core::Duration timeout) override {
    calls.push_back("WaitRecoveryDone");
    recoveryTimeout = timeout;
    return {};
  }

  // commands and failures grow together, one entry per Restore, so the same index in both belongs
  // to the same attempt. calls holds the order across all methods.
  std::vector<std::string> calls, commands;
  std::vector<pgmanager::RestoreFailure> failures;
  pgmanager::RecoveryOptions recovery;
  core::Duration recoveryTimeout{};
  // Empty means that Restore succeeds; once set, it fails every later Restore of this object.
  core::Error restoreError;

 private:
  std::string dataDir_;
};

// A leader whose velha answers that it leads a group with the configured
// quorum: nothing to change there.
class QuietVelha final : public VelhaGroup {
 public:
  core::Result<InstantStatus> GetVelhaStatus(const core::Context&, int64_t) override {
    InstantStatus s;
    s.State = entities::keeper::StateLeaderRW;
    return s;
  }
  core::Result<StatusConfig> GetVelhaStatusConfig(const core::Context&, const std::string&,
                                                  const std::string&) override {
    StatusConfig c;
    c.NQuorum = 2;
    return c;
  }
  core::Result<Membership> GetVelhaMembership(const core::Context&, const std::string&, const std::string&,
                                              int64_t) override {
    return Membership{.Leads = true, .Member = true};
  }
  core::Result<std::vector<InstantStatus>> GetVelhaFollowersStatuses(const core::Context&) override {
    return std::vector<InstantStatus>{};
  }
  // The setters accept any value and record nothing, so no test can tell from this class whether
  // they were called.
  core::Error SetNQuorumAndMinNodes(const core::Context&, int64_t, int64_t) override { return {}; }
  core::Error SetVelhaSyncStandbysMin(const core::Context&, int64_t) override { return {}; }
  core::Result<ParameterMap> CurrentVelhaConfig(const core::Context&) override { return ParameterMap{}; }
};

// Runs a real Keeper against the store of the base fixture, with everything on disk below one
// temporary directory. A test first stores a shard document with PutShard and a keeper document
// with NormalDoc, then drives the keeper either through handlePITRState with the recording manager
// or through tact with the keeper's real one.
class PITR : public cluster::testing::ClusterStoreTest {
 protected:
  void SetUp() override {
    // Must come first: the cluster name, store and logger used below belong to the base fixture.
    ClusterStoreTest::SetUp();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/keeper-pitr-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/home");
    auto port = testsupport::net::FreePort();
    ASSERT_TRUE(port);
    port_ = *port;
    rg_.MarloName = "shard-1";
    rg_.StorePrefix = "korvane/" + ClusterName() + "/velha/cluster";

    Config c = TestConfig(ClusterName(), rg_, 1, root_ + "/k1", "leader");
    c.PgPort = std::to_string(port_);
    auto k = Keeper::NewKeeper(c, std::make_shared<ClusterStoreView>(cs_), exec::NewFactory(), log_,
                               adapter::os::NewManager());
    ASSERT_TRUE(k) << k.error().Text();
    keeper_ = *k;
    const std::string home = root_ + "/home";
    // A fixed account keeps the test independent of the user database of the machine it runs on.
    // The lambda captures home by value because the keeper calls it after SetUp has returned.
    keeper_->WithAccountLookup(
        [home] { return core::Result<adapter::os::Account>(adapter::os::Account{"t", 0, 0, home}); });
    // Taken from the keeper's own manager, so a RecordingPITR built with it writes where the
    // keeper reads.
    dataDir_ = keeper_->pgm()->DataDir();
  }
  void TearDown() override {
    // The keeper goes first, then any server still running in its data directory is stopped, and
    // only then are the files deleted. The result of pg_ctl is ignored, since a test may never
    // have started a server.
    keeper_.reset();
    (void)testsupport::postgres::Run({executables::Path("pg_ctl"), "stop", "-D", root_ + "/k1/postgres", "-m",
                                      "immediate", "-w", "-o", pgmanager::kSocketDirOption});
    // Reaps the children that have already exited. WNOHANG ends the loop with 0 if the rest are
    // still running and with -1 if there are none left.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
    ClusterStoreTest::TearDown();
  }

  // Stores a new shard document and returns the same data, so a test can pass on what the store
  // holds. The nullopt stands where a previous version would go; a test that calls this a second
  // time deletes the old document first.
  ShardData PutShard(const PITRConfig& pitr) {
    entities::shard::ShardSpec spec;
    spec.PGParameters = entities::shard::PGParameters{{"shared_buffers", "16MB"}};
    spec.PGHBA = std::vector<std::string>{"host all all 127.0.0.1/32 scram-sha-256"};
    spec.DBWaitReadyTimeout = core::Second * 60;
    // Differs from the 60 seconds above on purpose of the checks: a recovery wait of 42 seconds
    // can only have come from SyncTimeout.
    spec.SyncTimeout = core::Second * 42;
    spec.PITRConfig = pitr;
    auto data = entities::shard::NewShardData(entities::shard::NewCluster("uid-1", spec));
    auto put = cs_->AtomicPutShardData(ctx_, rg_, data, std::nullopt);
    EXPECT_TRUE(put) << put.error().Text();
    return data;
  }
  // The id and uid match the keeper built in SetUp. ListenAddress is the value expected in place
  // of {{address}} in a restore command, and address and port reappear in the node files written
  // after a restore.
  KeeperInfo NormalDoc() {
    KeeperInfo info;
    info.ID = 1;
    info.UID = "keeper_1";
    info.State = entities::keeper::KeeperStateNormal;
    entities::keeper::PostgresState ps;
    ps.ListenAddress = "127.0.0.1";
    ps.Port = std::to_string(port_);
    info.PostgresState = ps;
    EXPECT_FALSE(cs_->PutKeeperInfo(ctx_, rg_, "keeper_1", info));
    return info;
  }
  // Yields nullopt both for absent settings and for a failed read, but a failed read also fails
  // the test, so it cannot pass for a removal.
  std::optional<PITRConfig> StoredPITR() {
    auto got = cs_->GetShardData(ctx_, rg_);
    EXPECT_TRUE(got);
    return got ? got->first.Cluster->Spec->PITRConfig : std::nullopt;
  }
  // A missing file reads as an empty string, which makes the content checks fail instead of
  // throwing.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Logged(const std::string& text) {
    for (const auto& e : log_->Entries()) {
      if (e.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string root_, dataDir_;
  int port_ = 0;
  RepGroup rg_;
  std::shared_ptr<Keeper> keeper_;
};

// The restore through the tool of the snapshot mode: the address put in
// for both placeholders, the data directory appended once, the data kept
// as asked, the tablespace directories of this shard made; then the node
// files describe this node alone, the keeper is "normal" and the restore
// settings are gone from the store.
TEST_F(PITR, ARestoreSucceedsAndRemovesTheRestoreSettings) {
  PITRConfig pitr;
  pitr.DataRestoreCommand = "pg_tidekeep restore --host {{address}} --from {{address}}";
  pitr.RestoreMode = "pg_tidekeep";
  pitr.DoNotRemovePgdata = true;
  pitr.ArchiveRecoverySettings = entities::shard::ArchiveRecoverySettings{.RestoreCommand = "cp /a/%f %p"};
  pitr.RecoveryTargetSettings = entities::shard::RecoveryTargetSettings{.RecoveryTargetName = "p1"};
  // The keeper's group is "shard-1" (MarloName in SetUp), so only the first entry concerns it.
  pitr.RgTablespaces = {{"shard-1", {{16400, "ts1", root_ + "/ts/one"}}}, {"shard-2", {{16401, "ts2", root_ + "/ts/two"}}}};
  ShardData data = PutShard(pitr);
  KeeperInfo info = NormalDoc();
  RecordingPITR pgm(dataDir_);
  QuietVelha velha;

  auto err = keeper_->handlePITRState(ctx_, data, info, pgm, velha);
  ASSERT_FALSE(err) << err.Text();

  // The server starts twice. The first start carries the recovery options and lasts until recovery
  // is done; the options are then cleared before the fast stop and the second start, so the
  // instance that stays up no longer runs with a recovery target.
  const std::vector<std::string> want_calls = {
      "SetParameters", "StopIfStarted(fast)", "Restore", "SetRecoveryOptions(recovery)", "StartTmpMerged",
      "WaitRecoveryDone", "SetRecoveryOptions(none)", "StopIfStarted(fast)", "StartTmpMerged", "WaitReady",
      "SetParameters"};
  EXPECT_EQ(pgm.calls, want_calls) << "no RemoveAll with doNotRemovePgdata";
  ASSERT_EQ(pgm.commands.size(), 1u);
  EXPECT_EQ(pgm.commands[0], "pg_tidekeep restore --host 127.0.0.1 --from 127.0.0.1 -D " + dataDir_);
  EXPECT_EQ(pgm.failures[0], pgmanager::RestoreFailure::KeepDataDir);
  EXPECT_EQ(pgm.recoveryTimeout, core::Second * 42);
  EXPECT_EQ(pgm.recovery.RecoveryParameters->at("recovery_target_name"), "p1");
  EXPECT_EQ(pgm.recovery.RecoveryParameters->at("restore_command"), "cp /a/%f %p");
  EXPECT_TRUE(fs::is_directory(root_ + "/ts/one"));
  // Masking with perms::all leaves the nine permission bits, which must be exactly 0700.
  EXPECT_EQ(fs::status(root_ + "/ts/one").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(root_ + "/ts/two")) << "another shard's tablespaces";
  EXPECT_FALSE(fs::exists(dataDir_ + "/standby.signal")) << "the backup's standby mode is not the restore's";

  // The recorded node_count=3 has become 1, with a single line for this node. The comparison stops
  // at "crc=" because the checksum itself is not pinned here.
  EXPECT_TRUE(Read(dataDir_ + "/pg_velha/velha.conf").starts_with("node_count=1\n1:127.0.0.1:25432:" +
                                                                  std::to_string(port_) + ":regular\ncrc="));
  EXPECT_TRUE(Read(dataDir_ + "/pg_velha/velha.state").starts_with("node_id=1\nleader_id=1\ncrc="));
  const std::string velha_conf = Read(dataDir_ + "/postgresql.velha.conf");
  // The newline is part of the searched text, so an id such as 12 would not match.
  EXPECT_NE(velha_conf.find("velha.id = 1\n"), std::string::npos) << velha_conf;
  EXPECT_NE(velha_conf.find("port = " + std::to_string(port_) + "\n"), std::string::npos) << velha_conf;
  EXPECT_NE(velha_conf.find("other = 1\n"), std::string::npos) << velha_conf;

  EXPECT_FALSE(StoredPITR()) << "restore settings removed";
  EXPECT_FALSE(data.Cluster->Spec->PITRConfig) << "and from the document in memory";
  auto doc = cs_->GetKeeperInfo(ctx_, rg_, "keeper_1");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->first.State, entities::keeper::KeeperStateNormal);
  EXPECT_FALSE(keeper_->dbLocalStateCopy().Initializing);
  EXPECT_EQ(keeper_->recoveryCounter().load(), 0);
}

// A restore of a full backup first empties the tablespace directories the
// instance's data directory links to, and nothing else: not a directory
// the backup names, not "/", not the data directory itself.
TEST_F(PITR, AFullRestoreEmptiesOnlyTheInstancesOwnTablespaces) {
  const std::string current = root_ + "/ts/current", other = root_ + "/ts/from-backup";
  // Nested as PostgreSQL lays out a tablespace, so emptying it has to be recursive.
  fs::create_directories(current + "/PG_15_202209061/16384");
  std::ofstream(current + "/PG_15_202209061/16384/16385") << "old rows";
  fs::create_directories(other + "/PG_15_202209061");
  std::ofstream(other + "/PG_15_202209061/keep") << "keep";
  fs::create_directories(dataDir_ + "/pg_tblspc");
  fs::create_directories(dataDir_ + "/inner");
  std::ofstream(dataDir_ + "/inner/file") << "x";
  // Four links, four cases: a real tablespace written with a trailing slash, the root directory, a
  // directory inside the data directory, and a target that does not exist. Only the first may be
  // emptied, and the last must not make the restore fail.
  fs::create_directory_symlink(current + "/", dataDir_ + "/pg_tblspc/16400");
  fs::create_directory_symlink("/", dataDir_ + "/pg_tblspc/16401");
  fs::create_directory_symlink(dataDir_ + "/inner", dataDir_ + "/pg_tblspc/16402");
  fs::create_directory_symlink(root_ + "/ts/gone", dataDir_ + "/pg_tblspc/16403");

  PITRConfig pitr;
  pitr.DataRestoreCommand = "pg_tidekeep restore -B /repo";
  pitr.RestoreMode = "pg_tidekeep";
  // The settings name this directory, but no link in pg_tblspc points to it, which is why its
  // content must stay.
  pitr.RgTablespaces = {{"shard-1", {{0, other, other}}}};
  ShardData data = PutShard(pitr);
  KeeperInfo info = NormalDoc();
  RecordingPITR pgm(dataDir_);
  QuietVelha velha;
  auto err = keeper_->handlePITRState(ctx_, data, info, pgm, velha);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(std::count(pgm.calls.begin(), pgm.calls.end(), "RemoveAll"), 1);

  EXPECT_TRUE(fs::is_directory(current));
  // Only the content goes; the directory itself remains.
  EXPECT_TRUE(fs::is_empty(current)) << "the instance's own tablespace";
  EXPECT_TRUE(fs::exists(other + "/PG_15_202209061/keep")) << "a directory of the backup is never removed";
  EXPECT_TRUE(fs::exists(dataDir_ + "/inner/file")) << "the data directory is the restore's to remove";
  EXPECT_TRUE(fs::exists("/bin/sh"));

  // An incremental backup restores in place: nothing is emptied.
  std::ofstream(current + "/again") << "new";
  pitr.DoNotRemovePgdata = true;
  // The first restore removed just the settings, so the shard document is still there and must go
  // before PutShard creates it anew. PutShard also refreshes data, whose settings the first run
  // cleared in memory.
  ASSERT_FALSE(cs_->DeleteShardData(ctx_, rg_));
  data = PutShard(pitr);
  RecordingPITR in_place(dataDir_);
  err = keeper_->handlePITRState(ctx_, data, info, in_place, velha);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(fs::exists(current + "/again"));
}

// Five failed restores in a row: the counter stops the keeper from trying
// again; the restore settings stay for the group's other keepers to wait on.
TEST_F(PITR, FiveFailedRestoresStopTheKeeper) {
  PITRConfig pitr;
  pitr.DataRestoreCommand = "restore-it %d";
  ShardData data = PutShard(pitr);
  KeeperInfo info = NormalDoc();
  RecordingPITR pgm(dataDir_);
  pgm.restoreError = core::New("exit status 1");
  QuietVelha velha;
  for (int i = 1; i <= 5; ++i) {
    ShardData copy = data;
    auto err = keeper_->handlePITRState(ctx_, copy, info, pgm, velha);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "failed to restore postgres database cluster: exit status 1");
    // Each failure adds exactly one, so the fifth brings the counter to kRecoveryCounterLimit.
    EXPECT_EQ(keeper_->recoveryCounter().load(), i);
    EXPECT_TRUE(keeper_->dbLocalStateCopy().Initializing) << "left for the next step to clean up";
  }
  EXPECT_EQ(pgm.commands.size(), 5u);
  EXPECT_EQ(pgm.commands[0], "restore-it %d") << "the manager expands the placeholders";
  EXPECT_EQ(pgm.failures[0], pgmanager::RestoreFailure::RemoveDataDir);
  EXPECT_EQ(std::count(pgm.calls.begin(), pgm.calls.end(), "RemoveAll"), 5);
  // Calls six and seven fail before reaching the manager, as the unchanged count of five commands
  // shows, and the refusal repeats rather than clearing the counter.
  for (int i = 0; i < 2; ++i) {
    auto err = keeper_->handlePITRState(ctx_, data, info, pgm, velha);
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::Is(err, ErrRecoveryCounterLimit));
    EXPECT_EQ(err.Text(), "recovery counter limit exceeded");
  }
  EXPECT_EQ(pgm.commands.size(), 5u) << "no further restore";
  EXPECT_TRUE(StoredPITR());
}

// The main step of a leader with restore settings and a failing restore
// command that is told to keep the data directory: the directory and what
// it holds survive every attempt, the unfinished attempt is cleaned up
// without wiping it, and after five attempts the publication reports the
// recovery error.
TEST_F(PITR, TheMainStepRetriesOnTheKeptDataDirectory) {
  // Uses the keeper's real manager, so the marker is added to a genuine data directory.
  ASSERT_FALSE(keeper_->pgm()->Init(ctx_, {}));
  std::ofstream(dataDir_ + "/marker") << "kept";
  PITRConfig pitr;
  // Prints before failing, so the error can be checked for the expanded %d, the exit status and
  // the captured output together.
  pitr.DataRestoreCommand = "echo restoring into %d; exit 3";
  pitr.DoNotRemovePgdata = true;
  PutShard(pitr);
  NormalDoc();
  for (int i = 1; i <= 5; ++i) {
    auto err = keeper_->tact(ctx_);
    ASSERT_TRUE(err) << i;
    EXPECT_NE(err.Text().find("error running DataRestoreCommand 'echo restoring into " + dataDir_ + "; exit 3': "
                              "exit status 3: stdout: restoring into " + dataDir_ + "\n"),
              std::string::npos)
        << err.Text();
    EXPECT_TRUE(fs::exists(dataDir_ + "/marker")) << i;
  }
  EXPECT_TRUE(Logged("db failed to initialize"));
  EXPECT_EQ(keeper_->recoveryCounter().load(), 5);
  auto err = keeper_->tact(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "recovery counter limit exceeded");
  EXPECT_TRUE(fs::exists(dataDir_ + "/marker"));

  // NormalDoc left the PostgreSQL state unset, so the recovery error read back was published by
  // the keeper.
  auto states = std::make_shared<KeeperStates>();
  (void)keeper_->UpdateKeeperInfo(ctx_, *states);
  auto doc = cs_->GetKeeperInfo(ctx_, rg_, "keeper_1");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->first.PostgresState);
  EXPECT_EQ(doc->first.PostgresState->State, entities::keeper::StateRecoveryError);
}

// The restore settings are removed by compare-and-swap; the rest of the
// shard document stays as it is.
TEST_F(PITR, RemovingTheRestoreSettingsKeepsTheRest) {
  PITRConfig pitr;
  pitr.DataRestoreCommand = "true";
  PutShard(pitr);
  ASSERT_FALSE(keeper_->removePITRConfig(ctx_));
  auto got = cs_->GetShardData(ctx_, rg_);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->first.Cluster->Spec->PITRConfig);
  // 42 seconds and 16MB are the values PutShard stored; finding them again shows that the swap
  // wrote back the full document.
  EXPECT_EQ(got->first.Cluster->Spec->SyncTimeout, core::Second * 42);
  EXPECT_EQ(got->first.Cluster->Spec->PGParameters->at("shared_buffers"), "16MB");
  ASSERT_FALSE(keeper_->removePITRConfig(ctx_)) << "nothing to remove is no failure";

  // Without a shard document every attempt fails; the last error is returned.
  ASSERT_FALSE(raw_->Delete(ctx_, "korvane/" + ClusterName(), true));
  auto err = keeper_->removePITRConfig(ctx_);
  ASSERT_TRUE(err);
  // Matched with core::Is, so the check does not depend on the wording of the error.
  EXPECT_TRUE(core::Is(err, cluster::ErrNoData)) << err.Text();
}

}  // namespace
}  // namespace vvz::keeper
