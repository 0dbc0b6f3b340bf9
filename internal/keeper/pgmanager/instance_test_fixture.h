/*
 * Runs each test against a PostgreSQL server of its own, under a fresh directory in /tmp, and
 * removes both afterwards. SetUp picks the passwords and port and builds the connection info
 * before the manager, which takes that info. A test then usually calls InitAndStart, sends SQL
 * through Query or Exec, and polls with Eventually for effects that arrive later. Data directories
 * collected in started_ tell TearDown which servers to stop before the files go.
 */
#pragma once
// A real PostgreSQL 15 instance driven by the manager under test: its own
// keeper directory, a free loopback port, the installation's server tools.
// Whatever the test leaves running is stopped at the end.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "internal/adapter/os/manager.h"
#include "internal/executables/executables.h"
#include "internal/keeper/pgmanager/manager.h"
#include "internal/keeper/pgmanager/test_fixture.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/connect/conn.h"
#include "internal/testsupport/net/free_port.h"
#include "internal/testsupport/postgres/process.h"
#include "internal/testsupport/postgres/velha_double.h"

namespace vvz::keeper::pgmanager::testing {

// Only lowercase letters and digits come out, so a generated password can stand inside an SQL
// literal or a password file line without escaping. The 36 in the modulus is the length of chars
// and must change with it.
inline std::string RandomText(size_t n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* chars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(chars[rng() % 36]);
  return out;
}

class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/keeper-pg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    keeperDir_ = tmpl;
    suPassword_ = RandomText(20);
    velhaPassword_ = RandomText(20);
    auto port = testsupport::net::FreePort();
    ASSERT_TRUE(port) << port.error().Text();
    port_ = *port;
    info_ = std::make_shared<StaticConnectInfo>(std::to_string(port_), "postgres", suPassword_,
                                                "velha_replication_user", velhaPassword_);
    m_ = NewManager(keeperDir_);
    ASSERT_TRUE(m_);
  }

  void TearDown() override {
    // Whatever the test did, no server outlives it.
    for (const auto& dir : started_) {
      (void)testsupport::postgres::Run(
          {executables::Path("pg_ctl"), "stop", "-D", dir, "-m", "immediate", "-w", "-o", kSocketDirOption});
    }
    // Servers whose pg_ctl has ended are children of the tests' process.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(keeperDir_, ec);
  }

  ManagerPtr NewManager(const std::string& keeper_dir) {
    auto m = Manager::New(keeper_dir, info_, adapter::os::NewManager(), exec::NewFactory(),
                          pg::connect::NewConnector(logger::silent::New()),
                          DefaultUsers(suPassword_, velhaPassword_));
    EXPECT_TRUE(m) << m.error().Text();
    if (!m) return nullptr;
    // Registered before anything is started, so a test that fails halfway still gets its server
    // stopped. A test that calls Manager::New itself has to add its directory here if it starts a
    // server.
    started_.push_back((*m)->DataDir());
    return *m;
  }

  static std::vector<User> DefaultUsers(const std::string& su_password, const std::string& velha_password) {
    // The qualification is needed: this member hides the namespace's function of the same name.
    // The index below relies on the replication user being second in that list.
    auto users = testing::DefaultUsers(su_password);
    users[1].Password = velha_password;
    return users;
  }

  // What every instance of these tests runs with.
  ParameterMap BaseParameters(bool korvane = true) const {
    // log_directory is relative to the data directory; together with log_filename it gives the
    // path ServerLog reads.
    ParameterMap p{{"port", std::to_string(port_)},
                   {"listen_addresses", "127.0.0.1"},
                   {"shared_buffers", "16MB"},
                   {"logging_collector", "on"},
                   {"log_directory", "log"},
                   {"log_filename", "server.log"},
                   {"log_checkpoints", "on"}};
    if (korvane) p["shared_preload_libraries"] = "korvane";
    return p;
  }
  static std::vector<std::string> BaseHBA() {
    return {"local all all scram-sha-256", "host all all 127.0.0.1/32 scram-sha-256"};
  }

  // initdb, the wanted settings, start and wait for it.
  void InitAndStart(bool korvane = true) {
    // A fatal assertion leaves only this helper, so a caller that must not go on wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_FALSE(m_->Init(ctx_, InitConfig{})) << "initdb";
    m_->SetParameters(BaseParameters(korvane));
    m_->SetHBA(BaseHBA());
    auto err = m_->StartTmpMerged(ctx_);
    ASSERT_FALSE(err) << err.Text() << "\n" << ServerLog();
    ASSERT_FALSE(m_->WaitReady(ctx_, core::Second * 60));
  }

  std::string ServerLog() const { return ReadFile(m_->DataDir() + "/log/server.log"); }
  // A file that cannot be opened reads as an empty string, not as an error.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The first column of the first row, as text.
  core::Result<std::string> Query(const std::string& sql, const std::string& db = "postgres") {
    ConnParams params = info_->GetLocalSUConnParams();
    params.Set("dbname", db);
    auto conn = connector_->Connect(ctx_, params.ConnString());
    if (!conn) return core::Fail(conn.error());
    std::string out;
    // The error is kept until the session is closed, so a failed query leaves no connection behind
    // either.
    auto err = (*conn)->QueryRow(ctx_, sql).Scan(out);
    (void)(*conn)->Close(ctx_);
    if (err) return core::Fail(err);
    return out;
  }
  core::Error Exec(const std::string& sql, const std::string& db = "postgres") {
    ConnParams params = info_->GetLocalSUConnParams();
    params.Set("dbname", db);
    auto conn = connector_->Connect(ctx_, params.ConnString());
    if (!conn) return conn.error();
    auto err = (*conn)->Exec(ctx_, sql);
    (void)(*conn)->Close(ctx_);
    return err;
  }

  // The HA database with the extension's SQL face (states the test sets
  // itself) and the replication user the keeper asks it as.
  void InstallVelhaDouble() {
    // Each Exec opens its own session: the database must exist before the second can connect to
    // it. Roles belong to the whole cluster, so the last may run in postgres.
    ASSERT_FALSE(Exec("CREATE DATABASE velha_db"));
    ASSERT_FALSE(Exec(std::string(testsupport::postgres::kVelhaDoubleSQL), "velha_db"));
    ASSERT_FALSE(Exec("CREATE ROLE velha_replication_user LOGIN PASSWORD '" + velhaPassword_ + "'"));
  }

  long PostmasterPid() const {
    std::ifstream in(m_->DataDir() + "/postmaster.pid");
    // Stays 0 when the pid file is missing. Check for that before signalling, as kill takes 0 for
    // the caller's own process group.
    long pid = 0;
    in >> pid;
    return pid;
  }

  // Polls until cond holds or the limit passes.
  template <class F>
  static bool Eventually(F cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the deadline counts a state reached during the final sleep, and makes
    // cond run even with a zero limit.
    return cond();
  }

  core::Context ctx_ = core::Context::Background();
  std::string keeperDir_;
  std::string suPassword_, velhaPassword_;
  int port_ = 0;
  std::shared_ptr<StaticConnectInfo> info_;
  pg::connect::ConnectorPtr connector_ = pg::connect::NewConnector(logger::silent::New());
  ManagerPtr m_;
  std::vector<std::string> started_;
};

}  // namespace vvz::keeper::pgmanager::testing
