// What a joining group relies on after the copy of schema and catalogue:
// the source check, the tablespace script, the restamp of object ids and
// the rebuild of partitions, keys and forwarding. Each case changes a
// joined group inside a transaction that it rolls back, so the cluster
// stays whole for the next one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/format.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::platformtest {
namespace {

// Adds to the shared cluster a sharded table, a second one colocated with it, and a global table,
// made once for the suite. The tests damage these inside transactions opened by Begin and roll
// them back, so they need no order among themselves.
class JoinFunctionsTest : public KorvaneClusterTest {
 protected:
  static void SetUpTestSuite() {
    KorvaneClusterTest::SetUpTestSuite();
    // An error from the base set-up is kept as it is: without a cluster, the attempt to create
    // tables would just replace the real cause.
    if (!setup_error_.empty()) return;
    auto s = Session::Open(Group(1).server->ConnString());
    if (!s) {
      setup_error_ = "tables: " + s.error().Text();
      return;
    }
    // One statement at a time: the tables reach the other groups when
    // their statement commits.
    const std::vector<std::string> ddl = {
        "CREATE TABLE jt_s (id int PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 6)",
        "CREATE TABLE jt_c (id int NOT NULL, w text) WITH (distributed_by = 'id', num_parts = 6, colocate_with = 'jt_s')",
        "CREATE TABLE jt_g (id int PRIMARY KEY, v text) WITH (global)",
        "INSERT INTO jt_s SELECT i, 'r' || i FROM generate_series(1, 60) i",
        "INSERT INTO jt_g SELECT i, 'g' || i FROM generate_series(1, 5) i",
    };
    // Stops at the first failure, since later statements need the earlier ones: jt_c names jt_s in
    // colocate_with, and the inserts need their tables.
    for (const auto& sql : ddl) {
      if (auto err = (*s)->Exec(sql)) {
        setup_error_ = "tables: " + err.Text();
        return;
      }
    }
  }

