/*
 * Checks the catalogue reads and the maintenance switch-off against a live two-group cluster, plus
 * the pure text builders without one. The suite's setup fills different catalogues on groups 1 and
 * 2, so a result shows which group it was read from. The tests share that cluster and its store,
 * so each one that breaks something (a stray row, a keeper status, the group list, a renamed
 * function) puts it back before asserting on what it observed.
 */
#include "internal/cluster/catalog/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/cluster/live_cluster_fixture.h"
#include "internal/pg/broadcast/builder.h"

namespace vvz::cluster::catalog {
namespace {

using testing::LiveClusterTest;
using testsupport::cluster::KeeperStatus;

// Names that need quoting are the point here: a capital letter or a space forces double quotes,
// while plain lower-case names stay bare. In the query the quoted name sits inside a literal, so
// the apostrophe of o'x is doubled there.
TEST(CatalogTexts, PartitionsQueryAndRelationsOption) {
  struct Case {
    std::string schema, relname, query;
  };
  for (const auto& c : std::vector<Case>{
           {"public", "orders", "select pnum, rgid from korvane.parts where rel = 'public.orders'::regclass"},
           {"public", "Orders", R"(select pnum, rgid from korvane.parts where rel = 'public."Orders"'::regclass)"},
           {"Sales", "o'x", R"(select pnum, rgid from korvane.parts where rel = '"Sales"."o''x"'::regclass)"},
       }) {
    EXPECT_EQ(PartitionsQuery(c.schema, c.relname), c.query);
  }
  EXPECT_EQ(RelationsOpt({}), "");
  // One table gives no separator, and the empty list above gives the empty text, which is also
  // what a cluster without groups yields.
  EXPECT_EQ(RelationsOpt({{"public", "a"}}), "public.a");
  EXPECT_EQ(RelationsOpt({{"public", "B"}, {"public", "a"}, {"My Schema", "t"}}), R"(public."B", public.a, "My Schema".t)");
}

// Expected values and helpers for the catalogue rows that the suite setup writes once for all
// tests of this class.
class CatalogTest : public LiveClusterTest {
 protected:
  static void SetUpTestSuite() {
    StartCluster(2, "catalog");
    // Without a cluster there is nothing to fill, and Sql would dereference a null pointer.
    if (!cluster_) return;
    // Group 1 holds the catalogue the commands read; group 2 one of its own.
    Sql(1,
        "CREATE TABLE public.orders(id int); CREATE TABLE public.\"Orders\"(id int);"
        "CREATE SCHEMA \"Sales\"; CREATE TABLE \"Sales\".items(id int);"
        "CREATE TABLE public.a(id int); CREATE TABLE public.\"B\"(id int);"
        "INSERT INTO korvane.sharded_tables (rel, relname, nspname, nparts, colocated_with) VALUES"
        " ('public.orders'::regclass, 'orders', 'public', 4, NULL),"
        " ('public.\"Orders\"'::regclass, 'Orders', 'public', 2, 'public.orders'::regclass),"
        " ('\"Sales\".items'::regclass, 'items', 'Sales', 3, NULL);"
        "INSERT INTO korvane.parts (rel, pnum, rgid) VALUES"
        " ('public.orders'::regclass, 0, 1), ('public.orders'::regclass, 1, 2), ('public.orders'::regclass, 3, 1),"
        " ('public.\"Orders\"'::regclass, 0, 2), ('public.\"Orders\"'::regclass, 1, 1);"
        "INSERT INTO korvane.global_tables (relid, relname, nspname) VALUES"
        " ('public.a'::regclass, 'a', 'public'), ('public.\"B\"'::regclass, 'B', 'public');");
    // Group 2 gets a global table that group 1 lacks and no sharded tables, so reading the wrong
    // group cannot pass unnoticed.
    Sql(2,
        "CREATE TABLE public.solo(id int);"
        "INSERT INTO korvane.global_tables (relid, relname, nspname) VALUES ('public.solo'::regclass, 'solo', 'public');");
  }
  // The fatal assertion leaves only this helper; the calling test runs on after a failed
  // statement.
  static void Sql(int group, const std::string& sql) {
    auto out = cluster_->GroupByID(group).server->Psql(sql);
    ASSERT_TRUE(out) << out.error().Text();
  }
  // The first line of the output. EXPECT is used because a fatal assertion cannot return from a
  // function with a result; a failed statement gives the empty text, which then fails the caller's
  // comparison.
  static std::string Scalar(int group, const std::string& sql) {
    auto out = cluster_->GroupByID(group).server->Psql(sql);
    EXPECT_TRUE(out) << out.error().Text();
    return out ? out->substr(0, out->find('\n')) : "";
  }

