// The "schema" commands as the real binary runs them against three joined
// replication groups: stored dumps listed, shown and restored, and the
// metadata rebuilt from the catalogs.
//
// The tests share one cluster and run in file order; the last one drops
// the extension on a group.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "cmd/vivevezazo/cmd/cluster_tool.h"
#include "cmd/vivevezazo/cmd/process_helper.h"
#include "internal/cluster/store.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz {
namespace {

using clitest::Child;
using clitest::Outcome;
using platformtest::KorvaneClusterTest;

const std::string kTool = VIVEVEZAZO_PATH;

// Every metadata table of the extension.
const std::vector<std::string> kMetadataTables = {"repgroups", "sharded_tables", "global_tables", "parts",
                                                  "subparts",  "tablespaces",    "sequence",      "users"};

// A group's metadata: table name to every row as text, in text order.
using Metadata = std::map<std::string, std::string>;

class SchemaCommandsTest : public KorvaneClusterTest {
 protected:
  static void SetUpTestSuite() {
    KorvaneClusterTest::SetUpTestSuite();
    if (!setup_error_.empty()) return;
    // One table of each kind, so that every stage has rows to rebuild.
    Exec(1, "CREATE TABLE orders (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 4)");
    Exec(1, "CREATE TABLE items (id bigint PRIMARY KEY, v text) "
            "WITH (distributed_by = 'id', num_parts = 4, colocate_with = 'orders')");
    Exec(1, "CREATE TABLE colors (id bigint PRIMARY KEY, name text) WITH (global)");
    Exec(1, "INSERT INTO colors VALUES (1, 'red'), (2, 'blue')");
  }

  static std::vector<std::string> Args(std::vector<std::string> rest) {
    return clitest::ToolArgs(kTool, *cluster_, std::move(rest));
  }
  static Outcome Run(std::vector<std::string> rest, const std::string& input = "") {
    return clitest::RunChecked(Args(std::move(rest)), input);
  }

  // Whether the tool's log tells that the stage ran on the shard.
  static bool Executed(const std::string& log, const std::string& stage, const std::string& shard) {
    size_t pos = 0;
    while (pos < log.size()) {
      size_t end = log.find('\n', pos);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(pos, end - pos);
      if (line.find("stage executed") != std::string::npos && line.find(stage) != std::string::npos &&
          line.find(shard) != std::string::npos)
        return true;
      pos = end + 1;
    }
    return false;
  }

  static Metadata Snapshot(int id) {
    Metadata m;
    for (const auto& t : kMetadataTables) {
      m[t] = Value(id, "SELECT coalesce(string_agg(x::text, ';' ORDER BY x::text), '') FROM korvane." + t + " x");
    }
    return m;
  }
  static std::map<int, Metadata> SnapshotAll() {
    std::map<int, Metadata> all;
    for (int id = 1; id <= Groups(); ++id) all[id] = Snapshot(id);
    return all;
  }

