// The sharded-table cases over a fake store: matching by qualified name,
// the info rows, list and norebalance output, the destination forms of
// partmove and the part-move set they keep.

#include "internal/cases/tables/sharded/sharded.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/entities/entitytest/recording_logger.h"

namespace vvz::cases::tables::sharded {
namespace {

using entities::entitytest::NewRecordingLogger;

// The size is read before partmap is moved from, so these two assignments can't be swapped. An
// index in partmap is the partition number and its value the group id: {1, 2} puts partition 0 in
// group 1 and partition 1 in group 2. Leaving cs and cr empty makes a table that is colocated with
// nothing.
ShardedTable T(std::string schema, std::string name, std::vector<int> partmap, std::string cs = "", std::string cr = "") {
  ShardedTable t;
  t.Schema = std::move(schema);
  t.Relname = std::move(name);
  t.Nparts = static_cast<int>(partmap.size());
  t.Partmap = std::move(partmap);
  t.ColocateWithSchema = std::move(cs);
  t.ColocateWithRelname = std::move(cr);
  return t;
}

// One object stands behind all four store interfaces, so a single override answers for each base
// that declares the same method. Tests set the public fields directly before they run a case.
class FakeStore final : public partmove::ClusterStore,
                        public list::ClusterStore,
                        public norebalance::ClusterStore,
                        public rebalance::ClusterStore {
 public:
  core::Result<ClusterData> GetClusterData(const core::Context&) override { return ClusterData{}; }
  core::Result<pg::ConnParams> GetConnstrMap(const core::Context&, const RepGroup& group, const ClusterData&) override {
    // An empty noPrimary matches none of the default groups, so this failure has to be asked for
    // by name.
    if (group.MarloName == noPrimary) return core::Fail(core::New("master not found"));
    // Dropping the six characters of "shard-" leaves the number, so "shard-2" gets host 10.0.0.2.
    // A group name shorter than six characters would make substr throw.
    return pg::ConnParams{{"host", "10.0.0." + group.MarloName.substr(6)}, {"port", "5432"}};
  }
  core::Result<ExtensionDictionary> GetExtensionDictionary(const core::Context&) override { return dict; }
  core::Result<RepGroups> GetRepGroups(const core::Context&) override { return groups; }
  core::Result<std::map<int, std::string>> GetConnstrs(const core::Context&) override { return {}; }
  core::Result<PartMoveSet> GetPartMoveTables(const core::Context&) override { return moved; }
  // The whole set is replaced, so a case has to hand over every entry it wants kept. Counting the
  // calls lets a test tell "not written" from "written with the same content".
  core::Error PutPartMoveTables(const core::Context&, const PartMoveSet& t) override {
    moved = t;
    ++puts;
    return {};
  }

  ExtensionDictionary dict;
  // Group 3 differs from the other two in its first field, which the "whatever its status" row of
  // the part-move test depends on.
  RepGroups groups{{1, {1, "shard-1", "p1"}}, {2, {1, "shard-2", "p2"}}, {3, {0, "shard-3", "p3"}}};
  PartMoveSet moved;
  std::string noPrimary;
  int puts = 0;
};

struct FakeService final : public partmove::Rebalancer, public rebalance::Rebalancer {
  // The move is recorded even when fail is set, so moves shows what was asked for, not what
  // succeeded.
  core::Error MovePartition(const core::Context&, const std::string& schema, const std::string& table, int pnum, int src,
                            int dst) override {
    moves.push_back(fmt::format("{}.{} {} {}->{}", schema, table, pnum, src, dst));
    return fail;
  }
  core::Error EvenRebalance(const core::Context&, bool lock) override {
    ++rebalances;
    // Rebalancing must be requested with the lock on; a case that passed false would fail here.
    EXPECT_TRUE(lock);
    return fail;
  }
  std::vector<std::string> moves;
  int rebalances = 0;
  core::Error fail;
};

const core::Context ctx = core::Context::Background();

TEST(Info, RowsAndNames) {
  auto store = std::make_shared<FakeStore>();
  // The second table has a capital letter in its name to exercise quoting, and is colocated with
  // the first.
  store->dict.ShardedTables = {T("public", "t", {1, 2}), T("public", "Big", {2}, "public", "t")};
  auto c = info::NewCase(store, "public.t");
  ASSERT_TRUE(c);
  auto got = (*c)->Exec(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "public.t");
  EXPECT_EQ(got->ColocatedWith, "");
  EXPECT_EQ(got->Partitions, (std::vector<info::Partition>{{0, 1, "shard-1", "10.0.0.1:5432"}, {1, 2, "shard-2", "10.0.0.2:5432"}}));
  auto big = info::NewCase(store, "public.\"Big\"");
  ASSERT_TRUE(big);
  auto b = (*big)->Exec(ctx);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ColocatedWith, "public.t");
  EXPECT_EQ(b->Relname, "Big");

