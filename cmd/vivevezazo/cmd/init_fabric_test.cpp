// The whole path on simulated hosts: real daemons on three hosts, the
// sample specification of the repository (two shards, a leader and a
// follower each), `vivevezazo init` run on a host, then checks from the
// outside (writable leaders, streaming followers, joined groups, a
// connection string that works, a table sharded over both groups, a green
// status), then one more replica added with `shard add`, then init once more on the
// running cluster.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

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

class InitFabricTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = Fabric::Up(Ctx(), {.hosts = 3});
    ASSERT_TRUE(f) << f.error().Text();
    fabric_ = std::move(*f);
    for (int h = 1; h <= 3; ++h) {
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

TEST_F(InitFabricTest, TheSampleSpecificationBecomesARunningClusterAndTakesOneMoreReplica) {
  const std::string spec = ReadFile(std::string(VVZ_SOURCE_DIR) + "/examples/local-cluster.json");
  ASSERT_FALSE(spec.empty());
  ASSERT_FALSE(fabric_->WriteFile(1, "/tmp/local-cluster.json", spec));

  const auto start = std::chrono::steady_clock::now();
  auto init = Tool({"init", "-y", "-f", "/tmp/local-cluster.json"}, std::chrono::minutes(15));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(init.exit_code, 0) << Tail(init.out) << Tail(init.err);
  std::cout << fmt::format("init of 2 shards x (leader + follower) on 3 hosts: {:.1f} s\n", seconds);

  // Leaders writable, followers streaming from them.
  EXPECT_EQ(Psql(1, Conn(1, 5432), "select not pg_is_in_recovery()"), "t");
  EXPECT_EQ(Psql(2, Conn(2, 5433), "select not pg_is_in_recovery()"), "t");
  EXPECT_EQ(Psql(2, Conn(2, 5432), "select pg_is_in_recovery()"), "t");
  EXPECT_EQ(Psql(3, Conn(3, 5433), "select pg_is_in_recovery()"), "t");
  EXPECT_EQ(Psql(1, Conn(1, 5432), "select count(*) from pg_stat_replication where state = 'streaming'"), "1");
  EXPECT_EQ(Psql(2, Conn(2, 5433), "select count(*) from pg_stat_replication where state = 'streaming'"), "1");

  // Both groups know each other.
  EXPECT_EQ(Psql(1, Conn(1, 5432), "select string_agg(id::text, ',' order by id) from korvane.repgroups"), "1,2");
  EXPECT_EQ(Psql(2, Conn(2, 5433), "select string_agg(id::text, ',' order by id) from korvane.repgroups"), "1,2");

  // A connection string that works, and a table sharded over both groups.
  auto conn = Tool({"getconnstr"});
  ASSERT_EQ(conn.exit_code, 0) << conn.err;
  const std::string connstr(core::TrimRight(conn.out.substr(0, conn.out.find('\n')), "\n "));
  EXPECT_EQ(Psql(1, connstr,
                 "create table items(id int primary key, v text) with (distributed_by = 'id', num_parts = 4)"),
            "CREATE TABLE");
  EXPECT_EQ(Psql(1, connstr, "insert into items select g, 'v' || g from generate_series(1, 100) g"), "INSERT 0 100");
  EXPECT_EQ(Psql(1, connstr, "select count(distinct rgid) from korvane.parts where rel = 'items'::regclass"), "2");
  EXPECT_EQ(Psql(2, Conn(2, 5433), "select count(*) from items"), "100");

  auto status = Tool({"status"});
  ExpectGreen(status);
  std::cout << status.out;

  // One more follower of shard-1, on h3, its ports chosen by the layout.
  auto add = Tool({"shard", "add", "-s", "shard-1", "-n", Address(3)});
  ASSERT_EQ(add.exit_code, 0) << Tail(add.out) << Tail(add.err);
  EXPECT_EQ(Psql(1, Conn(1, 5432), "select count(*) from pg_stat_replication where state = 'streaming'"), "2");
  EXPECT_EQ(Psql(3, Conn(3, 5434), "select count(*) from pg_class where relname = 'items'"), "1");
  EXPECT_EQ(Psql(3, Conn(3, 5434), "select pg_is_in_recovery()"), "t");
  // shard-1 now has more standbys than the replication factor of 1: the
  // status says so. (The new keeper may still show the "starting up"
  // errors of its first seconds: shard add resets no keeper errors.)
  auto after = Tool({"status"});
  EXPECT_NE(after.out.find("Number of slaves for replication group shard-1 doesn't match repfactor"),
            std::string::npos)
      << after.out;
  EXPECT_NE(after.out.find("Replication group shard-2 is OK"), std::string::npos) << after.out;
  for (const char* part : {"STORE", "METADATA", "REZARADI", "MASTER", "DICTIONARY", "VELHA"}) {
    EXPECT_NE(after.out.find(std::string(part) + " STATUS OK"), std::string::npos) << part << "\n" << after.out;
  }

  // init again on the running cluster: a new cluster from the same file,
  // none of the old one's data left.
  auto again = Tool({"init", "-y", "-f", "/tmp/local-cluster.json"}, std::chrono::minutes(15));
  ASSERT_EQ(again.exit_code, 0) << Tail(again.out) << Tail(again.err);
  EXPECT_EQ(Psql(1, Conn(1, 5432), "select not pg_is_in_recovery()"), "t");
  EXPECT_EQ(Psql(2, Conn(2, 5433), "select not pg_is_in_recovery()"), "t");
  EXPECT_EQ(Psql(1, Conn(1, 5432), "select count(*) from pg_class where relname = 'items'"), "0");
  EXPECT_EQ(Psql(2, Conn(2, 5433), "select count(*) from pg_class where relname = 'items'"), "0");
  EXPECT_EQ(Psql(1, Conn(1, 5432), "select count(*) from pg_stat_replication where state = 'streaming'"), "1");
  ExpectGreen(Tool({"status"}));
}

// A referee in the topology: it is handed to the replica addition with its
// role, and the wait for it ends once its keeper reports itself a referee.
TEST_F(InitFabricTest, ATopologyWithARefereeIsBuilt) {
  std::string spec = ReadFile(std::string(VVZ_SOURCE_DIR) + "/examples/local-cluster.json");
  const std::string follower =
      R"({"host": "198.18.0.12", "role": "follower", "pgPort": 5432, "lumoPort": 8000, "velhaPort": 25432})";
  const auto at = spec.find(follower);
  ASSERT_NE(at, std::string::npos);
  spec.insert(at + follower.size(),
              R"(,
      {"host": "198.18.0.13", "role": "referee", "pgPort": 5432, "lumoPort": 8000, "velhaPort": 25432})");
  ASSERT_FALSE(fabric_->WriteFile(1, "/tmp/referee.json", spec));
  const auto start = std::chrono::steady_clock::now();
  auto init = Tool({"init", "-y", "-f", "/tmp/referee.json"}, std::chrono::minutes(15));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(init.exit_code, 0) << Tail(init.out) << Tail(init.err);
  std::cout << fmt::format("init of 2 shards, one with a referee, on 3 hosts: {:.1f} s\n", seconds);
  EXPECT_EQ(Psql(1, Conn(1, 5432), "select not pg_is_in_recovery()"), "t");
  EXPECT_EQ(Psql(2, Conn(2, 5432), "select pg_is_in_recovery()"), "t");
  EXPECT_EQ(Psql(1, Conn(1, 5432), "select count(*) from pg_stat_replication where state = 'streaming'"), "1");
  ExpectGreen(Tool({"status"}));
}

}  // namespace
}  // namespace vvz
