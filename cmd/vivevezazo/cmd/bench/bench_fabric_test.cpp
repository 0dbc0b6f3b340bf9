// The bench commands on the sample cluster (two groups on three simulated
// hosts, real daemons), one cluster for the whole program: bad input is
// refused before anything is created or dropped, init of each schema type,
// a timed run with merged progress, cleanup that leaves nothing behind,
// and the script generate writes for two entries.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "internal/cases/bench/schemas.h"
#include "internal/testsupport/hosts/hosts.h"

namespace vvz {
namespace {

using namespace testsupport::hosts;

constexpr int kToolHost = 1;

class BenchOnTheSample : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto hosts = Hosts::UpForSample(3);
    if (!hosts) {
      setup_error_ = hosts.error().Text();
      return;
    }
    hosts_ = std::move(*hosts);
    std::string connstr;
    InitSample(*hosts_, connstr);
    if (::testing::Test::HasFatalFailure()) setup_error_ = "the sample cluster did not come up";
  }
  static void TearDownTestSuite() { hosts_.reset(); }
  void SetUp() override { ASSERT_TRUE(hosts_ && setup_error_.empty()) << setup_error_; }

  // What a group's primary says (shard-1 on h1:5432, shard-2 on h2:5433).
  static std::string OnGroup(int group, const std::string& sql) {
    return group == 1 ? hosts_->Psql(1, SampleConn(1, 5432), sql) : hosts_->Psql(2, SampleConn(2, 5433), sql);
  }
  // The benchmark's own four tables the group has.
  static std::string Tables(int group) {
    return OnGroup(group,
                   "select coalesce(string_agg(tablename, ',' order by tablename), '') from pg_tables "
                   "where schemaname = 'public' and tablename in "
                   "('pgbench_accounts', 'pgbench_branches', 'pgbench_tellers', 'pgbench_history')");
  }
  // Every relation of the group named after the benchmark (partitions, the
  // other groups' foreign partitions, indexes), and what korvane's
  // catalogue still holds of them.
  static std::string Relations(int group) {
    return OnGroup(group,
                   "select coalesce(string_agg(relname, ',' order by relname), '') || '|' || "
                   "(select count(*) from korvane.sharded_tables where relname like 'pgbench%') "
                   "from pg_class where relname like 'pgbench%'");
  }
  static testsupport::fabric::RunResult Tool(std::vector<std::string> args) { return hosts_->Tool(args); }
  static std::string OnToolHost(const std::string& path) {
    return ReadFile(hosts_->fabric().HostPath(kToolHost, path));
  }

  static inline std::unique_ptr<Hosts> hosts_;
  static inline std::string setup_error_;
};

constexpr const char* kAll = "pgbench_accounts,pgbench_branches,pgbench_history,pgbench_tellers";

TEST_F(BenchOnTheSample, BadInputIsRefusedBeforeAnythingIsCreated) {
  // A table of the benchmark that must survive every refused command.
  ASSERT_EQ(OnGroup(1, "create table if not exists pgbench_branches(bid int)"), "CREATE TABLE");
  const std::string before1 = Relations(1), before2 = Relations(2);
  ASSERT_NE(before1.find("pgbench_branches"), std::string::npos) << before1;
  ASSERT_FALSE(hosts_->fabric().WriteFile(kToolHost, "/tmp/bad-bench.yml",
                                          "benches:\n"
                                          "  - schema_type: korvane\n"
                                          "  - schema_type: tpcc\n"));
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"bench", "init", "-s", "-1"}, "scale must be greater than zero"},
      {{"bench", "init", "--schema-type", "tpcc"}, "use schema tpcc: schema is not valid"},
      {{"bench", "run", "-M", "PREPARED"},
       "invalid value of --protocol|-M option (use one of the values: simple, extended, prepared)"},
      {{"bench", "run", "-M", "binary"},
       "invalid value of --protocol|-M option (use one of the values: simple, extended, prepared)"},
      {{"bench", "run", "-P", "-1"}, "invalid value of --progress|-P option"},
      {{"bench", "run", "--schema-type", "tpcc"}, "use schema tpcc: schema is not valid"},
      {{"bench", "generate", "-c", "/nonexistent.yml"}, "open file /nonexistent.yml: "},
      {{"bench", "generate", "-c", "/tmp/bad-bench.yml", "-o", "/tmp/bad-bench.sh"}, "schema is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args[3]);
    auto r = Tool(c.args);
    EXPECT_EQ(r.exit_code, 1) << Tail(r.out) << Tail(r.err);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << Tail(r.err);
    EXPECT_EQ(Relations(1), before1);
    EXPECT_EQ(Relations(2), before2);
  }
  struct stat st {};
  EXPECT_NE(::lstat(hosts_->fabric().HostPath(kToolHost, "/tmp/bad-bench.sh").c_str(), &st), 0)
      << "a refused generate writes no script";

  auto cleanup = Tool({"bench", "cleanup"});
  ASSERT_EQ(cleanup.exit_code, 0) << Tail(cleanup.err);
  EXPECT_EQ(Relations(1), "|0");
  EXPECT_EQ(Relations(2), "|0");
}

