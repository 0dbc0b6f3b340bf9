#pragma once
// The planners of the rebalance service: each turns the extension's table
// catalogue and the replication groups into an ordered list of tasks.
// Planning never touches a database. Group maps are walked in ascending id
// order.

#include <map>
#include <vector>

#include "internal/cluster/rebalance/task.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/records.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/logger/logger.h"

namespace vvz::cluster::rebalance {

using entities::cluster::GlobalTable;
using entities::cluster::ShardedTable;
using Groups = std::map<int, entities::cluster::RepGroup>;

// Moves that put every partition of a colocated table beside its parent's.
// A colocated table whose parent has more partitions than it does fails
// with "metadata is broken: ...".
core::Result<Tasks> NormalizeTables(logger::Logger& log, const std::vector<ShardedTable>& tables,
                                    const PartMoveSet& partMoved);

// Moves that leave every ready group with ⌊n/g⌋ or ⌈n/g⌉ partitions of each
// table that is not colocated, its colocated tables following it. A
// partition on a group outside `ready` fails with "metadata is broken:
// partholder %d is non-existing rgid".
core::Result<Tasks> PlanEvenRebalance(logger::Logger& log, const std::vector<ShardedTable>& tables,
                                      const Groups& ready, const PartMoveSet& partMoved);

// Moves of every partition held by the removed groups to the remaining
// groups in turn.
Tasks PlanMoveDataFromRGs(logger::Logger& log, const std::vector<int>& removed,
                          const std::vector<ShardedTable>& tables, const Groups& remaining);

// Copies of each global table into the receiving group, from the other
// groups in turn.
Tasks PlanCopyGlobalTablesToRG(logger::Logger& log, int rgid, const std::vector<GlobalTable>& tables,
                               const Groups& others);

// Folds each move of a colocated table into the move of its parent's same
// partition between the same two groups planned before it, so that both
// move in one job and one commit. Other tasks keep their order.
Tasks FoldColocated(Tasks tasks, const std::vector<ShardedTable>& tables);

}  // namespace vvz::cluster::rebalance
