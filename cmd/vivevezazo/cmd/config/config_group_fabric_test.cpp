// The config group's commands that change running servers, on the sample
// cluster (two groups on three simulated hosts, real daemons and keepers),
// one cluster for the whole program, each case leaving it usable for the
// next: `upgrade` of the extension from 1.0, `set` and `unset` of a
// parameter that needs a reload only and of one that needs a restart,
// `config rollback` to an earlier revision, and `config update ip` of one
// host (last: the host keeps its new address).
//
// The cluster is made by an older release of the extension: a cluster
// cannot run on the installed 1.0 alone (1.0 is the base the 1.1 update
// script builds the cluster's functions on), so each host is given its own
// copy of the installation's extension directory (mounted over it in the
// host's own mount namespace, seen by nothing outside the host) in which
// 1.0 is the installed 1.0 and 1.1 scripts without the library's version
// function, and the update to 1.1 adds that function. Before `upgrade`
// the host's control file is put back to the installed one, as a package
// upgrade would.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/vivevezazo/cmd/config/sample_checks.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/hosts/hosts.h"
#include "internal/testsupport/hosts/store.h"

namespace vvz {
namespace {

using namespace testsupport::hosts;
using testsupport::fabric::RunResult;
using Json = nlohmann::json;

constexpr const char* kCluster = "local";  // as the sample specification names it
constexpr const char* kExtensionCopy = "/tmp/korvane-extension";
constexpr const char* kVersionFunction = "CREATE FUNCTION korvane.get_library_version(";

// An instance of the sample cluster: shard-1 on h1:5432 (its primary after
// init) and h2:5432, shard-2 on h2:5433 (primary) and h3:5433.
struct Instance {
  int host, port;
  std::string address;
};

std::string Where(const Instance& i) { return fmt::format("{}:{}", i.address, i.port); }

std::string Conn(const Instance& i, const std::string& db = "postgres") {
  return fmt::format("host={} port={} user=postgres password=change-me-su dbname={} connect_timeout=10", i.address,
                     i.port, db);
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class ConfigOnTheSample : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto hosts = Hosts::UpForSample(3);
    if (!hosts) {
      setup_error_ = hosts.error().Text();
      return;
    }
    hosts_ = std::move(*hosts);
    for (int h = 1; h <= 3; ++h) {
      if (auto err = OldExtensionRelease(h); !err.empty()) {
        setup_error_ = err;
        return;
      }
    }
    std::string connstr;
    InitSample(*hosts_, connstr);
    if (::testing::Test::HasFatalFailure()) {
      setup_error_ = "the sample cluster did not come up";
      return;
    }
    auto store = ConnectStore(hosts_->fabric(), kCluster, logger::silent::New());
    if (!store) {
      setup_error_ = store.error().Text();
      return;
    }
    store_ = std::move(*store);
  }
  static void TearDownTestSuite() {
    store_.reset();
    hosts_.reset();
  }
  void SetUp() override { ASSERT_TRUE(hosts_ && store_ && setup_error_.empty()) << setup_error_; }

