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
using namespace testsupport::hosts;
using testsupport::fabric::Address;

// The tool on h1, started in the background with debug output.
std::unique_ptr<testsupport::fabric::Process> StartTool(Hosts& h, std::vector<std::string> args) {
  args.push_back("--log-level=debug");
  auto p = h.StartTool(args);
  return p ? std::move(*p) : nullptr;
}

TEST(CleanupFabricTest, CleanupRepairsANodeAdditionKilledAtThreeSteps) {
  auto hosts = Hosts::UpForSample(5);
  ASSERT_TRUE(hosts) << hosts.error().Text();
  auto& h = **hosts;
  std::string connstr;
  ASSERT_NO_FATAL_FAILURE(InitSample(h, connstr));
  EXPECT_EQ(
      h.Psql(1, connstr, "create table items(id int primary key, v text) with (distributed_by = 'id', num_parts = 4)"),
      "CREATE TABLE");
  EXPECT_EQ(h.Psql(1, connstr, "insert into items select g, 'v' || g from generate_series(1, 100) g"), "INSERT 0 100");
  ExpectGreen(h.GreenStatus());

  // Each step's mark in the tool's output: the layout written and the
  // daemons awaited; the join begun, waiting for the extension lock; the
  // join committed (the new group listed, not ready) and the lock taken
  // again for the copy of the global tables.
  for (const char* mark : {"Waiting for shard daemons to start", "waiting for extension lock",
                           "Waiting for extension lock..."}) {
    SCOPED_TRACE(mark);
    auto add = StartTool(h, {"nodes", "add", "-n", Address(4) + "," + Address(5)});
    ASSERT_TRUE(add);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (add->Output().find(mark) == std::string::npos && add->Running() &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(add->Output().find(mark), std::string::npos) << Tail(add->Output());
    ASSERT_FALSE(add->Signal(SIGKILL));
    auto [wctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
    auto code = add->Wait(wctx);
    cancel();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 128 + SIGKILL);

    auto report = h.Tool({"cleanup", "--after-node-operation"});
    EXPECT_EQ(report.exit_code, 0) << Tail(report.out) << Tail(report.err);
    std::cout << "---- cleanup report after a kill at \"" << mark << "\"\n" << Tail(report.err, 4000) << "\n";
    auto repair = h.Tool({"cleanup", "--after-node-operation", "-p"});
    ASSERT_EQ(repair.exit_code, 0) << Tail(repair.out) << Tail(repair.err);
    ExpectGreen(h.GreenStatus());
    EXPECT_EQ(h.Psql(1, connstr, "select count(*) from items"), "100");
    EXPECT_EQ(h.Psql(1, SampleConn(1, 5432), "select string_agg(id::text, ',' order by id) from korvane.repgroups"),
              "1,2");
    EXPECT_EQ(h.Psql(1, SampleConn(1, 5432), "select korvane.maintenance_enabled()"), "f");
  }
}

}  // namespace
}  // namespace vvz
