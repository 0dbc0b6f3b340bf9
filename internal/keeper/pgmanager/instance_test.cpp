#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "internal/keeper/pgmanager/instance_test_fixture.h"
#include "internal/exec/delegating_factory.h"
#include "internal/executables/executables.h"
#include "internal/keeper/pgmanager/versions.h"
#include "internal/pg/quote.h"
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

// Starts what the system's factory starts and counts the starts per program.
class CountingFactory final : public exec::DelegatingFactory {
 public:
  core::Result<exec::CommandPtr> NewCommand(const core::Context& ctx, std::string_view name,
                                            std::vector<std::string> args) const override {
    ++starts_[std::string(name)];
    return real_->NewCommand(ctx, name, std::move(args));
  }
  int Starts(const std::string& program) const { return starts_[program]; }

 private:
  mutable std::map<std::string, int> starts_;
};

// A keeper publishes the version at every step: the program runs once.
TEST_F(Instance, TheServerProgramsVersionIsReadOnce) {
  auto factory = std::make_shared<CountingFactory>();
  auto m = Manager::New(keeperDir_ + "/counted", info_, adapter::os::NewManager(), factory, connector_,
                        DefaultUsers(suPassword_, velhaPassword_));
  ASSERT_TRUE(m);
  for (int i = 0; i < 3; ++i) {
    auto version = (*m)->BinaryVersion(ctx_);
    ASSERT_TRUE(version) << version.error().Text();
    EXPECT_EQ(version->first, 15);
  }
  EXPECT_EQ(factory->Starts(executables::Postgres()), 1);
}

