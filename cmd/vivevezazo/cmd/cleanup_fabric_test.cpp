// Cleanup after a node addition that was killed: real daemons on five
// simulated hosts, a cluster made by `vivevezazo init` from the sample
// specification (two shards on three hosts), then `nodes add` of two more
// hosts killed with SIGKILL at three different steps, each time followed
// by `cleanup --after-node-operation` (report, then repair). After every
// repair `status` is green and the cluster's data is intact.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>

#include "internal/core/strings.h"
#include "internal/testsupport/fabric/fabric.h"

namespace vvz {
namespace {

using namespace std::chrono_literals;
using testsupport::fabric::Account;
using testsupport::fabric::Address;
using testsupport::fabric::Fabric;
using testsupport::fabric::Process;
using testsupport::fabric::RunResult;

constexpr const char* kCluster = "local";
// The key list the daemons and the tool share for their bearer tokens
// (64 bytes, standard base64), the test's own.
constexpr const char* kTokenKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";

core::Context Ctx() { return core::Context::Background(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every line of the status report says OK.
void ExpectGreen(const RunResult& status) {
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
  int lines = 0;
  std::istringstream in(status.out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("STATUS") == std::string::npos) continue;
    ++lines;
    EXPECT_TRUE(line.ends_with("STATUS OK")) << line << "\n" << status.out;
  }
  EXPECT_GE(lines, 9) << status.out;
}

class CleanupFabricTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = Fabric::Up(Ctx(), {.hosts = 5});
    ASSERT_TRUE(f) << f.error().Text();
    fabric_ = std::move(*f);
    for (int h = 1; h <= 5; ++h) {
      ASSERT_FALSE(fabric_->WriteFile(h, "/etc/korvane/rezaradi-" + std::string(kCluster) + ".env",
                                      fmt::format("VRK_CLUSTER_NAME={}\nVRK_STORE_ENDPOINTS={}\nVRK_LOG_LEVEL=debug\n",
                                                  kCluster, fabric_->EtcdEndpoints())));
      auto p = fabric_->Start(h, {VVZ_REZARADI_PATH},
                              {.account = Account::Postgres, .env = {std::string("VRK_TOKEN_KEYS=") + kTokenKey}});
      ASSERT_TRUE(p) << p.error().Text();
      daemons_[h] = std::move(*p);
    }
  }
  void TearDown() override {
    for (auto& [h, d] : daemons_) {
      if (HasFailure()) std::cerr << "---- daemon on h" << h << " ----\n" << Tail(d->Output()) << "\n";
      d->Stop(std::chrono::seconds(20));
    }
    daemons_.clear();
    if (fabric_) (void)fabric_->Down();
  }
  static std::string Tail(const std::string& s, size_t n = 12000) {
    return s.size() <= n ? s : s.substr(s.size() - n);
  }

  // The control tool on h1.
  RunResult Tool(const std::vector<std::string>& args, core::Duration limit = std::chrono::minutes(10)) {
    std::vector<std::string> argv{VIVEVEZAZO_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto [ctx, cancel] = core::WithTimeout(Ctx(), limit);
    auto r = fabric_->Run(ctx, 1, argv,
                          {.env = {"VRK_STORE_ENDPOINTS=" + fabric_->EtcdEndpoints(),
                                   std::string("VRK_CLUSTER_NAME=") + kCluster,
                                   std::string("VRK_TOKEN_KEYS=") + kTokenKey}});
    cancel();
    if (!r) return RunResult{.exit_code = -1, .out = "", .err = r.error().Text()};
    return *r;
  }
  // One value from a query through psql on the host.
  std::string Psql(int host, const std::string& conn, const std::string& sql) {
    auto r = fabric_->Run(Ctx(), host, {"psql", "-X", "-At", "-d", conn, "-c", sql}, {.account = Account::Postgres});
    if (!r) return "error: " + r.error().Text();
    return std::string(core::TrimRight(r->out, "\n ")) + (r->exit_code == 0 ? "" : " error: " + r->err);
  }
  static std::string Conn(int host, int port) {
    return fmt::format("host={} port={} user=postgres password=change-me-su dbname=postgres", Address(host), port);
  }

  std::unique_ptr<Fabric> fabric_;
  std::map<int, std::unique_ptr<Process>> daemons_;
};

// The tool on h1, started in the background with debug output.
std::unique_ptr<Process> StartTool(Fabric& f, const std::vector<std::string>& args) {
  std::vector<std::string> argv{VIVEVEZAZO_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--log-level=debug");
  auto p = f.Start(1, argv,
                   {.env = {"VRK_STORE_ENDPOINTS=" + f.EtcdEndpoints(), std::string("VRK_CLUSTER_NAME=") + kCluster,
                            std::string("VRK_TOKEN_KEYS=") + kTokenKey}});
  return p ? std::move(*p) : nullptr;
}

TEST_F(CleanupFabricTest, CleanupRepairsANodeAdditionKilledAtThreeSteps) {
  const std::string spec = ReadFile(std::string(VVZ_SOURCE_DIR) + "/examples/local-cluster.json");
  ASSERT_FALSE(spec.empty());
  ASSERT_FALSE(fabric_->WriteFile(1, "/tmp/local-cluster.json", spec));
  auto init = Tool({"init", "-y", "-f", "/tmp/local-cluster.json"}, std::chrono::minutes(15));
  ASSERT_EQ(init.exit_code, 0) << Tail(init.out) << Tail(init.err);
  auto conn = Tool({"getconnstr"});
  ASSERT_EQ(conn.exit_code, 0) << conn.err;
  const std::string connstr(core::TrimRight(conn.out.substr(0, conn.out.find('\n')), "\n "));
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
    auto add = StartTool(*fabric_, {"nodes", "add", "-n", Address(4) + "," + Address(5)});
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
