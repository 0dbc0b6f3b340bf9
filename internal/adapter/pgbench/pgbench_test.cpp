// The pgbench runner: its command lines, the child's environment (the
// access variables and nothing else), the private script file, and real
// runs of pgbench against a throw-away PostgreSQL server.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/adapter/pgbench/pgbench.h"
#include "internal/exec/command.h"
#include "internal/testsupport/postgres/postgres.h"

namespace vvz::adapter::pgbench {
namespace {

using Args = std::vector<std::string>;

core::Context Ctx() { return core::Context::Background(); }

// Builds the settings the runner takes. Everything but host and port may stay empty. The port is
// narrowed to 16 bits, so pass 0 to 65535: 65537 would silently become 1.
pg::connect::Config Conn(std::string host, int port, std::string user = "", std::string password = "",
                         std::string db = "") {
  pg::connect::Config c;
  c.Host = std::move(host);
  c.Port = static_cast<uint16_t>(port);
  c.User = std::move(user);
  c.Password = std::move(password);
  c.Database = std::move(db);
  return c;
}

TEST(PgbenchFlags, ArgumentsInTheirOrder) {
  struct Case {
    const char* name;
    RunFlags flags;
    Args want;
  };
  // The initialisers must follow the field order of RunFlags, but want follows the order Parse
  // emits: the files come before the protocol and the transaction count, although Transactions is
  // declared before Files. An unset Progress still yields "-P 5", and a set time suppresses the
  // transaction count.
  const Case cases[] = {
      {"nothing set", {}, {"-P", "5"}},
      {"time wins over transactions", {.TimeSeconds = 60, .Transactions = 10}, {"-T", "60", "-P", "5"}},
      {"every flag",
       {.Clients = 8, .Connect = true, .Jobs = 2, .Transactions = 10, .Files = {"a.sql", "b.sql@3"},
        .Protocol = "prepared", .Progress = 1, .Rate = 50},
       {"-c", "8", "-C", "-j", "2", "-f", "a.sql", "-f", "b.sql@3", "--protocol", "prepared", "-t", "10", "-P", "1",
        "-R", "50"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.flags.Parse(), c.want) << c.name;
  // Unlike a run, an init without settings adds no argument at all.
  EXPECT_EQ(InitFlags{}.Parse(), Args{});
  EXPECT_EQ((InitFlags{.NoVacuum = true, .Scale = 6, .FillFactor = 90}.Parse()), (Args{"-n", "-s", "6", "-F", "90"}));
}

TEST(PgbenchFlags, EnvironmentHoldsTheAccessSettingsOnly) {
  pg::connect::Config pw = Conn("h", 5432, "u", "secret");
  EXPECT_EQ(BuildEnvs(pw), Args{"PGPASSWORD=secret"});
  // The copy keeps its password, so this also shows that a certificate displaces PGPASSWORD
  // instead of joining it. The unset key and root certificate are still passed, as empty values.
  pg::connect::Config cert = pw;
  cert.SSLCert = "/c.crt";
  cert.SSLMode = "verify-full";
  EXPECT_EQ(BuildEnvs(cert), (Args{"PGSSLCERT=/c.crt", "PGSSLKEY=", "PGSSLROOTCERT=", "PGSSLMODE=verify-full"}));
}

class FakeProgram : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pgbench-runner-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Writes its arguments and environment where the test can read them.
    program_ = (dir_ / "pgbench").string();
    // The report goes to standard output and the progress line to standard error, so the test can
    // tell which stream is parsed and which reaches the writer. The temporary stream closes at the
    // end of this statement; Linux refuses to execute a file still open for writing.
    std::ofstream(program_) << "#!/bin/sh\n"
                               "echo \"$@\" > " << (dir_ / "args").string() << "\n"
                               "env > " << (dir_ / "env").string() << "\n"
                               "echo 'progress: 5.0 s, 10.0 tps, lat 1.000 ms stddev 0.100, 0 failed' >&2\n"
                               "echo 'number of transactions actually processed: 50'\n"
                               "echo 'tps = 10.5 (without initial connection time)'\n";
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A file that was never written reads as an empty string.
  std::string Read(const char* name) {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
  std::string program_;
};

TEST_F(FakeProgram, RunPassesConnectionFlagsAndScriptAndNoSecretOnTheCommandLine) {
  // Declared outside the block because the runner holds a bare pointer to it, and the pointer must
  // stay valid for the runner's whole life.
  exec::BufferWriter progress;
  std::string scriptPath;
  {
    // The block ends the runner's life early, so that the check after it sees what the destructor
    // left behind.
    PGBench runner;
    runner.WithProgram(program_).WithTempDir(dir_).WithWriter(&progress).WithRunFlags({.Files = {"mine.sql"}});
    // Called after WithRunFlags so that the script lands behind mine.sql, as Files[1]. The fake
    // program opens no script, so mine.sql need not exist.
    ASSERT_FALSE(runner.WithScript("SELECT 1;"));
    ASSERT_EQ(runner.runFlags().Files.size(), 2u);
    scriptPath = runner.runFlags().Files[1];
    struct stat st {};
    // lstat describes the path itself, so a symbolic link would not pass with its target's mode.
    // The 0777 mask drops the file type bits.
    ASSERT_EQ(::lstat(scriptPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(std::filesystem::path(scriptPath).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto res = runner.RunOnHost(Ctx(), Conn("127.0.0.1", 6543, "bob", "s3cret", "postgres"));
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->Transactions, 50);
    EXPECT_DOUBLE_EQ(res->TPS, 10.5);
    // The database last: pgbench's "-d" is its debugging output.
    EXPECT_EQ(Read("args"), "-h 127.0.0.1 -U bob -p 6543 -n -f mine.sql -f " + scriptPath + " -P 5 postgres\n");
    EXPECT_EQ(Read("env").find("s3cret") != std::string::npos, true);
    EXPECT_EQ(Read("args").find("s3cret"), std::string::npos);
    // Nothing of the tool's own environment reaches the child.
    EXPECT_EQ(Read("env").find("TMPDIR="), std::string::npos) << Read("env");
    EXPECT_NE(progress.String().find("progress: 5.0 s"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(scriptPath)) << "the runner removes its private directory";
}

TEST(PgbenchRunner, AMissingProgramIsTheFactorysError) {
  PGBench runner;
  runner.WithProgram("/nonexistent/pgbench");
  // No server is needed: the program cannot be started, so port 1 is never contacted. The error
  // must come back without the "pgbench init failed" text.
  auto err = runner.Init(Ctx(), Conn("127.0.0.1", 1));
  EXPECT_TRUE(core::Is(err, exec::ErrNotFound)) << err.Text();
  EXPECT_EQ(err.Text().find("pgbench init failed"), std::string::npos) << err.Text();
  auto res = runner.RunOnHost(Ctx(), Conn("127.0.0.1", 1));
  ASSERT_FALSE(res);
  EXPECT_TRUE(core::Is(res.error(), exec::ErrNotFound));
}

TEST(PgbenchRunner, InitAndRunAgainstARealServer) {
  auto servers = testsupport::postgres::Start();
  ASSERT_TRUE(servers) << servers.error().Text();
  const auto& pg = (*servers)->At(0);
  auto path = exec::LookPath("pgbench");
  ASSERT_TRUE(path) << "pgbench not found";
  // The local variable pg does not get in the way here: a name before "::" is looked up among
  // namespaces and types only.
  pg::connect::Config conn = Conn(pg.Host(), pg.Port(), pg.User(), pg.Password(), "postgres");
  // Init fills the tables the caller made.
  auto made = pg.Psql(
      "create table pgbench_accounts (aid integer primary key, bid integer, abalance integer, filler character(84));"
      "create table pgbench_branches (bid integer primary key, bbalance integer, filler character(88));"
      "create table pgbench_tellers (tid integer primary key, bid integer, tbalance integer, filler character(84));"
      "create table pgbench_history (tid integer, bid integer, aid integer, delta integer, mtime timestamp, "
      "filler character(22));");
  ASSERT_TRUE(made) << made.error().Text();
  PGBench runner;
  runner.WithProgram(*path).WithInitFlags({.Scale = 1}).WithRunFlags({.Clients = 2, .Transactions = 20, .Progress = 1});
  auto err = runner.Init(Ctx(), conn);
  ASSERT_FALSE(err) << err.Text();
  auto rows = pg.Psql("select count(*) from pgbench_accounts");
  ASSERT_TRUE(rows);
  // pgbench fills 100000 accounts per unit of scale, and the scale is 1.
  EXPECT_NE(rows->find("100000"), std::string::npos);
  exec::BufferWriter progress;
  // Attached only after Init, so the buffer holds nothing of the init's output.
  runner.WithWriter(&progress);
  auto res = runner.RunOnHost(Ctx(), conn);
  ASSERT_TRUE(res) << res.error().Text();
  // The transaction count applies to each client: 2 clients times 20 make 40.
  EXPECT_EQ(res->Transactions, 40);
  EXPECT_GT(res->TPS, 0);
  EXPECT_NE(res->Output.find("number of transactions actually processed: 40"), std::string::npos);
  // No debugging output of every statement.
  EXPECT_EQ(progress.String().find("executing"), std::string::npos) << progress.String().substr(0, 2000);

  // The same runner and buffer serve the failing run. The server's refusal is looked for in the
  // writer's text, since a failed run returns no result to carry output.
  conn.Password = "wrong";
  auto bad = runner.RunOnHost(Ctx(), conn);
  ASSERT_FALSE(bad);
  EXPECT_NE(progress.String().find("password authentication failed"), std::string::npos) << progress.String();
}

}  // namespace
}  // namespace vvz::adapter::pgbench
