#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <regex>

#include "internal/keeper/pgmanager/instance_test_fixture.h"
#include "internal/keeper/pgmanager/versions.h"
#include "internal/testsupport/postgres/postgres.h"
#include "internal/testsupport/postgres/velha_double.h"
#include "internal/keeper/testmain/testmain.h"

namespace vvz::keeper::pgmanager {
namespace {

using testing::Instance;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

std::vector<std::string> EnvironmentOf(long pid) {
  std::string raw = testsupport::postgres::ReadProcFile("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What pg_ctl (PGDATA, the grandparent's pid, Debian's directories) and the
// shell it starts the server with (PWD, SHLVL, _) put into the environment.
std::vector<std::string> WithoutToolVariables(std::vector<std::string> env) {
  static const char* tool[] = {"PGDATA=", "PG_GRANDPARENT_PID=", "PGLOCALEDIR=", "PGSYSCONFDIR=", "PWD=", "SHLVL=",
                               "_="};
  std::erase_if(env, [](const std::string& e) {
    return std::any_of(std::begin(tool), std::end(tool), [&](const char* t) { return e.rfind(t, 0) == 0; });
  });
  return env;
}

TEST_F(Instance, InitCreatesACompleteDataDirectoryAndReportsItsVersions) {
  auto initialized = m_->IsInitialized(ctx_);
  ASSERT_TRUE(initialized);
  EXPECT_FALSE(*initialized);
  // No data directory at all: pg_ctl answers 4, which is no running instance.
  auto started = m_->IsStarted(ctx_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), ErrUnknownPostgresState);
  EXPECT_FALSE(m_->StopIfStarted(ctx_, true));

  ASSERT_FALSE(m_->Init(ctx_, InitConfig{.Locale = "C", .Encoding = "UTF8", .DataChecksums = true}));
  initialized = m_->IsInitialized(ctx_);
  ASSERT_TRUE(initialized) << initialized.error().Text();
  EXPECT_TRUE(*initialized);
  started = m_->IsStarted(ctx_);
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_FALSE(*started);

  auto version = m_->PGDataVersion();
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ(*version, std::pair(15, 0));
  auto binary = m_->BinaryVersion(ctx_);
  ASSERT_TRUE(binary) << binary.error().Text();
  EXPECT_EQ(binary->first, 15);

  // The identifier is the one the server's own tool reads.
  auto id = m_->GetSystemdID();
  ASSERT_TRUE(id) << id.error().Text();
  auto bin = testsupport::postgres::BinDir();
  ASSERT_TRUE(bin) << bin.error().Text();
  auto control = testsupport::postgres::RunChecked({*bin + "/pg_controldata", m_->DataDir()});
  ASSERT_TRUE(control) << control.error().Text();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(*control, match, std::regex("Database system identifier: +([0-9]+)")));
  EXPECT_EQ(*id, match[1].str());
  EXPECT_TRUE(std::regex_search(*control, std::regex("Data page checksum version: +1\n"))) << *control;

  // A second initdb over the complete directory fails and deletes nothing.
  auto err = m_->Init(ctx_, InitConfig{});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("exists but is not empty"), std::string::npos) << err.Text();
  initialized = m_->IsInitialized(ctx_);
  ASSERT_TRUE(initialized);
  EXPECT_TRUE(*initialized);

