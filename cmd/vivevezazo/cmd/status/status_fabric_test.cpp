// The status report of a cluster on simulated hosts whose hosts fail: real
// daemons on three hosts, `vivevezazo init` of the repository's sample
// specification (shard-1: leader h1, follower h2; shard-2: leader h2,
// follower h3), the tool run on h2. One cluster for every case; each case
// puts back what it broke.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/logger/silent/silent.h"
#include "internal/testsupport/hosts/hosts.h"
#include "internal/testsupport/hosts/store.h"

namespace vvz {
namespace {

using namespace std::chrono_literals;
using namespace testsupport::hosts;
using testsupport::fabric::RunResult;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kCluster = "local";
constexpr int kToolHost = 2;

// Sections by title: their rows as "STATUS|MESSAGE|RG|NODE".
using Report = std::map<std::string, std::vector<std::string>>;

class StatusFabricTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto h = Hosts::UpWithDaemons(core::Context::Background(), {.fabric = {.hosts = 3},
                                                                 .cluster = kCluster,
                                                                 .debug_log = false,
                                                                 .tool_host = kToolHost});
    if (!h) {
      setup_error_ = h.error().Text();
      return;
    }
    hosts_ = std::move(*h);
    std::string connstr;
    InitSample(*hosts_, connstr);
    if (::testing::Test::HasFatalFailure()) setup_error_ = "init of the sample cluster failed";
  }
  static void TearDownTestSuite() { hosts_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(hosts_ && setup_error_.empty()) << setup_error_;
    // Each case starts from a healthy cluster.
    ASSERT_NO_FATAL_FAILURE(WaitGreen());
  }

  static Hosts& H() { return *hosts_; }

  // `status` on the tool's host, with its wall time.
  static RunResult Status(const std::vector<std::string>& args, double* seconds = nullptr) {
    std::vector<std::string> argv{"status"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto start = Clock::now();
    auto r = H().Tool(argv, std::chrono::minutes(2));
    if (seconds) *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
  }
  // The JSON report, parsed; empty (with a failure noted) when it is not.
  static Report JsonReport(const std::vector<std::string>& filter = {}, double* seconds = nullptr) {
    std::vector<std::string> args{"-f", "json"};
    for (const auto& f : filter) args.insert(args.end(), {"--filter", f});
    auto r = Status(args, seconds);
    Report out;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto j = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    if (j.is_discarded()) return out;
    for (const auto& item : j) {
      auto& rows = out[item.value("Title", "")];
      for (const auto& m : item["Messages"]) {
        rows.push_back(m.value("Status", "") + "|" + m.value("Message", "") + "|" + m.value("RepGroup", "") + "|" +
                       m.value("Node", ""));
      }
    }
    return out;
  }
  static bool AllOK(const std::vector<std::string>& rows) {
    return std::all_of(rows.begin(), rows.end(), [](const std::string& r) { return r.starts_with("OK|"); });
  }
  static bool Has(const std::vector<std::string>& rows, const std::string& part) {
    return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return r.find(part) != std::string::npos; });
  }

  static void WaitGreen() {
    const auto reports = H().GreenStatus();
    ASSERT_TRUE(reports.green) << reports.last.out << reports.last.err;
  }

  // The shard document's parameters changed through the store, as an
  // operator editing it by hand would.
  static void SetParameter(const std::string& shard, const std::string& name, const std::optional<std::string>& value) {
    auto cs = ConnectStore(H().fabric(), kCluster, logger::silent::New());
    ASSERT_TRUE(cs) << cs.error().Text();
    auto ctx = core::Context::Background();
    auto groups = (*cs)->GetRepGroups(ctx);
    ASSERT_TRUE(groups) << groups.error().Text();
    auto group = entities::cluster::RepGroupByName(*groups, shard);
    ASSERT_TRUE(group) << shard;
    auto got = (*cs)->GetShardData(ctx, *group);
    ASSERT_TRUE(got) << got.error().Text();
    auto& [data, pair] = *got;
    ASSERT_TRUE(data.Cluster && data.Cluster->Spec);
    auto& params = data.Cluster->Spec->PGParameters;
    if (!params) params.emplace();
    if (value) {
      (*params)[name] = *value;
    } else {
      params->erase(name);
    }
    auto put = (*cs)->AtomicPutShardData(ctx, *group, data, pair);
    ASSERT_TRUE(put) << put.error().Text();
  }

  static inline std::unique_ptr<Hosts> hosts_;
  static inline std::string setup_error_;
};

