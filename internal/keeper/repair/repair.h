#pragma once
// The repair case: on an open repair request a keeper restarts its
// instance once with the configuration generated afresh from the shard
// document, and adds its id to the request's list in the store.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/keeper/parameters.h"
#include "internal/entities/shard/shard_data.h"
#include "internal/entities/store/store.h"
#include "internal/logger/logger.h"

namespace vvz::keeper::repair {

using entities::cluster::RepGroup;
using entities::shard::ShardData;
using entities::store::KVPair;

// What the case needs of the instance manager.
class PGM {
 public:
  virtual ~PGM() = default;
  virtual void SetHBA(std::vector<std::string> hba) = 0;
  virtual void SetParameters(entities::keeper::Parameters parameters) = 0;
  virtual core::Error StartTmpMerged(const core::Context& ctx) = 0;
  virtual core::Error StopIfStarted(const core::Context& ctx, bool fast) = 0;
};

// What the case needs of the cluster store.
class Store {
 public:
  virtual ~Store() = default;
  // Writes only when the document is unchanged since previous was read.
  virtual core::Result<KVPair> AtomicPutShardData(const core::Context& ctx, const RepGroup& group,
                                                  const ShardData& data, const std::optional<KVPair>& previous) = 0;
  virtual core::Result<std::pair<ShardData, KVPair>> GetShardData(const core::Context& ctx,
                                                                  const RepGroup& group) = 0;
};

// What the case needs of the keeper.
class ParamCreator {
 public:
  virtual ~ParamCreator() = default;
  virtual entities::keeper::Parameters CreatePGParameters(const ShardData& data) = 0;
  virtual std::vector<std::string> GenerateHBA(const ShardData& data, bool flag) = 0;
};

inline const core::Error ErrNoStore = core::Sentinel("invalid value of shard store interface");

// Attempts at recording the completion, one right after the other.
inline constexpr int kRecordAttempts = 7;

class Case {
 public:
  static core::Result<std::unique_ptr<Case>> NewCase(std::shared_ptr<PGM> pgm, std::shared_ptr<Store> store,
                                                     std::shared_ptr<ParamCreator> creator);
  Case& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx, const std::string& keeper_id, const ShardData& data,
                   const RepGroup& group);

 private:
  Case() = default;
  std::shared_ptr<PGM> pgm_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<ParamCreator> creator_;
  logger::LoggerPtr log_;
};

}  // namespace vvz::keeper::repair