  // A session on group id inside an open transaction.
  static std::unique_ptr<Session> Begin(int id) {
    // A failed connection is handed on as null, so callers check the pointer before use. Ending
    // the transaction is also left to them.
    auto s = Connect(id);
    if (s) {
      EXPECT_FALSE(s->Exec("BEGIN")) << id;
    }
    return s;
  }
};

// What the catalogue of group 3 says, with the object ids as names.
const char* kCatalogue =
    "select (select string_agg(format('%s:%s:%s', rel::regclass, pnum, rgid) || '=' || partrelid::regclass::text, ' '"
    "                          order by rel::regclass::text, pnum) from korvane.parts)"
    " || ' | ' || (select string_agg(rel::regclass || '>' || coalesce(colocated_with::regclass::text, '-'), ' '"
    "                                order by rel::regclass::text) from korvane.sharded_tables)"
    " || ' | ' || (select string_agg(relid::regclass::text, ' ') from korvane.global_tables)"
    " || ' | ' || (select string_agg(id || '>' || coalesce((select srvname from pg_foreign_server where oid = srvid), '-'),"
    "                                ' ' order by id) from korvane.repgroups)";

// Each case does one kind of damage on group 2 and rolls it back. The first case changes nothing
// and must give "t"; without it, a function that returned false for everything would pass the
// rest.
TEST_F(JoinFunctionsTest, SchemaIsValidForDumpOnlyWhenTheCatalogueIsWhole) {
  struct Case {
    std::string name, change, want;
  };
  // Partition 0 lives on group 1, so group 2 sees it as the foreign table jt_s_0_fdw, while
  // partition 1 is its own local table jt_s_1; the cases cover both kinds. In the subscription
  // case, connect = false keeps PostgreSQL from contacting the publisher and from creating a slot,
  // which it would refuse inside a transaction block.
  const std::vector<Case> cases = {
      {"whole", "", "t"},
      {"no row of its own", "delete from korvane.repgroups where id = 2", "f"},
      {"another group without its server", "update korvane.repgroups set srvid = null where id = 1", "f"},
      {"a partition renamed", "alter foreign table jt_s_0_fdw rename to jt_s_0_x", "f"},
      {"a partition detached", "alter table jt_s detach partition jt_s_1", "f"},
      {"a partition not recorded", "delete from korvane.parts where rel = 'jt_c'::regclass and pnum = 5", "f"},
      {"a partition move under way",
       "create subscription korvane_copy_1 connection 'host=127.0.0.1 port=1' publication p"
       " with (connect = false)",
       "f"},
      {"a global table renamed", "alter table jt_g rename to jt_g_x", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Begin(2);
    ASSERT_TRUE(s);
    // Keeps the renames and the detach on group 2, so that rolling back this one session is enough
    // to restore the cluster.
    ASSERT_FALSE(s->Exec("set korvane.broadcast_ddl = off; set korvane.sync_schema = off"));
    if (!c.change.empty()) {
      ASSERT_FALSE(s->Exec(c.change));
    }
    auto v = s->Value("select korvane.is_schema_valid_for_dump()");
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(*v, c.want);
    EXPECT_FALSE(s->Exec("ROLLBACK"));
  }
}

TEST_F(JoinFunctionsTest, DumpTablespacesMakesTheCatalogueTablespacesOfTheGroupItRunsOn) {
  // With no tablespaces in the catalogue the function gives null rather than an empty script.
  EXPECT_EQ(Value(1, "select korvane.dump_tablespaces() is null"), "t");
  auto s = Begin(1);
  ASSERT_TRUE(s);
  // The space in the name and the quote in the path test the quoting of the script, and {rgid} is
  // to be filled in by the group that plays it. pg_default stands for a tablespace that is already
  // there.
  ASSERT_FALSE(s->Exec("insert into korvane.tablespaces values (1, 'ts a', '/srv/ts_{rgid}/x''y'),"
                       " (2, 'pg_default', '/nowhere_{rgid}')"));
  auto script = s->Value("select korvane.dump_tablespaces()");
  ASSERT_TRUE(script.has_value()) << script.error().Text();
  // The script is already held in a local variable, so the two catalogue rows can go before it is
  // played.
  EXPECT_FALSE(s->Exec("ROLLBACK"));

  // psql runs each query and then each row it gave; here the queries run
  // on group 3, where the script is played.
  std::vector<std::string> queries;
  const std::string sep = "\n\\gexec\n";
  // Cuts the script at each \gexec line. The loop ends only when the last separator is also the
  // end of the script, so text left over after it fails the assertion instead of being ignored.
  for (size_t at = 0; at < script->size();) {
    size_t end = script->find(sep, at);
    ASSERT_NE(end, std::string::npos) << *script;
    queries.push_back(script->substr(at, end - at));
    at = end + sep.size();
  }
  // Two queries for two tablespaces, although just one statement comes out below: whether a
  // tablespace exists is decided where the query runs, not where the script was made.
  ASSERT_EQ(queries.size(), 2u) << *script;
  std::vector<std::string> statements;
  for (const auto& q : queries) {
    // Runs the queries alone. The statements they return are collected as text and not executed,
    // so no tablespace is created. A null result becomes "NULL" and so shows up in the comparison.
    for (const auto& row : Rows(3, q)) statements.push_back(row.at(0).value_or("NULL"));
  }
  // pg_default exists everywhere: no statement for it.
  EXPECT_EQ(statements, std::vector<std::string>{"CREATE TABLESPACE \"ts a\" LOCATION '/srv/ts_3/x''y'"});
}

TEST_F(JoinFunctionsTest, RestampMapsTheCopiedIdsByName) {
  // kCatalogue prints object ids as names, so the text taken before the damage can be compared
  // with the text after the repair even if the ids behind it differ.
  const std::string before = Value(3, kCatalogue);
  // Makes sure that the colocation link is part of the snapshot; otherwise the comparisons below
  // could pass without testing it.
  ASSERT_NE(before.find("jt_c>jt_s"), std::string::npos) << before;
  auto lock = Begin(3);
  ASSERT_TRUE(lock);
  // A second session holds the extension lock throughout, so the restamp also has to work without
  // waiting for it.
  ASSERT_FALSE(lock->Exec(fmt::format("select pg_advisory_xact_lock({})", kLockKey)));

  auto s = Begin(3);
  // The invented ids lie near 4000000000, which still fits an unsigned 32-bit oid. regclass prints
  // an id it cannot resolve as a bare number, so an entry that was not mapped back would stand out
  // in the kCatalogue text. Group 3 keeps a null srvid, as it has no server for itself.
  ASSERT_TRUE(s);
  // The ids another server gave the same objects.
  ASSERT_FALSE(s->Exec(
      "update korvane.parts set rel = 4000000000, partrelid = 4000000100 + pnum where rel = 'jt_s'::regclass;"
      "update korvane.parts set rel = 4000000001, partrelid = 4000000200 + pnum where rel = 'jt_c'::regclass;"
      "update korvane.sharded_tables set colocated_with = 4000000000 where rel = 'jt_c'::regclass;"
      "update korvane.sharded_tables set rel = 4000000000 where rel = 'jt_s'::regclass;"
      "update korvane.sharded_tables set rel = 4000000001 where rel = 'jt_c'::regclass;"
      "update korvane.global_tables set relid = 4000000002 where relid = 'jt_g'::regclass;"
      "update korvane.repgroups set srvid = case when id = 3 then null else 4000000003 end;"));
  EXPECT_FALSE(s->Exec("select korvane.restamp_oids()"));
  // Read on the same session, because the changes are not committed and no other session can see
  // them. The fallback "<error>" turns a failed query into a mismatch.
  EXPECT_EQ(s->Value(kCatalogue).value_or("<error>"), before);
  EXPECT_EQ(s->Value("select count(*) from korvane.dictionary_check()").value_or("<error>"), "0");
  // Again: nothing changes.
  EXPECT_FALSE(s->Exec("select korvane.restamp_oids()"));
  EXPECT_EQ(s->Value(kCatalogue).value_or("<error>"), before);
  EXPECT_FALSE(s->Exec("ROLLBACK"));
  EXPECT_FALSE(lock->Exec("ROLLBACK"));
}

// Each case leaves the catalogue of group 3 with an entry that has no counterpart there, or with a
// server for the group itself. In the sharded case just the recorded name is changed and rel still
// holds the right id, so the refusal shows that the name decides.
TEST_F(JoinFunctionsTest, RestampRefusesWhatItCannotMap) {
  struct Case {
    std::string name, change, error;
  };
  const std::vector<Case> cases = {
      {"a global table missing here", "insert into korvane.global_tables values (4000000005, 'nope', 'public')",
       "global table public.nope of the catalogue does not exist here"},
      {"a sharded table missing here", "update korvane.sharded_tables set relname = 'gone' where rel = 'jt_c'::regclass",
       "sharded table public.gone of the catalogue does not exist here"},
      {"a tablespace missing here", "insert into korvane.tablespaces values (1, 'nots', '/x')",
       "tablespace nots of the catalogue does not exist here"},
      {"its own id behind a server", "update korvane.repgroups set srvid = 1 where id = 3",
       "reaches replication group 3 through a foreign server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Begin(3);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Exec(c.change));
    auto err = s->Exec("select korvane.restamp_oids()");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    // The failed call has aborted the transaction, so a rollback is the one thing left to do; it
    // also takes back the change of the case.
    EXPECT_FALSE(s->Exec("ROLLBACK"));
  }
}

TEST_F(JoinFunctionsTest, RestoreForeignTablesRebuildsWhatTheCopyLeftLocal) {
  const std::string before = Value(3, kCatalogue);
  const std::string keys = Value(3, "select korvane_internal.sharded_keys_state()");
  // An empty list before the damage would make the later comparison of keys meaningless.
  ASSERT_NE(keys, "[]");
  const std::string rows = Value(3, "select count(*) || ' ' || sum(id) from jt_s");
  // Ids 1 to 60 sum to 60 * 61 / 2 = 1830. The same count and sum are expected again after the
  // rebuild.
  ASSERT_EQ(rows, "60 1830");
  // Partition 0 lives on group 1: the copy of the schema made it a local
  // table on the new group, as group 1 holds it.
  ASSERT_EQ(Value(3, "select rgid from korvane.parts where rel = 'jt_s'::regclass and pnum = 0"), "1");

  auto lock = Begin(3);
  ASSERT_TRUE(lock);
  ASSERT_FALSE(lock->Exec(fmt::format("select pg_advisory_xact_lock({})", kLockKey)));
  auto s = Begin(3);
  ASSERT_TRUE(s);
  // Puts group 3 into the state just after a copy: partition 0 is an empty local table in place of
  // the foreign one, the recorded keys and forwarding targets are gone, and one forwarding trigger
  // is missing. The two settings keep the DDL from reaching the other groups.
  ASSERT_FALSE(s->Exec(
      "set korvane.broadcast_ddl = off; set korvane.sync_schema = off;"
      "drop foreign table jt_s_0_fdw;"
      "create table jt_s_0 (id int not null, v text);"
      "alter table jt_s attach partition jt_s_0 for values with (modulus 6, remainder 0);"
      "delete from korvane_internal.sharded_keys;"
      "delete from korvane_internal.global_targets;"
      "drop trigger korvane_forward_insert on jt_g;"));
  // Exactly one finding is expected first, which proves that the damage is visible to the check
  // before the repair is judged by it.
  ASSERT_EQ(s->Value("select count(*) from korvane.dictionary_check()").value_or("<error>"), "1");
  EXPECT_FALSE(s->Exec("select korvane.restamp_oids(); select korvane.restore_foreign_tables()"));
  EXPECT_EQ(s->Value(kCatalogue).value_or("<error>"), before);
  EXPECT_EQ(s->Value("select count(*) from korvane.dictionary_check()").value_or("<error>"), "0");
  EXPECT_EQ(s->Value("select korvane.is_schema_valid_for_dump()").value_or("<error>"), "t");
  EXPECT_EQ(s->Value("select count(*) || ' ' || sum(id) from jt_s").value_or("<error>"), rows);
  EXPECT_EQ(s->Value("select korvane_internal.sharded_keys_state()").value_or("<error>"), keys);
  // The targets of group 3 are the other two groups; its own id must not be among them.
  EXPECT_EQ(s->Value("select string_agg(rgid::text, ',' order by rgid) from korvane_internal.global_targets"
                     " where relid = 'jt_g'::regclass")
                .value_or("<error>"),
            "1,2");
  // One trigger was dropped above, so 4 means that it was made again and that the others were not
  // doubled.
  EXPECT_EQ(s->Value("select count(*) from pg_trigger where tgrelid = 'jt_g'::regclass and tgname like 'korvane_forward_%'")
                .value_or("<error>"),
            "4");
  EXPECT_FALSE(s->Exec("ROLLBACK"));

  // A local copy that holds rows is not thrown away.
  s = Begin(3);
  ASSERT_TRUE(s);
  // The same damage as before, but now the local partition gets rows. The filter picks ids from 1
  // to 100 whose hash has remainder 0, because the partition's constraint would refuse the rest.
  ASSERT_FALSE(s->Exec(
      "set korvane.broadcast_ddl = off; set korvane.sync_schema = off;"
      "drop foreign table jt_s_0_fdw;"
      "create table jt_s_0 (id int not null, v text);"
      "alter table jt_s attach partition jt_s_0 for values with (modulus 6, remainder 0);"
      "insert into jt_s_0 select i, 'x' from generate_series(1, 100) i"
      " where satisfies_hash_partition('jt_s'::regclass, 6, 0, i);"));
  // Guards the premise: if no id had matched, the partition would be empty and the refusal below
  // would not be tested.
  ASSERT_EQ(s->Value("select count(*) > 0 from jt_s_0").value_or(""), "t");
  auto err = s->Exec("select korvane.restore_foreign_tables()");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("partition 0 of public.jt_s holds rows here but is placed on replication group 1"),
            std::string::npos)
      << err.Text();
  EXPECT_FALSE(s->Exec("ROLLBACK"));
  EXPECT_FALSE(lock->Exec("ROLLBACK"));

  // Run on a whole group it changes nothing.
  Exec(3, "select korvane.restore_foreign_tables()");
  // The call just above ran outside a rolled-back transaction, so whatever it changed would last;
  // the catalogue must still match the first snapshot.
  EXPECT_EQ(Value(3, kCatalogue), before);
  EXPECT_EQ(Value(3, "select count(*) from korvane.dictionary_check()"), "0");
}

}  // namespace
}  // namespace vvz::platformtest
