// pgbench's real output against a throw-away PostgreSQL server.
#include <gtest/gtest.h>


#include "internal/entities/bench/collector.h"
#include "internal/entities/bench/result.h"
#include "internal/exec/command.h"
#include "internal/testsupport/postgres/postgres.h"

// POSIX leaves the declaration of environ to the program, and it has to stand at global scope to
// name the C library's variable.
extern char** environ;

namespace vvz::entities::bench {
namespace {

namespace pg = testsupport::postgres;

// The suite shares one set of servers, started before its first test and deleted after its last.
class PgbenchOutput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto servers = pg::Start();
    ASSERT_TRUE(servers.has_value()) << servers.error().Text();
    // Ownership passes to the static pointer, which TearDownTestSuite deletes.
    servers_ = servers->release();
    // The -i run creates and fills pgbench's tables at scale 1; the benchmark runs below need
    // them.
    auto cmd = Pgbench({"-i", "-q", "-s", "1"});
    ASSERT_TRUE(cmd);
    auto [out, err] = cmd->CombinedOutput();
    ASSERT_FALSE(err) << err.Text() << "\n" << out;
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }

  // pgbench against the server, with the tool's environment and the
  // server's password.
  static exec::CommandPtr Pgbench(std::vector<std::string> args) {
    const auto& server = servers_->At(0);
    args.insert(args.end(), {"-h", server.Host(), "-p", std::to_string(server.Port()), "-U", server.User(), "postgres"});
    auto cmd = exec::NewFactory()->NewCommand(core::Context::Background(), "pgbench", args);
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the null result lets the caller stop.
    EXPECT_TRUE(cmd.has_value()) << cmd.error().Text();
    if (!cmd) return nullptr;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // libpq takes the password from this variable, so pgbench does not prompt for it.
    env.push_back("PGPASSWORD=" + server.Password());
    (*cmd)->WithEnvs(env);
    return std::move(*cmd);
  }

  static pg::Servers* servers_;
};

pg::Servers* PgbenchOutput::servers_ = nullptr;

TEST_F(PgbenchOutput, ProgressLinesMergeAndReportsParse) {
  // Two "nodes" run at once against the same server.
  exec::BufferWriter merged;
  // The count must match the number of runs started below, or the rounds would not line up with
  // them.
  Collector collector(core::Context::Background(), 2, &merged);
  std::vector<exec::CommandPtr> runs;
  std::vector<std::unique_ptr<exec::BufferWriter>> reports;
  for (int i = 0; i < 2; ++i) {
    // Two seconds with a progress line every second and two clients.
    auto cmd = Pgbench({"-T", "2", "-P", "1", "-c", "2"});
    ASSERT_TRUE(cmd);
    // Held by pointer so that the writer handed to a command stays at its address when the vector
    // grows.
    reports.push_back(std::make_unique<exec::BufferWriter>());
    cmd->WithStdout(*reports.back()).WithStderr(collector);
    runs.push_back(std::move(cmd));
  }
  core::TaskGroup tasks(core::Context::Background());
  // The index is captured by value because the loop changes it while the tasks run.
  for (int i = 0; i < 2; ++i) tasks.Go([&, i](const core::Context&) { return runs[i]->Run(); });
  auto err = tasks.Wait();
  // Closing after both runs have ended drains the queue, so the merged text is complete when it is
  // read.
  collector.Close();
  ASSERT_FALSE(err) << err.Text();

  // At least one merged round, in the combined form.
  auto text = merged.String();
  ASSERT_FALSE(text.empty());
  Log first;
  // The merged line has the same form as pgbench's own, so the same parser reads it.
  ASSERT_TRUE(ParseProgress(text.substr(0, text.find('\n')), first)) << text;
  EXPECT_GT(first.tps, 0);
  EXPECT_GT(first.lat, 0);

  PGBenchResult all;
  for (int i = 0; i < 2; ++i) {
    auto r = NewResult(reports[i]->String());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Duration, 2) << reports[i]->String();
    EXPECT_GT(r->Transactions, 0);
    EXPECT_GT(r->AverageLatency, 0);
    EXPECT_GT(r->StdDevLatency, 0);  // printed with progress reports
    EXPECT_GT(r->TPS, 0);
    r->Node = "node" + std::to_string(i + 1);
    all.Results().push_back(*r);
  }
  auto report = all.Output();
  EXPECT_NE(report.find("Node node1: TPS "), std::string::npos) << report;
  EXPECT_NE(report.find("Duration: 2\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace vvz::entities::bench
