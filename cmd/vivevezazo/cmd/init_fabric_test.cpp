// The whole path on simulated hosts: real daemons on three hosts, the
// sample specification of the repository (two shards, a leader and a
// follower each), `vivevezazo init` run on a host, then checks from the
// outside (writable leaders, streaming followers, joined groups, a
// connection string that works, a table sharded over both groups, a green
// status), then one more replica added with `shard add`, then init once more on the
// running cluster.

#include <gtest/gtest.h>

#include <chrono>

#include "internal/testsupport/hosts/hosts.h"

namespace vvz {
namespace {

using namespace testsupport::hosts;
using testsupport::fabric::Address;

TEST(InitFabricTest, TheSampleSpecificationBecomesARunningClusterAndTakesOneMoreReplica) {
  auto hosts = Hosts::UpForSample(3);
  ASSERT_TRUE(hosts) << hosts.error().Text();
  auto& h = **hosts;
  const std::string spec = SampleSpec();
  ASSERT_FALSE(spec.empty());
  ASSERT_FALSE(h.fabric().WriteFile(1, "/tmp/local-cluster.json", spec));

  const auto start = std::chrono::steady_clock::now();
  auto init = h.Tool({"init", "-y", "-f", "/tmp/local-cluster.json"}, std::chrono::minutes(15));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(init.exit_code, 0) << Tail(init.out) << Tail(init.err);
  std::cout << fmt::format("init of 2 shards x (leader + follower) on 3 hosts: {:.1f} s\n", seconds);

  // Leaders writable, followers streaming from them.
  EXPECT_EQ(h.Psql(1, SampleConn(1, 5432), "select not pg_is_in_recovery()"), "t");
  EXPECT_EQ(h.Psql(2, SampleConn(2, 5433), "select not pg_is_in_recovery()"), "t");
  EXPECT_EQ(h.Psql(2, SampleConn(2, 5432), "select pg_is_in_recovery()"), "t");
  EXPECT_EQ(h.Psql(3, SampleConn(3, 5433), "select pg_is_in_recovery()"), "t");
  EXPECT_EQ(h.Psql(1, SampleConn(1, 5432), "select count(*) from pg_stat_replication where state = 'streaming'"), "1");
  EXPECT_EQ(h.Psql(2, SampleConn(2, 5433), "select count(*) from pg_stat_replication where state = 'streaming'"), "1");

  // security_exec runs statements as the superuser: no replication user
  // and no plain role may call it (the sample has no administrator).
  for (const auto& [host, port] : {std::pair{1, 5432}, std::pair{2, 5433}}) {
    // psql 15 prints the result of every statement of a -c string: one each.
    EXPECT_EQ(h.Psql(host, SampleConn(host, port), "create role fresh_role login"), "CREATE ROLE") << host;
    EXPECT_EQ(h.Psql(host, SampleConn(host, port),
                     "select coalesce(string_agg(r, ','), 'none') from "
                     "unnest(array['repluser', 'velha_replication_user', 'fresh_role']) r "
                     "where has_function_privilege(r, 'security_exec(text)', 'execute')"),
              "none")
        << host;
    EXPECT_EQ(h.Psql(host, SampleConn(host, port), "drop role fresh_role"), "DROP ROLE");
  }

  // Both groups know each other.
  EXPECT_EQ(h.Psql(1, SampleConn(1, 5432), "select string_agg(id::text, ',' order by id) from korvane.repgroups"),
            "1,2");
  EXPECT_EQ(h.Psql(2, SampleConn(2, 5433), "select string_agg(id::text, ',' order by id) from korvane.repgroups"),
            "1,2");

  // A connection string that works, and a table sharded over both groups.
  auto conn = h.Tool({"getconnstr"});
  ASSERT_EQ(conn.exit_code, 0) << conn.err;
  const std::string connstr = FirstLine(conn.out);
  EXPECT_EQ(
      h.Psql(1, connstr, "create table items(id int primary key, v text) with (distributed_by = 'id', num_parts = 4)"),
      "CREATE TABLE");
  EXPECT_EQ(h.Psql(1, connstr, "insert into items select g, 'v' || g from generate_series(1, 100) g"), "INSERT 0 100");
  EXPECT_EQ(h.Psql(1, connstr, "select count(distinct rgid) from korvane.parts where rel = 'items'::regclass"), "2");
  EXPECT_EQ(h.Psql(2, SampleConn(2, 5433), "select count(*) from items"), "100");

  auto status = h.GreenStatus();
  ExpectGreen(status);
  std::cout << status.last.out;

  // One more follower of shard-1, on h3, its ports chosen by the layout.
  auto add = h.Tool({"shard", "add", "-s", "shard-1", "-n", Address(3)});
  ASSERT_EQ(add.exit_code, 0) << Tail(add.out) << Tail(add.err);
  EXPECT_EQ(h.Psql(1, SampleConn(1, 5432), "select count(*) from pg_stat_replication where state = 'streaming'"), "2");
  EXPECT_EQ(h.Psql(3, SampleConn(3, 5434), "select count(*) from pg_class where relname = 'items'"), "1");
  EXPECT_EQ(h.Psql(3, SampleConn(3, 5434), "select pg_is_in_recovery()"), "t");
  // shard-1 now has more standbys than the replication factor of 1: the
  // status says so. (The new keeper may still show the "starting up"
  // errors of its first seconds: shard add resets no keeper errors.) The
  // report is asked for again until the other sections are OK: the new
  // keeper's first seconds, and a loaded machine, can miss their limits.
  const char* const parts[] = {"STORE", "METADATA", "REZARADI", "MASTER", "DICTIONARY", "VELHA"};
  testsupport::fabric::RunResult after;
  Eventually(
      [&] {
        after = h.Tool({"status"});
        for (const char* part : parts)
          if (after.out.find(std::string(part) + " STATUS OK") == std::string::npos) return false;
        return after.out.find("Replication group shard-2 is OK") != std::string::npos;
      },
      std::chrono::seconds(120));
  EXPECT_NE(after.out.find("Number of slaves for replication group shard-1 doesn't match repfactor"),
            std::string::npos)
      << after.out;
  EXPECT_NE(after.out.find("Replication group shard-2 is OK"), std::string::npos) << after.out;
  for (const char* part : parts) {
    EXPECT_NE(after.out.find(std::string(part) + " STATUS OK"), std::string::npos) << part << "\n" << after.out;
  }

  // init again on the running cluster: a new cluster from the same file,
  // none of the old one's data left.
  auto again = h.Tool({"init", "-y", "-f", "/tmp/local-cluster.json"}, std::chrono::minutes(15));
  ASSERT_EQ(again.exit_code, 0) << Tail(again.out) << Tail(again.err);
  EXPECT_EQ(h.Psql(1, SampleConn(1, 5432), "select not pg_is_in_recovery()"), "t");
  EXPECT_EQ(h.Psql(2, SampleConn(2, 5433), "select not pg_is_in_recovery()"), "t");
  EXPECT_EQ(h.Psql(1, SampleConn(1, 5432), "select count(*) from pg_class where relname = 'items'"), "0");
  EXPECT_EQ(h.Psql(2, SampleConn(2, 5433), "select count(*) from pg_class where relname = 'items'"), "0");
  EXPECT_EQ(h.Psql(1, SampleConn(1, 5432), "select count(*) from pg_stat_replication where state = 'streaming'"), "1");
  ExpectGreen(h.GreenStatus());
}

// Referees in the topology, as in the local cluster's specification (a
// referee per shard): each is handed to the replica addition with its
// role, and the wait for it ends once its keeper reports itself a referee.
TEST(InitFabricTest, TheLocalClusterWithARefereePerShardIsBuilt) {
  auto hosts = Hosts::UpForSample(3);
  ASSERT_TRUE(hosts) << hosts.error().Text();
  auto& h = **hosts;
  const std::string spec = ExampleSpec();
  ASSERT_NE(spec.find("\"referee\""), std::string::npos);
  ASSERT_FALSE(h.fabric().WriteFile(1, "/tmp/referee.json", spec));
  const auto start = std::chrono::steady_clock::now();
  auto init = h.Tool({"init", "-y", "-f", "/tmp/referee.json"}, std::chrono::minutes(15));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(init.exit_code, 0) << Tail(init.out) << Tail(init.err);
  std::cout << fmt::format("init of 2 shards, each with a referee, on 3 hosts: {:.1f} s\n", seconds);
  EXPECT_EQ(h.Psql(1, SampleConn(1, 5432), "select not pg_is_in_recovery()"), "t");
  EXPECT_EQ(h.Psql(2, SampleConn(2, 5432), "select pg_is_in_recovery()"), "t");
  EXPECT_EQ(h.Psql(2, SampleConn(2, 5433), "select not pg_is_in_recovery()"), "t");
  EXPECT_EQ(h.Psql(3, SampleConn(3, 5433), "select pg_is_in_recovery()"), "t");
  // A referee holds no data: one streaming standby per leader.
  EXPECT_EQ(h.Psql(1, SampleConn(1, 5432), "select count(*) from pg_stat_replication where state = 'streaming'"), "1");
  EXPECT_EQ(h.Psql(2, SampleConn(2, 5433), "select count(*) from pg_stat_replication where state = 'streaming'"), "1");
  ExpectGreen(h.GreenStatus());
}

}  // namespace
}  // namespace vvz