  ASSERT_FALSE(m_->RemoveAll(ctx_));
  EXPECT_FALSE(std::filesystem::exists(m_->DataDir()));
  EXPECT_FALSE(m_->RemoveAll(ctx_));
}

TEST_F(Instance, StartPassesOnlyThePasswordsAndReloadAppliesParameters) {
  InitAndStart();
  auto started = m_->IsStarted(ctx_);
  ASSERT_TRUE(started);
  EXPECT_TRUE(*started);
  EXPECT_EQ(m_->CurParameters(), BaseParameters());
  EXPECT_EQ(m_->CurHBA(), BaseHBA());

  // pg_ctl got exactly the two password variables: the server's
  // environment is those and what pg_ctl and its shell add themselves.
  EXPECT_EQ(WithoutToolVariables(EnvironmentOf(PostmasterPid())),
            (std::vector<std::string>{"PGPASSWORD=" + suPassword_, "VELHA_REPLICATION_PASSWORD=" + velhaPassword_}));
  EXPECT_EQ(Query("SHOW unix_socket_directories").value_or("?"), "/tmp");

  auto files = m_->GetConfigFilePGParameters();
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(files->at("port"), std::to_string(port_));
  EXPECT_EQ(files->at("log_filename"), "server.log");

  auto required = m_->IsRestartRequired(ctx_, {}, false);
  ASSERT_TRUE(required) << required.error().Text();
  EXPECT_FALSE(*required);

  // A reloadable parameter: reload is enough.
  auto params = BaseParameters();
  params["work_mem"] = "5MB";
  m_->SetParameters(params);
  ASSERT_FALSE(m_->Reload(ctx_));
  EXPECT_EQ(m_->CurParameters(), params);
  EXPECT_TRUE(Eventually([&] { return Query("SHOW work_mem").value_or("") == "5MB"; }));
  required = m_->IsRestartRequired(ctx_, {"work_mem"}, false);
  ASSERT_TRUE(required);
  EXPECT_FALSE(*required);

  // One that needs a restart: the server says so, whatever names we pass.
  params["shared_buffers"] = "24MB";
  m_->SetParameters(params);
  ASSERT_FALSE(m_->Reload(ctx_));
  EXPECT_TRUE(Eventually([&] {
    auto r = m_->IsRestartRequired(ctx_, {}, false);
    return r && *r;
  }));
  ASSERT_FALSE(m_->Restart(ctx_, true));
  ASSERT_FALSE(m_->WaitReady(ctx_, core::Second * 60));
  EXPECT_EQ(Query("SHOW shared_buffers").value_or(""), "24MB");
  required = m_->IsRestartRequired(ctx_, {"shared_buffers"}, false);
  ASSERT_TRUE(required);
  EXPECT_FALSE(*required);
}

TEST_F(Instance, StartInheritsTheEnvironmentWhenAPasswordIsEmpty) {
  auto users = DefaultUsers(suPassword_, "");
  auto m = Manager::New(keeperDir_, info_, adapter::os::NewManager(), exec::NewFactory(), connector_, users);
  ASSERT_TRUE(m);
  m_ = *m;
  InitAndStart();
  auto env = EnvironmentOf(PostmasterPid());
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("PGPASSWORD=", 0) == 0; }),
            0);
  EXPECT_GT(env.size(), 2u);
  // The daemon's own environment, nothing added.
  EXPECT_NE(std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }),
            env.end());
}

TEST_F(Instance, StopMakesACheckpointOnAPrimaryOutsidePrePromoteMode) {
  struct Case {
    const char* name;
    const char* pre_promote;
    size_t forced_checkpoints;
  };
  const Case cases[] = {{"pre-promote mode on", "on", 0}, {"primary", "off", 1}};
  ASSERT_FALSE(m_->Init(ctx_, InitConfig{}));
  m_->SetHBA(BaseHBA());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = BaseParameters();
    params["korvane.pre_promote_mode"] = c.pre_promote;
    m_->SetParameters(params);
    std::filesystem::remove_all(m_->DataDir() + "/log");
    ASSERT_FALSE(m_->StartTmpMerged(ctx_)) << ServerLog();
    ASSERT_FALSE(m_->WaitReady(ctx_, core::Second * 60));
    ASSERT_FALSE(m_->Stop(ctx_, false));
    auto started = m_->IsStarted(ctx_);
    ASSERT_TRUE(started);
    EXPECT_FALSE(*started);
    const std::string log = ServerLog();
    EXPECT_EQ(Count(log, "checkpoint starting: immediate force wait"), c.forced_checkpoints) << log;
    EXPECT_EQ(Count(log, "checkpoint starting: shutdown immediate"), 1u) << log;
  }
  // Stopping what does not run succeeds without a stop.
  EXPECT_FALSE(m_->StopIfStarted(ctx_, true));
}

