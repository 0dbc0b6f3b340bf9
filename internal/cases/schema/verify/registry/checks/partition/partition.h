#pragma once
// The partition check: every partition of every sharded table lies on a
// replication group the store lists and exists there as a table, and every
// colocated table has its partitions on the groups of its target.

#include <memory>
#include <string>
#include <vector>

#include "internal/cases/schema/verify/verify.h"

namespace vvz::cases::schema::verify::checks::partition {

inline constexpr const char* kType = "partitions";
inline constexpr const char* kName = "check tables partitions";

inline const core::Error ErrInvalidRepgroupID = core::Sentinel("invalid repgroup ID");
inline const core::Error ErrSchemaCorrupted = core::Sentinel("schema is corrupted");
inline const core::Error ErrColocateWithNotFound = core::Sentinel("colocate with table not found");
inline const core::Error ErrDifferentPartitions = core::Sentinel("different partitions");

class Check final : public verify::Check {
 public:
  explicit Check(ClusterStorePtr cs);
  Check& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx) override;
  std::string Name() const override { return kName; }
  std::string Type() const override { return kType; }

 private:
  core::Error checkPartitions(const core::Context& ctx, const std::vector<entities::cluster::ShardedTable>& tables,
                              const RepGroups& groups, const ClusterData& data);
  core::Result<bool> checkTableExist(const core::Context& ctx, const std::string& schema, const std::string& table,
                                     const RepGroup& group, const ClusterData& data);
  core::Error checkColocationCorrectness(const std::vector<entities::cluster::ShardedTable>& tables,
                                         const RepGroups& groups);
  core::Error checkColocatedPartitions(const entities::cluster::ShardedTable& table,
                                       const entities::cluster::ShardedTable& target, const RepGroups& groups);

  ClusterStorePtr cs_;
  logger::LoggerPtr log_;
};

// ErrInvalidClusterStore without a store.
core::Result<std::shared_ptr<Check>> New(ClusterStorePtr cs);

// Links the package, and so its registration, into a program.
bool Registered();

}  // namespace vvz::cases::schema::verify::checks::partition