  static RunResult OnHost(int host, const std::string& script) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::minutes(2));
    auto r = hosts_->fabric().Run(ctx, host, {"sh", "-ec", script});
    cancel();
    if (!r) return {.exit_code = -1, .out = "", .err = r.error().Text()};
    return *r;
  }

  // The installation's extension directory, as every host sees it.
  static std::string ExtensionDir() {
    static const std::string dir = [] {
      auto r = OnHost(1, "echo \"$(pg_config --sharedir)/extension\"");
      return r.exit_code == 0 ? FirstLine(r.out) : std::string();
    }();
    return dir;
  }

  // The host's own copy of the extension directory over the installed one,
  // with korvane at the older release; "" or what failed.
  static std::string OldExtensionRelease(int host) {
    const std::string dir = ExtensionDir();
    if (dir.empty()) return "pg_config --sharedir failed";
    const std::string control = ReadFile(dir + "/korvane.control");
    const std::string base = ReadFile(dir + "/korvane--1.0.sql");
    const std::string update = ReadFile(dir + "/korvane--1.0--" + NextVersion() + ".sql");
    if (control.empty() || base.empty() || update.empty()) return "the installed korvane scripts cannot be read";
    const auto from = update.find(kVersionFunction);
    const auto to = update.find(";\n", from);
    if (from == std::string::npos || to == std::string::npos) return "the update script has no version function";
    const std::string function = update.substr(from, to + 2 - from);
    auto r = OnHost(host, fmt::format("mkdir -p {0} && cp -a {1}/. {0}/ && mount --bind {0} {1}", kExtensionCopy, dir));
    if (r.exit_code != 0) return "mount the extension copy: " + r.err;
    auto& f = hosts_->fabric();
    const std::string copy = kExtensionCopy;
    const std::string oldControl =
        Replaced(control, "default_version = '" + NextVersion() + "'", "default_version = '1.0'");
    if (oldControl == control) return "the control file names no default version";
    for (auto [name, text] : std::map<std::string, std::string>{
             {"korvane.control", oldControl},
             {"korvane--1.0.sql", base + "\n" + Replaced(update, function, "")},
             {"korvane--1.0--" + NextVersion() + ".sql", "-- korvane 1.0 -> " + NextVersion() + "\n" + function}}) {
      if (auto err = f.WriteFile(host, copy + "/" + name, text)) return err.Text();
    }
    return "";
  }

  // The version the installation's control file makes new extensions at.
  static std::string NextVersion() {
    static const std::string version = [] {
      const std::string control = ReadFile(ExtensionDir() + "/korvane.control");
      const std::string key = "default_version = '";
      auto at = control.find(key);
      if (at == std::string::npos) return std::string("<none>");
      at += key.size();
      return control.substr(at, control.find('\'', at) - at);
    }();
    return version;
  }

  static std::string On(const Instance& i, const std::string& sql) { return hosts_->Psql(i.host, Conn(i), sql); }

  static std::vector<configtest::Place> Places(const std::string& db = "postgres") {
    std::vector<configtest::Place> places;
    for (const auto& i : instances_) {
      places.push_back({Where(i), [i, db](const std::string& sql) { return hosts_->Psql(i.host, Conn(i, db), sql); }});
    }
    return places;
  }
  // What every instance answers, "addr:port=..;.." in the order of
  // instances_.
  static std::string OnEvery(const std::string& sql) { return configtest::OnEvery(Places(), sql); }
  static void ExpectEverywhere(const std::string& sql, const std::string& value,
                               std::chrono::seconds limit = std::chrono::seconds(120)) {
    configtest::ExpectEverywhere(Places(), sql, value, limit);
  }

  static RunResult Tool(const std::vector<std::string>& args) {
    auto r = hosts_->Tool(args);
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << Tail(r.err);
    return r;
  }

  // The primary of each group by its name, as the instances say.
  static std::map<std::string, Instance> Primaries() {
    std::map<std::string, Instance> out;
    for (const auto& i : instances_) {
      if (On(i, "select pg_is_in_recovery()") == "f") out[i.port == 5432 ? "shard-1" : "shard-2"] = i;
    }
    return out;
  }

  // A table over both groups written from one primary is read whole from
  // the other: the groups reach each other through their foreign servers.
  static void ExpectTheGroupsReachEachOther(const std::string& table) {
    auto primaries = Primaries();
    ASSERT_EQ(primaries.size(), 2u) << OnEvery("select pg_is_in_recovery()");
    const Instance first = primaries["shard-1"], second = primaries["shard-2"];
    EXPECT_EQ(On(first, "create table " + table + "(id int primary key) with (distributed_by = 'id', num_parts = 4)"),
              "CREATE TABLE");
    EXPECT_EQ(On(second, "insert into " + table + " select generate_series(1, 100)"), "INSERT 0 100");
    EXPECT_EQ(On(first, "select count(*) from " + table), "100");
    EXPECT_EQ(On(second, "select count(*) from " + table), "100");
    EXPECT_EQ(On(first, "drop table " + table), "DROP TABLE");
  }

  // Each standby's receiver streams from its group's primary, at the
  // address the primary has now, and each primary sends to its standby.
  static void ExpectStandbysStreamFromTheirPrimaries() {
    const auto primaries = Primaries();
    ASSERT_EQ(primaries.size(), 2u) << OnEvery("select pg_is_in_recovery()");
    for (const auto& [name, primary] : primaries) {
      for (const auto& i : instances_) {
        if (i.port != primary.port || i.host == primary.host) continue;
        std::string why;
        EXPECT_TRUE(Eventually(
            [&](std::string& w) {
              return (w = On(i, "select sender_host from pg_stat_wal_receiver where status = 'streaming'")) ==
                     primary.address;
            },
            std::chrono::seconds(120), why))
            << Where(i) << " streams from " << why << ", not from its primary " << Where(primary) << "\n"
            << On(i, "select setting from pg_settings where name = 'primary_conninfo'");
      }
      std::string why;
      EXPECT_TRUE(Eventually(
          [&](std::string& w) {
            return (w = On(primary, "select count(*) from pg_stat_replication where state = 'streaming'")) == "1";
          },
          std::chrono::seconds(120), why))
          << Where(primary) << " streams to " << why << " standbys";
    }
  }

  static std::string Stored(const std::string& name) { return configtest::StoredParameter(*store_, name); }
  static std::string StoredEverywhere(const std::string& value) {
    return fmt::format("cluster={0};shard-1={0};shard-2={0}", value);
  }

  static inline std::unique_ptr<Hosts> hosts_;
  static inline cluster::ClusterStorePtr store_;
  static inline std::string setup_error_;
  static inline std::vector<Instance> instances_ = {
      {1, 5432, "198.18.0.11"}, {2, 5432, "198.18.0.12"}, {2, 5433, "198.18.0.12"}, {3, 5433, "198.18.0.13"}};
};

