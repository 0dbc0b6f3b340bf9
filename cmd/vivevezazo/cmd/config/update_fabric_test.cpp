// `config update` on the sample cluster (two groups on three simulated
// hosts, real daemons and keepers), one cluster for the whole program:
// max_connections through an argument, a file and standard input (the
// restart it needs taken, declined, then taken), a parameter that only
// needs a reload, the foreign servers' options, the superuser's password,
// the command killed between its groups' PREPARE and COMMIT PREPARED, and
// repair mode after an update whose restart left the servers down.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "internal/entities/cluster/spec.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/hosts/hosts.h"
#include "internal/testsupport/hosts/store.h"

namespace vvz {
namespace {

using namespace std::chrono_literals;
using namespace testsupport::hosts;
using testsupport::fabric::RunResult;

constexpr int kToolHost = 1;
constexpr const char* kCluster = "local";  // as the sample specification names it

// Every instance of the sample cluster: shard-1 on h1:5432 (its primary
// after init) and h2:5432, shard-2 on h2:5433 (primary) and h3:5433.
struct Instance {
  int host, port;
};
constexpr Instance kInstances[] = {{1, 5432}, {2, 5432}, {2, 5433}, {3, 5433}};
constexpr Instance kPrimaries[] = {{1, 5432}, {2, 5433}};

std::string Conn(const Instance& i, const std::string& password = "change-me-su",
                 const std::string& application = "") {
  std::string conn = fmt::format("host={} port={} user=postgres password={} dbname=postgres connect_timeout=10",
                                 testsupport::fabric::Address(i.host), i.port, password);
  if (!application.empty()) conn += " application_name=" + application;
  return conn;
}

std::string Where(const Instance& i) { return fmt::format("h{}:{}", i.host, i.port); }

class UpdateOnTheSample : public ::testing::Test {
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

  // The tool on its host with this standard input.
  static RunResult Tool(std::vector<std::string> args, const std::string& input = "",
                        core::Duration limit = std::chrono::minutes(10)) {
    std::vector<std::string> argv{VIVEVEZAZO_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::fabric::RunOptions options{
        .env = {"VRK_STORE_ENDPOINTS=" + hosts_->fabric().EtcdEndpoints(), std::string("VRK_CLUSTER_NAME=") + kCluster,
                std::string("VRK_TOKEN_KEYS=") + kTokenKey},
        .input = input};
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), limit);
    auto r = hosts_->fabric().Run(ctx, kToolHost, argv, options);
    cancel();
    if (!r) return {.exit_code = -1, .out = "", .err = r.error().Text()};
    return *r;
  }

  static std::string On(const Instance& i, const std::string& sql) {
    return hosts_->Psql(i.host, Conn(i), sql);
  }

  // What every instance answers, "h1:5432=..;h2:5432=.." in the order of
  // kInstances.
  static std::string OnEvery(const std::string& sql) {
    std::string out;
    for (const auto& i : kInstances) out += (out.empty() ? "" : ";") + Where(i) + "=" + On(i, sql);
    return out;
  }
  static std::string Everywhere(const std::string& value) {
    std::string out;
    for (const auto& i : kInstances) out += (out.empty() ? "" : ";") + Where(i) + "=" + value;
    return out;
  }
  // Until every instance answers value (standbys apply their documents a
  // little after their primaries).
  static void ExpectEverywhere(const std::string& sql, const std::string& value,
                               std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::string why;
    EXPECT_TRUE(Eventually(
        [&](std::string& w) {
          w = OnEvery(sql);
          return w == Everywhere(value);
        },
        limit, why))
        << sql << "\n" << why;
  }