  // Orders by schema, then name, comparing bytes, so capitals come first: "Sales" before "public",
  // "Orders" before "orders".
  static std::vector<ShardedTable> Sorted(std::vector<ShardedTable> tables) {
    std::sort(tables.begin(), tables.end(), [](const auto& x, const auto& y) {
      return std::tie(x.Schema, x.Relname) < std::tie(y.Schema, y.Relname);
    });
    return tables;
  }

  // Must stay in the order Sorted produces. Partition 2 of orders has no row in korvane.parts, so
  // its map is {1, 2, 0, 1}; items has no rows at all and gets three zeros.
  const std::vector<ShardedTable> wantSharded_ = {
      {.Schema = "Sales", .Relname = "items", .Nparts = 3, .Partmap = {0, 0, 0}},
      {.Schema = "public", .Relname = "Orders", .Nparts = 2, .Partmap = {2, 1},
       .ColocateWithSchema = "public", .ColocateWithRelname = "orders"},
      {.Schema = "public", .Relname = "orders", .Nparts = 4, .Partmap = {1, 2, 0, 1}},
  };
  // "B" precedes "a" although it was inserted second, which shows that the read sorts by name.
  const std::vector<GlobalTable> wantGlobal_ = {{"public", "B"}, {"public", "a"}};
};

TEST_F(CatalogTest, ReadsShardedAndGlobalTablesFromTheFirstGroup) {
  auto dict = GetExtensionDictionary(ctx_, cs_);
  ASSERT_TRUE(dict) << dict.error().Text();
  // The server's order of sharded tables is its own; global tables come
  // by schema, then name.
  EXPECT_EQ(Sorted(dict->ShardedTables), wantSharded_);
  // Compared without sorting, because the order of global tables is part of what the read
  // promises.
  EXPECT_EQ(dict->GlobalTables, wantGlobal_);

  auto tables = GetTables(ctx_, cs_);
  ASSERT_TRUE(tables) << tables.error().Text();
  EXPECT_EQ(Sorted(tables->first), wantSharded_);
  EXPECT_EQ(tables->second, wantGlobal_);

  auto relations = FormRelationsOpt(ctx_, cs_);
  ASSERT_TRUE(relations) << relations.error().Text();
  EXPECT_EQ(*relations, R"(public."B", public.a)");

  // One given group's own catalogue.
  auto second = GetExtensionDictionaryOnShard(ctx_, cs_, groups_.at(2));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(second->ShardedTables.empty());
  EXPECT_EQ(second->GlobalTables, (std::vector<GlobalTable>{{"public", "solo"}}));
}

TEST_F(CatalogTest, APartitionOutsideTheMapIsAnError) {
  // The table has 4 partitions, numbered 0 to 3, so number 4 is the first one past the end of its
  // map.
  Sql(1, "INSERT INTO korvane.parts (rel, pnum, rgid) VALUES ('public.orders'::regclass, 4, 2)");
  auto dict = GetExtensionDictionary(ctx_, cs_);
  // Removed before the assertions, since a fatal one would leave the row behind for the other
  // tests.
  Sql(1, "DELETE FROM korvane.parts WHERE rel = 'public.orders'::regclass AND pnum = 4");
  ASSERT_FALSE(dict);
  EXPECT_EQ(dict.error().Text(), "partition 4 of table public.orders is outside its 4 partitions");

  // One bad row fails the whole read; with it gone the same call works again.
  auto again = GetExtensionDictionary(ctx_, cs_);
  ASSERT_TRUE(again) << again.error().Text();
}

TEST_F(CatalogTest, FailuresPassThrough) {
  // A database without the extension: the statement's own error.
  auto velha = cs_->GetVelhaConnection(ctx_, groups_.at(1), data_);
  ASSERT_TRUE(velha) << velha.error().Text();
  auto sharded = ReadShardedTables(ctx_, **velha);
  ASSERT_FALSE(sharded);
  // Only the relation's name is looked for, since the rest of the text is the server's.
  EXPECT_NE(sharded.error().Text().find("korvane.sharded_tables"), std::string::npos) << sharded.error().Text();
  auto global = ReadGlobalTables(ctx_, **velha);
  ASSERT_FALSE(global);
  (void)(*velha)->Close(ctx_);

  // No primary for the first group: named in the error, which
  // FormRelationsOpt returns; GetTables returns the cause alone.
  ASSERT_FALSE(cluster_->SetKeeperStatus(1, KeeperStatus{.state = "FOLLOWER", .last_known_state = "FOLLOWER"}));
  auto dict = GetExtensionDictionary(ctx_, cs_);
  auto relations = FormRelationsOpt(ctx_, cs_);
  auto tables = GetTables(ctx_, cs_);
  // The default status is put back before any assertion can end the test.
  ASSERT_FALSE(cluster_->SetKeeperStatus(1, KeeperStatus{}));
  ASSERT_FALSE(dict);
  EXPECT_EQ(dict.error().Text(), "get connstr for rg shard-1: master not found");
  // The added prefix must keep the cause reachable, so callers can still test for the missing
  // primary.
  EXPECT_TRUE(core::Is(dict.error(), ErrMasterNotFound));
  ASSERT_FALSE(relations);
  EXPECT_EQ(relations.error().Text(), "get connstr for rg shard-1: master not found");
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().Text(), "master not found");

