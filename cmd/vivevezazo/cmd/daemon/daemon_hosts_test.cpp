// The daemon commands, intcheck and the standby re-initialisation as an
// operator runs them on simulated hosts: one cluster of the repository's
// sample specification (two shards, a leader and a follower each, on three
// hosts with real supervised daemons) shared by every case, the tool run
// on h1.

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/hosts/hosts.h"
#include "internal/testsupport/hosts/write_probe.h"
#include "pkg/dto/rezaradi/rezaradi.h"

namespace vvz {
namespace {

using namespace std::chrono_literals;
using namespace testsupport::hosts;
using testsupport::fabric::Address;

constexpr int kHTTPPort = 15432;

class DaemonHosts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto h = Hosts::UpForSample(3);
    ASSERT_TRUE(h) << h.error().Text();
    hosts_ = std::move(*h);
    std::string connstr;
    InitSample(*hosts_, connstr);
    ready_ = !::testing::Test::HasFatalFailure();
  }
  static void TearDownTestSuite() { hosts_.reset(); }
  void SetUp() override {
    if (!hosts_ || !ready_) GTEST_FAIL() << "no cluster";
  }

  static testsupport::fabric::RunResult Tool(const std::vector<std::string>& args) { return hosts_->Tool(args, 10min); }
  static std::string Psql(int host, int port, const std::string& sql) {
    return hosts_->Psql(host, SampleConn(host, port), sql);
  }
  // What the host's daemon says about itself ("" without an answer).
  static dto::rezaradi::StatusResponseData DaemonStatus(int host) {
    httplib::Client cli("127.0.0.1", hosts_->Port(host, kHTTPPort));
    cli.set_connection_timeout(3, 0);
    cli.set_read_timeout(10, 0);
    dto::rezaradi::StatusResponse st;
    auto r = cli.Get("/rezaradi/v1/status");
    if (!r || r->status != 200 || json::Decode(r->body, st)) return {};
    return st.Data;
  }
  // A connection string of the instance through a relay of this machine.
  static std::string Relayed(int host, int port) {
    return fmt::format("host=127.0.0.1 port={} user=postgres password=change-me-su dbname=postgres connect_timeout=5",
                       hosts_->Port(host, port));
  }
  static std::string Daemon(int host) {
    auto* p = hosts_->Daemon(host);
    return p ? p->Output() : "";
  }

  // The steps, in the order the one test runs them.
  void CheckNamesEveryDaemonAndRestartRefusesForeignAddresses();
  void SetChangesARunningDaemonsLogSettings();
  void RestartEveryDaemonWhileWritesGoOn();
  void IntcheckOnAHealthyClusterThenOnADamagedPage();
  void ReinitOneStandbyUnderWrites();

  static std::unique_ptr<Hosts> hosts_;
  static bool ready_;
};

std::unique_ptr<Hosts> DaemonHosts::hosts_;
bool DaemonHosts::ready_ = false;