constexpr const char* kVersion = "select extversion from pg_extension where extname = 'korvane'";
constexpr const char* kStarted = "select pg_postmaster_start_time()";

TEST_F(ConfigOnTheSample, UpgradeFromTheOlderReleaseOnEveryGroup) {
  // The older release's library offers no version function yet: the
  // command finds its version unknown and updates.
  ExpectEverywhere(kVersion, "1.0", std::chrono::seconds(10));
  ExpectEverywhere("select count(*) from pg_proc where proname = 'get_library_version'", "0", std::chrono::seconds(10));
  // The package upgrade: the installed control file is back, naming the
  // next version; the running servers keep the older extension.
  const std::string control = ReadFile(ExtensionDir() + "/korvane.control");
  for (int h = 1; h <= 3; ++h) {
    ASSERT_FALSE(hosts_->fabric().WriteFile(h, std::string(kExtensionCopy) + "/korvane.control", control));
  }
  auto r = Tool({"upgrade", "-y"});
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  EXPECT_NE(r.err.find("update korvane extension"), std::string::npos) << Tail(r.err);
  ExpectEverywhere(kVersion, NextVersion());
  for (const auto& [name, p] : Primaries()) {
    EXPECT_EQ(On(p, "select korvane.get_library_version(false)"), NextVersion()) << name;
  }
  ExpectTheGroupsReachEachOther("upgrade_probe");
}

TEST_F(ConfigOnTheSample, SetAndUnsetAReloadOnlyAndARestartNeedingParameter) {
  const std::string started = OnEvery(kStarted);
  // Reload only: every server has it, none restarted.
  auto r = Tool({"set", "-y", "work_mem=7MB"});
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  EXPECT_EQ(Stored("work_mem"), StoredEverywhere("7MB"));
  ExpectEverywhere("show work_mem", "7MB");
  EXPECT_EQ(OnEvery(kStarted), started);

  // A restart, approved by -y: every server restarted with it.
  constexpr const char* kQuerySize =
      "select setting || ',' || pending_restart from pg_settings where name = 'track_activity_query_size'";
  r = Tool({"set", "-y", "track_activity_query_size=2048"});
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  EXPECT_EQ(Stored("track_activity_query_size"), StoredEverywhere("2048"));
  ExpectEverywhere(kQuerySize, "2048,false", std::chrono::seconds(300));
  const std::string restarted = OnEvery(kStarted);
  for (const auto& i : instances_) {
    EXPECT_EQ(started.find(Where(i) + "=" + On(i, kStarted)), std::string::npos) << Where(i) << " not restarted";
  }

  r = Tool({"unset", "-y", "work_mem"});
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  EXPECT_EQ(Stored("work_mem"), StoredEverywhere("<absent>"));
  ExpectEverywhere("show work_mem", "4MB");
  EXPECT_EQ(OnEvery(kStarted), restarted);

  r = Tool({"unset", "-y", "track_activity_query_size"});
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  EXPECT_EQ(Stored("track_activity_query_size"), StoredEverywhere("<absent>"));
  ExpectEverywhere(kQuerySize, "1024,false", std::chrono::seconds(300));
  ExpectEverywhere("select count(*) from pg_settings where pending_restart", "0");
}