  // A new dump taken by the tool; its id.
  static std::string TakeDump() {
    auto before = DumpIDs();
    auto r = Run({"schema", "dump", "--no-verify"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto after = DumpIDs();
    EXPECT_FALSE(after.empty());
    return after.empty() ? "" : after.back();
  }
  static std::vector<std::string> DumpIDs() {
    auto cs = OpenClusterStore();
    EXPECT_TRUE(cs) << cs.error().Text();
    if (!cs) return {};
    auto ids = (*cs)->GetKorvaneSchemaDumpsIDs(core::Context::Background());
    EXPECT_TRUE(ids) << ids.error().Text();
    return ids ? *ids : std::vector<std::string>{};
  }
  static cluster::KorvaneSchemaDump Dump(const std::string& id) {
    auto cs = OpenClusterStore();
    EXPECT_TRUE(cs) << cs.error().Text();
    auto d = (*cs)->GetKorvaneSchemaDump(core::Context::Background(), id);
    EXPECT_TRUE(d) << d.error().Text();
    return d ? *d : cluster::KorvaneSchemaDump{};
  }
  static void PutDump(const cluster::KorvaneSchemaDump& d) {
    auto cs = OpenClusterStore();
    ASSERT_TRUE(cs) << cs.error().Text();
    ASSERT_FALSE((*cs)->PutKorvaneSchemaDump(core::Context::Background(), d.ID, d.Data));
  }
};

TEST_F(SchemaCommandsTest, ListShowAndRestoreOfAStoredDump) {
  const auto before = SnapshotAll();
  ASSERT_NE(before.at(2).at("parts"), "");
  const std::string id = TakeDump();
  ASSERT_FALSE(id.empty());

  // list in both formats, show of one shard.
  auto text = Run({"schema", "list"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("DUMP ID"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(id), std::string::npos) << text.out;
  auto json = Run({"schema", "list", "-f", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"dump_id\": \"" + id + "\""), std::string::npos) << json.out;
  auto show = Run({"schema", "show", "-i", id, "-s", "shard-2"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out, Dump(id).Data.at("shard-2") + "\n");
  EXPECT_NE(show.out.find("korvane.parts"), std::string::npos);

  // Group 2 loses rows; the plain restore of that group alone brings them
  // back and leaves the others as they are.
  Exec(2, "DELETE FROM korvane.parts");
  Exec(2, "DELETE FROM korvane.global_tables");
  Exec(3, "DELETE FROM korvane.parts WHERE pnum = 0");
  auto one = Run({"schema", "restore", "-y", "-i", id, "-s", "shard-2"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(Snapshot(2), before.at(2));
  EXPECT_NE(Snapshot(3), before.at(3)) << "a group not named was restored";

  // Restoring every group twice gives the state of the dump, without
  // duplicates: the tables are emptied first.
  for (int i = 0; i < 2; ++i) {
    auto all = Run({"schema", "restore", "-y", "-i", id});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.err.find("korvane schema restored"), std::string::npos) << all.err;
  }
  EXPECT_EQ(SnapshotAll(), before);
}

TEST_F(SchemaCommandsTest, AFailingStatementLeavesItsGroupAsItWas) {
  const auto before = SnapshotAll();
  const std::string id = TakeDump();
  ASSERT_FALSE(id.empty());
  // A copy of the dump whose text for shard-3 holds a statement that fails
  // after the rows.
  auto broken = Dump(id);
  broken.ID = "2000-01-01T00:00:00";
  broken.Data.at("shard-3") += "\nINSERT INTO korvane.no_such_table VALUES (1);\n";
  ASSERT_NO_FATAL_FAILURE(PutDump(broken));

  Exec(3, "DELETE FROM korvane.parts");
  const auto damaged = Snapshot(3);
  auto r = Run({"schema", "restore", "-y", "-i", broken.ID});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("failed to restore from dump for shard shard-3"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no_such_table"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("not_restored"), std::string::npos) << r.err;
  EXPECT_EQ(Snapshot(3), damaged) << "the failing group's transaction was not rolled back";

  // The good dump repairs it.
  auto fix = Run({"schema", "restore", "-y", "-i", id, "-s", "shard-3"});
  ASSERT_EQ(fix.status, 0) << fix.err;
  EXPECT_EQ(SnapshotAll(), before);
  auto cs = OpenClusterStore();
  ASSERT_TRUE(cs);
  (void)(*cs)->DeleteKorvaneSchemaDump(core::Context::Background(), broken.ID);
}

TEST_F(SchemaCommandsTest, BadInputFailsAndChangesNothing) {
  const auto before = SnapshotAll();
  const std::string id = TakeDump();
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Bad> bad = {
      {{"schema", "restore", "-y"}, "invalid dump id"},
      {{"schema", "restore", "-y", "-i", "1999-01-01T00:00:00"},
       "failed to get korvane schema dump with id 1999-01-01T00:00:00: no data"},
      {{"schema", "restore", "-y", "-i", id, "-s", "shard-1, shard-2"}, "shard  shard-2 not found in cluster"},
      {{"schema", "restore", "-y", "-i", id, "-s", "shard-9"}, "shard shard-9 not found in cluster"},
      {{"schema", "restore", "-y", "--smart", "-s", "shard-9"}, "recover korvane schema: shard shard-9 not found"},
      {{"schema", "show", "-s", "shard-1"}, "invalid dump id"},
      {{"schema", "show", "-i", id}, "invalid shard"},
      {{"schema", "show", "-i", "1999-01-01T00:00:00", "-s", "shard-1"}, "no data"},
      {{"schema", "show", "-i", id, "-s", "shard-9"}, "invalid shard"},
      {{"schema", "verify", "--filter", "nosuch"}, "unknown verifier \"nosuch\""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.args.back());
    auto r = Run(b.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(b.err), std::string::npos) << r.err;
  }
  // Declining the question is no failure, and nothing is checked first.
  auto declined = Run({"schema", "restore"}, "n\n");
  EXPECT_EQ(declined.status, 0) << declined.err;
  EXPECT_NE(declined.err.find("operation canceled"), std::string::npos) << declined.err;
  // With --smart the dump id plays no part: nothing is needed, nothing runs.
  auto smart = Run({"schema", "restore", "-y", "--smart", "-i", "1999-01-01T00:00:00"});
  EXPECT_EQ(smart.status, 0) << smart.err;
  EXPECT_EQ(smart.err.find("stage executed"), std::string::npos) << smart.err;
  EXPECT_EQ(SnapshotAll(), before);

  // A stopped cluster refuses every schema command.
  std::string hosts;
  for (int g = 1; g <= Groups(); ++g) hosts += (hosts.empty() ? "" : ",") + Group(g).host;
  // No daemons run here to start the nodes again: the layout is put back.
  auto cs = OpenClusterStore();
  ASSERT_TRUE(cs) << cs.error().Text();
  auto layout = (*cs)->GetTureenData(core::Context::Background());
  ASSERT_TRUE(layout) << layout.error().Text();
  auto stop = Run({"nodes", "stop", "--no-wait", "-n", hosts});
  ASSERT_EQ(stop.status, 0) << stop.err;
  for (const auto& args : std::vector<std::vector<std::string>>{{"schema", "restore", "-y", "-i", id},
                                                                 {"schema", "restore", "-y", "--smart"},
                                                                 {"schema", "list"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cluster is stopped"), std::string::npos) << r.err;
  }
  ASSERT_FALSE((*cs)->PutTureenData(core::Context::Background(), *layout));
  EXPECT_EQ(Run({"schema", "list"}).status, 0);
  EXPECT_EQ(SnapshotAll(), before);
}

TEST_F(SchemaCommandsTest, SmartRestoreRebuildsBrokenTables) {
  const auto before = SnapshotAll();
  // Group 3 stays whole: the source of what the catalogs cannot tell.
  Exec(1, "DELETE FROM korvane.repgroups");
  Exec(1, "DELETE FROM korvane.sharded_tables");
  Exec(2, "DELETE FROM korvane.parts");
  Exec(2, "DELETE FROM korvane.global_tables");
  auto r = Run({"schema", "restore", "-y", "--smart"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [stage, shard] : std::vector<std::pair<std::string, std::string>>{
           {"rep_groups_stage", "shard-1"},
           {"sharded_tables_stage", "shard-1"},
           {"partitions_stage", "shard-2"},
           {"global_tables_stage", "shard-2"}}) {
    EXPECT_TRUE(Executed(r.err, stage, shard)) << stage << " " << shard << "\n" << r.err;
  }
  const auto after = SnapshotAll();
  for (int id = 1; id <= Groups(); ++id) {
    for (const auto& t : kMetadataTables) EXPECT_EQ(after.at(id).at(t), before.at(id).at(t)) << "group " << id << " " << t;
  }
  // The global table still takes writes everywhere.
  Exec(3, "INSERT INTO colors VALUES (3, 'green')");
  EXPECT_EQ(SameEverywhere("SELECT count(*) FROM colors"), "3");
}

TEST_F(SchemaCommandsTest, SequencesBecomeGlobalAgainInTheirOwnSchemas) {
  // Two schemas with a global sequence of the same name, each the default
  // of its own schema's tables; one table named like a partition.
  Exec(1, "CREATE SCHEMA s1");
  Exec(1, "CREATE SCHEMA s2");
  Exec(1, "SELECT korvane.create_sequence('s1', 'ids', ARRAY['block_size=10'])");
  Exec(1, "SELECT korvane.create_sequence('s2', 'ids', ARRAY['block_size=10'])");
  Exec(1, "CREATE TABLE s1.t (id bigint PRIMARY KEY DEFAULT nextval('s1.ids'), v text) WITH (global)");
  Exec(1, "CREATE TABLE s1.log_2024 (id bigint PRIMARY KEY DEFAULT nextval('s1.ids'), v text) WITH (global)");
  Exec(1, "CREATE TABLE s2.t (id bigint PRIMARY KEY DEFAULT nextval('s2.ids'), v text) WITH (global)");
  for (int g = 1; g <= Groups(); ++g) {
    Exec(g, "INSERT INTO s1.t (v) VALUES ('a'), ('b')");
    Exec(g, "INSERT INTO s2.t (v) VALUES ('a')");
  }
  const std::string rows = "SELECT count(*) FROM s1.t";
  ASSERT_EQ(SameEverywhere(rows), "6");
  const std::string listed =
      "SELECT string_agg(x, ',' ORDER BY x) FROM (SELECT seqns || '.' || seqname || '/' || seqblk AS x "
      "FROM korvane.sequence) s";
  const auto sequences = SameEverywhere(listed);
  ASSERT_EQ(sequences, "s1.ids/10,s2.ids/10");
  const std::string maxS1 = Value(1, "SELECT max(id) FROM s1.t");

  Exec(2, "DELETE FROM korvane.sequence");
  auto r = Run({"schema", "restore", "-y", "--smart", "-s", "shard-2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Executed(r.err, "sequences_stage", "shard-2")) << r.err;

  EXPECT_EQ(SameEverywhere(listed), sequences);
  const std::string defaults =
      "SELECT string_agg(x, ',' ORDER BY x) FROM (SELECT c.relnamespace::regnamespace || '.' || c.relname || '=' || "
      "pg_get_expr(d.adbin, d.adrelid) AS x FROM pg_attrdef d JOIN pg_class c ON c.oid = d.adrelid "
      "WHERE c.relnamespace::regnamespace::text IN ('s1', 's2')) s";
  EXPECT_EQ(SameEverywhere(defaults),
            "s1.log_2024=nextval('s1.ids'::regclass),s1.t=nextval('s1.ids'::regclass),"
            "s2.t=nextval('s2.ids'::regclass)");
  EXPECT_EQ(SameEverywhere("SELECT count(*) FROM pg_class WHERE relname LIKE '%\\_temp'"), "0");

  // New values on every group follow the ones handed out before.
  for (int g = 1; g <= Groups(); ++g) Exec(g, "INSERT INTO s1.t (v) VALUES ('after')");
  EXPECT_EQ(SameEverywhere(rows), "9");
  EXPECT_EQ(Value(1, "SELECT bool_and(id > " + maxS1 + ") FROM s1.t WHERE v = 'after'"), "t");
}

TEST_F(SchemaCommandsTest, GlobalSequencesHandOutEachValueOnce) {
  Exec(1, "SELECT korvane.create_sequence('public', 'gs', ARRAY['block_size=3', 'minvalue=100'])");
  EXPECT_EQ(SameEverywhere("SELECT seqmin || '/' || seqmax || '/' || seqblk FROM korvane.sequence WHERE seqname = 'gs'"),
            "100/9223372036854775807/3");
  // Seven values on each group: every group uses up two blocks and claims
  // more from the first group, in turns.
  std::vector<std::string> all;
  for (int round = 0; round < 7; ++round) {
    for (int g = 1; g <= Groups(); ++g) all.push_back(Value(g, "SELECT korvane.next_value('gs')"));
  }
  std::set<std::string> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), all.size()) << ::testing::PrintToString(all);
  for (const auto& v : all) EXPECT_GE(std::stoll(v), 100) << v;
  // A claim in a transaction that rolls back hands out nothing twice.
  Exec(2, "BEGIN; SELECT korvane.next_value('gs') FROM generate_series(1, 5); ROLLBACK");
  for (int g = 1; g <= Groups(); ++g) {
    const std::string v = Value(g, "SELECT korvane.next_value('gs')");
    EXPECT_TRUE(distinct.insert(v).second) << v << " handed out twice";
  }
  // Renamed everywhere, the list follows; dropped, it leaves the list.
  Exec(1, "ALTER SEQUENCE gs RENAME TO gs2");
  EXPECT_EQ(SameEverywhere("SELECT count(*) FROM korvane.sequence WHERE seqname = 'gs2'"), "1");
  EXPECT_NE(Value(3, "SELECT korvane.next_value('gs2')"), "");
  Exec(1, "DROP SEQUENCE gs2");
  EXPECT_EQ(SameEverywhere("SELECT count(*) FROM korvane.sequence WHERE seqname LIKE 'gs%'"), "0");
  // Bad options are refused before anything is made.
  auto conn = Connect(1);
  for (const char* opts : {"ARRAY['nosuch=1']", "ARRAY['increment=0']", "ARRAY['as=text']", "ARRAY['cache']"}) {
    SCOPED_TRACE(opts);
    EXPECT_TRUE(conn->Exec(std::string("SELECT korvane.create_sequence('public', 'bad', ") + opts + ")"));
  }
  EXPECT_EQ(SameEverywhere("SELECT count(*) FROM pg_class WHERE relname = 'bad'"), "0");
}

// Last: the group keeps no foreign servers once its extension is gone.
TEST_F(SchemaCommandsTest, SmartRestoreCreatesAMissingExtension) {
  // Global sequences cannot be made again from a group without servers.
  Exec(1, "DROP SCHEMA IF EXISTS s1, s2 CASCADE");
  Exec(3, "DROP EXTENSION korvane CASCADE");
  auto r = Run({"schema", "restore", "-y", "--smart", "-s", "shard-3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Executed(r.err, "extension_stage", "shard-3")) << r.err;
  EXPECT_EQ(Value(3, "SELECT count(*) FROM pg_extension WHERE extname = 'korvane'"), "1");
  EXPECT_EQ(Value(3, "SELECT string_agg(id || ':' || coalesce(srvid::text, '-'), ',') FROM korvane.repgroups"), "3:-");
}

}  // namespace
}  // namespace vvz
