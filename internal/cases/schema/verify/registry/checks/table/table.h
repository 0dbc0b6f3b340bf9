/*
 * Declares a check that gathers the table lists of the replication groups first and compares them
 * afterwards. Per-group lists travel from fetchTablesOnRepGroup through a send callback, are
 * brought together by fetchTables in one tablesInfo, and go from there to checkTables and
 * compareTables. Exec is the entry that the verify case calls once the check has been built and
 * given its logger.
 */
#pragma once
// The table check: every replication group's catalogue lists the same
// global and the same sharded tables; plain local tables are reported.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/cases/schema/verify/verify.h"

namespace vvz::cases::schema::verify::checks::table {

inline constexpr const char* kType = "tables";
// Key of this check's entry in Results, so it must differ from the other checks' names, or one
// result would overwrite the other.
inline constexpr const char* kName = "check database tables";

inline const core::Error ErrTablesInconsistency = core::Sentinel("tables inconsistency");

class Check final : public verify::Check {
 public:
  explicit Check(ClusterStorePtr cs);
  Check& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx) override;
  std::string Name() const override { return kName; }
  std::string Type() const override { return kType; }

 private:
  struct tables {
    std::string shardName;
    std::vector<std::string> local, sharded, global;
  };
  using NameShards = std::map<std::string, std::vector<std::string>>;
  struct tablesInfo {
    NameShards GlobalTableShards;
    NameShards ShardedTableShards;
    NameShards ShardLocalTables;
  };
  core::Result<tablesInfo> fetchTables(const core::Context& ctx, const RepGroups& groups, const ClusterData& data);
  // send returns an error so that the receiver can refuse a group's lists.
  core::Error fetchTablesOnRepGroup(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                                    const std::function<core::Error(tables)>& send);
  core::Result<std::vector<std::string>> getLocalTables(const core::Context& ctx, const RepGroup& group,
                                                        const ClusterData& data);
  core::Error checkTables(const tablesInfo& info, const RepGroups& groups);
  bool compareTables(const std::string& kind, const NameShards& tableShards, const NameShards& localTables,
                     const RepGroups& groups);

  ClusterStorePtr cs_;
  logger::LoggerPtr log_;
};

core::Result<std::shared_ptr<Check>> New(ClusterStorePtr cs);
bool Registered();

}  // namespace vvz::cases::schema::verify::checks::table