// To the revision of `set work_mem=7MB` that the case before left (made
// here when this case runs alone); the parameter stays set afterwards.
TEST_F(ConfigOnTheSample, RollbackToAnEarlierRevisionRestoresTheParameterEverywhere) {
  auto revision = [] {
    auto list = Tool({"config", "revisions", "--format", "json"});
    EXPECT_EQ(list.exit_code, 0) << Tail(list.err);
    const Json revisions = Json::parse(list.out, nullptr, false);
    std::string found;
    if (revisions.is_array()) {
      for (const auto& r : revisions) {
        if (r.value("command", "").find("work_mem=7MB") != std::string::npos) found = r.value("revision_id", "");
      }
    }
    return found;
  };
  std::string earlier = revision();
  if (earlier.empty()) {
    for (auto args : {std::vector<std::string>{"set", "-y", "work_mem=7MB"}, {"unset", "-y", "work_mem"}}) {
      auto r = Tool(args);
      ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
    }
    earlier = revision();
  }
  ASSERT_FALSE(earlier.empty());
  ASSERT_EQ(Stored("work_mem"), StoredEverywhere("<absent>"));
  ExpectEverywhere("show work_mem", "4MB", std::chrono::seconds(10));

  auto r = Tool({"config", "rollback", "-y", "-r", earlier});
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  EXPECT_EQ(Stored("work_mem"), StoredEverywhere("7MB"));
  ExpectEverywhere("show work_mem", "7MB");
}

// Last: the host keeps its new address.
TEST_F(ConfigOnTheSample, AHostsNewAddressReachesItsInstancesAndTheForeignServers) {
  constexpr const char* kOld = "198.18.0.12";
  constexpr const char* kNew = "198.18.0.52";
  std::vector<std::string> started;
  for (const auto& i : instances_) started.push_back(On(i, kStarted));
  // The host gets its new address beside the old one, which stays until
  // the command has moved everything (its daemon is reached there first).
  auto added = OnHost(2, fmt::format("sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1 && "
                                     "ip addr add {}/24 dev eth0",
                                     kNew));
  ASSERT_EQ(added.exit_code, 0) << added.err;

  auto r = Tool({"config", "update", "ip", "-y", "-u", std::string(kOld) + "=" + kNew});
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  auto layout = store_->GetTureenData(core::Context::Background());
  ASSERT_TRUE(layout) << layout.error().Text();
  EXPECT_TRUE(layout->Layout.contains(kNew));
  EXPECT_FALSE(layout->Layout.contains(kOld));

  // Then the old address goes: whatever still used it fails from here on.
  auto removed = OnHost(2, fmt::format("ip addr del {}/24 dev eth0", kOld));
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  for (auto& i : instances_) {
    if (i.host == 2) i.address = kNew;
  }
  ExpectEverywhere("select 1", "1");
  for (size_t n = 0; n < instances_.size(); ++n) {
    if (instances_[n].host == 2) {
      EXPECT_NE(On(instances_[n], kStarted), started[n]) << Where(instances_[n]);
    }
  }
  // Every standby streams from its primary's address of now: a connection
  // to the old one may still look alive for a while after it went.
  ExpectStandbysStreamFromTheirPrimaries();

  // Each group's server for the other group leads to that group's primary
  // (on the new address when it still leads there), nowhere to the old.
  auto groups = store_->GetRepGroups(core::Context::Background());
  ASSERT_TRUE(groups) << groups.error().Text();
  std::map<std::string, int> ids;
  for (const auto& [id, group] : *groups) ids[group.MarloName] = id;
  ASSERT_EQ(ids.size(), 2u);
  const auto primaries = Primaries();
  ASSERT_EQ(primaries.size(), 2u);
  for (const auto& [name, primary] : primaries) {
    const std::string sql = fmt::format("select count(*) from pg_foreign_server where srvname = 'korvane_rg_{}' and "
                                        "'host={}' = any(srvoptions)",
                                        ids[name], primary.address);
    for (const auto& i : instances_) {
      if (i.port == primary.port) continue;  // the other group's instances hold the server
      std::string why;
      EXPECT_TRUE(Eventually([&](std::string& w) { return (w = On(i, sql)) == "1"; }, std::chrono::seconds(120), why))
          << Where(i) << " " << sql << ": " << why << "\n"
          << On(i, "select string_agg(srvname || array_to_string(srvoptions, ','), ';') from pg_foreign_server");
    }
  }
  ExpectEverywhere(fmt::format("select count(*) from pg_foreign_server where 'host={}' = any(srvoptions)", kOld), "0");
  ExpectTheGroupsReachEachOther("address_probe");
  // The rest of what the status report checks, by the test's own queries:
  // the report's logins have a limit of a few seconds, which a loaded
  // machine does not keep. Every instance sees every member of its group
  // in a good state, and nothing waits for a restart.
  configtest::ExpectEverywhere(Places("velha_db"),
                               "select count(*) from velha.status_v where state not in ('LEADER_RW', 'FOLLOWER') or "
                               "last_known_state not in ('LEADER_RW', 'FOLLOWER')",
                               "0", std::chrono::seconds(120));
  ExpectEverywhere("select count(*) from pg_settings where pending_restart", "0");
}

}  // namespace
}  // namespace vvz
