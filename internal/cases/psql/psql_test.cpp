/*
 * Tests the environment helpers on plain values and the whole session against two real servers,
 * which the suite starts once and shares. MemoryStore presents them as shard-1 and shard-2, and
 * RunPsql feeds a script to psql and returns its error and both outputs. The scripts make psql
 * print what it sees, its port, application name, environment and command line, so the checks read
 * the state of the child and not that of the tool.
 */
#include "internal/cases/psql/psql.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/pg/connect/conn.h"
#include "internal/testsupport/postgres/postgres.h"

namespace vvz::cases::psql {
namespace {

using Strings = std::vector<std::string>;

// A connection without a password still yields an entry, "PGPASSWORD=". Once a client certificate
// is set the four TLS entries take its place, and the password "unused" must not appear.
TEST(PsqlEnv, CredentialsOfTheConnection) {
  pg::connect::Config pw;
  pw.Password = "s3cret";
  EXPECT_EQ(Envs(pw), Strings{"PGPASSWORD=s3cret"});
  EXPECT_EQ(Envs(pg::connect::Config{}), Strings{"PGPASSWORD="});

  pg::connect::Config cert;
  cert.Password = "unused";
  cert.SSLCert = "/c.pem";
  cert.SSLKey = "/k.pem";
  cert.SSLRootCert = "/ca.pem";
  cert.SSLMode = "verify-full";
  EXPECT_EQ(Envs(cert),
            (Strings{"PGSSLCERT=/c.pem", "PGSSLKEY=/k.pem", "PGSSLROOTCERT=/ca.pem", "PGSSLMODE=verify-full"}));
}

// Kept entries stay in their order and the new credential comes last. PGCLIENTENCODING and
// PGPASSWORDX guard against a filter that drops everything starting with PG or with PGPASSWORD.
TEST(PsqlEnv, UserEnvironmentWithoutInheritedCredentials) {
  Strings inherited = {"PATH=/usr/bin", "HOME=/root",         "TERM=xterm",     "LANG=C.UTF-8", "PAGER=less",
                       "PGPASSWORD=old", "PGSSLMODE=require", "PGSSLCERT=/x",   "PGCLIENTENCODING=UTF8",
                       "PGPASSWORDX=kept"};
  EXPECT_EQ(ChildEnvironment(inherited, {"PGPASSWORD=new"}),
            (Strings{"PATH=/usr/bin", "HOME=/root", "TERM=xterm", "LANG=C.UTF-8", "PAGER=less",
                     "PGCLIENTENCODING=UTF8", "PGPASSWORDX=kept", "PGPASSWORD=new"}));
}

// Two real servers stand for the primaries of shard-1 and shard-2.
class MemoryStore final : public ClusterStore {
 public:
  explicit MemoryStore(const testsupport::postgres::Servers& servers)
      : connector_(pg::connect::NewConnector(nullptr)) {
    for (size_t i = 0; i < servers.Size(); ++i) {
      // Ids count from 1 while servers count from 0, so shard-2 is servers.At(1).
      int id = static_cast<int>(i) + 1;
      const auto& s = servers.At(i);
      groups_[id] = RepGroup{1, "shard-" + std::to_string(id), ""};
      params_[id] = {{"dbname", "postgres"}, {"application_name", "korvane_management"}, {"user", s.User()},
                     {"password", s.Password()}, {"host", s.Host()}, {"port", std::to_string(s.Port())},
                     {"lumo_port", "8000"}};
    }
  }
  core::Result<ClusterData> GetClusterData(const core::Context&) override { return ClusterData{}; }
  pg::connect::ConnectorPtr GetConnector() override { return connector_; }
  core::Result<pg::ConnParams> GetConnstrMap(const core::Context&, const RepGroup& g, const ClusterData&) override {
    for (const auto& [id, group] : groups_) {
      // Groups are compared as whole values, so the caller must pass on the group unchanged to get
      // its parameters.
      if (group == g) return params_.at(id);
    }
    return core::Fail(core::New("master not found"));
  }
  core::Result<RepGroups> GetRepGroups(const core::Context&) override { return groups_; }

  // Public so that a test can spoil the parameters of one group before the run.
  std::map<int, pg::ConnParams> params_;

 private:
  pg::connect::ConnectorPtr connector_;
  RepGroups groups_;
};

class PsqlCaseTest : public ::testing::Test {
 protected:
  // Starting servers is slow, so one pair serves all tests of the suite. They must therefore leave
  // the servers as they found them.
  static void SetUpTestSuite() {
    auto s = testsupport::postgres::Start(testsupport::postgres::NewOptions().WithCount(2));
    ASSERT_TRUE(s) << s.error().Text();
    // Ownership moves out of the result into a raw static pointer, which TearDownTestSuite
    // deletes.
    servers_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }

  struct Run {
    core::Error err;
    std::string out, errout;
  };
  // Hands psql the input as a script and collects its output. The streams are locals, which is
  // enough because Exec returns only after psql has ended. An empty program keeps the default
  // path, since WithProgram ignores it.
  Run RunPsql(std::shared_ptr<MemoryStore> store, const std::string& shard, const std::string& input,
              const core::Context& ctx = core::Context::Background(), std::string program = "") {
    exec::StringReader in(input);
    exec::BufferWriter out, errout;
    auto c = NewCase(store, exec::NewFactory());
    EXPECT_TRUE(c);
    auto env = ProcessEnvironment();
    // The marker has to reach psql, while the wrong password that follows has to be filtered out,
    // or the server could refuse the session.
    env.push_back("VVZ_PSQL_TEST_MARKER=from-the-user");
    env.push_back("PGPASSWORD=inherited-and-wrong");
    (*c)->WithShardName(shard).WithEnvironment(env).WithStreams(in, out, errout).WithProgram(program);
    auto err = (*c)->Exec(ctx);
    return {err, out.String(), errout.String()};
  }

