#pragma once
// One shard's text of one stored schema dump.

#include <memory>
#include <string>

#include "internal/cluster/schema_dump.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/logger/logger.h"

namespace vvz::cases::schema::show {

inline const core::Error ErrInvalidShard = core::Sentinel("invalid shard");
inline const core::Error ErrInvalidDumpID = core::Sentinel("invalid dump id");

class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  // "no data" when no dump has that id.
  virtual core::Result<cluster::KorvaneSchemaDump> GetKorvaneSchemaDump(const core::Context& ctx,
                                                                        const std::string& id) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

class Case {
 public:
  Case(ClusterStorePtr store, std::string shard, std::string dumpID);
  Case& WithLogger(logger::LoggerPtr log);
  // The shard's dump text; "invalid shard" when the dump holds none.
  core::Result<std::string> Exec(const core::Context& ctx);

 private:
  ClusterStorePtr cs_;
  logger::LoggerPtr log_;
  std::string shard_;
  std::string dumpID_;
};
using CasePtr = std::shared_ptr<Case>;

// "invalid shard" for an empty shard name (tested first), "invalid dump
// id" for an empty id.
core::Result<CasePtr> NewCase(ClusterStorePtr store, std::string shard, std::string dumpID);

}  // namespace vvz::cases::schema::show