TEST_F(Instance, AKilledPostmasterIsSeenAsStopped) {
  InitAndStart();
  const long pid = PostmasterPid();
  ASSERT_GT(pid, 0);
  std::vector<long> children;
  {
    std::istringstream in(testsupport::postgres::ReadProcFile("/proc/" + std::to_string(pid) + "/task/" +
                                                              std::to_string(pid) + "/children"));
    for (long child; in >> child;) children.push_back(child);
  }
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !testsupport::postgres::ProcessAlive(pid); }));
  // Orphaned servers are ours to reap (see the tests' main).
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  for (long child : children) ::kill(static_cast<pid_t>(child), SIGKILL);
  ASSERT_TRUE(Eventually([&] {
    return std::none_of(children.begin(), children.end(), [](long c) { return testsupport::postgres::ProcessAlive(c); });
  }));

  auto started = m_->IsStarted(ctx_);
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_FALSE(*started);
  EXPECT_FALSE(m_->StopIfStarted(ctx_, true));
  // It comes back over the stale lock file.
  ASSERT_FALSE(m_->StartTmpMerged(ctx_)) << ServerLog();
  ASSERT_FALSE(m_->WaitReady(ctx_, core::Second * 60));
  EXPECT_EQ(Query("select 1").value_or(""), "1");
}

TEST_F(Instance, RecoveryConfigurationIsReadBackByTheServer) {
  ASSERT_FALSE(m_->Init(ctx_, InitConfig{}));
  auto params = BaseParameters();
  // velha stays out while the instance recovers from an archive.
  params["shared_preload_libraries"] = "korvane, velha";
  m_->SetParameters(params);
  m_->SetHBA(BaseHBA());
  const std::string archive = keeperDir_ + "/archive of it's";
  std::filesystem::create_directory(archive);
  const std::string restore = "test -f \"" + archive + "/%f\" && cp \"" + archive + "/%f\" %p";
  m_->SetRecoveryOptions(RecoveryOptions{RecoveryModeRecovery, ParameterMap{{"restore_command", restore}}});
  ASSERT_FALSE(m_->StartTmpMerged(ctx_)) << ServerLog();
  ASSERT_FALSE(m_->WaitReady(ctx_, core::Second * 60));

  EXPECT_EQ(Query("SHOW restore_command").value_or(""), restore);
  EXPECT_EQ(Query("SHOW shared_preload_libraries").value_or(""), "korvane");
  // Archive recovery ran to its end: a new timeline, the signal file gone.
  EXPECT_TRUE(Eventually([&] { return Query("select timeline_id from pg_control_checkpoint()").value_or("") == "2"; }))
      << ServerLog();
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(m_->DataDir() + "/recovery.signal"); }));
  EXPECT_EQ(m_->CurRecoveryOptions()->RecoveryMode, RecoveryModeRecovery);

  // Cleared options: the next write has no recovery settings any more.
  m_->SetRecoveryOptions(std::nullopt);
  ASSERT_FALSE(m_->Reload(ctx_));
  EXPECT_TRUE(Eventually([&] { return Query("SHOW restore_command").value_or("?").empty(); }));
  EXPECT_FALSE(std::filesystem::exists(m_->DataDir() + "/recovery.signal"));
  EXPECT_EQ(m_->CurRecoveryOptions(), NewRecoveryOptions());
}

TEST_F(Instance, StartDropsTheKeepersSettingsFromAutoConf) {
  InitAndStart();
  ASSERT_FALSE(Exec("ALTER SYSTEM SET primary_conninfo = 'host=127.0.0.1 port=1'"));
  ASSERT_FALSE(Exec("ALTER SYSTEM SET work_mem = '6MB'"));
  ASSERT_FALSE(m_->Stop(ctx_, true));
  ASSERT_FALSE(m_->Start(ctx_));
  ASSERT_FALSE(m_->WaitReady(ctx_, core::Second * 60));
  EXPECT_EQ(Query("SHOW primary_conninfo").value_or("?"), "");
  EXPECT_EQ(Query("SHOW work_mem").value_or(""), "6MB");
  const std::string auto_conf = ReadFile(m_->DataDir() + "/postgresql.auto.conf");
  EXPECT_EQ(auto_conf.find("primary_conninfo"), std::string::npos) << auto_conf;
}

