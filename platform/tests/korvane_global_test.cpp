// Global tables: what any group writes every group reads, without loops;
// write protection holds everywhere and across the rebuild of the table's
// objects.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/format.h"
#include "internal/pg/quote.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::platformtest {
namespace {

using GlobalTest = KorvaneClusterTest;

// Folds the whole of g into one string, so a single comparison covers ids, values and the
// generated column: rows (1,'a') and (2,'b') give "1:a:2 2:b:4". The order by makes the text
// independent of how rows are stored, and coalesce turns an empty table into '' instead of null. A
// row with a null v would vanish from the string, since || yields null and string_agg skips nulls,
// so the steps write non-null values.
constexpr const char* kContent = "select coalesce(string_agg(id || ':' || v || ':' || twice, ' ' order by id), '') from g";

// The steps run one after another on the same table, so each expectation depends on the ones
// before it. Moving or dropping a step means working out the later contents again.
TEST_F(GlobalTest, WritesOnAnyGroupAreReadOnAll) {
  Exec(1, "CREATE TABLE g (id int PRIMARY KEY, v text, twice int GENERATED ALWAYS AS (id * 2) STORED) WITH (global)");
  EXPECT_EQ(SameEverywhere("select count(*) from korvane.global_tables where relid = 'g'::regclass"), "1");
  struct Step {
    int group;
    std::string sql, content;
  };
  // content is the whole table after the step, as read from each group in turn. In the key change,
  // id 3 becomes 13 and twice goes from 6 to 26, which shows that the generated column follows the
  // new id on the readers too. The last two steps show that a rollback, full or to a savepoint,
  // undoes the forwarded writes as well: after the inner DELETE is undone, row 8 is there beside
  // the three older rows.
  const std::vector<Step> steps = {
      {1, "INSERT INTO g (id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')", "1:a:2 2:b:4 3:c:6"},
      {2, "UPDATE g SET v = v || '!' WHERE id >= 2", "1:a:2 2:b!:4 3:c!:6"},
      // Keys that change.
      {3, "UPDATE g SET id = id + 10 WHERE id = 3", "1:a:2 2:b!:4 13:c!:26"},
      {1, "UPDATE g SET id = id + 20, v = upper(v) WHERE id IN (1, 2)", "13:c!:26 21:A:42 22:B!:44"},
      {2, "DELETE FROM g WHERE id = 13", "21:A:42 22:B!:44"},
      {3, "INSERT INTO g (id, v) VALUES (22, 'x'), (5, 'e') ON CONFLICT (id) DO UPDATE SET v = 'y'", "5:e:10 21:A:42 22:y:44"},
      {1, "BEGIN; INSERT INTO g (id, v) VALUES (7, 'rolled back'); ROLLBACK", "5:e:10 21:A:42 22:y:44"},
      {2, "BEGIN; INSERT INTO g (id, v) VALUES (8, 'h'); SAVEPOINT s; DELETE FROM g; ROLLBACK TO SAVEPOINT s; COMMIT",
       "5:e:10 8:h:16 21:A:42 22:y:44"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.sql);
    Exec(st.group, st.sql);
    for (int id = 1; id <= kGroups; ++id) EXPECT_EQ(Value(id, kContent), st.content) << "group " << id;
  }

  // COPY through any group, in more rows than one message carries.
  auto s = Connect(3);
  ASSERT_TRUE(s);
  std::string data;
  // Ids 100 to 2599 make 2500 rows and lie above the four ids still in g (5, 8, 21 and 22), so the
  // COPY meets no duplicate key. The generated column twice cannot be given in the input, which is
  // why the COPY lists only id and v.
  for (int id = 100; id < 2600; ++id) data += fmt::format("{}\tcopied\n", id);
  auto err = s->CopyIn("COPY g (id, v) FROM STDIN", data);
  ASSERT_FALSE(err) << err.Text();
  // These are the twice values of the four rows the steps left: ids 5, 8, 21 and 22.
  long long twice = 10 + 16 + 42 + 44;
  // The copied rows add 6747500, so the expected answer is "2504 6747612": 2500 copied rows plus
  // the 4 older ones. The sum catches a wrong or doubled row that the count alone could miss.
  for (int id = 100; id < 2600; ++id) twice += 2 * id;
  EXPECT_EQ(SameEverywhere("select count(*) || ' ' || sum(twice) from g"), fmt::format("2504 {}", twice));

  // A conflict on another group fails the writer's statement everywhere.
  auto local = Connect(2);
  ASSERT_TRUE(local);
  // In the replica role, triggers enabled in the default way do not fire, so the row is stored on
  // group 2 without being forwarded. The false argument makes the setting last for the session
  // rather than just the transaction.
  ASSERT_FALSE(local->Exec("SELECT set_config('session_replication_role', 'replica', false);"
                           " INSERT INTO g (id, v) VALUES (9, 'only on group 2')"));
  // Group 3 has no row 9 of its own, so its local insert alone would succeed. The failure has to
  // come from the copy of the row on group 2.
  EXPECT_TRUE(s->Exec("INSERT INTO g (id, v) VALUES (9, 'clash')"));
  // 23505 is unique_violation: the writer sees the code of the remote error, not a general
  // failure.
  EXPECT_EQ(s->LastState(), "23505");
  // Group 1 had no conflict either, so a row here would mean that part of the failed statement had
  // been kept.
  EXPECT_EQ(Value(1, "select count(*) from g where id = 9"), "0");

  // This also has to clear the stray row 9 that group 2 alone holds, or the counts would differ.
  Exec(1, "TRUNCATE g");
  EXPECT_EQ(SameEverywhere("select count(*) from g"), "0");
}

// Two equal rows are inserted on purpose: without a key nothing tells them apart, so an update or
// delete could not be aimed at the same row on another group. Inserts need no such match and go
// through.
TEST_F(GlobalTest, TableWithoutPrimaryKeyForwardsInsertsOnly) {
  Exec(2, "CREATE TABLE nk (a int, b text) WITH (global); INSERT INTO nk VALUES (1, 'x'), (1, 'x')");
  EXPECT_EQ(SameEverywhere("select count(*) from nk"), "2");
  for (const std::string write : {"UPDATE nk SET b = 'y'", "DELETE FROM nk WHERE a = 1"}) {
    auto s = Connect(3);
    ASSERT_TRUE(s);
    auto err = s->Exec(write);
    ASSERT_TRUE(err) << write;
    EXPECT_NE(err.Text().find("has no primary key"), std::string::npos) << err.Text();
  }
  // Grouping by b gives the single value "2x" just when both rows still hold 'x', so the refused
  // UPDATE and DELETE left nothing behind.
  EXPECT_EQ(SameEverywhere("select count(*) || b from nk group by b"), "2x");
  // Once it has one, they are forwarded too.
  Exec(1, "ALTER TABLE nk ADD COLUMN id serial PRIMARY KEY");
  // Adding the serial column numbered the existing rows 1 and 2. They were equal before, so it
  // does not matter which of them became row 1.
  Exec(3, "UPDATE nk SET b = 'y' WHERE id = 1");
  EXPECT_EQ(SameEverywhere("select string_agg(b, ',' order by id) from nk"), "y,x");
}

// Runs sql on every group in one transaction each, prepared and then
// committed, as the control tool's two-phase broadcast does.
void OnEveryGroupByTwoPhaseCommit(const std::string& sql, const std::string& gid) {
  // The sessions outlive the loop because no commit may start until every group has prepared; the
  // loop below then finishes each transaction on the session that prepared it.
  std::vector<std::unique_ptr<Session>> tx;
  for (int id = 1; id <= KorvaneClusterTest::kGroups; ++id) {
    auto s = KorvaneClusterTest::Connect(id);
    // A failed ASSERT returns from this helper alone, which is why the helper is void; the calling
    // test carries on after it.
    ASSERT_TRUE(s);
    // The same gid serves every group because prepared transactions are named per server. On one
    // server it must be free, so a later call needs either another gid or the earlier transaction
    // finished.
    auto err = s->Exec("BEGIN; " + sql + "; PREPARE TRANSACTION '" + gid + "'");
    ASSERT_FALSE(err) << "group " << id << ": " << err.Text();
    tx.push_back(std::move(s));
  }
  for (auto& s : tx) ASSERT_FALSE(s->Exec("COMMIT PREPARED '" + gid + "'"));
}

// Tries one insert into g through each group. With blocked false the rows stay, so a second such
// call on the same table would fail on the primary key.
void ExpectWritesBlocked(bool blocked) {
  for (int id = 1; id <= KorvaneClusterTest::kGroups; ++id) {
    auto s = KorvaneClusterTest::Connect(id);
    ASSERT_TRUE(s);
    // Ids 101, 102 and 103 differ by group, so when writes are allowed the forwarded rows do not
    // clash with one another.
    auto err = s->Exec(fmt::format("INSERT INTO g (id, v) VALUES ({}, 'w')", 100 + id));
    EXPECT_EQ(static_cast<bool>(err), blocked) << "group " << id << ": " << err.Text();
    if (blocked) {
      // 25006 is read_only_sql_transaction. Checking the code keeps an unrelated failure, such as
      // a missing table, from passing as a lock.
      EXPECT_EQ(s->LastState(), "25006") << err.Text();
    }
  }
}

// The order carries the proof: lock, check, rebuild the objects while locked, check again, and
// unlock last. A rebuild that lost the protection would show at the second check.
TEST_F(GlobalTest, LockedTablesRefuseWritesEverywhereAndStayLockedAcrossTheRebuild) {
  Exec(3, "CREATE TABLE g (id int PRIMARY KEY, v text) WITH (global); INSERT INTO g VALUES (1, 'a')");
  OnEveryGroupByTwoPhaseCommit("select korvane.lock_global_tables()", "kv_lock");
  ExpectWritesBlocked(true);
  // Rebuilt with and without the check of the other groups, as node removal
  // and the copy of global tables do.
  OnEveryGroupByTwoPhaseCommit("select korvane.recreate_global_table_objects(relid) from korvane.global_tables",
                               "kv_recreate");
  for (int id = 1; id <= kGroups; ++id)
    Exec(id, "select korvane.recreate_global_table_objects('public.g'::regclass, false)");
  // By now the objects have been rebuilt twice on each group, once in a prepared transaction and
  // once directly, and the lock has to survive both.
  ExpectWritesBlocked(true);
  OnEveryGroupByTwoPhaseCommit("select korvane.lock_global_tables(false)", "kv_unlock");
  ExpectWritesBlocked(false);
  // Row 1 plus rows 101 to 103 from the allowed round make 4; the two blocked rounds added
  // nothing.
  EXPECT_EQ(SameEverywhere("select count(*) from g"), "4");

  // A write forwarded to a group where the table is protected fails where it was made.
  Exec(2, "select korvane.write_protection_on('g')");
  auto s = Connect(1);
  ASSERT_TRUE(s);
  // Group 1 itself is not protected at this point, so the refusal can come only from forwarding
  // the update to group 2.
  EXPECT_TRUE(s->Exec("UPDATE g SET v = 'z'"));
  EXPECT_EQ(s->LastState(), "25006");
  // The second call finds no protection left to lift, so this also runs the function on an
  // unprotected table.
  Exec(2, "select korvane.write_protection_off('g'); select korvane.write_protection_off('g')");
  Exec(1, "UPDATE g SET v = 'z'");
  // distinct folds equal values, so the answer is a bare "z" only if every row was changed on
  // every group.
  EXPECT_EQ(SameEverywhere("select string_agg(distinct v, ',') from g"), "z");
}

TEST_F(GlobalTest, WriteProtectionOfAPartitionBlocksItsRowsThroughEveryGroup) {
  Exec(1, "CREATE TABLE s (k int NOT NULL, v int) WITH (distributed_by = 'k', num_parts = 3)");
  Exec(1, "INSERT INTO s SELECT g, 0 FROM generate_series(1, 30) g");
  // Partition 1 lives on group 2.
  Exec(2, "select korvane.write_protection_on('s_1')");
  // satisfies_hash_partition takes the parent, the modulus, the remainder and the key. Asking
  // PostgreSQL for a key of partition 1 and one of partition 0 avoids writing hash results into
  // the test.
  const std::string in_part_1 = "select min(k) from s where satisfies_hash_partition('s'::regclass, 3, 1, k)";
  const std::string in_part_0 = "select min(k) from s where satisfies_hash_partition('s'::regclass, 3, 0, k)";
  const std::string k1 = Value(1, in_part_1), k0 = Value(1, in_part_0);
  for (int id = 1; id <= kGroups; ++id) {
    auto s = Connect(id);
    ASSERT_TRUE(s);
    // The row lives in the protected partition, so the update must fail both on group 2, which
    // holds it, and on the groups that reach it remotely.
    EXPECT_TRUE(s->Exec("UPDATE s SET v = v + 1 WHERE k = " + k1)) << id;
    EXPECT_EQ(s->LastState(), "25006") << id;
    // The control: a row of partition 0 in the same table stays writable, so the protection covers
    // the partition and not the whole of s. Each pass adds 1 to the sum checked at the end.
    EXPECT_FALSE(s->Exec("UPDATE s SET v = v + 1 WHERE k = " + k0)) << id;
  }
  Exec(2, "select korvane.write_protection_off('s_1')");
  Exec(3, "UPDATE s SET v = v + 1 WHERE k = " + k1);
  // Every v began at 0. Three updates of k0, one through each group, and one of k1 after the
  // protection was lifted make 4; a refused update that still took effect would raise the sum.
  EXPECT_EQ(SameEverywhere("select sum(v) from s"), "4");
}

TEST_F(GlobalTest, RebuildChecksTheTableOnEveryGroup) {
  Exec(1, "CREATE TABLE g (id int PRIMARY KEY) WITH (global)");
  // Both switches are turned off so that the drop stays on group 3, while groups 1 and 2 still
  // have the table.
  Exec(3, "set korvane.broadcast_ddl = off; set korvane.sync_schema = off; DROP TABLE g");
  auto s = Connect(1);
  ASSERT_TRUE(s);
  auto err = s->Exec("select korvane.recreate_global_table_objects('g')");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("global table public.g is missing on replication group 3"), std::string::npos) << err.Text();
  // The second argument false leaves out the check of the other groups, so the call that just
  // failed now succeeds with g still missing on group 3.
  EXPECT_FALSE(s->Exec("select korvane.recreate_global_table_objects('g', false)"));
  // korvane.repgroups exists, so the refusal is about its not being a global table rather than
  // about an unknown relation.
  err = s->Exec("select korvane.recreate_global_table_objects('korvane.repgroups')");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("is not a global table"), std::string::npos) << err.Text();
}

