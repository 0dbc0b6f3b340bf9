// Filling a data directory from a backup through a shell command and
// waiting for the recovery that follows, on a real PostgreSQL 15: a base
// backup made with pg_basebackup, WAL from an archive through the restore
// command, a target time between two sets of rows.

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "internal/exec/quote.h"
#include "internal/keeper/pgmanager/instance_test_fixture.h"
#include "internal/keeper/pgmanager/versions.h"
#include "internal/keeper/testmain/testmain.h"

namespace vvz::keeper::pgmanager {
namespace {

namespace fs = std::filesystem;
using testing::Instance;

class Restore : public Instance {
 protected:
  void SetUp() override {
    Instance::SetUp();
    archive_ = keeperDir_ + "/wal archive";
    backup_ = keeperDir_ + "/base backup";
    fs::create_directories(archive_);
  }

  // The source instance archives every WAL segment into archive_.
  void StartArchivingSource() {
    ASSERT_FALSE(m_->Init(ctx_, InitConfig{})) << "initdb";
    auto params = BaseParameters(false);
    params["archive_mode"] = "on";
    params["archive_command"] = "cp %p " + exec::ShellQuote(archive_) + "/%f";
    m_->SetParameters(params);
    auto hba = BaseHBA();
    hba.push_back("host replication all 127.0.0.1/32 scram-sha-256");
    m_->SetHBA(hba);
    auto err = m_->StartTmpMerged(ctx_);
    ASSERT_FALSE(err) << err.Text() << "\n" << ServerLog();
    ASSERT_FALSE(m_->WaitReady(ctx_, core::Second * 60));
  }

  void BaseBackup() {
    testsupport::postgres::RunOptions opts;
    opts.env = {{"PGPASSWORD", suPassword_}};
    auto out = testsupport::postgres::Run(
        {executables::Path("pg_basebackup"), "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "postgres", "-D",
         backup_, "-X", "none", "-c", "fast"},
        opts);
    ASSERT_TRUE(out) << out.error().Text();
    ASSERT_EQ(out->exit_code, 0) << out->err;
  }

  // Waits until the segment that holds everything written so far is in
  // the archive.
  void SwitchAndArchive() {
    auto seg = Query("SELECT pg_walfile_name(pg_switch_wal())");
    ASSERT_TRUE(seg) << seg.error().Text();
    ASSERT_TRUE(Eventually([&] { return fs::exists(archive_ + "/" + *seg); })) << *seg;
  }