  // A cluster without groups: an empty relations option.
  ASSERT_FALSE(cs_->PutRepGroups(ctx_, RepGroups{}));
  auto none = GetExtensionDictionary(ctx_, cs_);
  auto empty = FormRelationsOpt(ctx_, cs_);
  // All calls against the empty list are done by now, so the groups return before the first
  // assertion.
  ASSERT_FALSE(cs_->PutRepGroups(ctx_, groups_));
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), ErrNoRepgroupsInCluster));
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, "");
}

TEST_F(CatalogTest, MaintenanceOffOnAllGroupsOrNone) {
  auto factory = pg::broadcast::NewBuilderFactory();
  // Puts both groups into maintenance; each scenario needs that start to tell "switched off" from
  // "never on".
  auto enable = [] {
    for (int g : {1, 2}) Sql(g, "SELECT korvane.enable_maintenance()");
  };
  // One letter per group, group 1 first: "tt" means both in maintenance, "ff" neither, and "ft"
  // would be a half-done switch.
  auto state = [] { return Scalar(1, "SELECT korvane.maintenance_enabled()") + Scalar(2, "SELECT korvane.maintenance_enabled()"); };

  enable();
  ASSERT_EQ(state(), "tt");
  ASSERT_FALSE(DisableKorvaneMaintenance(ctx_, cs_, *factory));
  EXPECT_EQ(state(), "ff");
  // A two-phase commit left half finished would show up as a prepared transaction; "00" means none
  // on either group.
  EXPECT_EQ(Scalar(1, "SELECT count(*) FROM pg_prepared_xacts") + Scalar(2, "SELECT count(*) FROM pg_prepared_xacts"),
            "00");
  auto debug = log_->Messages();
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Disabling korvane maintenance..."), debug.end());

  // The statement fails on one group: no group leaves maintenance.
  enable();
  // Renaming the function makes the statement fail on group 2 while group 1 could still run it.
  Sql(2, "ALTER FUNCTION korvane.disable_maintenance() RENAME TO disable_maintenance_off");
  auto err = DisableKorvaneMaintenance(ctx_, cs_, *factory);
  Sql(2, "ALTER FUNCTION korvane.disable_maintenance_off() RENAME TO disable_maintenance");
  ASSERT_TRUE(err);
  // A search that can only match at position 0, so it tests for the prefix; the text after it
  // comes from the failing group.
  EXPECT_EQ(err.Text().rfind("bcst failed: ", 0), 0u) << err.Text();
  // Group 1 is still "t", so whatever the statement did there was rolled back.
  EXPECT_EQ(state(), "tt");
  EXPECT_EQ(Scalar(1, "SELECT count(*) FROM pg_prepared_xacts") + Scalar(2, "SELECT count(*) FROM pg_prepared_xacts"),
            "00");

  // A group nobody answers for: no broadcaster at all.
  ASSERT_NO_FATAL_FAILURE(AddUnreachableGroup(3));
  err = DisableKorvaneMaintenance(ctx_, cs_, *factory);
  // Drops group 3 from the stored list, so the last call below reaches only the two live groups.
  ASSERT_FALSE(cs_->PutRepGroups(ctx_, groups_));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to create broadcaster: connect repgroup 3 (shard-3) error: ", 0), 0u)
      << err.Text();
  EXPECT_EQ(state(), "tt");
  // The same factory works again after two failures, and maintenance ends up off on both groups.
  ASSERT_FALSE(DisableKorvaneMaintenance(ctx_, cs_, *factory));
  EXPECT_EQ(state(), "ff");
}

}  // namespace
}  // namespace vvz::cluster::catalog
