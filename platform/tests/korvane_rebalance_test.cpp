// Partition moves through the extension's functions, driven the way the
// control tool's move job drives them: an empty copy on the destination, a
// subscription korvane_copy_<n> filling it, writes blocked on the source for
// the last catch-up, and the commit on every group; and the cleanup of what
// a move interrupted in any of its states left, inside prepared transactions.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/format.h"
#include "internal/pg/quote.h"
#include "platform/tests/korvane_cluster.h"
#include "platform/tests/korvane_writer.h"

namespace vvz::platformtest {
namespace {

using RebalanceTest = KorvaneClusterTest;
using namespace std::chrono_literals;

int Holder(const std::string& table, int pnum) {
  return std::stoi(KorvaneClusterTest::Value(
      1, fmt::format("select rgid from korvane.parts where rel = {}::regclass and pnum = {}", pg::QL(table), pnum)));
}

// What is left of partition moves on a group.
std::string Leftovers(int id) {
  return KorvaneClusterTest::Value(
      id,
      "select concat_ws(' ',"
      " (select string_agg('sub:' || subname, ' ') from pg_subscription where subname like 'korvane\\_copy\\_%'),"
      " (select string_agg('pub:' || pubname, ' ') from pg_publication where pubname like 'korvane\\_copy\\_%'),"
      " (select string_agg('slot:' || slot_name, ' ') from pg_replication_slots where slot_name like 'korvane\\_copy\\_%'),"
      " (select string_agg('protect:' || tgrelid::regclass, ' ') from pg_trigger where tgname like 'korvane\\_write\\_protection%'))");
}

std::string SourceConnstr(int id) { return pg::ConnString(KorvaneClusterTest::GroupParams(id)); }

// Steps of a move, in the order the job takes them.
enum class Step { Created, Published, Subscribed, Copied, Blocked, Synced, Committed };

// Runs a move of partition pnum of table from src to dst up to (and with)
// the given step, as worker n.
void MoveUpTo(const std::string& table, int pnum, int src, int dst, int n, Step last) {
  const std::string part = fmt::format("{}_{}", table, pnum);
  const std::string name = fmt::format("korvane_copy_{}", n);
  KorvaneClusterTest::Exec(dst, fmt::format("select korvane.part_create({}::regclass, {}, {})", pg::QL(table), pnum, dst));
  if (last == Step::Created) return;
  KorvaneClusterTest::Exec(src, fmt::format("create publication {} for table {}", name, part));
  if (last == Step::Published) return;
  KorvaneClusterTest::Exec(dst, fmt::format("create subscription {} connection {} publication {} with (synchronous_commit=off)",
                                            name, pg::QL(SourceConnstr(src)), name));
  if (last == Step::Subscribed) return;
  ASSERT_TRUE(Eventually([&] {
    return KorvaneClusterTest::Value(dst, fmt::format("select korvane.is_subscription_ready('{}')", name)) == "t";
  }));
  if (last == Step::Copied) return;
  KorvaneClusterTest::Exec(src, fmt::format("select korvane.write_protection_on({}::regclass)", pg::QL(part)));
  if (last == Step::Blocked) return;
  const std::string lsn = KorvaneClusterTest::Value(src, "select pg_current_wal_lsn()::text");
  ASSERT_TRUE(Eventually([&] {
    return KorvaneClusterTest::Value(
               src, fmt::format("select ({}::pg_lsn - confirmed_flush_lsn) <= 0 from pg_replication_slots where slot_name = '{}'",
                                pg::QL(lsn), name)) == "t";
  }));
  KorvaneClusterTest::Exec(dst, "drop subscription " + name);
  KorvaneClusterTest::Exec(src, "drop publication " + name);
  if (last == Step::Synced) return;
  KorvaneClusterTest::Exec(dst, fmt::format("select korvane.part_moved({}::regclass, {}, {}, {})", pg::QL(table), pnum, src, dst));
}

// The cleanup as the control tool runs it: on every group in an open
// transaction, all of them prepared, then committed.
void CleanupEverywhere(const std::string& gid) {
  std::vector<std::unique_ptr<Session>> tx;
  for (int id = 1; id <= KorvaneClusterTest::kGroups; ++id) {
    auto s = KorvaneClusterTest::Connect(id);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Exec("SET statement_timeout = '60s'; BEGIN"));
    tx.push_back(std::move(s));
  }
  std::vector<std::thread> runs;
  std::vector<core::Error> errs(tx.size());
  for (size_t i = 0; i < tx.size(); ++i)
    runs.emplace_back([&, i] { errs[i] = tx[i]->Exec("SELECT korvane.rebalance_cleanup_local()"); });
  for (auto& t : runs) t.join();
  for (size_t i = 0; i < tx.size(); ++i) ASSERT_FALSE(errs[i]) << "group " << i + 1 << ": " << errs[i].Text();
  for (size_t i = 0; i < tx.size(); ++i) ASSERT_FALSE(tx[i]->Exec("PREPARE TRANSACTION " + pg::QL(gid))) << i + 1;
  for (size_t i = 0; i < tx.size(); ++i) ASSERT_FALSE(tx[i]->Exec("COMMIT PREPARED " + pg::QL(gid))) << i + 1;
}

std::string Digest(const std::map<long, std::string>& rows) {
  std::string all;
  for (const auto& [id, v] : rows) all += fmt::format("{}:{},", id, v);
  return KorvaneClusterTest::Value(1, "select md5(" + pg::QL(all) + ")");
}
constexpr const char* kDigestSQL = "select md5(coalesce(string_agg(id || ':' || v || ',', '' order by id), '')) from {}";

TEST_F(RebalanceTest, MoveUnderWritesLosesNothingAndIsFinalEverywhere) {
  Exec(1, "CREATE TABLE mv (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 6)");
  Exec(1, "CREATE INDEX mv_v ON mv (v)");
  Exec(1, "insert into mv select g, 'seed' from generate_series(1, 3000) g");
  std::map<long, std::string> expected;
  for (long i = 1; i <= 3000; ++i) expected[i] = "seed";

  const int pnum = 0;
  const int src = Holder("mv", pnum);
  const int dst = src % kGroups + 1;
  const int writerGroup = dst % kGroups + 1;
  Writer w(writerGroup, "mv", 100000);
  ASSERT_TRUE(Eventually([&] { return w.Done() > 20; }));
  MoveUpTo("mv", pnum, src, dst, 1, Step::Committed);
  const long doneAtMove = w.Done();
  ASSERT_TRUE(Eventually([&] { return w.Done() > doneAtMove + 20; }));
  w.Stop();
  for (const auto& [id, v] : w.Acked()) expected[id] = v;

  EXPECT_EQ(Holder("mv", pnum), dst);
  const std::string layout = Layout(1, "mv");
  for (int id = 1; id <= kGroups; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Layout(id, "mv"), layout);
    EXPECT_EQ(Value(id, fmt::format("select count(*) from mv")), std::to_string(expected.size()));
    EXPECT_EQ(Value(id, fmt::format(kDigestSQL, "mv")), Digest(expected));
    EXPECT_EQ(Value(id, "select count(*) from korvane.dictionary_check()"), "0");
    EXPECT_EQ(Leftovers(id), "");
    // The partition is a local table on its new holder and a foreign one elsewhere.
    EXPECT_EQ(Value(id, fmt::format("select relkind::text from pg_class where oid = to_regclass('mv_{}{}')", pnum,
                                    id == dst ? "" : "_fdw")),
              id == dst ? "r" : "f");
    EXPECT_EQ(Value(id, fmt::format("select to_regclass('mv_{}{}') is null", pnum, id == dst ? "_fdw" : "")), "t");
  }
  // The local copy kept its key and index, and takes writes from anywhere.
  EXPECT_EQ(Value(dst, fmt::format("select count(*) from pg_index where indrelid = 'mv_{}'::regclass", pnum)), "2");
  Exec(src, "update mv set v = 'after' where id in (select id from mv order by id limit 50)");
  EXPECT_EQ(SameEverywhere("select count(*) from mv where v = 'after'"), "50");
  // Read straight through a stand-in, the count run on the new holder.
  const std::string held = Value(dst, fmt::format("select count(*) from mv_{}", pnum));
  for (int id = 1; id <= kGroups; ++id) {
    if (id != dst) {
      EXPECT_EQ(Value(id, fmt::format("select count(*) from mv_{}_fdw", pnum)), held) << "group " << id;
    }
  }
  // Committing again changes nothing.
  Exec(dst, fmt::format("select korvane.part_moved('mv'::regclass, {}, {}, {})", pnum, src, dst));
  EXPECT_EQ(Layout(2, "mv"), layout);
}