TEST_F(BenchOnTheSample, InitOfEachSchemaTypeThenRunAndCleanup) {
  // Scale 1 a group: 200000 accounts over the two groups.
  for (const char* type : {"single", "simple", "korvane"}) {
    SCOPED_TRACE(type);
    auto init = Tool({"bench", "init", "--schema-type", type, "-s", "1", "--partitions", "4"});
    ASSERT_EQ(init.exit_code, 0) << Tail(init.out) << Tail(init.err);
    EXPECT_NE(init.err.find("benchmarks schema successfully initiated"), std::string::npos) << Tail(init.err);
    const std::string count = "select count(*) from pgbench_accounts";
    if (std::string(type) == "single") {
      // Plain tables, filled on one group only.
      const std::string one = OnGroup(1, count), two = OnGroup(2, count);
      EXPECT_TRUE((one == "200000" && two != "200000") || (two == "200000" && one != "200000")) << one << " " << two;
    } else {
      EXPECT_EQ(Tables(1), kAll);
      EXPECT_EQ(Tables(2), kAll);
      EXPECT_EQ(OnGroup(1, count), "200000");
      EXPECT_EQ(OnGroup(2, "select count(*) from pgbench_branches"), "2");
      // Sharded: the accounts' partitions are spread over both groups.
      EXPECT_EQ(OnGroup(1, "select count(distinct p.rgid) from korvane.parts p join korvane.sharded_tables s "
                           "on s.rel = p.rel where s.relname = 'pgbench_accounts'"),
                "2");
    }
    auto run = Tool({"bench", "run", "--schema-type", type, "-c", "2", "-t", "20", "--full-output"});
    ASSERT_EQ(run.exit_code, 0) << Tail(run.out) << Tail(run.err);
    EXPECT_NE(run.out.find("Overall TPS: "), std::string::npos) << run.out;
    // Each group's pgbench ran its 2 x 20 transactions; a transaction that
    // failed on a serialization failure or a deadlock is not processed.
    const int nodes = std::string(type) == "single" ? 1 : 2;
    std::regex report(R"(number of transactions actually processed: (\d+)/40\n)");
    int reports = 0;
    for (std::sregex_iterator it(run.out.begin(), run.out.end(), report), end; it != end; ++it) {
      ++reports;
      EXPECT_GT(std::stoi((*it)[1].str()), 0) << run.out;
    }
    EXPECT_EQ(reports, nodes) << run.out;
    EXPECT_NE(run.out.find("Node shard-1: TPS "), std::string::npos) << run.out;
  }
  // The korvane schema stays for the timed run; a negative scale is
  // refused before anything runs.
  auto negative = Tool({"bench", "run", "-s", "-1"});
  EXPECT_EQ(negative.exit_code, 1);
  EXPECT_NE(negative.err.find("scale must be greater than zero"), std::string::npos) << Tail(negative.err);

  const std::string history = "select count(*) from pgbench_history";
  const long long before = std::stoll(OnGroup(1, history));
  auto run = Tool({"bench", "run", "-T", "10", "-P", "2", "-c", "2", "-j", "2"});
  ASSERT_EQ(run.exit_code, 0) << Tail(run.out) << Tail(run.err);
  EXPECT_NE(run.err.find("running pgbench with scale 2"), std::string::npos) << Tail(run.err);
  // One merged line a round of both groups' progress lines: about five.
  std::regex progress(R"(progress: (\d+)\.0 s, [0-9.]+ tps, lat [0-9.]+ ms stddev [0-9.]+\n)");
  int rounds = 0;
  for (std::sregex_iterator it(run.err.begin(), run.err.end(), progress), end; it != end; ++it) ++rounds;
  EXPECT_GE(rounds, 3) << Tail(run.err);
  EXPECT_LE(rounds, 6) << Tail(run.err);
  EXPECT_NE(run.out.find("Node shard-1: TPS "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Node shard-2: TPS "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Duration: 10\n"), std::string::npos) << run.out;
  // The korvane script ran: every transaction wrote a history row, for
  // the branches of both groups.
  EXPECT_GT(std::stoll(OnGroup(1, history)), before);
  EXPECT_EQ(OnGroup(1, "select count(distinct bid) from pgbench_history"), "2");
  // The script's private directory went with the run.
  EXPECT_EQ(hosts_->fabric().Run(core::Context::Background(), kToolHost,
                                 {"sh", "-c", "ls -d /tmp/vivevezazo-bench-* 2>/dev/null | wc -l"})
                ->out,
            "0\n");

  auto cleanup = Tool({"bench", "cleanup"});
  ASSERT_EQ(cleanup.exit_code, 0) << Tail(cleanup.err);
  EXPECT_NE(cleanup.err.find("benchmarks schema successfully cleaned up"), std::string::npos) << Tail(cleanup.err);
  EXPECT_EQ(Relations(1), "|0");
  EXPECT_EQ(Relations(2), "|0");
  auto after = Tool({"bench", "run", "-t", "1"});
  EXPECT_EQ(after.exit_code, 1);
  EXPECT_NE(after.err.find("pgbench_accounts:pgbench table not exist:you must initialize pgbench using korvanectl "
                           "bench init"),
            std::string::npos)
      << Tail(after.err);
}