  // None of these may match: the first lacks a schema, the second names an existing mixed-case
  // table without quotes, and the third shows that an unquoted capital isn't folded to the
  // existing "t".
  for (const std::string name : {"t", "public.Big", "public.T"}) {
    auto n = info::NewCase(store, name);
    ASSERT_TRUE(n);
    auto r = (*n)->Exec(ctx);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), ErrTableNotFound);
  }
  // Bad arguments are refused at construction, before Exec is ever reached.
  EXPECT_EQ(info::NewCase(store, "").error(), ErrInvalidTableName);
  EXPECT_EQ(info::NewCase(nullptr, "public.t").error(), ErrInvalidClusterStore);
  // Partition 0 now points at group 7, which the store doesn't have, and that fails the whole call
  // instead of dropping the row.
  store->dict.ShardedTables = {T("public", "t", {7})};
  EXPECT_EQ((*info::NewCase(store, "public.t"))->Exec(ctx).error(), ErrRepGroupNotFound);
}

TEST(List, SortedWithHeading) {
  auto store = std::make_shared<FakeStore>();
  std::ostringstream out;
  auto log = NewRecordingLogger();
  list::NewCase(store, out)->WithLogger(log).Exec(ctx);
  EXPECT_EQ(out.str(), "");
  // With no tables the notice goes to the logger and the output stream stays empty, which also
  // lets the next run reuse the stream for an exact comparison.
  EXPECT_EQ(log->Messages(logger::Level::Info), std::vector<std::string>{"no sharded tables"});
  // Given out of order on purpose: the result has to be sorted by schema first and by name second.
  store->dict.ShardedTables = {T("b", "t", {1}), T("a", "z", {1}), T("a", "b", {1})};
  ASSERT_FALSE(list::NewCase(store, out)->Exec(ctx));
  EXPECT_EQ(out.str(), "Sharded tables:\n\na.b\na.z\nb.t\n");
}

TEST(NoRebalance, OnlyExistingTablesOfTheSet) {
  auto store = std::make_shared<FakeStore>();
  store->dict.ShardedTables = {T("public", "b", {1}), T("public", "a", {1})};
  // "public.gone" is in the set but not in the dictionary, so it must not be printed.
  store->moved = {{"public.gone", true}, {"public.b", true}, {"public.a", true}};
  std::ostringstream out;
  ASSERT_FALSE(norebalance::NewCase(store, out)->Exec(ctx));
  EXPECT_EQ(out.str(), "public.a\npublic.b\n");
}