TEST_F(Instance, StartAndReloadApplyParameters) {
  InitAndStart();
  auto started = m_->IsStarted(ctx_);
  ASSERT_TRUE(started);
  EXPECT_TRUE(*started);
  EXPECT_EQ(m_->CurParameters(), BaseParameters());
  EXPECT_EQ(m_->CurHBA(), BaseHBA());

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

// No password reaches the server's environment, the postmaster's or a
// backend's: they are in password files of mode 0600, the superuser's
// outside the data directory, velha's in velha's own. Of the daemon's
// environment only the basics go along.
TEST_F(Instance, TheServersEnvironmentHoldsNoPassword) {
  struct Case {
    std::string name;
    std::string velha_password;
  };
  for (const auto& c : std::vector<Case>{{"both passwords", velhaPassword_}, {"velha without one", ""}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = keeperDir_ + "/" + (c.velha_password.empty() ? "trusted" : "passwords");
    auto m = Manager::New(dir, info_, adapter::os::NewManager(), exec::NewFactory(), connector_,
                          DefaultUsers(suPassword_, c.velha_password));
    ASSERT_TRUE(m);
    m_ = *m;
    started_.push_back(m_->DataDir());
    ASSERT_NO_FATAL_FAILURE(InitAndStart(false));
    // velha's directory is there from the next start on.
    std::filesystem::create_directories(m_->DataDir() + "/pg_velha");
    ASSERT_FALSE(m_->Restart(ctx_, true));
    ASSERT_FALSE(m_->WaitReady(ctx_, core::Second * 60));

    // The postmaster's environment as it was started, and what a backend
    // hands on to the programs it runs (a backend writes its title over
    // the start of its own, so /proc shows little of it).
    auto conn = connector_->Connect(ctx_, info_->GetLocalSUConnParams().ConnString());
    ASSERT_TRUE(conn) << conn.error().Text();
    std::string backend;
    ASSERT_FALSE((*conn)->QueryRow(ctx_, "SELECT pg_backend_pid()::text").Scan(backend));
    auto backend_own = EnvironmentOf(std::stol(backend));
    const std::string backend_env_file = dir + "/backend.env";
    ASSERT_FALSE((*conn)->Exec(ctx_, "COPY (SELECT 1) TO PROGRAM " + pg::QL("env > " + backend_env_file)));
    (void)(*conn)->Close(ctx_);
    std::vector<std::string> backend_env;
    {
      std::istringstream in(ReadFile(backend_env_file));
      for (std::string line; std::getline(in, line);) backend_env.push_back(line);
      std::sort(backend_env.begin(), backend_env.end());
    }
    struct Seen {
      std::string what;
      std::vector<std::string> env;
    };
    for (const auto& seen : {Seen{"postmaster", EnvironmentOf(PostmasterPid())},
                             Seen{"backend", backend_own},
                             Seen{"a backend's program", backend_env}}) {
      ASSERT_FALSE(seen.env.empty()) << seen.what;
      for (const auto& e : seen.env) {
        EXPECT_EQ(e.find(suPassword_), std::string::npos) << seen.what << ": " << e;
        EXPECT_EQ(e.find(velhaPassword_), std::string::npos) << seen.what << ": " << e;
        EXPECT_FALSE(e.starts_with("PGPASSWORD=") || e.starts_with("VELHA_REPLICATION_PASSWORD=")) << e;
      }
      if (seen.what == "backend") continue;
      auto kept = WithoutToolVariables(seen.env);
      std::erase_if(kept, [](const std::string& e) {
        for (const char* name : {"PATH=", "HOME=", "LANG=", "LANGUAGE=", "TZ=", "TMPDIR=", "LC_", "OLDPWD="}) {
          if (e.starts_with(name)) return true;
        }
        return false;
      });
      EXPECT_EQ(kept, std::vector<std::string>{"PGPASSFILE=" + dir + "/pgpass"}) << seen.what;
    }

    struct File {
      std::string path, content;
    };
    std::vector<File> files = {{dir + "/pgpass", "*:*:*:postgres:" + suPassword_ + "\n"}};
    if (!c.velha_password.empty()) {
      files[0].content += "*:*:*:velha_replication_user:" + c.velha_password + "\n";
      files.push_back({m_->DataDir() + "/pg_velha/passfile", "*:*:*:velha_replication_user:" + c.velha_password + "\n"});
    } else {
      EXPECT_FALSE(std::filesystem::exists(m_->DataDir() + "/pg_velha/passfile"));
    }
    for (const auto& f : files) {
      struct stat st {};
      ASSERT_EQ(::stat(f.path.c_str(), &st), 0) << f.path;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f.path;
      EXPECT_EQ(ReadFile(f.path), f.content) << f.path;
    }
    ASSERT_FALSE(m_->StopIfStarted(ctx_, true));
  }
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
  ASSERT_NO_FATAL_FAILURE(InstallVelhaDouble());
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

// The keeper asks its server's velha database every step: one session
// serves every question, and one that ended (its backend gone, as with a
// restart of the server) is made anew without an error reaching the caller.
TEST_F(Instance, OneSessionServesTheLocalVelhaQuestionsAndIsMadeAnewWhenItEnded) {
  InitAndStart();
  ASSERT_NO_FATAL_FAILURE(InstallVelhaDouble());
  ASSERT_FALSE(Exec("INSERT INTO velha.node_status (id, leader_id, state) VALUES (7, 7, 'LEADER_RW')", "velha_db"));
  const std::string sessions =
      "SELECT string_agg(pid::text, ',') FROM pg_stat_activity WHERE usename = 'velha_replication_user'";
  auto ask = [&] {
    auto status = m_->GetVelhaStatus(ctx_, 7);
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(status->State, entities::keeper::StateLeaderRW);
    auto why = m_->GetVelhaNodeError(ctx_, 7);
    ASSERT_TRUE(why) << why.error().Text();
    auto followers = m_->GetVelhaFollowersStatuses(ctx_);
    ASSERT_TRUE(followers) << followers.error().Text();
  };
  ASSERT_NO_FATAL_FAILURE(ask());
  auto first = Query(sessions);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_FALSE(first->empty());
  EXPECT_EQ(first->find(','), std::string::npos) << *first;
  ASSERT_NO_FATAL_FAILURE(ask());
  EXPECT_EQ(Query(sessions).value_or("?"), *first);

  ASSERT_FALSE(Exec("SELECT pg_terminate_backend(" + *first + ")"));
  ASSERT_NO_FATAL_FAILURE(ask());
  auto again = Query(sessions);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->empty());
  EXPECT_NE(*again, *first);
  EXPECT_EQ(again->find(','), std::string::npos) << *again;
}

// What a node says of its group: whether it leads (its own row) and
// whether another node is one of its members (any row), as the rows stand.
TEST_F(Instance, MembershipIsReadFromTheNodesOwnRowAndItsMembers) {
  InitAndStart();
  ASSERT_NO_FATAL_FAILURE(InstallVelhaDouble());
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

// The readiness waits end as soon as the server they waited for is gone,
// and velha's rewind holding the directory keeps every hand off it.
TEST_F(Instance, WaitsEndWithTheirServerAndVelhasRewindOwnsTheDirectory) {
  InitAndStart();
  ASSERT_NO_FATAL_FAILURE(InstallVelhaDouble());
  // Node 7 has no row: the wait would last its whole minute.
  const long pid = PostmasterPid();
  ASSERT_GT(pid, 0);
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  });
  auto err = m_->WaitLeaderReady(ctx_, 7, core::Second * 60);
  killer.join();
  EXPECT_EQ(err, ErrServerGone) << err.Text();
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);

  // velhactl's lock in the pid file, while it rebuilds the node.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::pause();
    ::_exit(0);
  }
  std::filesystem::create_directories(m_->DataDir() + "/pg_velha");
  std::ofstream(m_->DataDir() + "/postmaster.pid") << holder << "\nvelhactl rewind\n";
  std::ofstream(m_->DataDir() + "/pg_velha/rewind.log") << "a line\nvelhactl rewind: copying afresh\n";
  auto started = m_->IsStarted(ctx_);
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_FALSE(*started) << "no server runs under velha's lock";
  auto hold = m_->VelhaHold();
  ASSERT_TRUE(hold);
  EXPECT_EQ(*hold, fmt::format("velhactl rewind (pid {}) rebuilds the instance from its group's leader: "
                               "velhactl rewind: copying afresh",
                               holder));
  EXPECT_EQ(m_->RemoveAll(ctx_), ErrHeldByVelha);
  EXPECT_FALSE(m_->StopIfStarted(ctx_, true));
  EXPECT_TRUE(std::filesystem::exists(m_->DataDir() + "/PG_VERSION"));
  EXPECT_FALSE(m_->ShutdownPending());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_FALSE(m_->VelhaHold()) << "a lock of a process that is gone holds nothing";
}

// A smart shutdown that clients keep waiting is seen as one.
TEST_F(Instance, AShutdownUnderWayIsSeen) {
  InitAndStart();
  EXPECT_FALSE(m_->ShutdownPending());
  ConnParams params = info_->GetLocalSUConnParams();
  auto client = connector_->Connect(ctx_, params.ConnString());
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_EQ(::kill(static_cast<pid_t>(PostmasterPid()), SIGTERM), 0);
  EXPECT_TRUE(Eventually([&] { return m_->ShutdownPending(); }));
  auto started = m_->IsStarted(ctx_);
  EXPECT_TRUE(started && *started);
  EXPECT_FALSE(m_->Stop(ctx_, true));
  EXPECT_FALSE(m_->ShutdownPending());
  (void)(*client)->Close(ctx_);
}

}  // namespace
}  // namespace vvz::keeper::pgmanager
