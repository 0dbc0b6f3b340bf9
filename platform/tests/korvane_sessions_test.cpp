// One transaction, one session per group: statements that read and write
// sharded tables and change their schema in one transaction run through a
// group of the cluster and through a plain PostgreSQL 15 side by side, and
// give the same results (a statement that waited on itself would end at
// the statement time-out instead). Updates that move rows between groups,
// upserts, a lock wait on another group and `forall` with a schema change.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/cases/forall/broadcast.h"
#include "internal/cases/forall/forall.h"
#include "internal/cluster/store.h"
#include "internal/core/context.h"
#include "internal/core/format.h"
#include "internal/pg/broadcast/builder.h"
#include "internal/pg/broadcast/cluster_adapter.h"
#include "internal/testsupport/postgres/postgres.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::platformtest {
namespace {

namespace tpg = testsupport::postgres;

// Long enough for a loaded machine, short enough to end a statement that
// waits on itself.
constexpr const char* kDeadline = "SET statement_timeout = '60s'";

class SessionsTest : public KorvaneClusterTest {
 public:
  static void SetUpTestSuite() {
    KorvaneClusterTest::SetUpTestSuite();
    auto started = tpg::Start();
    if (!started) {
      setup_error_ = "plain server: " + started.error().Text();
      return;
    }
    plain_ = std::move(*started);
  }
  static void TearDownTestSuite() {
    plain_.reset();
    KorvaneClusterTest::TearDownTestSuite();
  }

 protected:
  static std::unique_ptr<Session> Plain() {
    auto s = Session::Open(plain_->At(0).ConnString());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }
  static void PlainExec(const std::string& sql) {
    auto s = Plain();
    ASSERT_TRUE(s);
    auto err = s->Exec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }

  // What a statement gave: its rows, one line each, or its SQLSTATE.
  static std::string Outcome(Session& s, const std::string& sql) {
    auto rows = s.Query(sql);
    if (!rows) return "ERROR " + s.LastState();
    std::string out;
    for (const auto& row : *rows) {
      for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i].value_or("<null>");
      out += "\n";
    }
    return out;
  }

  // Runs the statements through group 1 and through the plain server, one
  // session each, and compares every statement's outcome.
  static void Compare(const std::vector<std::string>& statements) {
    auto kv = Connect(1);
    auto plain = Plain();
    ASSERT_TRUE(kv && plain);
    ASSERT_FALSE(kv->Exec(kDeadline));
    ASSERT_FALSE(plain->Exec(kDeadline));
    for (const auto& sql : statements) {
      const std::string want = Outcome(*plain, sql);
      EXPECT_EQ(Outcome(*kv, sql), want) << sql;
    }
  }

  // The same table on the cluster (sharded, 6 partitions over the 3
  // groups) and on the plain server, with rows 1..n.
  static void Table(const std::string& name, int n) {
    const std::string columns = "(k int PRIMARY KEY, v int)";
    const std::string fill = fmt::format("INSERT INTO {} SELECT g, g % 7 FROM generate_series(1, {}) g", name, n);
    Exec(1, fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} {1} WITH (distributed_by = 'k', num_parts = 6); {2}",
                        name, columns, fill));
    PlainExec(fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} {1}; {2}", name, columns, fill));
  }

  static std::string Contents(const std::string& table) { return "SELECT * FROM " + table + " ORDER BY 1"; }

  static inline std::unique_ptr<tpg::Servers> plain_;
};