TEST_F(Instance, RestartCheckNeedsTheCSNSettingExceptOnAReferee) {
  InitAndStart(/*korvane=*/false);
  auto required = m_->IsRestartRequired(ctx_, {}, false);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().Text().rfind("query: \"SET enable_csn_visibility to off\" error: ", 0), 0u)
      << required.error().Text();
  auto files = m_->GetConfigFilePGParameters();
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().Text().rfind("query: \"SET enable_csn_visibility to off\" error: ", 0), 0u);

  // A referee asks its velha database as the replication user.
  ASSERT_FALSE(Exec("CREATE ROLE velha_replication_user LOGIN PASSWORD '" + velhaPassword_ + "'"));
  ASSERT_FALSE(Exec("CREATE DATABASE velha_db"));
  required = m_->IsRestartRequired(ctx_, {}, true);
  ASSERT_TRUE(required) << required.error().Text();
  EXPECT_FALSE(*required);
  EXPECT_FALSE(m_->WaitRefereeReady(ctx_, core::Second * 30));
}

TEST_F(Instance, WaitLeaderReadyPollsUntilTheNodeIsAWritableLeader) {
  InitAndStart();
  ASSERT_FALSE(Exec("CREATE DATABASE velha_db"));
  // The extension's SQL face with states the test sets itself.
  ASSERT_FALSE(Exec(std::string(testsupport::postgres::kVelhaDoubleSQL), "velha_db"));
  ASSERT_FALSE(Exec("CREATE ROLE velha_replication_user LOGIN PASSWORD '" + velhaPassword_ + "'"));
  // No row for the node yet: the status query fails and the wait goes on;
  // then a read-only leader, still waiting; then the writable leader.
  std::atomic<bool> done{false};
  std::thread promoter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    (void)Exec("INSERT INTO velha.node_status (id, leader_id, state) VALUES (7, 7, 'LEADER_RO')", "velha_db");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_FALSE(done.load());
    (void)Exec("UPDATE velha.node_status SET state = 'LEADER_RW' WHERE id = 7", "velha_db");
  });
  auto err = m_->WaitLeaderReady(ctx_, 7, core::Second * 60);
  done = true;
  promoter.join();
  EXPECT_FALSE(err) << err.Text();
  auto status = m_->GetVelhaStatus(ctx_, 7);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->State, entities::keeper::StateLeaderRW);
  EXPECT_EQ(status->LeaderID, 7);

  // Without time there is no check at all.
  EXPECT_EQ(m_->WaitLeaderReady(ctx_, 7, core::Duration()), ErrTimeoutWaitingForDBReady);
  EXPECT_EQ(m_->WaitRefereeReady(ctx_, core::Duration()), ErrTimeoutWaitingForDBReady);
  // A node the view does not hold keeps the wait going to its deadline.
  EXPECT_EQ(m_->WaitLeaderReady(ctx_, 8, core::Millisecond * 1600), ErrTimeoutWaitingForDBReady);
  // A zero time-out of WaitReady waits as long as the caller does.
  auto [cctx, cancel] = core::WithTimeout(ctx_, core::Millisecond * 1500);
  EXPECT_FALSE(m_->WaitReady(cctx, core::Duration()));
  cancel();
}