// The servers of the other groups name the global tables in their
// relations option, as the control tool forms it from the catalogue, on
// every group and after every change of the set of global tables.
TEST_F(GlobalTest, ServersNameTheGlobalTablesInTheirRelationsOption) {
  // "<server>=<relations>" of each server of a group, "-" for no option.
  auto options = [](int id) {
    // "relations=" is ten characters long, so substr from 11 leaves the bare value. The '-' keeps
    // a missing option apart from one that is present but empty.
    return Value(id,
                 "select string_agg(srvname || '=' || coalesce((select substr(o, 11) from unnest(srvoptions) o"
                 " where o like 'relations=%'), '-'), ' ' order by srvname) from pg_foreign_server"
                 " where srvname like 'korvane_rg_%'");
  };
  // Builds the string that options() should return on each group from the expected tables. For
  // group 1 it has the form "korvane_rg_2=<list> korvane_rg_3=<list>"; the group's own number is
  // skipped because it has no server for itself. Going up by id matches the query's order by
  // srvname as long as the ids have one digit.
  auto expect = [&](const std::vector<std::pair<std::string, std::string>>& tables) {
    std::string relations;
    for (const auto& [schema, name] : tables) {
      if (!relations.empty()) relations += ", ";
      relations += pg::MakeFullTableName(schema, name);
    }
    for (int id = 1; id <= kGroups; ++id) {
      std::string want;
      for (int other = 1; other <= kGroups; ++other) {
        if (other == id) continue;
        if (!want.empty()) want += " ";
        // With no global tables left this gives "korvane_rg_2=" and not "korvane_rg_2=-": the
        // option has to stay, with an empty value.
        want += fmt::format("korvane_rg_{}={}", other, relations);
      }
      EXPECT_EQ(options(id), want) << "group " << id;
    }
  };
  struct Step {
    int group;
    std::string sql;
    // The global tables afterwards, in the tool's order: by schema, then name.
    std::vector<std::pair<std::string, std::string>> tables;
  };
  // The steps build on one another and change groups, so a change made on any of the three has to
  // reach the servers of the others. The names need quoting for different reasons: a space, an
  // upper-case letter, an apostrophe, a reserved word. Upper case sorts before lower case here, so
  // "S x" comes before public, but once renamed to s2 the schema comes after it.
  const std::vector<Step> steps = {
      {1, "CREATE TABLE a (id int PRIMARY KEY) WITH (global)", {{"public", "a"}}},
      {2, "CREATE SCHEMA \"S x\"; CREATE TABLE \"S x\".\"B\" (id int PRIMARY KEY) WITH (global)",
       {{"S x", "B"}, {"public", "a"}}},
      // A sharded or local table changes nothing.
      {3, "CREATE TABLE sh (id int PRIMARY KEY) WITH (distributed_by = 'id', num_parts = 3); CREATE TABLE loc (id int)",
       {{"S x", "B"}, {"public", "a"}}},
      {3, "CREATE TABLE \"it's\" (id int PRIMARY KEY) WITH (global)", {{"S x", "B"}, {"public", "a"}, {"public", "it's"}}},
      {1, "ALTER TABLE a RENAME TO \"user\"", {{"S x", "B"}, {"public", "it's"}, {"public", "user"}}},
      {2, "ALTER SCHEMA \"S x\" RENAME TO s2", {{"public", "it's"}, {"public", "user"}, {"s2", "B"}}},
      {3, "ALTER TABLE s2.\"B\" SET SCHEMA public", {{"public", "B"}, {"public", "it's"}, {"public", "user"}}},
      {1, "DROP TABLE \"it's\", \"user\"", {{"public", "B"}}},
      {2, "DROP SCHEMA s2; DROP TABLE \"B\"", {}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.sql);
    Exec(st.group, st.sql);
    expect(st.tables);
  }
  // The servers still lead to their groups.
  EXPECT_EQ(Value(1, "select count(*) from korvane.dictionary_check()"), "0");
}

}  // namespace
}  // namespace vvz::platformtest
