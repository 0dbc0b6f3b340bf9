#pragma once
// The configuration-revisions case: records one revision of the full
// specification and keeps the revision list within its limit.

#include <memory>
#include <string>
#include <string_view>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/records.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"

namespace vvz::cases::config::revisions {

using entities::cluster::ConfigHistory;
using entities::cluster::FullSpec;

inline constexpr int kDefaultHistoryLimit = 20;
inline constexpr int kMinHistoryLimit = 5;

inline constexpr std::string_view OperationInit = "init";
inline constexpr std::string_view OperationUpdate = "update";
inline constexpr std::string_view OperationRestore = "restore";
inline constexpr std::string_view OperationRepfactorSet = "repfactor-set";

// The store operations the case needs.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Error DeleteSpecRevision(const core::Context& ctx, std::string_view id) = 0;
  virtual core::Result<ConfigHistory> GetConfigHistory(const core::Context& ctx) = 0;
  virtual core::Result<FullSpec> GetSpecRevision(const core::Context& ctx, std::string_view id) = 0;
  virtual core::Error PutConfigHistory(const core::Context& ctx, const ConfigHistory& history) = 0;
  virtual core::Error PutSpecRevision(const core::Context& ctx, std::string_view id, const FullSpec& spec) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// What the recording commands see of the case.
class Versioner {
 public:
  virtual ~Versioner() = default;
  virtual core::Error PutSpecRevision(const core::Context& ctx, std::string_view operation, const FullSpec& spec) = 0;
};

// A revision id: the local time to the second, YYYY-MM-DDThh:mm:ss.
std::string RevisionID(const core::Time& t);

class Case final : public Versioner {
 public:
  Case(logger::LoggerPtr log, ClusterStorePtr store);

  Case& WithLogger(logger::LoggerPtr log);
  Case& WithHostname(std::string host);
  Case& WithUser(std::string user);
  // Values below 5 become 5.
  Case& WithHistoryLimit(int limit);
  // The clock revision ids are taken from (tests).
  Case& WithClock(const core::Clock* clock);
  // The command recorded in new revisions; by default the process's own
  // argument vector with secret option values masked.
  Case& WithCommand(std::string command);

  core::Error PutSpecRevision(const core::Context& ctx, std::string_view operation, const FullSpec& spec) override;
  core::Error UpdateHistoryLimit(const core::Context& ctx);

 private:
  int calculateHistoryLimit(int stored) const;
  core::Error updateConfigHistory(const core::Context& ctx, int limit, std::vector<entities::cluster::ConfigRevision> list);
  core::Error deleteClusterDataRevisions(const core::Context& ctx,
                                         const std::vector<entities::cluster::ConfigRevision>& list);
  core::Result<ConfigHistory> readHistory(const core::Context& ctx);

  logger::LoggerPtr log_;
  ClusterStorePtr store_;
  std::string hostname_;
  std::string user_;
  int historyLimit_ = kDefaultHistoryLimit;
  const core::Clock* clock_ = &core::RealClock();
  std::string command_;
};

// Fails with "no cluster store provided" without a store.
core::Result<std::shared_ptr<Case>> NewCase(ClusterStorePtr store);

}  // namespace vvz::cases::config::revisions