TEST(PartMove, Cases) {
  struct Case {
    const char* name;
    std::string table;
    int pnum;
    std::string dest;
    // Name of the group whose connection lookup should fail; empty for none.
    std::string noPrimary;
    std::string err;
    std::vector<std::string> moves;
    // Whether public.t is expected in the part-move set afterwards.
    bool marked;
  };
  // In the table under test partition 0 is in group 1 and partition 1 in group 2. That makes
  // partition 1 to group 2 a success with no move and no mark. The host form fails on shard-3's
  // missing primary even though the address belongs to shard-2.
  const std::vector<Case> cases = {
      {"by id", "public.t", 0, "2", "", "", {"public.t 0 1->2"}, true},
      {"by id with a sign", "public.t", 0, "+2", "", "", {"public.t 0 1->2"}, true},
      {"by name", "public.t", 0, "shard-2", "", "", {"public.t 0 1->2"}, true},
      {"by primary", "public.t", 0, "10.0.0.2:5432", "", "", {"public.t 0 1->2"}, true},
      {"a group whatever its status", "public.t", 0, "3", "", "", {"public.t 0 1->3"}, true},
      {"unknown id", "public.t", 0, "9", "", "invalid destination", {}, false},
      {"unknown name", "public.t", 0, "shard-9", "", "invalid destination", {}, false},
      {"a group without a primary fails the host form", "public.t", 0, "10.0.0.2:5432", "shard-3", "master not found", {},
       false},
      {"already there", "public.t", 1, "2", "", "", {}, false},
      {"beyond the partitions", "public.t", 5, "2", "", "invalid partition numbder", {}, false},
      {"a colocated table", "public.c", 0, "2", "", "operation forbidden. move partition from collocated with table", {},
       false},
      {"no schema", "t", 0, "2", "", "table not found", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeStore>();
    store->dict.ShardedTables = {T("public", "t", {1, 2}), T("public", "c", {1, 2}, "public", "t")};
    store->noPrimary = c.noPrimary;
    auto svc = std::make_shared<FakeService>();
    auto pc = partmove::NewCase(store, svc, c.table, c.pnum, c.dest);
    ASSERT_TRUE(pc);
    auto err = (*pc)->Exec(ctx);
    EXPECT_EQ(err ? err.Text() : "", c.err);
    EXPECT_EQ(svc->moves, c.moves);
    EXPECT_EQ(store->moved.contains("public.t"), c.marked);
  }
  auto store = std::make_shared<FakeStore>();
  auto svc = std::make_shared<FakeService>();
  // Several arguments are wrong at once here, which pins the order of the checks: table name, then
  // partition, then destination.
  EXPECT_EQ(partmove::NewCase(store, svc, "", -1, "").error(), ErrInvalidTableName);
  EXPECT_EQ(partmove::NewCase(store, svc, "public.t", -1, "").error(), ErrInvalidPartition);
  EXPECT_EQ(partmove::NewCase(store, svc, "public.t", 0, "").error(), ErrInvalidDestination);
  // A failed move leaves the set alone.
  store->dict.ShardedTables = {T("public", "t", {1, 2})};
  svc->fail = core::New("move failed");
  EXPECT_EQ((*partmove::NewCase(store, svc, "public.t", 0, "2"))->Exec(ctx).Text(), "move failed");
  EXPECT_EQ(store->puts, 0);
}

TEST(Rebalance, TakesTheTableOffTheSet) {
  struct Case {
    const char* name;
    std::string table;
    bool skip;
    std::string err;
    int rebalances;
  };
  // Skipping still succeeds and still takes the table off the set; only the call to the service is
  // left out.
  const std::vector<Case> cases = {
      {"rebalances", "public.t", false, "", 1},
      {"skip", "public.t", true, "", 0},
      {"colocated", "public.c", false, "table public.c is collocated with other table", 0},
      {"unknown", "t", false, "sharded table not found t", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeStore>();
    store->dict.ShardedTables = {T("public", "t", {1, 2}), T("public", "c", {1, 2}, "public", "t")};
    store->moved = {{"public.t", true}, {"public.u", true}};
    auto svc = std::make_shared<FakeService>();
    auto rc = rebalance::NewCase(store, svc, c.table);
    ASSERT_TRUE(rc);
    (*rc)->WithSkipRebalance(c.skip);
    auto err = (*rc)->Exec(ctx);
    EXPECT_EQ(err ? err.Text() : "", c.err);
    EXPECT_EQ(svc->rebalances, c.rebalances);
    if (c.err.empty()) {
      // The unrelated entry has to survive, so the set can't simply be cleared.
      EXPECT_EQ(store->moved, (PartMoveSet{{"public.u", true}}));
    }
  }
  // Everything is invalid here, and the name error wins over the null store and service.
  EXPECT_EQ(rebalance::NewCase(nullptr, nullptr, "").error(), ErrInvalidTableName);
}

}  // namespace
}  // namespace vvz::cases::tables::sharded
