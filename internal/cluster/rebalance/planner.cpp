/*
 * Builds ordered lists of Move and Copy tasks from the table catalogue, its partition maps and the
 * known groups. Balancing and emptying start from the parent table and append the colocated
 * tables' moves right after the parent's, while normalisation starts from the colocated table. No
 * planner changes a Partmap, so colocated moves take their source from the catalogue as given.
 * FoldColocated runs on a finished list and depends on its order: a parent's move has to stand
 * before the moves it takes in.
 */
#include "internal/cluster/rebalance/planner.h"

#include <algorithm>

#include "internal/pg/quote.h"

namespace vvz::cluster::rebalance {

std::string_view KindName(TaskKind kind) {
  switch (kind) {
    case TaskKind::Move:
      return "move";
    case TaskKind::Copy:
      return "copy";
  }
  return "unknown";
}

std::string QualifiedName(std::string_view schema, std::string_view table) {
  return pg::QI(schema) + "." + pg::QI(table);
}

namespace {

bool Colocated(const ShardedTable& t) { return !t.ColocateWithRelname.empty(); }

bool IsParentOf(const ShardedTable& parent, const ShardedTable& child) {
  return child.ColocateWithSchema == parent.Schema && child.ColocateWithRelname == parent.Relname;
}

// The set is keyed by the quoted name, so a mixed-case table matches as public."Big" and not as
// public.Big. An entry whose value is false does not skip the table.
bool Skipped(logger::Logger& log, const ShardedTable& t, const PartMoveSet& partMoved) {
  const std::string name = QualifiedName(t.Schema, t.Relname);
  auto it = partMoved.find(name);
  if (it == partMoved.end() || !it->second) return false;
  log.Warnw("skip rebalance for sharded table", "table", name, "reason", "manual partition move");
  return true;
}

Task Move(int src, int dst, const ShardedTable& t, int pnum) {
  return Task{TaskKind::Move, src, "", dst, "", t.Schema, t.Relname, pnum};
}

core::Error Broken(const ShardedTable& child, const ShardedTable& parent) {
  return core::Errorf("metadata is broken: colocated table {} has {} partitions, its parent {} has {}",
                      QualifiedName(child.Schema, child.Relname), child.Partmap.size(),
                      QualifiedName(parent.Schema, parent.Relname), parent.Partmap.size());
}

}  // namespace

core::Result<Tasks> NormalizeTables(logger::Logger& log, const std::vector<ShardedTable>& tables,
                                    const PartMoveSet& partMoved) {
  Tasks tasks;
  for (const auto& a : tables) {
    if (!Colocated(a)) continue;
    // Tests the colocated table itself, not its parent: a hand-placed parent still draws its
    // colocated partitions to it.
    if (Skipped(log, a, partMoved)) continue;
    for (const auto& p : tables) {
      if (!IsParentOf(p, a)) continue;
      // Ensures that a.Partmap[j] exists for every j below. Extra partitions of the colocated
      // table pass and are not looked at.
      if (a.Partmap.size() < p.Partmap.size()) return core::Fail(Broken(a, p));
      for (size_t j = 0; j < p.Partmap.size(); ++j) {
        if (a.Partmap[j] == p.Partmap[j]) continue;
        tasks.push_back(Move(a.Partmap[j], p.Partmap[j], a, static_cast<int>(j)));
        log.Infow("partition will be moved to collocated partition", "schema", a.Schema, "table", a.Relname,
                  "partition", j, "source shard", a.Partmap[j], "destination shard", p.Partmap[j]);
      }
    }
  }
  return tasks;
}

core::Result<Tasks> PlanEvenRebalance(logger::Logger& log, const std::vector<ShardedTable>& tables,
                                      const Groups& ready, const PartMoveSet& partMoved) {
  Tasks tasks;
  for (const auto& d : tables) {
    if (Colocated(d)) continue;
    if (Skipped(log, d, partMoved)) continue;
    std::map<int, std::vector<int>> holdings;
    // Gives each ready group a list, even an empty one, so that a group holding nothing can be
    // picked as the receiver.
    for (const auto& [id, g] : ready) holdings[id];
    for (int i = 0; i < d.Nparts && i < static_cast<int>(d.Partmap.size()); ++i) {
      auto it = holdings.find(d.Partmap[i]);
      if (it == holdings.end())
        return core::Fail(core::Errorf("metadata is broken: partholder {} is non-existing rgid", d.Partmap[i]));
      // Numbers are added in ascending order, so back() below takes the highest one first.
      it->second.push_back(i);
    }
    if (holdings.empty()) continue;
    // Each round moves one partition from the fullest group to the emptiest. With sizes 6, 0, 0 on
    // groups 1 to 3, partitions 5, 4, 3 and 2 go to groups 2, 3, 2 and 3, leaving 2 each. A
    // receiver ends at most one above the smallest size, which never falls, so it never becomes a
    // giver and no partition moves twice.
    for (;;) {
      auto emptiest = holdings.begin(), fullest = holdings.begin();
      for (auto it = holdings.begin(); it != holdings.end(); ++it) {
        // Strict comparisons let the lowest id win a tie, which keeps the plan repeatable.
        if (it->second.size() < emptiest->second.size()) emptiest = it;
        if (it->second.size() > fullest->second.size()) fullest = it;
      }
      // Adding 2 on the right avoids subtracting unsigned sizes. A gap of one is left alone, since
      // a move would just swap the two sizes.
      if (fullest->second.size() < emptiest->second.size() + 2) break;
      const int p = fullest->second.back();
      tasks.push_back(Move(fullest->first, emptiest->first, d, p));
      log.Debugf("Planned moving pnum {} for table {} from rg {} to rg {}", p, d.Relname, fullest->first,
                 emptiest->first);
      emptiest->second.push_back(p);
      fullest->second.pop_back();
      for (const auto& c : tables) {
        if (!IsParentOf(d, c)) continue;
        if (p >= static_cast<int>(c.Partmap.size())) return core::Fail(Broken(c, d));
        // The colocated partition leaves from wherever it is now, which may differ from the
        // parent's source; if it is already on the receiver, nothing is planned.
        if (c.Partmap[p] != emptiest->first) tasks.push_back(Move(c.Partmap[p], emptiest->first, c, p));
      }
    }
  }
  return tasks;
}

Tasks PlanMoveDataFromRGs(logger::Logger& log, const std::vector<int>& removed,
                          const std::vector<ShardedTable>& tables, const Groups& remaining) {
  Tasks tasks;
  std::vector<int> targets;
  for (const auto& [id, g] : remaining) targets.push_back(id);
  // An empty list would make targets[cursor] invalid and the modulo below divide by zero.
  if (targets.empty()) return tasks;
  size_t cursor = 0;
  auto isRemoved = [&](int id) { return std::find(removed.begin(), removed.end(), id) != removed.end(); };
  for (const auto& b : tables) {
    if (!b.ColocateWithSchema.empty()) continue;
    for (int i = 0; i < b.Nparts && i < static_cast<int>(b.Partmap.size()); ++i) {
      for (int d : removed) {
        if (b.Partmap[i] == d) {
          const int t = targets[cursor];
          tasks.push_back(Move(d, t, b, i));
          for (const auto& a : tables) {
            if (!IsParentOf(b, a) || i >= static_cast<int>(a.Partmap.size())) continue;
            if (a.Partmap[i] != t) tasks.push_back(Move(a.Partmap[i], t, a, i));
          }
          // Advances once for each parent partition, so colocated tables do not use up a turn, and
          // carries over from table to table.
          cursor = (cursor + 1) % targets.size();
          log.Debugf("Moving part {} of table {} to {}", i, b.Relname, t);
        } else if (!isRemoved(b.Partmap[i])) {
          // Where the parent's partition is itself being moved away, its
          // own move takes the colocated partitions along.
          for (const auto& a : tables) {
            if (!IsParentOf(b, a) || i >= static_cast<int>(a.Partmap.size())) continue;
            if (a.Partmap[i] == d) tasks.push_back(Move(d, b.Partmap[i], a, i));
          }
        }
      }
    }
  }
  return tasks;
}

Tasks PlanCopyGlobalTablesToRG(logger::Logger& log, int rgid, const std::vector<GlobalTable>& tables,
                               const Groups& others) {
  Tasks tasks;
  std::vector<int> sources;
  for (const auto& [id, g] : others) sources.push_back(id);
  if (sources.empty()) return tasks;
  size_t cursor = 0;
  for (const auto& t : tables) {
    const int src = sources[cursor];
    tasks.push_back(Task{TaskKind::Copy, src, "", rgid, "", t.Schema, t.Relname, -1});
    log.Debugf("Copying global table {}.{} from {} to {}", pg::QI(t.Schema), pg::QI(t.Relname), src, rgid);
    cursor = (cursor + 1) % sources.size();
  }
  return tasks;
}

Tasks FoldColocated(Tasks tasks, const std::vector<ShardedTable>& tables) {
  // Each table's parent, by its qualified name.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> parentOf;
  for (const auto& t : tables)
    if (!t.ColocateWithRelname.empty())
      parentOf[{t.Schema, t.Relname}] = {t.ColocateWithSchema, t.ColocateWithRelname};
  Tasks out;
  for (auto& t : tasks) {
    auto parent = parentOf.find({t.Schema, t.TableName});
    if (t.Kind == TaskKind::Move && parent != parentOf.end()) {
      // Searches the tasks already kept, so a parent's move that comes later is not found and the
      // colocated move stays on its own. Source and destination must both match, as one task has a
      // single pair of groups.
      auto host = std::find_if(out.begin(), out.end(), [&](const Task& o) {
        return o.Kind == TaskKind::Move && o.Schema == parent->second.first &&
               o.TableName == parent->second.second && o.Pnum == t.Pnum && o.SrcRgid == t.SrcRgid &&
               o.DstRgid == t.DstRgid;
      });
      if (host != out.end()) {
        host->Colocated.emplace_back(t.Schema, t.TableName);
        continue;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace vvz::cluster::rebalance
