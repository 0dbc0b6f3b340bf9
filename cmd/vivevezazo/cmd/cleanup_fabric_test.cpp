// Cleanup after a node addition that was killed: real daemons on five
// simulated hosts, a cluster made by `vivevezazo init` from the sample
// specification (two shards on three hosts), then `nodes add` of two more
// hosts killed with SIGKILL at three different steps, each time followed
// by `cleanup --after-node-operation` (report, then repair). After every
// repair `status` is green and the cluster's data is intact.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <signal.h>

#include "internal/testsupport/hosts/hosts.h"

namespace vvz {
namespace {

using namespace std::chrono_literals;
using testsupport::fabric::Address;
using testsupport::fabric::RunResult;
using testsupport::hosts::ExpectGreen;
using testsupport::hosts::Hosts;
using testsupport::hosts::Tail;

constexpr const char* kCluster = "local";
// The key list the daemons and the tool share for their bearer tokens
// (64 bytes, standard base64), the test's own.
constexpr const char* kTokenKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";

core::Context Ctx() { return core::Context::Background(); }

class CleanupFabricTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = Hosts::Up(Ctx(), {.fabric = {.hosts = 5},
                               .cluster = kCluster,
                               .token_key = kTokenKey,
                               .env_file = "/etc/korvane/rezaradi-" + std::string(kCluster) + ".env",
                               .daemon = {VVZ_REZARADI_PATH},
                               .tool = VIVEVEZAZO_PATH});
    ASSERT_TRUE(h) << h.error().Text();
    hosts_ = std::move(*h);
    for (int host = 1; host <= 5; ++host) {
      auto err = hosts_->StartDaemon(host);
      ASSERT_FALSE(err) << err.Text();
    }
  }
  void TearDown() override {
    if (!hosts_) return;
    if (HasFailure()) std::cerr << hosts_->DaemonOutputs();
    (void)hosts_->StopDaemons(std::chrono::seconds(20));
    hosts_.reset();
  }

  // The control tool on h1.
  RunResult Tool(const std::vector<std::string>& args, core::Duration limit = std::chrono::minutes(10)) {
    return hosts_->Tool(args, limit);
  }
  // One value from a query through psql on the host.
  std::string Psql(int host, const std::string& conn, const std::string& sql) { return hosts_->Psql(host, conn, sql); }
  static std::string Conn(int host, int port) {
    return fmt::format("host={} port={} user=postgres password=change-me-su dbname=postgres", Address(host), port);
  }
  // The tool on h1, started in the background with debug output.
  std::unique_ptr<testsupport::fabric::Process> StartTool(const std::vector<std::string>& args) {
    std::vector<std::string> with_debug = args;
    with_debug.push_back("--log-level=debug");
    auto p = hosts_->StartTool(with_debug);
    return p ? std::move(*p) : nullptr;
  }

  std::unique_ptr<Hosts> hosts_;
};

TEST_F(CleanupFabricTest, CleanupRepairsANodeAdditionKilledAtThreeSteps) {
  const std::string spec = testsupport::hosts::SampleSpec();
  ASSERT_FALSE(spec.empty());
  ASSERT_FALSE(hosts_->fabric().WriteFile(1, "/tmp/local-cluster.json", spec));
  auto init = Tool({"init", "-y", "-f", "/tmp/local-cluster.json"}, std::chrono::minutes(15));
  ASSERT_EQ(init.exit_code, 0) << Tail(init.out) << Tail(init.err);
  auto conn = Tool({"getconnstr"});
  ASSERT_EQ(conn.exit_code, 0) << conn.err;
  const std::string connstr = testsupport::hosts::FirstLine(conn.out);
  EXPECT_EQ(Psql(1, connstr,
                 "create table items(id int primary key, v text) with (distributed_by = 'id', num_parts = 4)"),
            "CREATE TABLE");
  EXPECT_EQ(Psql(1, connstr, "insert into items select g, 'v' || g from generate_series(1, 100) g"), "INSERT 0 100");
  ExpectGreen(Tool({"status"}));

  // Each step's mark in the tool's output: the layout written and the
  // daemons awaited; the join begun, waiting for the extension lock; the
  // join committed (the new group listed, not ready) and the lock taken
  // again for the copy of the global tables.
  for (const char* mark : {"Waiting for shard daemons to start", "waiting for extension lock",
                           "Waiting for extension lock..."}) {
    SCOPED_TRACE(mark);
    auto add = StartTool({"nodes", "add", "-n", Address(4) + "," + Address(5)});
    ASSERT_TRUE(add);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (add->Output().find(mark) == std::string::npos && add->Running() &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(add->Output().find(mark), std::string::npos) << Tail(add->Output());
    ASSERT_FALSE(add->Signal(SIGKILL));
    auto [wctx, cancel] = core::WithTimeout(Ctx(), std::chrono::seconds(30));
    auto code = add->Wait(wctx);
    cancel();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 128 + SIGKILL);

    auto report = Tool({"cleanup", "--after-node-operation"});
    EXPECT_EQ(report.exit_code, 0) << Tail(report.out) << Tail(report.err);
    std::cout << "---- cleanup report after a kill at \"" << mark << "\"\n" << Tail(report.err, 4000) << "\n";
    auto repair = Tool({"cleanup", "--after-node-operation", "-p"});
    ASSERT_EQ(repair.exit_code, 0) << Tail(repair.out) << Tail(repair.err);
    auto status = Tool({"status"});
    ExpectGreen(status);
    EXPECT_EQ(Psql(1, connstr, "select count(*) from items"), "100");
    EXPECT_EQ(Psql(1, Conn(1, 5432), "select string_agg(id::text, ',' order by id) from korvane.repgroups"), "1,2");
    EXPECT_EQ(Psql(1, Conn(1, 5432), "select korvane.maintenance_enabled()"), "f");
  }
}

}  // namespace
}  // namespace vvz
