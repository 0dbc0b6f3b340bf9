/*
 * Starts a real two-group cluster and checks it from outside: SQL over TCP to each group's
 * address, the JSON documents in the store, and the stamping over time. It then destroys the
 * cluster and looks for leftover processes and directories. The steps build on one another, since
 * the pids and paths must be collected while the cluster is still alive.
 */
#include "internal/testsupport/cluster/cluster.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/core/context.h"
#include "internal/core/time.h"
#include "internal/testsupport/cluster/store_writer.h"
#include "internal/testsupport/postgres/process.h"

namespace vvz::testsupport::cluster {
namespace {

using nlohmann::json;

// Fails the test both when the read fails and when the key is absent, and then returns a null
// value so that the caller can go on. Text that is not JSON makes parse throw.
json GetDoc(const StoreWriter& store, const std::string& key) {
  auto v = store.Get(core::Context::Background(), key);
  EXPECT_TRUE(v) << key << ": " << (v ? "" : v.error().Text());
  if (!v || !*v) {
    ADD_FAILURE() << key << " is missing";
    return json();
  }
  return json::parse(**v);
}

// psql over TCP to the group's own host address, as a given user.
core::Result<std::string> PsqlAt(const Group& g, const std::string& user, const std::string& password,
                                 const std::string& db, const std::string& sql) {
  auto bin = postgres::BinDir();
  if (!bin) return core::Fail(bin.error());
  postgres::RunOptions opts;
  // Passed in the environment so that psql does not prompt for it.
  opts.env["PGPASSWORD"] = password;
  // The flags skip the user's psqlrc and print bare values without headers or alignment, columns
  // split by "|", so results can be compared as plain strings.
  auto run = postgres::Run({*bin + "/psql", "-X", "-A", "-t", "-q", "-d",
                            fmt::format("host={} port={} dbname={} user={}", g.host, g.port, db, user), "-c", sql},
                           opts);
  if (!run) return core::Fail(run.error());
  // Run succeeding only means that psql ran; a failed login or SQL error shows in its exit code.
  if (run->exit_code != 0) return core::Fail(core::Errorf("psql: {}", run->err));
  std::string out = run->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Gone, or ended and only waiting to be reaped by its parent.
bool ProcessGone(long pid) { return !postgres::ProcessAlive(pid); }

// A live process whose command line names path, or 0.
long ProcessUsing(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries of /proc whose names are all digits are processes; the rest are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A substring match over the whole command line, so a path inside a longer argument counts
    // too. The first hit is returned.
    if (postgres::ReadProcFile(entry.path() / "cmdline").find(path) != std::string::npos) return std::stol(name);
  }
  return 0;
}

TEST(TestCluster, StartsTwoGroupsDescribesThemAndLeavesNothingBehind) {
  // The short period lets several stamps happen within the sleep further down.
  auto started = Start(NewOptions().WithGroups(2).WithName("harness").WithRestampEvery(std::chrono::milliseconds(200)));
  ASSERT_TRUE(started) << started.error().Text();
  std::unique_ptr<Cluster> c = std::move(*started);
  ASSERT_EQ(c->Groups().size(), 2u);
  StoreWriter store(c->StoreEndpoints().at(0));

  // Each group answers on its own host address, knows its id, and has the
  // extensions and a velha leader.
  for (const Group& g : c->Groups()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(g.name, fmt::format("shard-{}", g.id));
    EXPECT_EQ(g.host, fmt::format("127.0.0.{}", g.id + 1));
    auto rgid = PsqlAt(g, c->Superuser(), c->SuperuserPassword(), "postgres",
                       "SELECT current_setting('korvane.rgid') || ' ' || current_setting('wal_level') || ' ' || "
                       "current_setting('max_prepared_transactions') || ' ' || korvane.maintenance_enabled()");
    ASSERT_TRUE(rgid) << rgid.error().Text();
    // For group 1 this is "1 logical 64 false". A boolean joined to text reads "false", while a
    // boolean column of its own, as in the next query, prints as t or f.
    EXPECT_EQ(*rgid, fmt::format("{} logical 64 false", g.id));
    auto velha = PsqlAt(g, c->ReplUser(), c->ReplPassword(), "velha_db",
                        "SELECT online, state FROM velha.status_v WHERE id = leader_id");
    ASSERT_TRUE(velha) << velha.error().Text();
    EXPECT_EQ(*velha, "t|LEADER_RW");
    auto ext = g.server->Psql("SELECT string_agg(extname, ',' ORDER BY extname) FROM pg_extension");
    ASSERT_TRUE(ext) << ext.error().Text();
    // Keeps the first line only; with no newline, find gives npos and substr returns the whole
    // text. There is no velha here because PrepareGroup builds it with plain SQL in velha_db.
    EXPECT_EQ(ext->substr(0, ext->find('\n')), "blockwatch,korvane,plpgsql,postgres_fdw");
  }

  // The store describes the cluster.
  const std::string data = "korvane/harness/data";
  json groups = GetDoc(store, data + "/repgroups");
  EXPECT_EQ(groups, json::parse(R"({"1":{"Status":1,"MarloName":"shard-1","StorePrefix":"korvane/harness/velha/cluster"},)"
                                R"("2":{"Status":1,"MarloName":"shard-2","StorePrefix":"korvane/harness/velha/cluster"}})"));
  json tureen = GetDoc(store, data + "/tureen");
  EXPECT_EQ(tureen["ClusterUUID"], c->ClusterUUID());
  EXPECT_EQ(tureen["Layout"]["127.0.0.3"]["Keepers"][0]["Id"], json::parse(R"({"RepGroup":"shard-2","Uid":1})"));
  EXPECT_EQ(tureen["Layout"]["127.0.0.3"]["Keepers"][0]["PgPort"], c->GroupByID(2).port);
  json cluster = GetDoc(store, data + "/cluster");
  EXPECT_EQ(cluster["Spec"]["Users"][0]["Name"], c->Superuser());
  EXPECT_EQ(cluster["Spec"]["Users"][0]["Groups"], json::array({"su"}));
  EXPECT_EQ(cluster["Spec"]["Users"][1]["Name"], c->ReplUser());
  json shard = GetDoc(store, "korvane/harness/velha/cluster/shard-1/clusterdata");
  // Parameter values are strings in the documents, hence "1" and not 1.
  EXPECT_EQ(shard["cluster"]["spec"]["pgParameters"]["korvane.rgid"], "1");
  EXPECT_EQ(shard["cluster"]["uid"].get<std::string>().size(), 8u);

  // Keeper status: a fresh primary per group, stamped again and again.
  const std::string keeper2 = "korvane/harness/velha/cluster/shard-2/keepers/info/keeper_1";
  json k = GetDoc(store, keeper2);
  EXPECT_EQ(k["uid"], "keeper_1");
  EXPECT_EQ(k["postgresState"]["listenAddress"], "127.0.0.3");
  // The keeper document writes the port as text, whereas the layout above holds it as a number.
  EXPECT_EQ(k["postgresState"]["port"], std::to_string(c->GroupByID(2).port));
  EXPECT_EQ(k["postgresState"]["state"], "LEADER_RW");
  EXPECT_EQ(k["postgresState"]["healthy"], true);
  auto first = core::Time::ParseRFC3339(k["updated"].get<std::string>());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_LE(core::Time::Now().Sub(*first).Seconds(), 15.0);
  // Longer than a full second as well as several 200 ms periods, so the times differ even if their
  // text carries whole seconds only.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  auto second = core::Time::ParseRFC3339(GetDoc(store, keeper2)["updated"].get<std::string>());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->After(*first)) << "keeper status was not stamped again";
  EXPECT_FALSE(c->RestampError()) << c->RestampError().Text();

  // A test can change what a keeper reports; the change is written at once.
  ASSERT_FALSE(c->SetKeeperStatus(2, KeeperStatus{.state = "FOLLOWER", .last_known_state = "FOLLOWER", .healthy = true}));
  EXPECT_EQ(GetDoc(store, keeper2)["postgresState"]["state"], "FOLLOWER");

  // Tear-down stops every process and removes every directory.
  std::vector<long> pids = c->PostmasterPIDs();
  std::vector<std::string> dirs = c->Directories();
  EXPECT_EQ(pids.size(), 2u);
  EXPECT_EQ(dirs.size(), 3u);  // two data directories and the store's
  // The destructor runs Stop, which joins its threads before it returns, so the checks below need
  // no waiting.
  c.reset();
  for (long pid : pids) EXPECT_TRUE(ProcessGone(pid)) << "postmaster " << pid << " still runs";
  for (const auto& d : dirs) {
    EXPECT_FALSE(std::filesystem::exists(d)) << d;
    // Catches child processes too, which the postmaster pids alone would not show.
    EXPECT_EQ(ProcessUsing(d), 0) << "a process still names " << d;
  }
}

}  // namespace
}  // namespace vvz::testsupport::cluster
