// Schema changes made on one group reach every group: sharded tables with
// the same placement everywhere, the caller's transaction honoured, bad
// statements and unreachable groups leaving nothing behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/core/format.h"
#include "internal/pg/quote.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::platformtest {
namespace {

using DdlTest = KorvaneClusterTest;

// The benchmark's korvane schema, sent to one group in one call.
std::string BenchSchema(int partitions) {
  // The single argument fills each {0}, so the four tables share one partition count.
  // pgbench_branches is created first because the other three name it in colocate_with. The
  // leading drops let the same text be sent again over an existing schema. The primary keys all
  // contain bid, since a unique key has to cover the distribution column; pgbench_history gets
  // none.
  return fmt::format(
      "DROP TABLE IF EXISTS pgbench_accounts;\n"
      "DROP TABLE IF EXISTS pgbench_branches;\n"
      "DROP TABLE IF EXISTS pgbench_tellers;\n"
      "DROP TABLE IF EXISTS pgbench_history;\n"
      "CREATE TABLE public.pgbench_branches (bid integer NOT NULL, bbalance integer, filler character(88))"
      " WITH (distributed_by = 'bid', num_parts = {0});\n"
      "CREATE TABLE public.pgbench_accounts (aid integer NOT NULL, bid integer, abalance integer, filler character(84))"
      " WITH (distributed_by = 'bid', num_parts = {0}, colocate_with = 'pgbench_branches');\n"
      "CREATE TABLE public.pgbench_history (tid integer, bid integer, aid integer, delta integer,"
      " mtime timestamp without time zone, filler character(22))"
      " WITH (distributed_by = 'bid', num_parts = {0}, colocate_with = 'pgbench_branches');\n"
      "CREATE TABLE public.pgbench_tellers (tid integer NOT NULL, bid integer, tbalance integer, filler character(84))"
      " WITH (distributed_by = 'bid', num_parts = {0}, colocate_with = 'pgbench_branches');\n"
      "ALTER TABLE pgbench_accounts ADD CONSTRAINT pgbench_accounts_pkey PRIMARY KEY (bid, aid);\n"
      "ALTER TABLE pgbench_branches ADD CONSTRAINT pgbench_branches_pkey PRIMARY KEY (bid);\n"
      "ALTER TABLE pgbench_tellers ADD CONSTRAINT pgbench_tellers_pkey PRIMARY KEY (bid,tid);\n",
      partitions);
}

constexpr const char* kBenchTables[] = {"pgbench_accounts", "pgbench_branches", "pgbench_tellers", "pgbench_history"};

// to_regclass gives null for a name that does not exist where a cast to regclass would raise an
// error, so the query answers f for a missing table. The name may carry a schema, as in other.u.
std::string Exists(const std::string& table) { return fmt::format("select to_regclass({}) is not null", pg::QL(table)); }

// A query that fails gives "<error>", which is neither "f" nor "t", so a group that cannot answer
// does not pass for one without the table. EXPECT rather than ASSERT lets the loop go on and
// report the remaining groups.
void ExpectNowhere(const std::string& table) {
  for (int id = 1; id <= KorvaneClusterTest::kGroups; ++id)
    EXPECT_EQ(KorvaneClusterTest::Value(id, Exists(table)), "f") << table << " on group " << id;
}

void ExpectEverywhere(const std::string& table) {
  for (int id = 1; id <= KorvaneClusterTest::kGroups; ++id)
    EXPECT_EQ(KorvaneClusterTest::Value(id, Exists(table)), "t") << table << " on group " << id;
}

// Checks the dictionary first, then the real tables behind it on each group, and last that a
// second run of the schema leaves no trace of the first.
TEST_F(DdlTest, ShardedSchemaSentToOneGroupIsLaidOutAlikeOnAll) {
  // Twice the number of groups, so that the placement wraps round and each group holds two
  // partitions of a table.
  constexpr int kParts = 6;
  Exec(2, BenchSchema(kParts));
  for (const char* t : kBenchTables) {
    SCOPED_TRACE(t);
    // Partition n lies on group n % 3 + 1: partitions 0 to 5 give 1,2,3,1,2,3. The list starts at
    // group 1 although group 2 received the schema, so the placement does not depend on the
    // sender.
    const std::string placement = SameEverywhere(
        fmt::format("select array_agg(rgid order by pnum)::text from korvane.parts where rel = '{}'::regclass", t));
    EXPECT_EQ(placement, "{1,2,3,1,2,3}");
    // The coalesce is needed because joining a null with || would make the whole string null for
    // pgbench_branches, which is colocated with nothing.
    EXPECT_EQ(SameEverywhere(fmt::format("select nparts || ' ' || coalesce(colocated_with::regclass::text, '-')"
                                         " from korvane.sharded_tables where rel = '{}'::regclass", t)),
              std::string(t) == "pgbench_branches" ? "6 -" : "6 pgbench_branches");
    EXPECT_EQ(SameEverywhere(fmt::format("SELECT EXISTS (SELECT FROM pg_tables WHERE schemaname = 'public' AND "
                                         "tablename = '{}')", t)),
              "t");
    for (int id = 1; id <= kGroups; ++id) {
      // Each group holds partitions id-1 and id+2 as tables; the rest are foreign.
      auto parts = Rows(id, fmt::format("select c.relname, c.relkind, pg_get_expr(c.relpartbound, c.oid),"
                                        " (select count(*) from pg_index i where i.indrelid = c.oid and i.indisprimary)"
                                        " from pg_inherits i join pg_class c on c.oid = i.inhrelid"
                                        " where i.inhparent = '{}'::regclass order by c.relname", t));
      // Must hold before parts[n] is read below. Taking row n for partition n relies on the order
      // by name, which works for one-digit numbers only: with more than ten partitions, _10 would
      // sort before _2.
      ASSERT_EQ(parts.size(), static_cast<size_t>(kParts));
      for (int n = 0; n < kParts; ++n) {
        // Group 2, for example, is local for n = 1 and n = 4, as both leave 1 when divided by 3.
        const bool local = n % kGroups == id - 1;
        const auto& p = parts[n];
        EXPECT_EQ(p[0].value_or(""), fmt::format("{}_{}{}", t, n, local ? "" : "_fdw"));
        // r is an ordinary table, f a foreign one that leads to the group holding the data.
        EXPECT_EQ(p[1].value_or(""), local ? "r" : "f");
        EXPECT_EQ(p[2].value_or(""), fmt::format("FOR VALUES WITH (modulus {}, remainder {})", kParts, n));
        // Counts primary key indexes on the partition itself. Foreign tables cannot have indexes,
        // and pgbench_history has no key, so only local partitions of the other three tables show
        // 1.
        EXPECT_EQ(p[3].value_or(""), local && std::string(t) != "pgbench_history" ? "1" : "0") << p[0].value_or("");
      }
      // The routing of the loader sees only the local bounds.
      std::string bound_query =
          "SELECT pg_catalog.pg_get_expr(c.relpartbound, c.oid)\n"
          "FROM pg_catalog.pg_class c, pg_catalog.pg_inherits i\n"
          "WHERE c.oid = i.inhrelid AND i.inhparent = $1::regclass AND c.relkind = 'r'\n"
          "ORDER BY pg_catalog.pg_get_expr(c.relpartbound, c.oid) = 'DEFAULT', c.oid::pg_catalog.regclass::pg_catalog.text";
      // Rows takes plain SQL without parameters, so the placeholder is replaced by the quoted
      // table name. Its two characters occur once in the text.
      bound_query.replace(bound_query.find("$1"), 2, pg::QL(t));
      auto bounds = Rows(id, bound_query);
      // The filter on relkind r leaves 6 / 3 = 2 of the six partitions, and both are indexed
      // below.
      ASSERT_EQ(bounds.size(), 2u);
      // Group 2 gives remainders 1 and 4. The query sorts by partition name, which puts the lower
      // number first.
      EXPECT_EQ(bounds[0][0].value_or(""), fmt::format("FOR VALUES WITH (modulus {}, remainder {})", kParts, id - 1));
      EXPECT_EQ(bounds[1][0].value_or(""), fmt::format("FOR VALUES WITH (modulus {}, remainder {})", kParts, id + 2));
    }
  }
  for (int id = 1; id <= kGroups; ++id) EXPECT_EQ(Value(id, "select count(*) from korvane.dictionary_check()"), "0");

  // Sending the schema again (to another group) replaces it.
  Exec(3, BenchSchema(3));
  // Without an order by, string_agg may join the rows in any order, which does no harm here as the
  // four values are equal. A table left from the first run would add a 6.
  EXPECT_EQ(SameEverywhere("select string_agg(nparts::text, ',') from korvane.sharded_tables"), "3,3,3,3");
  // 4 tables with 3 partitions each; the first schema had 24 rows here.
  EXPECT_EQ(SameEverywhere("select count(*) from korvane.parts"), "12");
}

// Loads through two groups, compares what each group stores itself with what the dictionary
// assigns to it, then updates through each group in turn.
TEST_F(DdlTest, RowsWrittenThroughAnyGroupLandOnThePartitionsGroup) {
  Exec(1, BenchSchema(6));
  // COPY through group 3, as the loader does; the benchmark's own load
  // (TRUNCATE and COPY ... FREEZE in one transaction) through group 2.
  auto s3 = Connect(3);
  ASSERT_TRUE(s3);
  std::string data;
  // bid runs from 1 to 20 and each value gets 600 / 20 = 30 accounts. Row 21, for example, has bid
  // 21 % 20 + 1 = 2; the transactions further down rely on this pairing.
  for (int aid = 1; aid <= 600; ++aid) data += fmt::format("{}\t{}\t0\tx\n", aid, aid % 20 + 1);
  auto err = s3->CopyIn("COPY pgbench_accounts (aid, bid, abalance, filler) FROM STDIN", data);
  ASSERT_FALSE(err) << err.Text();
  auto s2 = Connect(2);
  ASSERT_TRUE(s2);
  // COPY with FREEZE requires that the table was created or truncated in the same transaction, so
  // the transaction stays open on this session until the COMMIT after the copy.
  ASSERT_FALSE(s2->Exec("BEGIN; TRUNCATE pgbench_branches, pgbench_tellers, pgbench_history"));
  std::string branches;
  // The last field is empty, which COPY's text format reads as an empty string; a null would be
  // written \N.
  for (int bid = 1; bid <= 20; ++bid) branches += fmt::format("{}\t0\t\n", bid);
  err = s2->CopyIn("copy pgbench_branches from stdin with (freeze on)", branches);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(s2->Exec("COMMIT"));

  // 1 + 2 + ... + 600 = 600 * 601 / 2 = 180300, so a row lost or replaced by a copy of another
  // changes the sum even when the count is right.
  EXPECT_EQ(SameEverywhere("select count(*) || ' ' || sum(aid) from pgbench_accounts"), "600 180300");
  EXPECT_EQ(SameEverywhere("select count(*) from pgbench_branches"), "20");
  // Each group physically holds exactly the rows of its partitions.
  const std::string holder_of_bid =
      "select string_agg(b::text, ',' order by b) from generate_series(1, 20) b where exists (select 1 from"
      " korvane.parts p where p.rel = 'pgbench_accounts'::regclass and p.rgid = current_setting('korvane.rgid')::int"
      " and satisfies_hash_partition('pgbench_accounts'::regclass, 6, p.pnum, b))";
  // tableoid names the partition a row came from. Keeping relkind r drops the rows that were
  // fetched through foreign partitions and leaves those stored on this group.
  const std::string local_bids =
      "select string_agg(distinct a.bid::text, ',' order by a.bid::text) from pgbench_accounts a"
      " join pg_class c on c.oid = a.tableoid where c.relkind = 'r'";
  int total = 0;
  for (int id = 1; id <= kGroups; ++id) {
    std::string expected = Value(id, holder_of_bid);
    std::string actual = Value(id, local_bids);
    // Compare as sets of numbers.
    auto numbers = [](const std::string& csv) {
      // The expected list is ordered by number and the actual one by text, where 10 comes before
      // 2, so the strings cannot be compared directly. An empty string gives an empty list.
      std::vector<int> out;
      size_t start = 0;
      while (start < csv.size()) {
        size_t comma = csv.find(',', start);
        // For the last number comma is npos; the length is then far too large, and substr cuts it
        // at the end of the string.
        out.push_back(std::stoi(csv.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(numbers(actual), numbers(expected)) << "group " << id;
    // The lists of bids show only which values are present. Adding up the locally stored rows also
    // catches a row that is kept on two groups or on none.
    total += std::stoi(Value(id, "select count(*) from pgbench_accounts a join pg_class c on c.oid = a.tableoid"
                                 " where c.relkind = 'r'"));
  }
  EXPECT_EQ(total, 600);

  // The benchmark's transaction works through any group.
  for (int id = 1; id <= kGroups; ++id) {
    // The pair must belong to one loaded row, or the UPDATE of accounts would change nothing
    // without an error. For group 1 it is bid 2 and aid 21, and 21 % 20 + 1 = 2; groups 2 and 3
    // shift both by one.
    Exec(id, fmt::format("BEGIN;\n"
                         "UPDATE pgbench_accounts SET abalance = abalance + 5 WHERE bid = {0} and aid = {1};\n"
                         "UPDATE pgbench_branches SET bbalance = bbalance + 5 WHERE bid = {0};\n"
                         "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (1, {0}, {1}, 5, CURRENT_TIMESTAMP);\n"
                         "END;",
                         id + 1, id + 20));
  }
  // Each of the 3 transactions adds 5 to a balance in accounts, to one in branches and to the
  // deltas in history: 3 * 3 * 5 = 45.
  EXPECT_EQ(SameEverywhere("select sum(abalance) + (select sum(bbalance) from pgbench_branches)"
                           " + (select sum(delta) from pgbench_history) from pgbench_accounts"),
            "45");
}

TEST_F(DdlTest, BadTableDefinitionsAreRefusedAndNothingIsCreatedAnywhere) {
  // Partners for the colocation cases: plain_t is not sharded, and base has 4 partitions on an
  // integer key.
  Exec(1, "CREATE TABLE plain_t (a int); CREATE TABLE base (k int NOT NULL, v int) WITH (distributed_by = 'k', num_parts = 4)");
  struct Case {
    // error is a part of the expected message, not the whole text.
    std::string create, error;
  };
  // The statements are otherwise well formed, so that the named error is the one met. The text key
  // gives no num_parts and still has to fail on its type, not on the missing count. With global,
  // fillfactor = 300 fails as a value out of range; on a sharded table the option itself is
  // refused, even with a valid 50.
  const std::vector<Case> cases = {
      {"CREATE TABLE bad (k int) WITH (distributed_by = 'k', nparts = 4)", "unrecognized parameter \"nparts\""},
      {"CREATE TABLE bad (k int) WITH (distributed_by = 'k', num_parts = 0)", "num_parts must be a whole number"},
      {"CREATE TABLE bad (k int) WITH (distributed_by = 'k', num_parts = 'many')", "num_parts must be a whole number"},
      {"CREATE TABLE bad (k int) WITH (distributed_by = 'k')", "needs num_parts"},
      {"CREATE TABLE bad (k int) WITH (num_parts = 4)", "need distributed_by"},
      {"CREATE TABLE bad (k int) WITH (global, distributed_by = 'k', num_parts = 4)", "takes no distribution options"},
      {"CREATE TABLE bad (k int) WITH (distributed_by = 'nope', num_parts = 4)", "column \"nope\" named in partition key does not exist"},
      {"CREATE TABLE bad (k int) WITH (distributed_by = 'k', num_parts = 4, colocate_with = 'plain_t')", "is not a sharded table"},
      {"CREATE TABLE bad (k int) WITH (distributed_by = 'k', num_parts = 3, colocate_with = 'base')", "has 4 partitions"},
      {"CREATE TABLE bad (k text) WITH (distributed_by = 'k', colocate_with = 'base')", "of the same types"},
      {"CREATE TABLE bad (k int, id int PRIMARY KEY) WITH (distributed_by = 'k', num_parts = 4)", "must include its distribution column \"k\""},
      {"CREATE TABLE bad (k int, v int, UNIQUE (v) INCLUDE (k)) WITH (distributed_by = 'k', num_parts = 4)", "plain primary keys"},
      {"CREATE TEMP TABLE bad (k int) WITH (distributed_by = 'k', num_parts = 4)", "cannot be temporary"},
      {"CREATE TABLE bad (k int) PARTITION BY RANGE (k) WITH (distributed_by = 'k', num_parts = 4)", "own partitioning"},
      {"CREATE TABLE bad PARTITION OF base FOR VALUES WITH (MODULUS 8, REMAINDER 1) WITH (global)", "cannot be a partition"},
      {"CREATE TABLE bad (k int) WITH (global, fillfactor = 300)", "fillfactor"},
      {"CREATE TABLE bad (k int) WITH (distributed_by = 'k', num_parts = 2, fillfactor = 50)", "unrecognized parameter \"fillfactor\""},
  };
  for (const auto& c : cases) {
    auto s = Connect(1);
    ASSERT_TRUE(s);
    // Exec returns an error that tests true on failure, so ASSERT_TRUE demands here that the
    // statement is refused.
    auto err = s->Exec(c.create);
    ASSERT_TRUE(err) << c.create;
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.create << ": " << err.Text();
    ExpectNowhere("bad");
  }
  // ExpectNowhere looks for the table name only. These counts show that the dictionary kept no
  // entry of a refused table either: base is the single one left.
  EXPECT_EQ(SameEverywhere("select count(*) from korvane.sharded_tables"), "1");
  EXPECT_EQ(SameEverywhere("select count(*) from korvane.global_tables"), "0");

  // A unique key added later must cover the distribution column too.
  auto s = Connect(2);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Exec("ALTER TABLE base ADD PRIMARY KEY (v)"));
  // Accepted because k, the distribution column, is among the key columns; the primary key on v
  // alone lacked it.
  ASSERT_FALSE(s->Exec("CREATE UNIQUE INDEX ON base (k, v)"));
  // Every group has it on each partition it holds.
  for (int id = 1; id <= kGroups; ++id) {
    // Only partitions with the group's own rgid are looked at, as the others are foreign there and
    // have no index. bool_and over no rows is null and not true, so a group that held no partition
    // would not pass; 4 partitions on 3 groups leave none without.
    EXPECT_EQ(Value(id, "select bool_and(exists (select 1 from pg_index i where i.indrelid = p.partrelid and i.indisunique))"
                        " from korvane.parts p where p.rel = 'base'::regclass"
                        " and p.rgid = current_setting('korvane.rgid')::int"),
              "t")
        << id;
  }
}

// Two ways for one group to block a change sent to another: by refusing it, and by not being
// reachable.
TEST_F(DdlTest, MaintenanceOrAnUnreachableGroupFailsTheStatementEverywhere) {
  // Group 3 is in maintenance: the table can be made nowhere.
  Exec(3, "select korvane.enable_maintenance()");
  // The statements go to group 1, which is not in maintenance itself, so the refusal has to come
  // from the state of group 3.
  for (const std::string create : {"CREATE TABLE m (k int) WITH (distributed_by = 'k', num_parts = 3)",
                                   "CREATE TABLE m (k int PRIMARY KEY) WITH (global)"}) {
    auto s = Connect(1);
    ASSERT_TRUE(s);
    auto err = s->Exec(create);
    ASSERT_TRUE(err) << create;
    EXPECT_NE(err.Text().find("maintenance"), std::string::npos) << err.Text();
    ExpectNowhere("m");
  }
  // Has to come before the next part, whose statements are meant to fail on the connection and not
  // on maintenance.
  Exec(3, "select korvane.disable_maintenance()");

  // Group 1 cannot reach group 3: nothing is made, also not on group 2.
  const auto& g3 = Group(3);
  // Points group 1's server entry for group 3 at a port where no server of the cluster runs.
  Exec(1, "CALL korvane.update_foreign_server(3, '127.0.0.1', 1, 8000, 60)");
  for (const std::string ddl : {"CREATE TABLE u (k int)", "CREATE TABLE u (k int) WITH (distributed_by = 'k', num_parts = 3)",
                                "CREATE TABLE u (k int PRIMARY KEY) WITH (global)"}) {
    auto s = Connect(1);
    ASSERT_TRUE(s);
    auto err = s->Exec(ddl);
    ASSERT_TRUE(err) << ddl;
    // 08001 is the SQLSTATE for a connection that could not be established.
    EXPECT_EQ(s->LastState(), "08001") << err.Text();
    EXPECT_NE(err.Text().find("could not connect to replication group 3"), std::string::npos) << err.Text();
    // Value connects to each group directly and not through group 1, so group 3 can still be
    // asked.
    ExpectNowhere("u");
  }
  Exec(1, fmt::format("CALL korvane.update_foreign_server(3, {}, {}, 8000, 60)", pg::QL(g3.host), g3.port));
  // Reuses the name of the failed attempts: a remnant of u on one of the groups would make this
  // fail as a duplicate.
  Exec(1, "CREATE TABLE u (k int)");
  ExpectEverywhere("u");
}

// Uses one session on group 1 throughout, so each block has to end its transaction and reset its
// settings before the next.
TEST_F(DdlTest, SchemaChangesFollowTheCallersTransaction) {
  auto s = Connect(1);
  ASSERT_TRUE(s);
  // ta is made before the savepoint, tb is undone by returning to it, and tc is made afterwards,
  // so the other groups must follow the savepoint and not just the final commit.
  ASSERT_FALSE(s->Exec("BEGIN; CREATE TABLE ta (a int); SAVEPOINT sp; CREATE TABLE tb (a int);"
                       " ROLLBACK TO SAVEPOINT sp; CREATE TABLE tc (a int); COMMIT"));
  ExpectEverywhere("ta");
  ExpectNowhere("tb");
  ExpectEverywhere("tc");

  ASSERT_FALSE(s->Exec("BEGIN; CREATE TABLE td (a int); ROLLBACK"));
  ExpectNowhere("td");

  // A statement another group refuses, caught in a savepoint: the rest commits.
  Exec(3, "set korvane.broadcast_ddl = off; CREATE TABLE clash (a int)");
  ASSERT_FALSE(s->Exec("BEGIN; CREATE TABLE te (a int); SAVEPOINT sp"));
  EXPECT_TRUE(s->Exec("CREATE TABLE clash (a int)"));
  // 42P07 is duplicate_table. Group 1 has no clash of its own, so the error comes from group 3 and
  // keeps its SQLSTATE on the way to the caller.
  EXPECT_EQ(s->LastState(), "42P07");
  // The error has aborted the transaction up to the savepoint; without going back to it, COMMIT
  // would roll back te as well.
  ASSERT_FALSE(s->Exec("ROLLBACK TO SAVEPOINT sp; CREATE TABLE tf (a int); COMMIT"));
  ExpectEverywhere("te");
  ExpectEverywhere("tf");
  // Group 2 is asked alone because group 3 rightly has its own clash. Had group 2 already made the
  // table when group 3 refused, that had to be undone.
  EXPECT_EQ(Value(2, Exists("clash")), "f");

  // A transaction that sent a change to other groups cannot be prepared;
  // one that kept it local can.
  EXPECT_TRUE(s->Exec("BEGIN; CREATE TABLE tg (a int); PREPARE TRANSACTION 'kv_tg'"));
  // 0A000 is feature_not_supported.
  EXPECT_EQ(s->LastState(), "0A000");
  (void)s->Exec("ROLLBACK");
  ExpectNowhere("tg");
  ASSERT_FALSE(s->Exec("SET korvane.broadcast_ddl = off; BEGIN; CREATE TABLE th (a int); PREPARE TRANSACTION 'kv_th'"));
  ASSERT_FALSE(s->Exec("COMMIT PREPARED 'kv_th'"));
  // The session is used further, and the schema and grant below have to reach the other groups.
  ASSERT_FALSE(s->Exec("RESET korvane.broadcast_ddl"));
  EXPECT_EQ(Value(1, Exists("th")), "t");
  EXPECT_EQ(Value(2, Exists("th")), "f");

  // The other groups follow the session's search_path and user.
  for (int id = 1; id <= kGroups; ++id) Exec(id, "CREATE ROLE app_owner");
  ASSERT_FALSE(s->Exec("CREATE SCHEMA app; GRANT CREATE, USAGE ON SCHEMA app TO app_owner"));
  // The name has no schema and the statement no owner, so ti can appear as app.ti owned by
  // app_owner elsewhere only if both settings went along.
  ASSERT_FALSE(s->Exec("SET search_path = app; SET ROLE app_owner; CREATE TABLE ti (a int); RESET ROLE; RESET search_path"));
  EXPECT_EQ(SameEverywhere("select tableowner from pg_tables where schemaname = 'app' and tablename = 'ti'"), "app_owner");

  // Temporary objects and objects of one group stay where they are.
  ASSERT_FALSE(s->Exec("CREATE TEMP TABLE tmp (a int); CREATE INDEX ON tmp (a); DROP TABLE tmp;"
                       " CREATE SERVER local_srv FOREIGN DATA WRAPPER korvane_fdw; DROP SERVER local_srv"));
  // CONCURRENTLY cannot run inside the transaction that reaches the others.
  EXPECT_TRUE(s->Exec("CREATE INDEX CONCURRENTLY ON ta (a)"));
  EXPECT_EQ(s->LastState(), "0A000");
}

TEST_F(DdlTest, SchemaChangesDoNotWaitForTheExtensionLock) {
  // Keeps the sessions alive: a closed connection would end its transaction and free the lock
  // before the schema changes run.
  std::vector<std::unique_ptr<Session>> lockers;
  for (int id = 1; id <= kGroups; ++id) {
    auto l = Connect(id);
    ASSERT_TRUE(l);
    // Maintenance is switched on but not committed, so other sessions do not see it yet. That is
    // why the statements below may succeed, unlike those sent while a committed maintenance mode
    // is on.
    ASSERT_FALSE(l->Exec(fmt::format("BEGIN; select pg_advisory_xact_lock({}); select korvane.enable_maintenance()", kLockKey)));
    lockers.push_back(std::move(l));
  }
  auto s = Connect(2);  // lock_timeout 5 s
  ASSERT_TRUE(s);
  auto err = s->Exec(
      "CREATE TABLE lk_plain (a int);"
      "CREATE TABLE lk_sharded (k int NOT NULL, v int) WITH (distributed_by = 'k', num_parts = 3);"
      "CREATE TABLE lk_global (id int PRIMARY KEY, v text) WITH (global);"
      "ALTER TABLE lk_sharded ADD COLUMN w text; CREATE INDEX ON lk_sharded (v); ALTER TABLE lk_sharded ADD PRIMARY KEY (k);"
      "INSERT INTO lk_global VALUES (1, 'x'); DROP TABLE lk_plain;"
      "SELECT * FROM korvane.broadcast_all_sql('select 1', true)");
  // A statement that did wait for the lock would run into lock_timeout and show up here as an
  // error instead of hanging the test.
  ASSERT_FALSE(err) << err.Text();
  for (auto& l : lockers) ASSERT_FALSE(l->Exec("ROLLBACK"));
  ExpectNowhere("lk_plain");
  // attnum > 0 leaves out the system columns. w comes last because it was added later.
  EXPECT_EQ(SameEverywhere("select string_agg(attname, ',' order by attnum) from pg_attribute"
                           " where attrelid = 'lk_sharded'::regclass and attnum > 0"),
            "k,v,w");
  EXPECT_EQ(SameEverywhere("select v from lk_global"), "x");
}

TEST_F(DdlTest, BroadcastAllSqlRunsEverywhereWithinTheCallersTransaction) {
  auto s = Connect(2);
  ASSERT_TRUE(s);
  // The $$ quotes let the inner statement keep its own single quotes.
  auto rows = s->Query("select * from korvane.broadcast_all_sql($$select current_setting('korvane.rgid')$$, true)");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  // The rows come in the order of the group ids, row 0 from group 1, although the caller is group
  // 2.
  for (int id = 1; id <= kGroups; ++id) EXPECT_EQ((*rows)[id - 1][0].value_or(""), std::to_string(id));

  // Locks it takes last until the caller's transaction ends.
  ASSERT_FALSE(s->Exec("BEGIN"));
  ASSERT_FALSE(s->Exec(fmt::format("select korvane.broadcast_all_sql($$select pg_advisory_xact_lock({})$$,false,true)", kLockKey)));
  rows = s->Query("select korvane.broadcast_all_sql($$SELECT 1 from pg_foreign_server JOIN korvane.repgroups rg"
                  " ON pg_foreign_server.oid = rg.srvid FOR SHARE$$,true,false)");
  ASSERT_TRUE(rows) << rows.error().Text();
  // 3 groups with 2 rows each: on each group the join finds a foreign server for both of the
  // others.
  EXPECT_EQ(rows->size(), 6u);
  for (int id = 1; id <= kGroups; ++id) {
    auto other = Connect(id);
    ASSERT_TRUE(other);
    // The lock is expected to be held, so a short limit replaces the 5 s of Connect and saves
    // waiting on each group.
    ASSERT_FALSE(other->Exec("SET lock_timeout = '200ms'"));
    EXPECT_TRUE(other->Exec(fmt::format("select pg_advisory_xact_lock({})", kLockKey))) << id;
    // 55P03 is lock_not_available, which a lock_timeout raises.
    EXPECT_EQ(other->LastState(), "55P03") << id;
  }
  ASSERT_FALSE(s->Exec("ROLLBACK"));
  for (int id = 1; id <= kGroups; ++id) {
    auto other = Connect(id);
    ASSERT_TRUE(other);
    // The statement is a transaction of its own, so the lock is freed as soon as it ends.
    EXPECT_FALSE(other->Exec(fmt::format("select pg_advisory_xact_lock({})", kLockKey))) << id;
  }

  // A statement that fails on one group fails the call, and the caller's
  // transaction with it.
  EXPECT_TRUE(s->Exec("select korvane.broadcast_all_sql($$select 1/(current_setting('korvane.rgid')::int - 3)$$)"));
  // 22012 is division_by_zero. Integer division gives 1 / -2 = 0 on group 1 and 1 / -1 = -1 on
  // group 2; group 3 alone divides by zero.
  EXPECT_EQ(s->LastState(), "22012");
}

// Creates, renames and drops the table from three different groups, so none of these steps depends
// on the group that made it.
TEST_F(DdlTest, RenamedAndDroppedShardedTablesStayInStepEverywhere) {
  // Rows reach the other groups' partitions once the table is committed there.
  Exec(1, "CREATE TABLE t (k int NOT NULL, v text) WITH (distributed_by = 'k', num_parts = 3)");
  // Keys 1 to 30 add up to 30 * 31 / 2 = 465, the sum expected after the renaming.
  Exec(1, "INSERT INTO t SELECT g, 'v' || g FROM generate_series(1, 30) g");
  Exec(2, "CREATE SCHEMA other; ALTER TABLE t RENAME TO u; ALTER TABLE u SET SCHEMA other");
  EXPECT_EQ(SameEverywhere("select nspname || '.' || relname from korvane.sharded_tables"), "other.u");
  for (int id = 1; id <= kGroups; ++id) {
    // The partitions take the new table name and schema too: t_0 becomes other.u_0 on group 1 and
    // other.u_0_fdw on groups 2 and 3. The cast to text prints the schema as it is not in the
    // search_path.
    EXPECT_EQ(Value(id, "select string_agg(c.oid::regclass::text, ',' order by c.relname) from pg_inherits i"
                        " join pg_class c on c.oid = i.inhrelid where i.inhparent = 'other.u'::regclass"),
              fmt::format("other.u_0{},other.u_1{},other.u_2{}", id == 1 ? "" : "_fdw", id == 2 ? "" : "_fdw",
                          id == 3 ? "" : "_fdw"));
  }
  // The foreign partitions follow the new names of the tables they reach.
  EXPECT_EQ(SameEverywhere("select count(*) || ' ' || sum(k) from other.u"), "30 465");
  EXPECT_EQ(SameEverywhere("select count(*) from korvane.dictionary_check()"), "0");

  Exec(3, "DROP TABLE other.u");
  ExpectNowhere("other.u");
  // Neither count can be negative, so a sum of 0 means that both dictionary tables are empty.
  EXPECT_EQ(SameEverywhere("select (select count(*) from korvane.sharded_tables) + (select count(*) from korvane.parts)"), "0");
}

}  // namespace
}  // namespace vvz::platformtest