  std::string archive_, backup_;
};

// The whole flow the leader's restore runs: the restore command copies the
// base backup into a data directory whose path needs quoting, the server
// replays the archive to the target time and promotes, and the wait sees
// recovery end. Rows written after the target are not there.
TEST_F(Restore, ABaseBackupIsRestoredToATargetTime) {
  ASSERT_NO_FATAL_FAILURE(StartArchivingSource());
  ASSERT_FALSE(Exec("CREATE TABLE probe(n int)"));
  ASSERT_FALSE(Exec("INSERT INTO probe SELECT generate_series(1, 10)"));
  ASSERT_NO_FATAL_FAILURE(BaseBackup());
  ASSERT_FALSE(Exec("INSERT INTO probe SELECT generate_series(11, 20)"));
  auto target = Query("SELECT clock_timestamp()::text");
  ASSERT_TRUE(target);
  // The next commit is certainly later than the target.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(Exec("INSERT INTO probe SELECT generate_series(21, 30)"));
  ASSERT_NO_FATAL_FAILURE(SwitchAndArchive());
  ASSERT_FALSE(m_->StopIfStarted(ctx_, true));

  // The restored instance: its own directory with a blank and a quote.
  auto r = NewManager(keeperDir_ + "/restored 'k'");
  ASSERT_TRUE(r);
  const std::string command = "cp -a " + exec::ShellQuote(backup_) + "/. %d && echo copied %% done";
  EXPECT_EQ(r->RestoreCommandLine(command),
            "cp -a " + exec::ShellQuote(backup_) + "/. " + exec::ShellQuote(r->DataDir()) + " && echo copied % done");
  ASSERT_FALSE(r->Restore(ctx_, command));
  struct stat st {};
  ASSERT_EQ(::stat(r->DataDir().c_str(), &st), 0);
  EXPECT_TRUE(fs::exists(r->DataDir() + "/PG_VERSION"));

  RecoveryOptions rec;
  rec.RecoveryMode = RecoveryModeRecovery;
  rec.RecoveryParameters = ParameterMap{{"restore_command", "cp " + exec::ShellQuote(archive_) + "/%f %p"},
                                        {"archive_command", "/bin/true"},
                                        {"archive_mode", "off"},
                                        {"recovery_target_time", *target},
                                        {"recovery_target_action", "promote"},
                                        {"recovery_target_inclusive", "false"}};
  r->SetParameters(BaseParameters(false));
  r->SetHBA(BaseHBA());
  r->SetRecoveryOptions(rec);
  auto err = r->StartTmpMerged(ctx_);
  ASSERT_FALSE(err) << err.Text();
  err = r->WaitRecoveryDone(ctx_, core::Second * 120);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(fs::exists(r->DataDir() + "/recovery.signal"));
  EXPECT_FALSE(r->GetIsInRecovery());
  m_ = r;  // Query speaks to the restored instance (same port)
  EXPECT_EQ(*Query("SELECT count(*)::text FROM probe"), "20");
  EXPECT_EQ(*Query("SELECT max(n)::text FROM probe"), "20");
  EXPECT_EQ(*Query("SELECT (pg_control_checkpoint()).timeline_id::text"), "2") << "promoted on a new timeline";

  // The recovery options cleared: the next start is a normal one.
  r->SetRecoveryOptions(std::nullopt);
  ASSERT_FALSE(r->Restart(ctx_, true));
  ASSERT_FALSE(r->WaitReady(ctx_, core::Second * 60));
  EXPECT_FALSE(fs::exists(r->DataDir() + "/recovery.signal"));
  EXPECT_EQ(*Query("SELECT pg_is_in_recovery()::text"), "false");
}

// A failing command: the error names the command line and holds both
// streams; the data directory is removed, unless the caller keeps it.
TEST_F(Restore, AFailedCommandRemovesOrKeepsTheDataDirectory) {
  const std::string command = "echo out-%d; echo err-%% >&2; echo %x; exit 1";
  auto err = m_->Restore(ctx_, command);
  ASSERT_TRUE(err);
  const std::string line = "echo out-" + m_->DataDir() + "; echo err-% >&2; echo %x; exit 1";
  EXPECT_EQ(err.Text(), "error running DataRestoreCommand '" + line + "': exit status 1: stdout: out-" +
                            m_->DataDir() + "\n%x\n, stderr: err-%\n");
  EXPECT_FALSE(fs::exists(m_->DataDir()));

  fs::create_directories(m_->DataDir());
  std::ofstream(m_->DataDir() + "/kept") << "data";
  err = m_->Restore(ctx_, "false", RestoreFailure::KeepDataDir);
  ASSERT_TRUE(err);
  EXPECT_TRUE(fs::exists(m_->DataDir() + "/kept"));

  // A parent that cannot be made: the creation error, and the removal tried.
  std::ofstream(keeperDir_ + "/file") << "x";
  auto blocked = NewManager(keeperDir_ + "/file/sub");
  err = blocked->Restore(ctx_, "true");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("cannot create data dir '" + blocked->DataDir() + "': ")) << err.Text();
}

// Credentials on a restore command's line or in its output never reach
// the error (which the keeper logs and publishes): the one masker hides them.
TEST_F(Restore, SecretsOfAFailedCommandAreMasked) {
  const std::string command =
      "PGPASSWORD=line-secret true --password=flag-secret; echo password=out-secret; "
      "echo secret_key=err-secret >&2; exit 3";
  for (const auto& err : {m_->Restore(ctx_, command), m_->RestoreTablespace(command, "n", "t")}) {
    ASSERT_TRUE(err);
    for (const char* secret : {"line-secret", "flag-secret", "out-secret", "err-secret"}) {
      EXPECT_EQ(err.Text().find(secret), std::string::npos) << secret << " in: " << err.Text();
    }
    EXPECT_NE(err.Text().find("PGPASSWORD=******"), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find("stdout: password=******"), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find("stderr: secret_key=******"), std::string::npos) << err.Text();
  }
}

// The tablespace command: "%n" and "%t" in one pass, quoted for the shell;
// a failure removes the data directory.
TEST_F(Restore, TheTablespaceCommandGetsItsValuesQuoted) {
  const std::string out = keeperDir_ + "/ts out";
  ASSERT_FALSE(m_->RestoreTablespace("printf '%s|%s' %n %t > " + exec::ShellQuote(out), "ts one", "/data/t'x"));
  EXPECT_EQ(ReadFile(out), "ts one|/data/t'x");
  fs::create_directories(m_->DataDir());
  auto err = m_->RestoreTablespace("echo %n; exit 2", "a;b", "t");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "error running TablespaceRestoreCommand 'echo 'a;b'; exit 2': exit status 2: stdout: a;b\n, "
                        "stderr: ");
  EXPECT_FALSE(fs::exists(m_->DataDir()));
}

// Cancelling the caller's context kills the shell.
TEST_F(Restore, CancellingTheContextEndsTheCommand) {
  auto [cctx, cancel] = core::WithCancel(ctx_);
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  auto err = m_->Restore(cctx, "sleep 60");
  canceller.join();
  EXPECT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(fs::exists(m_->DataDir()));
}

// A server that stays in recovery: a time-out ends the wait with its
// error, and so does the end of the caller's context; a server that cannot
// be asked counts as still recovering.
TEST_F(Restore, TheRecoveryWaitIsBoundedAndCancellable) {
  ASSERT_NO_FATAL_FAILURE(InitAndStart(false));
  ASSERT_FALSE(m_->StopIfStarted(ctx_, true));
  std::ofstream(m_->DataDir() + "/standby.signal") << "";
  ASSERT_FALSE(m_->StartTmpMerged(ctx_));
  ASSERT_FALSE(m_->WaitReady(ctx_, core::Second * 60));
  ASSERT_TRUE(m_->GetIsInRecovery());
  ASSERT_FALSE(fs::exists(m_->DataDir() + "/recovery.signal"));

  auto start = std::chrono::steady_clock::now();
  auto err = m_->WaitRecoveryDone(ctx_, core::Second * 3);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, ErrTimeoutWaitingForRecovery));
  EXPECT_EQ(err.Text(), "timeout waiting for db recovery");
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::seconds(10));

  // No time-out: only the context ends it.
  auto [cctx, cancel] = core::WithCancel(ctx_);
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    c();
  });
  start = std::chrono::steady_clock::now();
  err = m_->WaitRecoveryDone(cctx, core::Duration());
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_FALSE(core::Is(err, ErrTimeoutWaitingForRecovery)) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  ASSERT_FALSE(m_->StopIfStarted(ctx_, true));
  EXPECT_TRUE(m_->GetIsInRecovery()) << "no server to ask";
}

}  // namespace
}  // namespace vvz::keeper::pgmanager