TEST_F(RebalanceTest, CleanupAfterEachStateLeavesNoMoveObjects) {
  Exec(1, "CREATE TABLE cl (id bigint PRIMARY KEY, v text) WITH (distributed_by = 'id', num_parts = 3)");
  Exec(2, "insert into cl select g, 'x' || g from generate_series(1, 2000) g");
  const std::string digest = Value(1, fmt::format(kDigestSQL, "cl"));
  const std::string layout = Layout(1, "cl");
  struct Case {
    const char* name;
    Step last;
  };
  // "subscribed": the clean-up may come while the initial copy's slot is still
  // being made on the source, where it waits for the source's own clean-up.
  const std::vector<Case> cases = {{"created", Step::Created},       {"published", Step::Published},
                                   {"subscribed", Step::Subscribed}, {"copied", Step::Copied},
                                   {"blocked", Step::Blocked},       {"synced", Step::Synced}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const int pnum = n % 3;
    const int src = Holder("cl", pnum);
    const int dst = src % kGroups + 1;
    MoveUpTo("cl", pnum, src, dst, n, c.last);
    CleanupEverywhere(fmt::format("kv_cleanup_{}", n));
    for (int id = 1; id <= kGroups; ++id) {
      SCOPED_TRACE(id);
      EXPECT_EQ(Leftovers(id), "");
      EXPECT_EQ(Layout(id, "cl"), layout);
      EXPECT_EQ(Value(id, fmt::format(kDigestSQL, "cl")), digest);
      EXPECT_EQ(Value(id, "select count(*) from korvane.dictionary_check()"), "0");
    }
    EXPECT_EQ(Value(dst, fmt::format("select to_regclass('cl_{}') is null", pnum)), "t");
    // The source takes writes again.
    Exec(3, "update cl set v = v where id <= 2000");
  }
}