// The host of shard-1's primary frozen: every section whose check needs it
// says what it could not learn; none is OK. The table agrees with JSON.
TEST_F(StatusFabricTest, FrozenPrimaryHostLeavesNoSectionOKThatCouldNotFinish) {
  ASSERT_FALSE(H().fabric().Freeze(1));
  double seconds = 0;
  auto report = JsonReport({}, &seconds);
  auto table = Status({});
  ASSERT_FALSE(H().fabric().Thaw(1));
  std::cout << fmt::format("status with h1 frozen: {:.1f} s\n", seconds);

  for (const char* title : {"REZARADI STATUS", "REPLICATION GROUP STATUS", "MASTER STATUS", "DICTIONARY STATUS",
                            "RESTART REQUIRED PARAMS STATUS", "VELHA STATUS"}) {
    EXPECT_FALSE(AllOK(report[title])) << title << "\n" << ::testing::PrintToString(report[title]);
    EXPECT_EQ(table.out.find(std::string(title) + " OK"), std::string::npos) << title << "\n" << table.out;
  }
  EXPECT_TRUE(Has(report["MASTER STATUS"], "Fatal|Replication group shard-1 master is not running|shard-1|"))
      << ::testing::PrintToString(report["MASTER STATUS"]);
  EXPECT_TRUE(Has(report["MASTER STATUS"], "OK|Replication group shard-2 master is running on"))
      << ::testing::PrintToString(report["MASTER STATUS"]);
  // The pending-restart check ends at the first primary it cannot reach:
  // it says so instead of looking healthy.
  EXPECT_TRUE(Has(report["RESTART REQUIRED PARAMS STATUS"], "Unknown|check did not complete: "))
      << ::testing::PrintToString(report["RESTART REQUIRED PARAMS STATUS"]);
  EXPECT_TRUE(Has(report["DICTIONARY STATUS"], "Fatal|failed to connect to replication group shard-1|shard-1|"))
      << ::testing::PrintToString(report["DICTIONARY STATUS"]);
}

