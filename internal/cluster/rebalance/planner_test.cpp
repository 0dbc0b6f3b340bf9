// The planners over small catalogues: which moves and copies they plan,
// in which order, and what they refuse.

#include "internal/cluster/rebalance/planner.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/entities/entitytest/recording_logger.h"

namespace vvz::cluster::rebalance {
namespace {

using entities::cluster::RepGroup;
using entities::entitytest::NewRecordingLogger;

// Builds a catalogue entry whose partition i sits on group partmap[i]. Leaving out the last two
// arguments gives a table that is not colocated.
ShardedTable T(std::string schema, std::string name, std::vector<int> partmap, std::string cs = "", std::string cr = "") {
  ShardedTable t;
  t.Schema = std::move(schema);
  t.Relname = std::move(name);
  // Has to be read before partmap is moved from on the next line, since the size of a moved-from
  // vector is not to be relied on.
  t.Nparts = static_cast<int>(partmap.size());
  t.Partmap = std::move(partmap);
  t.ColocateWithSchema = std::move(cs);
  t.ColocateWithRelname = std::move(cr);
  return t;
}

Groups G(std::vector<int> ids) {
  Groups g;
  for (int id : ids) g[id] = RepGroup{entities::cluster::RepGroupStatusReady, "shard-" + std::to_string(id), "p"};
  return g;
}

// Leaves both connection strings and the Colocated list empty, as the planners do, so that whole
// tasks can be compared with ==.
Task M(int src, int dst, std::string schema, std::string table, int pnum) {
  return Task{TaskKind::Move, src, "", dst, "", std::move(schema), std::move(table), pnum};
}

// Partition counts per group after applying the moves of one table.
std::map<int, int> Counts(ShardedTable t, const Tasks& tasks, const Groups& groups) {
  // Later moves overwrite earlier ones for the same partition, so the map ends as it would after
  // the tasks ran in order. The table is taken by value and the caller's catalogue stays as it
  // was.
  for (const auto& k : tasks)
    if (k.TableName == t.Relname && k.Schema == t.Schema) t.Partmap[k.Pnum] = k.DstRgid;
  std::map<int, int> counts;
  // Groups that end with no partition must still count as zero, or the minimum taken by the caller
  // would miss them.
  for (const auto& [id, g] : groups) counts[id] = 0;
  for (int g : t.Partmap) counts[g]++;
  return counts;
}

TEST(PlanEvenRebalance, Cases) {
  struct Case {
    const char* name;
    std::vector<ShardedTable> tables;
    Groups ready;
    PartMoveSet moved;
    Tasks want;
    std::string err;
  };
  // In the colocation case partition 3 goes first: public.c already has it on group 2, so just
  // other.c follows. Partition 2 then takes both colocated tables along. In the hand-placed case
  // the colocated table is not in the set itself; it stays because its parent plans no move. In
  // the last case the key carries the quotes, so Big is skipped while small moves its partition 1.
  const std::vector<Case> cases = {
      {"six partitions on one of three groups: the highest four move",
       {T("public", "t", {1, 1, 1, 1, 1, 1})},
       G({1, 2, 3}),
       {},
       {M(1, 2, "public", "t", 5), M(1, 3, "public", "t", 4), M(1, 2, "public", "t", 3), M(1, 3, "public", "t", 2)},
       ""},
      {"balanced within one: nothing", {T("public", "t", {1, 2, 3, 1})}, G({1, 2, 3}), {}, {}, ""},
      {"a single ready group: nothing", {T("public", "t", {1, 1, 1})}, G({1}), {}, {}, ""},
      {"a partition on a group that is not ready",
       {T("public", "t", {1, 7, 1})},
       G({1, 2}),
       {},
       {},
       "metadata is broken: partholder 7 is non-existing rgid"},
      {"a hand-placed table and its colocated table are skipped",
       {T("public", "t", {1, 1, 1, 1}), T("public", "c", {1, 1, 1, 1}, "public", "t")},
       G({1, 2}),
       {{"public.t", true}},
       {},
       ""},
      {"colocated partitions follow their parent",
       {T("public", "t", {1, 1, 1, 1}), T("public", "c", {1, 1, 1, 2}, "public", "t"), T("other", "c", {1, 1, 1, 1}, "public", "t")},
       G({1, 2}),
       {},
       {M(1, 2, "public", "t", 3), M(1, 2, "other", "c", 3), M(1, 2, "public", "t", 2), M(1, 2, "public", "c", 2),
        M(1, 2, "other", "c", 2)},
       ""},
      {"quoted names in the part-move set",
       {T("public", "Big", {1, 1}), T("public", "small", {1, 1})},
       G({1, 2}),
       {{"public.\"Big\"", true}},
       {M(1, 2, "public", "small", 1)},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = NewRecordingLogger();
    auto got = PlanEvenRebalance(*log, c.tables, c.ready, c.moved);
    // A case with an error text must fail with exactly that text; its want list is not looked at.
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// Checks the end result and not the exact moves. Table a starts with 7, 2, 1 and 0 partitions on
// the four groups and can end at 3, 3, 2, 2; the 5 of b and the 17 of c start on a single group
// and end at 2, 1, 1, 1 and 5, 4, 4, 4 in some order.
TEST(PlanEvenRebalance, EndsWithinOneOfEvenForEveryTable) {
  auto log = NewRecordingLogger();
  const std::vector<ShardedTable> tables = {T("s", "a", {1, 1, 1, 1, 1, 1, 1, 2, 2, 3}), T("s", "b", {4, 4, 4, 4, 4}),
                                            T("s", "c", std::vector<int>(17, 2))};
  const Groups groups = G({1, 2, 3, 4});
  auto got = PlanEvenRebalance(*log, tables, groups, {});
  ASSERT_TRUE(got);
  for (const auto& t : tables) {
    auto counts = Counts(t, *got, groups);
    auto [lo, hi] = std::minmax_element(counts.begin(), counts.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_LE(hi->second - lo->second, 1) << t.Relname;
  }
  // A warning for each skipped table, and nothing else above debug.
  EXPECT_TRUE(log->Messages(logger::Level::Warn).empty());
}

TEST(NormalizeTables, Cases) {
  struct Case {
    const char* name;
    std::vector<ShardedTable> tables;
    PartMoveSet moved;
    Tasks want;
    std::string warning;
  };
  // The second case has two parents named p in different schemas. Matching by name alone would
  // also compare c.x with b.p and plan further moves, so it pins down that the schema counts. The
  // last two cases show that the set holds back the colocated table it names, but not the children
  // of a parent it names.
  const std::vector<Case> cases = {
      {"apart from the parent",
       {T("public", "p", {1, 2, 3}), T("public", "c", {1, 3, 3}, "public", "p")},
       {},
       {M(3, 2, "public", "c", 1)},
       ""},
      {"against the parent of its own schema only",
       {T("a", "p", {1, 2}), T("b", "p", {2, 2}), T("c", "x", {2, 1}, "a", "p")},
       {},
       {M(2, 1, "c", "x", 0), M(1, 2, "c", "x", 1)},
       ""},
      {"a hand-placed colocated table stays",
       {T("public", "p", {1, 2}), T("public", "c", {2, 1}, "public", "p")},
       {{"public.c", true}},
       {},
       "skip rebalance for sharded table"},
      {"a hand-placed parent does not hold its colocated table back",
       {T("public", "p", {1, 2}), T("public", "c", {2, 2}, "public", "p")},
       {{"public.p", true}},
       {M(2, 1, "public", "c", 0)},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = NewRecordingLogger();
    auto got = NormalizeTables(*log, c.tables, c.moved);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    auto warns = log->Messages(logger::Level::Warn);
    // The first warning is compared with an empty text when none is expected, so an unexpected
    // skip fails the case too.
    EXPECT_EQ(warns.empty() ? "" : warns.front(), c.warning);
  }
  auto log = NewRecordingLogger();
  // The colocated table has two partitions against three of its parent, so there is no partition 2
  // to compare.
  auto broken = NormalizeTables(*log, {T("public", "p", {1, 2, 3}), T("public", "c", {1, 2}, "public", "p")}, {});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Text().find("metadata is broken"), std::string::npos);
}

TEST(PlanMoveDataFromRGs, Cases) {
  struct Case {
    const char* name;
    std::vector<int> removed;
    std::vector<ShardedTable> tables;
    Groups remaining;
    Tasks want;
  };
  // In the first case the targets are 2 and 3: partitions 0, 2 and 4 of t get 2, 3, 2, and u
  // continues with 3. In the second, partition 1 of c goes to group 2 because its parent's
  // partition already lives there. In the third, the pass for group 2 finds the parent on group 1,
  // which is removed as well, and plans nothing more.
  const std::vector<Case> cases = {
      {"dealt out in turn, the turn carried into the next table",
       {1},
       {T("public", "t", {1, 2, 1, 3, 1}), T("public", "u", {1, 2})},
       G({2, 3}),
       {M(1, 2, "public", "t", 0), M(1, 3, "public", "t", 2), M(1, 2, "public", "t", 4), M(1, 3, "public", "u", 0)}},
      {"colocated partitions go with the parent's",
       {1},
       {T("public", "t", {1, 2}), T("public", "c", {1, 1}, "public", "t")},
       G({2, 3}),
       {M(1, 2, "public", "t", 0), M(1, 2, "public", "c", 0), M(1, 2, "public", "c", 1)}},
      {"two removed groups: a colocated partition moves once, with its parent",
       {1, 2},
       {T("public", "t", {1, 3}), T("public", "c", {2, 3}, "public", "t")},
       G({3}),
       {M(1, 3, "public", "t", 0), M(2, 3, "public", "c", 0)}},
      {"no remaining group: nothing", {1}, {T("public", "t", {1})}, G({}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = NewRecordingLogger();
    EXPECT_EQ(PlanMoveDataFromRGs(*log, c.removed, c.tables, c.remaining), c.want);
  }
}

TEST(PlanCopyGlobalTablesToRG, TakesTheTablesFromTheOtherGroupsInTurn) {
  auto log = NewRecordingLogger();
  std::vector<GlobalTable> tables = {{"public", "a"}, {"public", "B"}, {"x", "c"}};
  auto got = PlanCopyGlobalTablesToRG(*log, 3, tables, G({1, 2}));
  // With sources 1 and 2 the third table wraps round to group 1. The partition number is -1, as a
  // global table has no partitions.
  const Tasks want = {Task{TaskKind::Copy, 1, "", 3, "", "public", "a", -1},
                      Task{TaskKind::Copy, 2, "", 3, "", "public", "B", -1},
                      Task{TaskKind::Copy, 1, "", 3, "", "x", "c", -1}};
  EXPECT_EQ(got, want);
  auto debug = log->Messages(logger::Level::Debug);
  ASSERT_EQ(debug.size(), 3u);
  EXPECT_EQ(debug[1], "Copying global table public.\"B\" from 2 to 3");
  EXPECT_TRUE(PlanCopyGlobalTablesToRG(*log, 3, tables, G({})).empty());
}

TEST(TaskKind, Names) {
  EXPECT_EQ(KindName(TaskKind::Move), "move");
  EXPECT_EQ(KindName(TaskKind::Copy), "copy");
  // A value outside the enumeration matches no case and reaches the fallback after the switch.
  EXPECT_EQ(KindName(static_cast<TaskKind>(7)), "unknown");
  EXPECT_EQ(QualifiedName("public", "Orders"), "public.\"Orders\"");
}

// A colocated partition that moves between the same two groups as its
// parent's goes into the parent's task; every other task stays as planned.
TEST(FoldColocated, Cases) {
  // Folding reads just the parent links of these tables; their partition maps play no part, so the
  // tasks below need not agree with them.
  const std::vector<ShardedTable> tables = {T("public", "t", {1, 1}), T("public", "c", {1, 1}, "public", "t"),
                                            T("s", "c", {1, 2}, "public", "t"), T("public", "u", {1, 1})};
  const auto with = [](Task t, std::vector<std::pair<std::string, std::string>> riders) {
    t.Colocated = std::move(riders);
    return t;
  };
  struct Case {
    const char* name;
    Tasks in, want;
  };
  // A fold needs the same partition, source and destination, and a parent's move already kept.
  // Each of the middle cases breaks one of these. The last one copies public.c, which is
  // colocated, to show that the kind of the task is tested as well as the table.
  const std::vector<Case> cases = {
      {"parent then both colocated tables",
       {M(1, 2, "public", "t", 0), M(1, 2, "public", "c", 0), M(1, 2, "s", "c", 0)},
       {with(M(1, 2, "public", "t", 0), {{"public", "c"}, {"s", "c"}})}},
      {"a colocated partition that comes from another group stays apart",
       {M(1, 3, "public", "t", 1), M(2, 3, "s", "c", 1)},
       {M(1, 3, "public", "t", 1), M(2, 3, "s", "c", 1)}},
      {"another partition or another destination is not folded",
       {M(1, 2, "public", "t", 0), M(1, 2, "public", "c", 1), M(1, 3, "public", "c", 0)},
       {M(1, 2, "public", "t", 0), M(1, 2, "public", "c", 1), M(1, 3, "public", "c", 0)}},
      {"a colocated move before its parent's is kept (normalisation)",
       {M(1, 2, "public", "c", 0), M(1, 2, "public", "t", 0)},
       {M(1, 2, "public", "c", 0), M(1, 2, "public", "t", 0)}},
      {"tables that are not colocated and copies are untouched",
       {M(1, 2, "public", "t", 0), M(1, 2, "public", "u", 0), Task{TaskKind::Copy, 1, "", 2, "", "public", "c", -1}},
       {M(1, 2, "public", "t", 0), M(1, 2, "public", "u", 0), Task{TaskKind::Copy, 1, "", 2, "", "public", "c", -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FoldColocated(c.in, tables), c.want);
  }
}

}  // namespace
}  // namespace vvz::cluster::rebalance