TEST_F(SessionsTest, SchemaChangesAfterReadsAndWritesOfTheSameTransaction) {
  struct Case {
    std::string name;
    std::vector<std::string> statements;
  };
  const std::vector<Case> cases = {
      {"read, then add a column",
       {"BEGIN", "SELECT count(*) FROM tc", "ALTER TABLE tc ADD COLUMN q int", "COMMIT", "SELECT count(*), count(q) FROM tc"}},
      {"write, then add a column with a default",
       {"BEGIN", "INSERT INTO tc VALUES (1001, 1), (1002, 2), (1003, 3)", "ALTER TABLE tc ADD COLUMN q int DEFAULT 1",
        "COMMIT", "SELECT count(*), sum(q) FROM tc"}},
      {"read, then rename",
       {"BEGIN", "SELECT sum(v) FROM tc", "ALTER TABLE tc RENAME TO tc_renamed", "COMMIT", "SELECT sum(v) FROM tc_renamed",
        "ALTER TABLE tc_renamed RENAME TO tc", "SELECT count(*) FROM tc"}},
      {"read, then create an index",
       {"BEGIN", "SELECT count(*) FROM tc WHERE v = 3", "CREATE INDEX tc_v ON tc (v)", "COMMIT",
        "SELECT count(*) FROM tc WHERE v = 3"}},
      {"read, then change a column's type",
       {"BEGIN", "SELECT sum(v) FROM tc", "ALTER TABLE tc ALTER COLUMN v TYPE bigint", "COMMIT",
        "SELECT pg_typeof(sum(v))::text, sum(v) FROM tc"}},
      {"add a column, then read and write",
       {"BEGIN", "ALTER TABLE tc ADD COLUMN q int", "SELECT count(*) FROM tc", "UPDATE tc SET q = k WHERE k < 10",
        "COMMIT", "SELECT count(q), sum(q) FROM tc"}},
      {"a change rolled back to a savepoint",
       {"BEGIN", "SELECT count(*) FROM tc", "SAVEPOINT a", "ALTER TABLE tc ADD COLUMN gone int",
        "ROLLBACK TO SAVEPOINT a", "ALTER TABLE tc ADD COLUMN kept int DEFAULT 5", "COMMIT",
        "SELECT sum(kept) FROM tc", "SELECT count(*) FROM information_schema.columns WHERE table_name = 'tc' AND column_name = 'gone'"}},
      {"the transaction rolled back",
       {"BEGIN", "DELETE FROM tc WHERE k > 50", "ALTER TABLE tc ADD COLUMN gone int", "ROLLBACK",
        "SELECT count(*) FROM tc", "SELECT count(*) FROM information_schema.columns WHERE table_name = 'tc' AND column_name = 'gone'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Table("tc", 60));
    Compare(c.statements);
    // Every group holds the same table afterwards.
    SameEverywhere("SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY ordinal_position)"
                   " FROM information_schema.columns WHERE table_name = 'tc'");
    EXPECT_EQ(Rows(1, Contents("tc")), Rows(3, Contents("tc")));
  }
}

TEST_F(SessionsTest, UpdatesOfTheDistributionKeyMoveRows) {
  ASSERT_NO_FATAL_FAILURE(Table("ud", 12));
  Exec(1, "INSERT INTO ud VALUES (1003, 3)");
  PlainExec("INSERT INTO ud VALUES (1003, 3)");
  // Through each group, each row moved alone: wherever it lies, wherever it goes.
  for (int id = 1; id <= kGroups; ++id) {
    auto kv = Connect(id);
    auto plain = Plain();
    ASSERT_TRUE(kv && plain);
    for (const auto& sql : std::vector<std::string>{
             "UPDATE ud SET k = k + 2000 WHERE k = 1003 RETURNING k, v", "UPDATE ud SET k = k + 2000 WHERE k = 3003 RETURNING k, v",
             fmt::format("UPDATE ud SET k = k + 20, v = v + 1 WHERE k = {}", id),
             fmt::format("UPDATE ud SET k = k + 20 WHERE k = {}", id + 3),
             fmt::format("UPDATE ud SET k = k - 20 WHERE k = {}", id + 20), "UPDATE ud SET k = k WHERE k = 5"}) {
      EXPECT_EQ(Outcome(*kv, sql), Outcome(*plain, sql)) << "group " << id << ": " << sql;
    }
    EXPECT_EQ(Outcome(*kv, Contents("ud")), Outcome(*plain, Contents("ud"))) << "group " << id;
  }
  // In a transaction that rolls back, nothing moved.
  Compare({"BEGIN", "UPDATE ud SET k = 500 WHERE k = 7", "SELECT count(*) FROM ud WHERE k = 500", "ROLLBACK",
           Contents("ud")});

  // Moving rows of several partitions in one statement is refused by name.
  auto s = Connect(2);
  ASSERT_TRUE(s);
  const std::string before = Outcome(*s, Contents("ud"));
  EXPECT_EQ(Outcome(*s, "UPDATE ud SET k = k + 100"), "ERROR 0A000");
  auto err = s->Exec("UPDATE ud SET k = k + 100");
  EXPECT_NE(err.Text().find("sharded table \"ud\""), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("ud_"), std::string::npos) << err.Text();
  EXPECT_EQ(Outcome(*s, Contents("ud")), before);
  // Without a move, an update of the key over every partition is fine.
  Compare({"UPDATE ud SET k = k, v = v + 1", Contents("ud")});
}

TEST_F(SessionsTest, UpsertsOfShardedTables) {
  ASSERT_NO_FATAL_FAILURE(Table("up", 6));
  // Without a conflict target, as on any partitioned table.
  Compare({"INSERT INTO up SELECT g, 0 FROM generate_series(4, 9) g ON CONFLICT DO NOTHING", Contents("up")});
  // With one, refused by name: the keys live on the partitions.
  struct Case {
    std::string sql;
  };
  for (const auto& c : std::vector<Case>{{"INSERT INTO up VALUES (1, 9) ON CONFLICT (k) DO UPDATE SET v = excluded.v"},
                                         {"INSERT INTO up VALUES (1, 9) ON CONFLICT (k) DO NOTHING"}}) {
    auto s = Connect(3);
    ASSERT_TRUE(s);
    auto err = s->Exec(c.sql);
    ASSERT_TRUE(err) << c.sql;
    EXPECT_EQ(s->LastState(), "0A000") << c.sql;
    EXPECT_NE(err.Text().find("ON CONFLICT with a conflict target is not supported on sharded table \"up\""),
              std::string::npos)
        << err.Text();
  }
  EXPECT_EQ(SameEverywhere("SELECT count(*) || ' ' || sum(v) FROM up"), "9 21");
}

TEST_F(SessionsTest, LockWaitsOnOtherGroupsEndAtTheLocalLockTimeout) {
  Exec(1, "DROP TABLE IF EXISTS lw; CREATE TABLE lw (a int)");
  PlainExec("DROP TABLE IF EXISTS lw; CREATE TABLE lw (a int)");
  // Another transaction holds the table on group 3 (and on the plain server).
  auto holder = Connect(3);
  auto plainHolder = Plain();
  ASSERT_TRUE(holder && plainHolder);
  ASSERT_FALSE(holder->Exec("SET korvane.broadcast_ddl = off; BEGIN; LOCK TABLE lw IN ACCESS EXCLUSIVE MODE"));
  ASSERT_FALSE(plainHolder->Exec("BEGIN; LOCK TABLE lw IN ACCESS EXCLUSIVE MODE"));
  Compare({"SET lock_timeout = '1s'", "ALTER TABLE lw ADD COLUMN b int"});
  ASSERT_FALSE(holder->Exec("ROLLBACK"));
  ASSERT_FALSE(plainHolder->Exec("ROLLBACK"));
  EXPECT_EQ(SameEverywhere("SELECT count(*) FROM information_schema.columns WHERE table_name = 'lw'"), "1");
}

TEST_F(SessionsTest, ForallSendsASchemaChangeToEveryGroupOnce) {
  auto store = OpenClusterStore();
  ASSERT_TRUE(store) << store.error().Text();
  for (bool twophase : {false, true}) {
    SCOPED_TRACE(twophase ? "two-phase" : "one-phase");
    const std::string table = twophase ? "fa_twophase" : "fa_plain";
    auto b = std::make_shared<pg::broadcast::BaseBuilder>();
    b->Cluster = pg::broadcast::NewClusterStoreAdapter(*store);
    auto c = cases::forall::NewCase(cases::forall::FromBuilder(b));
    ASSERT_TRUE(c);
    std::ostringstream out;
    (*c)->WithOutput(out);
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(120));
    auto err = (*c)->Exec(ctx, {"create table " + table + " (a int)", "insert into " + table + " values (1)"}, twophase);
    cancel();
    ASSERT_FALSE(err) << err.Text() << "\n" << out.str();
    EXPECT_EQ(SameEverywhere("SELECT count(*) FROM pg_class WHERE relname = '" + table + "'"), "1");
    EXPECT_EQ(SameEverywhere("SELECT count(*) FROM " + table), "1");
  }
}

}  // namespace
}  // namespace vvz::platformtest