// What a node says of its group: whether it leads (its own row) and
// whether another node is one of its members (any row), as the rows stand.
TEST_F(Instance, MembershipIsReadFromTheNodesOwnRowAndItsMembers) {
  InitAndStart();
  ASSERT_FALSE(Exec("CREATE DATABASE velha_db"));
  ASSERT_FALSE(Exec(std::string(testsupport::postgres::kVelhaDoubleSQL), "velha_db"));
  ASSERT_FALSE(Exec("CREATE ROLE velha_replication_user LOGIN PASSWORD '" + velhaPassword_ + "'"));
  ASSERT_FALSE(Exec("UPDATE velha.local_config SET id = 1", "velha_db"));
  struct Case {
    const char* name;
    const char* rows;  // (id, leader_id, state) of velha.node_status
    Membership want;
  };
  const std::vector<Case> cases = {
      {"a group of one after a restore", "(1, 1, 'LEADER_RW')", {.Leads = true, .Member = false}},
      {"the node is counted", "(1, 1, 'LEADER_RW'), (2, 1, 'FOLLOWER')", {.Leads = true, .Member = true}},
      {"a read-only leader", "(1, 1, 'LEADER_RO')", {.Leads = true, .Member = false}},
      {"a follower", "(1, 3, 'FOLLOWER'), (3, 3, 'LEADER_RW')", {.Leads = false, .Member = false}},
      {"a leader row of another leader", "(1, 3, 'LEADER_RW')", {.Leads = false, .Member = false}},
      {"a node in error", "(1, 1, 'NODE_ERROR'), (2, 1, 'FOLLOWER')", {.Leads = false, .Member = true}},
      {"no rows", "", {.Leads = false, .Member = false}},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(Exec("DELETE FROM velha.node_status", "velha_db"));
    if (*c.rows) {
      ASSERT_FALSE(Exec(std::string("INSERT INTO velha.node_status (id, leader_id, state) VALUES ") + c.rows,
                        "velha_db"));
    }
    auto got = m_->GetVelhaMembership(ctx_, "127.0.0.1", std::to_string(port_), 2);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A node that cannot be asked gives an error, never an answer.
  auto closed = testsupport::net::FreePort();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(m_->GetVelhaMembership(ctx_, "127.0.0.1", std::to_string(*closed), 2));
}

TEST_F(Instance, RemoveAllRefusesARunningInstance) {
  InitAndStart();
  EXPECT_EQ(m_->RemoveAll(ctx_), ErrInstanceActive);
  auto initialized = m_->IsInitialized(ctx_);
  ASSERT_TRUE(initialized);
  EXPECT_TRUE(*initialized);
}

// A data directory the keeper cannot use gives a clear error and nothing of
// it is changed or deleted.
TEST_F(Instance, AnUnreadableDataDirectoryIsReportedAndKept) {
  std::filesystem::create_directory(m_->DataDir());
  std::ofstream(m_->DataDir() + "/PG_VERSION") << "15\n";
  ASSERT_EQ(::chmod(m_->DataDir().c_str(), 0), 0);
  auto initialized = m_->IsInitialized(ctx_);
  ASSERT_FALSE(initialized);
  EXPECT_EQ(initialized.error().Text(), "stat " + m_->DataDir() + "/PG_VERSION: permission denied");

  auto err = m_->Init(ctx_, InitConfig{});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("initdb"), std::string::npos) << err.Text();
  err = m_->RemoveAll(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to retrieve instance state: stat ", 0), 0u) << err.Text();
  ASSERT_EQ(::chmod(m_->DataDir().c_str(), 0700), 0);
  EXPECT_EQ(ReadFile(m_->DataDir() + "/PG_VERSION"), "15\n");
}

TEST_F(Instance, ADataDirectoryOfAnotherUserIsReportedAndKept) {
  const std::string& foreign = testmain::ForeignKeeperDir();
  if (foreign.empty()) GTEST_SKIP() << "only a test started as root can make a directory of another user";
  auto m = NewManager(foreign);
  ASSERT_TRUE(m);
  m->SetParameters(BaseParameters());
  m->SetHBA(BaseHBA());

  auto err = m->Init(ctx_, InitConfig{});
  ASSERT_TRUE(err);
  err = m->StartTmpMerged(ctx_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("postgresql.conf"), std::string::npos) << err.Text();
  err = m->Start(ctx_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("the data directory " + m->DataDir() + " belongs to uid 0, the instance runs as uid " +
                            std::to_string(::geteuid())),
            std::string::npos)
      << err.Text();
  EXPECT_EQ(ReadFile(m->DataDir() + "/PG_VERSION"), "15\n");
  EXPECT_FALSE(std::filesystem::exists(m->DataDir() + "/postgresql.conf"));
}

}  // namespace
}  // namespace vvz::keeper::pgmanager