TEST_F(RebalanceTest, CleanupDropsSubscriptionsWhoseSourceIsGone) {
  // A source that cannot be reached: the subscription is detached from its
  // slot before it is dropped.
  Exec(2, "create subscription korvane_copy_9 connection 'host=127.0.0.1 port=1 dbname=postgres connect_timeout=2'"
          " publication korvane_copy_9 with (connect = false)");
  Exec(2, "create subscription other_sub connection 'host=127.0.0.1 port=1 dbname=postgres connect_timeout=2'"
          " publication p with (connect = false)");
  CleanupEverywhere("kv_cleanup_gone");
  for (int id = 1; id <= kGroups; ++id) EXPECT_EQ(Leftovers(id), "") << id;
  EXPECT_EQ(Value(2, "select string_agg(subname, ',') from pg_subscription"), "other_sub");
  Exec(2, "alter subscription other_sub set (slot_name = none); drop subscription other_sub");
}

TEST_F(RebalanceTest, RefusesWhatIsNoMove) {
  Exec(1, "CREATE TABLE bad (id int PRIMARY KEY) WITH (distributed_by = 'id', num_parts = 3); CREATE TABLE plain_bad (a int)");
  const int held = Holder("bad", 0);
  const int other = held % kGroups + 1;
  struct Case {
    int group;
    std::string sql, state;
  };
  const std::vector<Case> cases = {
      {other, "select korvane.part_create('plain_bad', 0, " + std::to_string(other) + ")", "42809"},
      {other, "select korvane.part_create('bad', 3, " + std::to_string(other) + ")", "22023"},
      {other, "select korvane.part_create('bad', -1, " + std::to_string(other) + ")", "22023"},
      {other, "select korvane.part_create('bad', 0, " + std::to_string(held) + ")", "22023"},
      {held, "select korvane.part_create('bad', 0, " + std::to_string(held) + ")", "42P07"},
      {held, "select korvane.part_drop('bad', 0, " + std::to_string(held) + ")", "55006"},
      {other, fmt::format("select korvane.part_moved('bad', 0, {}, {})", other % kGroups + 1, other),
       "55000"},
      {other, fmt::format("select korvane.part_moved('bad', 0, {}, {})", held, held), "22023"},
      {other, "select korvane.is_subscription_ready('korvane_copy_77')", "42704"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto s = Connect(c.group);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Exec(c.sql));
    EXPECT_EQ(s->LastState(), c.state);
  }
  // A partition the destination does not hold, with no copy: dropping it is a no-op.
  Exec(other, fmt::format("select korvane.part_drop('bad', 0, {})", other));
  // The commit needs the destination's copy.
  auto s = Connect(other);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Exec(fmt::format("select korvane.part_moved('bad', 0, {}, {})", held, other)));
  EXPECT_EQ(s->LastState(), "42P01");
  EXPECT_EQ(SameEverywhere(fmt::format("select rgid from korvane.parts where rel = 'bad'::regclass and pnum = 0")),
            std::to_string(held));
}

}  // namespace
}  // namespace vvz::platformtest
