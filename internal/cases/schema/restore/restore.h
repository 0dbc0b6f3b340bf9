#pragma once
// The restore of one stored schema dump into the extension's metadata
// tables of every replication group, or of the named ones.
//
// Each group's restore is all or nothing: one psql run in a single
// transaction that first empties the metadata tables, then replays the
// group's dump text and stops at the first failing statement. After it the
// extension recalculates the object ids of the restored rows. Groups are
// restored at once; the first failing group cancels the others, and the
// run tells which groups were restored and which were not.
//
//   auto c = restore::NewCase(view, exec::NewFactory(), id);
//   if (!c) return c.error();
//   (*c)->WithShards({"shard-1"}).WithLogger(log);
//   auto err = (*c)->Exec(ctx);

#include <memory>
#include <string>
#include <vector>

#include "internal/cluster/schema_dump.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/exec/command.h"
#include "internal/exec/stream.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"
#include "internal/pg/connstr.h"

namespace vvz::cases::schema::restore {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
using KorvaneSchemaDump = cluster::KorvaneSchemaDump;

inline const core::Error ErrInvalidDumpID = core::Sentinel("invalid dump id");

// What the restore needs of the cluster store.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual pg::connect::ConnectorPtr GetConnector() = 0;
  // The parameters of the group's current primary and its priority.
  virtual core::Result<std::pair<pg::ConnParams, int>> GetConnstrMap(const core::Context& ctx,
                                                                     const RepGroup& group,
                                                                     const ClusterData& data) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  // "no data" when no dump has that id.
  virtual core::Result<KorvaneSchemaDump> GetKorvaneSchemaDump(const core::Context& ctx, const std::string& id) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// The statements run ahead of a group's dump text, inside its
// transaction: the metadata tables emptied of every row the dump holds.
extern const char* const kEmptyMetadataTables;

class Case {
 public:
  Case(ClusterStorePtr store, exec::CommandFactoryPtr factory, std::string dumpID);

  // The shard names to restore; empty for every group.
  Case& WithShards(std::vector<std::string> shards);
  Case& WithLogger(logger::LoggerPtr log);

  core::Error Exec(const core::Context& ctx);

  // ---- the steps of Exec ----

  // The groups to restore: all, or those of the shard list ("shard %s not
  // found in cluster" for the first name without a group).
  core::Result<RepGroups> getRepGroups(const core::Context& ctx);
  // One group's restore: psql over the dump text in one transaction, then
  // the recalculation of the object ids.
  core::Error restoreShardSchema(const core::Context& ctx, const ClusterData& data,
                                 const pg::connect::ConnectorPtr& connector, const RepGroup& group,
                                 exec::Reader& dump);
  // The credential entries of psql's environment.
  static std::vector<std::string> envs(const pg::ConnParams& params);

 private:
  ClusterStorePtr cs_;
  exec::CommandFactoryPtr commandFactory_;
  logger::LoggerPtr log_;
  std::string dumpID_;
  std::vector<std::string> shards_;
};
using CasePtr = std::shared_ptr<Case>;

// A Case with a silent logger and no shard list; "invalid dump id" for an
// empty id.
core::Result<CasePtr> NewCase(ClusterStorePtr store, exec::CommandFactoryPtr factory, std::string dumpID);

}  // namespace vvz::cases::schema::restore