  // The value of a server parameter in the cluster document, in every
  // group's shard document and in the latest revision, "cluster=..;
  // shard-1=..;shard-2=..;revision=..".
  static std::string Stored(const std::string& name) {
    auto ctx = core::Context::Background();
    auto param = [&](const entities::shard::ShardSpec& spec) -> std::string {
      if (!spec.PGParameters) return "<none>";
      auto it = spec.PGParameters->find(name);
      return it == spec.PGParameters->end() ? "<absent>" : it->second;
    };
    std::string out;
    auto data = store_->GetClusterData(ctx);
    out += "cluster=" + (data ? param(data->Spec.MarloSpec) : data.error().Text());
    auto groups = store_->GetRepGroups(ctx);
    if (!groups) return out + ";groups: " + groups.error().Text();
    for (const auto& [id, group] : *groups) {
      auto spec = store_->GetShardSpec(ctx, group);
      out += ";" + group.MarloName + "=" + (spec ? param(*spec) : spec.error().Text());
    }
    auto history = store_->GetConfigHistory(ctx);
    if (!history || history->Revisions.empty()) return out + ";revision=<none>";
    const auto& last = history->Revisions.back();
    auto revision = store_->GetSpecRevision(ctx, last.ID);
    out += ";revision=" + last.Operation + ":" +
           (revision && revision->ClusterSpec ? param(revision->ClusterSpec->MarloSpec) : "<unreadable>");
    return out;
  }
  static std::string StoredEverywhere(const std::string& value) {
    return fmt::format("cluster={0};shard-1={0};shard-2={0};revision=update:{0}", value);
  }

  // The stored full specification with the superuser's password replaced.
  static std::string FullSpecWithSuPassword(const std::string& password) {
    auto ctx = core::Context::Background();
    auto data = store_->GetClusterData(ctx);
    auto layout = store_->GetTureenData(ctx);
    EXPECT_TRUE(data && layout);
    if (!data || !layout) return "";
    entities::cluster::FullSpec full{layout->Spec, data->Spec};
    full.ClusterSpec->FillUsersIfNotExists();
    for (auto& user : full.ClusterSpec->Users) {
      if (user.IsSU()) user.Password = password;
    }
    auto text = json::TryEncode(full);
    EXPECT_TRUE(text) << text.error().Text();
    return text ? *text : "";
  }

  static void ExpectGreenCluster() { ExpectGreen(hosts_->GreenStatus()); }

