#pragma once
// One planned unit of rebalance work: the move of one partition of a
// sharded table, or the copy of one global table, between two replication
// groups. The planners fill every field but the two connection strings,
// which the executor fills before any task runs.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vvz::cluster::rebalance {

enum class TaskKind : int { Move = 0, Copy = 1 };

// "move", "copy", or "unknown" for any other value.
std::string_view KindName(TaskKind kind);

struct Task {
  TaskKind Kind = TaskKind::Move;
  int SrcRgid = 0;
  std::string srcConnstr;
  int DstRgid = 0;
  std::string dstConnstr;
  std::string Schema;     // unquoted
  std::string TableName;  // unquoted; the sharded parent or the global table
  int Pnum = -1;          // -1 for a copy
  // Tables colocated with a moved table whose partition Pnum moves in the
  // same job and the same commit: their schema and name (unquoted).
  std::vector<std::pair<std::string, std::string>> Colocated = {};

  bool operator==(const Task&) const = default;
};
using Tasks = std::vector<Task>;

// Qualified table name → true: the tables whose partitions were placed by hand.
using PartMoveSet = std::map<std::string, bool>;

// QI(schema) + "." + QI(table).
std::string QualifiedName(std::string_view schema, std::string_view table);

}  // namespace vvz::cluster::rebalance