TEST_F(BenchOnTheSample, GenerateWritesTheScriptOfTwoEntries) {
  const std::string before1 = Relations(1), before2 = Relations(2);
  // The korvane entry's runs skip pgbench's vacuum: the truncations of the
  // sharded history table by both groups' runs at once wait on each other
  // across the groups, which korvane does not resolve.
  ASSERT_FALSE(hosts_->fabric().WriteFile(kToolHost, "/tmp/bench.yml",
                                          "benches:\n"
                                          "  - schema_type: single\n"
                                          "    init_flags: \"-s 1\"\n"
                                          "    run_flags: \"-c 2 -t 10\"\n"
                                          "    ignored_key: 1\n"
                                          "  - schema_type: korvane\n"
                                          "    init_flags: \"-s 2\"\n"
                                          "    run_flags: \"-n -c 2 -t 10\"\n"
                                          "    partitions: 4\n"));
  auto gen = Tool({"bench", "generate", "-c", "/tmp/bench.yml", "-o", "/tmp/bench.sh"});
  ASSERT_EQ(gen.exit_code, 0) << Tail(gen.out) << Tail(gen.err);
  std::string script = OnToolHost("/tmp/bench.sh");

  // The korvane entry's transaction script, in a private directory.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(script, m, std::regex(R"( -f (/tmp/vivevezazo-bench-[A-Za-z0-9]+)/bench_script_2\.psql)")))
      << script;
  const std::string dir = m[1].str();
  struct stat st {};
  ASSERT_EQ(::lstat(hosts_->fabric().HostPath(kToolHost, dir).c_str(), &st), 0) << dir;
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(hosts_->fabric().HostPath(kToolHost, dir + "/bench_script_2.psql").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(OnToolHost(dir + "/bench_script_2.psql"), cases::bench::KorvaneScript(2));

  const std::string pgbench = "/opt/zelto/vrk-17/bin/pgbench";
  const std::string want =
      "#!/bin/bash\n"
      "\n"
      "\n"
      "#Initiate pgbench benchmark single schema\n"
      "psql -U postgres -v ON_ERROR_STOP=1 -1 <<'VIVEVEZAZO_SCHEMA'\n" +
      cases::bench::SchemaText("single", 0, 1) +
      "VIVEVEZAZO_SCHEMA\n"
      "\n" +
      pgbench + " -U postgres -p 5432 -i -I Gv -s 1\n"
      "\n"
      "#Run pgbench benchmark\n"
      "\n" +
      pgbench + " -U postgres -p 5432 -c 2 -t 10\n"
      "\n"
      "#Initiate pgbench benchmark korvane schema\n"
      "psql -U postgres -v ON_ERROR_STOP=1 -1 <<'VIVEVEZAZO_SCHEMA'\n" +
      cases::bench::SchemaText("korvane", 4, 2) +
      "VIVEVEZAZO_SCHEMA\n"
      "\n" +
      pgbench + " -U postgres -p 5432 -i -I Gv -s 2\n"
      "\n"
      "#Run pgbench benchmark\n"
      "\n"
      "npids=0\n"
      "pids=()\n"
      "ips=(198.18.0.11 198.18.0.12)\n"
      "ports=(5432 5433)\n"
      "\n"
      "for i in \"${ips[@]}\"; do\n"
      "    " + pgbench + " -U postgres -p \"${ports[$npids]}\" -h \"$i\" -n -c 2 -t 10 -f " + dir +
      "/bench_script_2.psql &\n"
      "    pids[${npids}]=$!\n"
      "    npids=$((npids+1))\n"
      "done\n"
      "\n"
      "for pid in ${pids[*]}; do\n"
      "    wait $pid\n"
      "done\n";
  EXPECT_EQ(script, want);
  auto syntax = hosts_->fabric().Run(core::Context::Background(), kToolHost, {"bash", "-n", "/tmp/bench.sh"});
  ASSERT_TRUE(syntax);
  EXPECT_EQ(syntax->exit_code, 0) << syntax->err;
  EXPECT_EQ(Relations(1), before1) << "generate creates nothing in the cluster";
  EXPECT_EQ(Relations(2), before2);

  // The script does its work on the cluster: psql and pgbench without a
  // host of their own reach h1, shard-1's primary; the korvane runs reach
  // each group's primary on its own port. pgbench without a database
  // takes the account's name, so the environment names the database.
  auto ran = hosts_->fabric().Run(core::Context::Background(), kToolHost, {"bash", "/tmp/bench.sh"},
                                  {.env = {"PGHOST=" + testsupport::fabric::Address(1), "PGDATABASE=postgres",
                                           "PGPASSWORD=change-me-su"}});
  ASSERT_TRUE(ran) << ran.error().Text();
  EXPECT_EQ(ran->exit_code, 0) << Tail(ran->out) << Tail(ran->err);
  std::regex report(R"(number of transactions actually processed: (\d+)/20\n)");
  int runs = 0;
  for (std::sregex_iterator it(ran->out.begin(), ran->out.end(), report), end; it != end; ++it) ++runs;
  EXPECT_EQ(runs, 3) << Tail(ran->out);
  EXPECT_EQ(OnGroup(2, "select count(*) from pgbench_accounts"), "200000");
  auto cleanup = Tool({"bench", "cleanup"});
  ASSERT_EQ(cleanup.exit_code, 0) << Tail(cleanup.err);
  EXPECT_EQ(Relations(1), "|0");
  EXPECT_EQ(Relations(2), "|0");
}

}  // namespace
}  // namespace vvz