  static testsupport::postgres::Servers* servers_;
};
testsupport::postgres::Servers* PsqlCaseTest::servers_ = nullptr;

TEST_F(PsqlCaseTest, SessionOnTheChosenPrimary) {
  auto store = std::make_shared<MemoryStore>(*servers_);
  // The last command starts a shell whose parent is psql, so $PPID leads to psql's own arguments.
  // The kernel separates them with zero bytes, which tr turns into spaces to make " -d "
  // searchable.
  auto r = RunPsql(store, "shard-2",
                   "\\pset tuples_only on\n\\pset format unaligned\n"
                   "select 'port=' || current_setting('port');\n"
                   "select 'app=' || current_setting('application_name');\n"
                   "\\getenv marker VVZ_PSQL_TEST_MARKER\n\\echo marker=:marker\n"
                   "\\! tr '\\0' ' ' < /proc/$PPID/cmdline; echo\n");
  ASSERT_FALSE(r.err) << r.err.Text() << "\n" << r.errout;
  EXPECT_NE(r.out.find("port=" + std::to_string(servers_->At(1).Port()) + "\n"), std::string::npos) << r.out;
  // The store's application name is dropped, so psql reports its own.
  EXPECT_NE(r.out.find("app=psql\n"), std::string::npos) << r.out;
  // The user's environment reaches psql; the inherited password did not
  // win over the checked one (the session worked).
  EXPECT_NE(r.out.find("marker=from-the-user\n"), std::string::npos) << r.out;
  // psql's own command line: "-d" and a connection string without the password.
  auto argv = r.out.substr(r.out.find("marker=from-the-user\n") + 21);
  // The text searched from here on begins right behind the marker line, whose 20 characters and
  // newline make up the 21 that were skipped.
  EXPECT_NE(argv.find(" -d "), std::string::npos) << argv;
  EXPECT_NE(argv.find("port=" + std::to_string(servers_->At(1).Port())), std::string::npos) << argv;
  // Both the value and the keyword are looked for, so an empty or masked password in the arguments
  // would be noticed as well.
  EXPECT_EQ(argv.find(servers_->At(1).Password()), std::string::npos) << argv;
  EXPECT_EQ(argv.find("password"), std::string::npos) << argv;
}

// An empty shard takes the first group, and either server can answer this query. "1 row" is part
// of the footer psql prints in its default format.
TEST_F(PsqlCaseTest, AnyGroupWithoutShard) {
  auto store = std::make_shared<MemoryStore>(*servers_);
  auto r = RunPsql(store, "", "select 1;\n");
  ASSERT_FALSE(r.err) << r.err.Text() << "\n" << r.errout;
  EXPECT_NE(r.out.find("1 row"), std::string::npos) << r.out;
}

TEST_F(PsqlCaseTest, Failures) {
  auto failing = std::make_shared<MemoryStore>(*servers_);
  // Changes group 1 of this store only; the other rows build stores of their own with the right
  // password.
  failing->params_[1]["password"] = "wrong";
  struct TestCase {
    std::string name;
    std::shared_ptr<MemoryStore> store;
    std::string shard, input, program, prefix;
  };
  const std::vector<TestCase> cases = {
      {"unknown shard", std::make_shared<MemoryStore>(*servers_), "shard-9", "", "", "shard shard-9 not found"},
      {"wrong credentials stop before psql", failing, "shard-1", "", "", "failed connect: "},
      {"missing program", std::make_shared<MemoryStore>(*servers_), "shard-1", "", "/nonexistent/psql",
       "failed create psql: executable file not found in $PATH"},
      {"psql ends with an error status", std::make_shared<MemoryStore>(*servers_), "shard-1",
       "\\set ON_ERROR_STOP on\nselect 1/0;\n", "", "failed exec psql: exit status 3"},
  };
  for (const auto& tc : cases) {
    auto r = RunPsql(tc.store, tc.shard, tc.input, core::Context::Background(), tc.program);
    ASSERT_TRUE(r.err) << tc.name;
    // Only the beginning is compared, because the server's own wording follows a prefix such as
    // "failed connect: ".
    EXPECT_EQ(r.err.Text().substr(0, tc.prefix.size()), tc.prefix) << tc.name << ": " << r.err.Text();
    // No output at all supports that the run stopped at the tool's own connection, before psql.
    if (tc.name.starts_with("wrong")) {
      EXPECT_EQ(r.out, "") << tc.name;
    }
  }
}

TEST_F(PsqlCaseTest, CancelledContextKillsPsql) {
  auto store = std::make_shared<MemoryStore>(*servers_);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancel only once psql's statement runs on the server, so the kill, not
  // an early check of the context, ends the run.
  std::thread stopper([c = cancel, &server = servers_->At(0)] {
    // Gives up after 300 rounds of 100 ms, about 30 seconds, and cancels anyway, so the test
    // cannot hang for good.
    for (int i = 0; i < 300; ++i) {
      auto n = server.Psql(
          "select count(*) from pg_stat_activity where query like 'select pg_sleep(60)%' and pid <> pg_backend_pid()");
      if (n && n->starts_with("1")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = RunPsql(store, "shard-1", "select pg_sleep(60);\n", ctx);
  // Joined before the first ASSERT, since a failing one returns from the test, and destroying a
  // thread that is still joinable ends the process.
  stopper.join();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "failed exec psql: signal: killed");
  // The statement sleeps for 60 seconds, so an end within 20 shows that psql was killed and did
  // not simply finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace vvz::cases::psql
