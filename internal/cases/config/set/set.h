#pragma once
// Setting server parameters of every replication group: the "name=value"
// arguments become the patch {"pgParameters": {...}} that the updater
// applies to the stored template.
//
//   auto c = set::NewCase(store, updater, validator);
//   c->WithParams(args).WithLogger(log);
//   auto err = c->Exec(ctx);

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"

namespace vvz::cases::config::set {

using PgParameters = std::map<std::string, std::string>;

class Validator {
 public:
  virtual ~Validator() = default;
  virtual core::Error ValidatePgParameters(const core::Context& ctx, const PgParameters& params) = 0;
};
using ValidatorPtr = std::shared_ptr<Validator>;

// Applies the patch over the template, checking with the validator.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual core::Error Exec(const core::Context& ctx, std::string_view patch, const entities::shard::ShardSpec& tmpl,
                           ValidatorPtr validator) = 0;
};
using UpdaterPtr = std::shared_ptr<Updater>;

class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<entities::cluster::ClusterData> GetClusterData(const core::Context& ctx) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

inline const core::Error ErrNoParams = core::Sentinel("cluster parameters must be specified");
inline const core::Error ErrFoundErrors = core::Sentinel("found errors");
inline const core::Error ErrNotInitialized = core::Sentinel("The database cluster is not initialized");

// The cluster document, logging a failure: the store's "no data" becomes
// "The database cluster is not initialized".
core::Result<entities::cluster::ClusterData> ReadClusterData(const core::Context& ctx, ClusterStore& store,
                                                            const logger::LoggerPtr& log);

// Each argument split at its first "=": an argument without one, or a
// name given twice (the first value kept), is logged and makes the result
// "found errors" once every argument has been examined.
core::Result<PgParameters> DecodeParamsPairs(const std::vector<std::string>& args, const logger::LoggerPtr& log);

class Case {
 public:
  Case(ClusterStorePtr store, UpdaterPtr updater, ValidatorPtr validator);
  Case& WithParams(std::vector<std::string> args);
  Case& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx) const;

 private:
  logger::LoggerPtr log_;
  std::vector<std::string> args_;
  UpdaterPtr updater_;
  ClusterStorePtr store_;
  ValidatorPtr validator_;
};

std::shared_ptr<Case> NewCase(ClusterStorePtr store, UpdaterPtr updater, ValidatorPtr validator);

}  // namespace vvz::cases::config::set