// shard-2's follower host cut off, then frozen: each report names the
// standby it could not reach, and the primaries' section, which reports
// no standby, never names it. How long a report takes is printed; the
// target of a few seconds is the benchmark's (bench/status_faults_bench),
// since a loaded machine cannot hold it; the bound here only catches a
// wait without a connection time-out. A primary's check may miss its own
// time-out on a saturated machine in one report, as GreenStatus allows:
// one of the three reports of the primaries must be all OK.
TEST_F(StatusFabricTest, CutOffOrFrozenStandbyHostCostsAReportSeconds) {
  struct Fault {
    const char* name;
    std::function<core::Error()> make, undo;
  };
  const std::vector<Fault> faults = {
      {"partitioned", [] { return H().fabric().Partition(3); }, [] { return H().fabric().Heal(3); }},
      {"frozen", [] { return H().fabric().Freeze(3); }, [] { return H().fabric().Thaw(3); }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    ASSERT_FALSE(f.make());
    std::vector<double> times;
    Report report;
    bool mastersOK = false;
    for (int i = 0; i < 3; ++i) {
      double seconds = 0;
      report = JsonReport({}, &seconds);
      times.push_back(seconds);
      double master = 0;
      auto m = JsonReport({"master"}, &master);
      times.push_back(master);
      mastersOK = mastersOK || AllOK(m["MASTER STATUS"]);
      EXPECT_FALSE(Has(m["MASTER STATUS"], "198.18.0.13")) << ::testing::PrintToString(m);
      EXPECT_FALSE(Has(report["MASTER STATUS"], "198.18.0.13")) << ::testing::PrintToString(report["MASTER STATUS"]);
      std::cout << fmt::format("status with h3 {}: {:.1f} s, --filter master {:.1f} s\n", f.name, seconds, master);
    }
    ASSERT_FALSE(f.undo());
    EXPECT_TRUE(mastersOK) << "no report of the primaries was all OK";
    for (double t : times) EXPECT_LT(t, 60.0);
    EXPECT_TRUE(Has(report["VELHA STATUS"], "Error|failed to connect to velha_db|shard-2|198.18.0.13:5433"))
        << ::testing::PrintToString(report["VELHA STATUS"]);
    EXPECT_TRUE(Has(report["REZARADI STATUS"], "|rezaradi status on node 198.18.0.13 is "))
        << ::testing::PrintToString(report["REZARADI STATUS"]);
    // The group section goes by the primary's view: until the primary's
    // sender gives up on the cut-off standby it still streams there, and
    // the group is OK; otherwise the standby is named. shard-1 is whole.
    const auto& rg = report["REPLICATION GROUP STATUS"];
    EXPECT_TRUE(AllOK(rg) || Has(rg, "198.18.0.13:5433 in replication group shard-2") ||
                Has(rg, "Number of slaves for replication group shard-2 doesn't match repfactor"))
        << ::testing::PrintToString(rg);
    EXPECT_FALSE(std::any_of(rg.begin(), rg.end(),
                             [](const std::string& r) { return !r.starts_with("OK|") && r.find("shard-1") != std::string::npos; }))
        << ::testing::PrintToString(rg);
    ASSERT_NO_FATAL_FAILURE(WaitGreen());
  }
}

// A value the server cannot take, put into the shard document by hand:
// both keepers of the shard say so within a step, the file keeps the old
// value (so a start still works, shown by a daemon restart), and the
// error goes once the value is corrected.
TEST_F(StatusFabricTest, RefusedParameterIsAKeeperErrorUntilCorrected) {
  ASSERT_NO_FATAL_FAILURE(SetParameter("shard-1", "work_mem", "lots"));
  const std::string refusal = "parameter work_mem = 'lots' refused by the server (invalid value for parameter "
                              "\"work_mem\": \"lots\"";
  auto refused_by_both = [&](std::string& why) {
    auto keepers = JsonReport({"keeper"})["KEEPER STATUS"];
    why = ::testing::PrintToString(keepers);
    int n = 0;
    for (const auto& r : keepers) n += r.starts_with("Error|") && r.find(refusal) != std::string::npos;
    return n == 2;
  };
  std::string why;
  const auto start = Clock::now();
  EXPECT_TRUE(Eventually(refused_by_both, 30s, why)) << why;
  std::cout << fmt::format("refusal shown after {:.1f} s\n", std::chrono::duration<double>(Clock::now() - start).count());
  for (int host : {1, 2}) {
    EXPECT_EQ(H().Psql(host, SampleConn(host, 5432),
                       "select count(*) from pg_file_settings where name = 'work_mem' and setting = 'lots'"),
              "0")
        << "h" << host;
  }

  // The daemon restarted: its keeper starts the instance again, which a
  // value the server cannot take in postgresql.conf would stop.
  EXPECT_EQ(H().StopDaemon(1, core::Second * 30), 0);
  ASSERT_TRUE(H().StartDaemon(1));
  EXPECT_TRUE(Eventually([&] { return H().Psql(1, SampleConn(1, 5432), "select 1") == "1"; }, 120s));
  EXPECT_TRUE(Eventually(refused_by_both, 60s, why)) << why;

  // Corrected: the refusal goes with the next step (errors of the restart
  // may stay a while longer).
  ASSERT_NO_FATAL_FAILURE(SetParameter("shard-1", "work_mem", "8MB"));
  EXPECT_TRUE(Eventually(
      [&](std::string& w) {
        auto keepers = JsonReport({"keeper"})["KEEPER STATUS"];
        w = ::testing::PrintToString(keepers);
        return !Has(keepers, "parameter work_mem");
      },
      30s, why))
      << why;
  for (int host : {1, 2}) EXPECT_EQ(H().Psql(host, SampleConn(host, 5432), "show work_mem"), "8MB") << "h" << host;
  ASSERT_NO_FATAL_FAILURE(SetParameter("shard-1", "work_mem", std::nullopt));
}

// The daemon of shard-2's follower host frozen, its server untouched and
// streaming: the keeper's document goes stale, which the keeper section
// reports, but the group's standby is not missing.
TEST_F(StatusFabricTest, FrozenDaemonLeavesItsStreamingStandbyCounted) {
  auto* daemon = H().Daemon(3);
  ASSERT_NE(daemon, nullptr);
  ASSERT_FALSE(daemon->Signal(SIGSTOP));
  std::string why;
  const bool stale = Eventually(
      [&](std::string& w) {
        auto keepers = JsonReport({"keeper"})["KEEPER STATUS"];
        w = ::testing::PrintToString(keepers);
        return Has(keepers, "status is stale");
      },
      60s, why);
  auto report = JsonReport({"rg", "keeper"});
  ASSERT_FALSE(daemon->Signal(SIGCONT));
  ASSERT_TRUE(stale) << why;
  const auto& rg = report["REPLICATION GROUP STATUS"];
  EXPECT_FALSE(Has(rg, "doesn't match repfactor")) << ::testing::PrintToString(rg);
  EXPECT_TRUE(AllOK(rg)) << ::testing::PrintToString(rg);
  EXPECT_TRUE(Has(report["KEEPER STATUS"], "Error|Keeper keeper_2 status is stale")) << ::testing::PrintToString(report);
}

}  // namespace
}  // namespace vvz