  static inline std::unique_ptr<Hosts> hosts_;
  static inline cluster::ClusterStorePtr store_;
  static inline std::string setup_error_;
};

constexpr const char* kMaxConnections = "select setting || ',' || pending_restart from pg_settings "
                                        "where name = 'max_connections'";
constexpr const char* kRestartNeeded = "parameters requiring cluster restart have been changed: max_connections";

TEST_F(UpdateOnTheSample, MaxConnectionsThroughAnArgumentAFileAndStandardInput) {
  // Through an argument, the restart approved. (A keeper restarts its
  // server by itself at the first change after its start that needs one,
  // so the first change here may find nothing pending.)
  auto r = Tool({"config", "update", "-y", "-p", R"({"pgParameters": {"max_connections": "61"}})"});
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  EXPECT_EQ(Stored("max_connections"), StoredEverywhere("61"));
  ExpectEverywhere(kMaxConnections, "61,false", std::chrono::seconds(300));

  // Through a file, the restart declined: the documents and a revision
  // hold the value at once, the servers have it pending.
  ASSERT_FALSE(hosts_->fabric().WriteFile(kToolHost, "/tmp/max-connections.json",
                                          R"({"pgParameters": {"max_connections": "62"}})"));
  r = Tool({"config", "update", "--patch", "--file", "/tmp/max-connections.json"}, "n\n");
  EXPECT_EQ(r.exit_code, 1) << Tail(r.out) << Tail(r.err);
  EXPECT_NE((r.out + r.err).find(kRestartNeeded), std::string::npos) << Tail(r.out) << Tail(r.err);
  EXPECT_NE(r.err.find("The cluster was not restarted"), std::string::npos) << Tail(r.err);
  EXPECT_EQ(Stored("max_connections"), StoredEverywhere("62"));
  ExpectEverywhere(kMaxConnections, "61,true");

  // From standard input, approved: reported first, then applied.
  r = Tool({"config", "update", "-p", "-f", "-", "-y"}, R"({"pgParameters": {"max_connections": "63"}})");
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  EXPECT_NE((r.out + r.err).find(kRestartNeeded), std::string::npos) << Tail(r.out) << Tail(r.err);
  EXPECT_EQ(Stored("max_connections"), StoredEverywhere("63"));
  ExpectEverywhere(kMaxConnections, "63,false", std::chrono::seconds(300));
  ExpectGreenCluster();
}

TEST_F(UpdateOnTheSample, AParameterThatNeedsAReloadOnlyAppliesWithoutARestart) {
  const std::string started = OnEvery("select pg_postmaster_start_time()");
  // No answer is given: a restart question would end the command with an
  // error.
  auto r = Tool({"config", "update", "-p", R"({"pgParameters": {"checkpoint_completion_target": "0.85"}})"});
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  EXPECT_EQ((r.out + r.err).find("requiring cluster restart"), std::string::npos) << Tail(r.err);
  EXPECT_EQ(Stored("checkpoint_completion_target"), StoredEverywhere("0.85"));
  ExpectEverywhere("show checkpoint_completion_target", "0.85");
  EXPECT_EQ(OnEvery("select pg_postmaster_start_time()"), started);
  EXPECT_EQ(OnEvery("select count(*) from pg_settings where pending_restart"), Everywhere("0"));
}

TEST_F(UpdateOnTheSample, AForeignServerOptionReachesEveryGroup) {
  constexpr const char* kServersWith777 =
      "select count(*) from pg_foreign_server where srvname like 'korvane_rg_%' and 'fetch_size=777' = any(srvoptions)";
  ASSERT_EQ(OnEvery(kServersWith777), Everywhere("0"));
  auto r = Tool({"config", "update", "-p", R"({"ClusterSpec": {"FDWOptions": {"fetch_size": "777"}}})"});
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  auto data = store_->GetClusterData(core::Context::Background());
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(data->Spec.FDWOptions["fetch_size"], "777");
  // Each group's server for the other group; the standbys replay it.
  ExpectEverywhere(kServersWith777, "1");
  // No part of the two-phase commit is left behind.
  for (const auto& p : kPrimaries) EXPECT_EQ(On(p, "select count(*) from pg_prepared_xacts"), "0") << Where(p);
}

TEST_F(UpdateOnTheSample, ANewSuperuserPasswordWorksForNewConnectionsAndTheOldIsRefused) {
  const std::string spec = FullSpecWithSuPassword("fresh-su-secret");
  ASSERT_FALSE(spec.empty());
  ASSERT_FALSE(hosts_->fabric().WriteFile(kToolHost, "/tmp/full-spec.json", spec, testsupport::fabric::Account::Root,
                                          0600));
  auto r = Tool({"config", "update", "-f", "/tmp/full-spec.json"});
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  for (const auto& i : kInstances) {
    EXPECT_EQ(hosts_->Psql(i.host, Conn(i, "fresh-su-secret"), "select 1"), "1") << Where(i);
    EXPECT_NE(hosts_->Psql(i.host, Conn(i), "select 1").find("password authentication failed"), std::string::npos)
        << Where(i);
  }
  // The groups still reach each other as the superuser: a table over
  // both groups is written and read whole from either primary.
  const std::string fresh = Conn(kPrimaries[0], "fresh-su-secret");
  EXPECT_EQ(hosts_->Psql(1, fresh, "create table password_probe(id int primary key) "
                                   "with (distributed_by = 'id', num_parts = 4)"),
            "CREATE TABLE");
  EXPECT_EQ(hosts_->Psql(1, fresh, "insert into password_probe select generate_series(1, 100)"), "INSERT 0 100");
  for (const auto& p : kPrimaries) {
    EXPECT_EQ(hosts_->Psql(p.host, Conn(p, "fresh-su-secret"), "select count(*) from password_probe"), "100")
        << Where(p);
  }

  // And back, so that the other cases connect as before.
  ASSERT_FALSE(hosts_->fabric().WriteFile(kToolHost, "/tmp/full-spec.json", FullSpecWithSuPassword("change-me-su"),
                                          testsupport::fabric::Account::Root, 0600));
  r = Tool({"config", "update", "-f", "/tmp/full-spec.json"});
  ASSERT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
  for (const auto& i : kInstances) {
    EXPECT_EQ(On(i, "select 1"), "1") << Where(i);
    EXPECT_NE(hosts_->Psql(i.host, Conn(i, "fresh-su-secret"), "select 1").find("password authentication failed"),
              std::string::npos)
        << Where(i);
  }
}

TEST_F(UpdateOnTheSample, AKillBetweenPrepareAndCommitLeavesAGidTheNextUpdateResolves) {
  const Instance first = kPrimaries[0], second = kPrimaries[1];
  constexpr const char* kServers =
      "select string_agg(srvname || coalesce(srvoptions::text, ''), ';' order by srvname) from pg_foreign_server";
  const std::string servers = OnEvery(kServers);
  // A session on shard-2's primary holds the foreign servers' rows: the
  // command prepares on shard-1, then waits for them on shard-2.
  auto hold = hosts_->fabric().Start(
      second.host,
      {"psql", "-X", "-At", "-d", Conn(second, "change-me-su", "update-hold"), "-c",
       "begin; select srvname from pg_foreign_server for update; select pg_sleep(600)"},
      {.account = testsupport::fabric::Account::Postgres});
  ASSERT_TRUE(hold) << hold.error().Text();
  std::string why;
  ASSERT_TRUE(Eventually(
      [&](std::string& w) {
        w = On(second, "select count(*) from pg_stat_activity where application_name = 'update-hold' and "
                       "query like '%pg_sleep%' and state = 'active'");
        return w == "1";
      },
      std::chrono::seconds(60), why))
      << why;

  auto update = hosts_->StartTool({"config", "update", "-p",
                                   R"({"pgParameters": {"checkpoint_completion_target": "0.86"}})"});
  ASSERT_TRUE(update) << update.error().Text();
  std::string gid;
  const bool held = Eventually(
      [&](std::string& w) {
        gid = On(first, "select coalesce(string_agg(gid, ','), '') from pg_prepared_xacts where gid like 'pgfdw:%'");
        w = "prepared on shard-1: " + gid + "; waiting on shard-2: " +
            On(second, "select count(*) from pg_stat_activity where wait_event_type = 'Lock' and "
                       "application_name <> 'update-hold' and query like '%pg_foreign_server%FOR UPDATE%'");
        return !gid.empty() && gid.find(' ') == std::string::npos && w.ends_with("waiting on shard-2: 1");
      },
      std::chrono::seconds(180), why);
  ASSERT_TRUE(held) << why << "\n" << Tail((*update)->Output());
  ASSERT_EQ(gid.find(','), std::string::npos) << gid;
  ASSERT_FALSE((*update)->Signal(SIGKILL));
  auto [wctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
  auto code = (*update)->Wait(wctx);
  cancel();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_EQ(On(second, "select count(*) from pg_prepared_xacts"), "0");

  EXPECT_EQ(On(second, "select count(pg_terminate_backend(pid)) from pg_stat_activity "
                       "where application_name = 'update-hold'"),
            "1");
  auto next = Tool({"config", "update", "-p", R"({"pgParameters": {"checkpoint_completion_target": "0.86"}})"});
  ASSERT_EQ(next.exit_code, 0) << Tail(next.out) << Tail(next.err);
  for (const auto& p : kPrimaries) {
    EXPECT_EQ(On(p, "select count(*) from pg_prepared_xacts where gid = '" + gid + "'"), "0") << Where(p);
  }
  EXPECT_EQ(Stored("checkpoint_completion_target"), StoredEverywhere("0.86"));
  ExpectEverywhere("show checkpoint_completion_target", "0.86");
  EXPECT_EQ(OnEvery(kServers), servers);
}

TEST_F(UpdateOnTheSample, APartWhoseEndNobodyCanTellIsReportedAndNamedByTheNextUpdate) {
  const Instance second = kPrimaries[1];
  auto groups = store_->GetRepGroups(core::Context::Background());
  ASSERT_TRUE(groups) << groups.error().Text();
  int coordinator = 0;
  for (const auto& [id, group] : *groups) {
    if (group.MarloName == "shard-1") coordinator = id;
  }
  ASSERT_NE(coordinator, 0);
  // A part on shard-2 holding the foreign servers' rows, under an id whose
  // coordinator transaction shard-1 cannot know (it lies in the future):
  // the groups' monitors leave it alone.
  const std::string gid = fmt::format("pgfdw:{}:{}:1:4000000000:1:1:0", std::time(nullptr), coordinator);
  On(second, "begin; select srvname from pg_foreign_server for update; prepare transaction '" + gid + "'");
  ASSERT_EQ(On(second, "select count(*) from pg_prepared_xacts where gid = '" + gid + "'"), "1");

  std::string why;
  EXPECT_TRUE(Eventually(
      [&](std::string& w) {
        auto r = Tool({"status", "transactions"});
        w = r.out + r.err;
        return r.exit_code == 0 && r.out.find("transaction on coordinator status is unknown") != std::string::npos &&
               r.out.find("shard-2") != std::string::npos;
      },
      std::chrono::seconds(120), why))
      << why;

  // The update gives up on shard-2 after its lock time-out instead of
  // waiting for ever, and says what holds it.
  auto r = Tool({"config", "update", "fdw", "-y"});
  EXPECT_EQ(r.exit_code, 1) << Tail(r.out) << Tail(r.err);
  EXPECT_NE(r.err.find("transactions left prepared on shard-2: " + gid), std::string::npos) << Tail(r.err);
  for (const auto& p : kPrimaries) {
    EXPECT_EQ(On(p, "select count(*) from pg_prepared_xacts where gid <> '" + gid + "'"), "0") << Where(p);
  }

  // Once it is finished by hand, the update goes through.
  EXPECT_EQ(On(second, "rollback prepared '" + gid + "'"), "ROLLBACK PREPARED");
  r = Tool({"config", "update", "fdw", "-y"});
  EXPECT_EQ(r.exit_code, 0) << Tail(r.out) << Tail(r.err);
}

TEST_F(UpdateOnTheSample, RepairModeAfterAFailedUpdateBringsTheInstancesBack) {
  // Shared memory far beyond the machine's: after the restart the update
  // asks for, no server starts, and the command waits for them for ever.
  auto update = hosts_->StartTool({"config", "update", "-y", "-p", R"({"pgParameters": {"shared_buffers": "256GB"}})"});
  ASSERT_TRUE(update) << update.error().Text();
  std::string why;
  auto down = [&](std::string& w) {
    w = OnEvery("select 1");
    for (const auto& i : kInstances) {
      if (w.find(Where(i) + "=1") != std::string::npos) return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually(down, std::chrono::seconds(300), why)) << why << "\n" << Tail((*update)->Output());
  std::this_thread::sleep_for(10s);
  EXPECT_TRUE(down(why)) << why;
  EXPECT_TRUE((*update)->Running()) << Tail((*update)->Output());
  ASSERT_FALSE((*update)->Signal(SIGKILL));
  auto [wctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
  (void)(*update)->Wait(wctx);
  cancel();

  auto repair = Tool({"config", "update", "--repair", "-p", R"({"pgParameters": {"shared_buffers": "16MB"}})"});
  ASSERT_EQ(repair.exit_code, 0) << Tail(repair.out) << Tail(repair.err);
  EXPECT_EQ(Stored("shared_buffers"), StoredEverywhere("16MB"));
  ExpectEverywhere("show shared_buffers", "16MB", std::chrono::seconds(300));
  // No instance is left marked stopped or mid-repair.
  auto layout = store_->GetTureenData(core::Context::Background());
  ASSERT_TRUE(layout) << layout.error().Text();
  for (const auto& [host, node] : layout->Layout) {
    for (const auto& k : node.Keepers) EXPECT_FALSE(k.Stopped) << host << " " << k.UID();
  }
  ExpectGreenCluster();
}

}  // namespace
}  // namespace vvz