void DaemonHosts::CheckNamesEveryDaemonAndRestartRefusesForeignAddresses() {
  // h3's daemon stopped (its supervisor too): its word says so, the
  // command still succeeds.
  ASSERT_GE(hosts_->StopDaemon(3, 30s), 0);
  auto r = Tool({"daemon", "check", "-n", fmt::format("{},{},{}", Address(2), Address(3), Address(1))});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Refused at once, or still refused when the client's retries ran out.
  const std::string h3 = r.out.find(Address(3) + " - CONNECT_REFUSED\n") != std::string::npos
                             ? Address(3) + " - CONNECT_REFUSED\n"
                             : Address(3) + " - UNAVAILABLE\n";
  EXPECT_EQ(r.out, fmt::format("{} - OK\n{}{} - OK\n", Address(2), h3, Address(1))) << r.err;
  ASSERT_TRUE(hosts_->StartDaemon(3));
  std::string why;
  ASSERT_TRUE(Eventually(
      [&](std::string& w) {
        auto c = Tool({"daemon", "check", "-n", Address(3)});
        w = c.out + c.err;
        return c.out == Address(3) + " - OK\n";
      },
      120s, why))
      << why;
  EXPECT_EQ(Tool({"daemon", "check"}).out, "");

  // A restart carries a bearer token: only the cluster's own hosts get one.
  for (const std::string bad : {"https://elsewhere/", "198.18.0.99", "198.18.0.99:15432", "h1"}) {
    SCOPED_TRACE(bad);
    auto rr = Tool({"daemon", "restart", "-n", bad});
    EXPECT_EQ(rr.exit_code, 1);
    EXPECT_NE(rr.err.find("invalid node \"" + bad + "\""), std::string::npos) << rr.err;
  }
  auto none = Tool({"daemon", "restart"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("no nodes"), std::string::npos) << none.err;
}

void DaemonHosts::SetChangesARunningDaemonsLogSettings() {
  // Neither setting: the usage, exit 1, nothing asked.
  auto usage = Tool({"daemon", "set"});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_NE(usage.out.find("--session-log-level"), std::string::npos) << usage.out;
  auto bad = Tool({"daemon", "set", "--session-log-level", "verbose"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("invalid log level"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("verbose"), std::string::npos) << bad.err;

  // The daemon on h2 writes JSON lines from now on; h1's keeps its text.
  const size_t before2 = Daemon(2).size(), before1 = Daemon(1).size();
  auto r = Tool({"daemon", "set", "--session-log-format", "json", "-n", Address(2)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string why;
  EXPECT_TRUE(Eventually(
      [&](std::string& w) {
        w = Tail(Daemon(2).substr(before2), 2000);
        return w.find("\n{\"") != std::string::npos;
      },
      60s, why))
      << why;
  EXPECT_EQ(Daemon(1).substr(before1).find("\n{\""), std::string::npos);

  // Its level too: at "error" its debug lines stop. The call is answered
  // once the daemon has applied it; a line already being written may
  // still come.
  r = Tool({"daemon", "set", "--session-log-level", "error", "--session-log-format", "text", "-n", Address(2)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(DaemonStatus(2).LogLevel, "error");
  std::this_thread::sleep_for(1s);
  const size_t quiet = Daemon(2).size();
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(Daemon(2).substr(quiet).find("\tDEBUG\t"), std::string::npos) << Tail(Daemon(2).substr(quiet), 2000);
  // Back as it was, on every host of the layout.
  r = Tool({"daemon", "set", "--session-log-level", "debug"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (int host : {1, 2, 3}) EXPECT_TRUE(Eventually([&] { return DaemonStatus(host).LogLevel == "debug"; }, 30s));
  EXPECT_TRUE(Eventually(
      [&](std::string& w) {
        w = Tail(Daemon(2).substr(quiet), 2000);
        return w.find("\tDEBUG\t") != std::string::npos;
      },
      60s, why))
      << why;
}

void DaemonHosts::RestartEveryDaemonWhileWritesGoOn() {
  ASSERT_EQ(Psql(1, 5432, "CREATE TABLE IF NOT EXISTS probe (n bigint PRIMARY KEY, node int NOT NULL)"),
            "CREATE TABLE");
  WriteProbe probe({{1, Relayed(1, 5432)}}, logger::silent::New());
  std::string why;
  ASSERT_TRUE(probe.Reaches(1, 20, 60s, why)) << why;
  // The instances of each host, by port. A restart without its services
  // leaves them running, and the new daemon's keepers stop and start each
  // of them again as they start: every instance comes back in its role,
  // and the writes go on once the primary answers again.
  const std::map<int, std::vector<int>> instances = {{1, {5432}}, {2, {5432, 5433}}, {3, {5433}}};
  auto roles = [&](int host) {
    std::string in;
    for (int port : instances.at(host)) in += Psql(host, port, "SELECT pg_is_in_recovery()") + "\n";
    return in;
  };
  for (int host : {1, 2, 3}) {
    SCOPED_TRACE(fmt::format("h{}", host));
    const std::string boot = DaemonStatus(host).BootUUID;
    ASSERT_FALSE(boot.empty());
    const std::string before = roles(host);
    const size_t acks = probe.AckCount(1);
    auto r = Tool({"daemon", "restart", "-n", Address(host)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string now = DaemonStatus(host).BootUUID;
    EXPECT_FALSE(now.empty());
    EXPECT_NE(now, boot);
    EXPECT_TRUE(Eventually(
        [&](std::string& w) {
          w = roles(host);
          return w == before;
        },
        180s, why))
        << why << " instead of " << before;
    EXPECT_TRUE(probe.Reaches(1, acks + 10, 180s, why)) << why;
  }
  probe.Stop();
  EXPECT_EQ(Psql(1, 5432, probe.CountAckedQuery()), std::to_string(probe.AckCount(1)));
}

void DaemonHosts::IntcheckOnAHealthyClusterThenOnADamagedPage() {
  // The flag rules come before anything is read.
  auto none = Tool({"intcheck"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("you must specify at least one of the options"), std::string::npos) << none.err;
  auto so = Tool({"intcheck", "-s", "-o"});
  EXPECT_EQ(so.exit_code, 1);
  EXPECT_NE(so.err.find("you cannot use the -o option together with the -s option"), std::string::npos) << so.err;

  // Every node, primaries and standbys (which cannot install the checker
  // extension themselves), user relations and the catalogue over a
  // connection.
  for (const auto& which : {"-u", "-c"}) {
    auto healthy = Tool({"intcheck", which});
    EXPECT_EQ(healthy.exit_code, 0) << which << "\n" << healthy.out << healthy.err;
  }

  // A table much larger than the shared buffers on h1's primary: its
  // first page has long left them when the file is damaged, and nothing
  // reads it again before the check.
  ASSERT_EQ(Psql(1, 5432,
                 "CREATE TABLE damaged WITH (autovacuum_enabled = false) AS "
                 "SELECT g AS id, repeat('x', 200) AS pad FROM generate_series(1, 250000) g"),
            "SELECT 250000");
  ASSERT_EQ(Psql(1, 5432, "CHECKPOINT"), "CHECKPOINT");
  const std::string dir = Psql(1, 5432, "SHOW data_directory");
  const std::string file = Psql(1, 5432, "SELECT pg_relation_filepath('damaged')");
  ASSERT_FALSE(dir.empty());
  ASSERT_FALSE(file.empty());
  // The page header's lower bound beyond its upper one.
  auto dd = hosts_->fabric().Run(core::Context::Background(), 1,
                                 {"sh", "-c",
                                  fmt::format("printf '\\377\\377\\000\\000' | dd of={}/{} bs=1 seek=12 count=4 "
                                              "conv=notrunc status=none",
                                              dir, file)});
  ASSERT_TRUE(dd && dd->exit_code == 0) << (dd ? dd->err : dd.error().Text());

  auto damaged = Tool({"intcheck", "-u", "-n", Address(1)});
  EXPECT_EQ(damaged.exit_code, 1);
  EXPECT_NE(damaged.err.find("remote call failed"), std::string::npos) << damaged.err;
  EXPECT_NE(damaged.err.find(fmt::format("node {} call pg_fixity_audit status: failed checksum validation revealed "
                                         "changes in one or more of the controlled objects",
                                         Address(1))),
            std::string::npos)
      << damaged.err;
  // A node outside the layout: nothing asked, success.
  auto elsewhere = Tool({"intcheck", "-s", "-n", "198.18.0.99"});
  EXPECT_EQ(elsewhere.exit_code, 0) << elsewhere.err;
  (void)Psql(1, 5432, "DROP TABLE damaged");
}

void DaemonHosts::ReinitOneStandbyUnderWrites() {
  // shard-1: the leader on h1, its standby on h2.
  ASSERT_EQ(Psql(1, 5432, "CREATE TABLE IF NOT EXISTS probe (n bigint PRIMARY KEY, node int NOT NULL)"),
            "CREATE TABLE");
  // The rows of an earlier probe would collide with this one's numbers.
  ASSERT_EQ(Psql(1, 5432, "TRUNCATE probe"), "TRUNCATE TABLE");
  const std::string dir = Psql(2, 5432, "SHOW data_directory");
  ASSERT_FALSE(dir.empty());
  ASSERT_FALSE(hosts_->fabric().WriteFile(2, dir + "/before-reinit", "x"));
  WriteProbe probe({{1, Relayed(1, 5432)}}, logger::silent::New());
  std::string why;
  ASSERT_TRUE(probe.Reaches(1, 20, 60s, why)) << why;

  // The primary's host holds no standby of the shard.
  auto primary = Tool({"shard", "-s", "shard-1", "replicas", "reinit", "-y", "-n", Address(1)});
  EXPECT_EQ(primary.exit_code, 1);
  EXPECT_NE(primary.err.find("replica of shard"), std::string::npos) << primary.err;

  auto r = Tool({"shard", "-s", "shard-1", "replicas", "reinit", "-y", "-n", Address(2)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Rebuilt from scratch, streaming again and in recovery.
  auto marker = hosts_->fabric().Run(core::Context::Background(), 2, {"test", "-e", dir + "/before-reinit"});
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->exit_code, 1) << "the old data directory is still there";
  EXPECT_EQ(Psql(2, 5432, "SELECT pg_is_in_recovery()"), "t");
  const size_t acks = probe.AckCount(1);
  EXPECT_TRUE(probe.Reaches(1, acks + 20, 60s, why)) << why;
  probe.Stop();
  // Every acknowledged row reaches the rebuilt standby.
  const std::string want = std::to_string(probe.AckCount(1));
  EXPECT_TRUE(Eventually(
      [&](std::string& w) {
        w = Psql(2, 5432, probe.CountAckedQuery());
        return w == want;
      },
      120s, why))
      << why << " of " << want;
}


// One cluster for every step: CTest runs each test of a program in a
// process of its own.
TEST_F(DaemonHosts, EveryCommandOnOneCluster) {
  {
    SCOPED_TRACE("CheckNamesEveryDaemonAndRestartRefusesForeignAddresses");
    CheckNamesEveryDaemonAndRestartRefusesForeignAddresses();
  }
  {
    SCOPED_TRACE("SetChangesARunningDaemonsLogSettings");
    SetChangesARunningDaemonsLogSettings();
  }
  {
    SCOPED_TRACE("RestartEveryDaemonWhileWritesGoOn");
    RestartEveryDaemonWhileWritesGoOn();
  }
  {
    SCOPED_TRACE("IntcheckOnAHealthyClusterThenOnADamagedPage");
    IntcheckOnAHealthyClusterThenOnADamagedPage();
  }
  {
    SCOPED_TRACE("ReinitOneStandbyUnderWrites");
    ReinitOneStandbyUnderWrites();
  }
  // The daemons' own account of a failed step (the fixture's is printed
  // only after the last test).
  if (HasFailure()) std::cerr << hosts_->DaemonOutputs(40000);
}

}  // namespace
}  // namespace vvz
