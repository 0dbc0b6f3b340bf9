#pragma once
// Schema verification: a set of checks, each asking every replication
// group for one part of its schema and telling whether the groups agree.
// The Case builds the checks it is asked for from a registry and runs them
// one after another; a failed check is a false in the result, never an
// error of the Case.
//
//   auto c = verify::New(registry::New(view).WithLogger(log));
//   c->WithFilter({"tables"}).WithLogger(log);
//   auto results = c->Exec(ctx);   // check name -> passed

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/records.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cases::schema::verify {

using entities::cluster::ClusterData;
using entities::cluster::ExtensionDictionary;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;

// A check's constructor was given no store.
inline const core::Error ErrInvalidClusterStore = core::Sentinel("invalid cluster store");

class Check {
 public:
  virtual ~Check() = default;
  // Runs the check against the cluster; no error means it passed.
  virtual core::Error Exec(const core::Context& ctx) = 0;
  // The display name, key of the result map.
  virtual std::string Name() const = 0;
  // The type under which the check is registered and filtered.
  virtual std::string Type() const = 0;
};
using CheckPtr = std::shared_ptr<Check>;

// What the Case needs of the registry.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual core::Result<CheckPtr> GetCheck(std::string_view type) = 0;
  virtual std::vector<std::string> ListChecksTypes() = 0;
};
using RegistryPtr = std::shared_ptr<Registry>;

// The view of the cluster store that every check is handed.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  virtual core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData& data,
                                                              const std::vector<pg::connect::Option>& options) = 0;
  // The tables catalogue as the first replication group lists it.
  virtual core::Result<ExtensionDictionary> GetExtensionDictionary(const core::Context& ctx) = 0;
  // The tables catalogue as the given group lists it.
  virtual core::Result<ExtensionDictionary> GetExtensionDictionaryOnShard(const core::Context& ctx,
                                                                          const RepGroup& group) = 0;
  virtual core::Result<pg::connect::ConnectPtr> GetRandomConnection(const core::Context& ctx) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// Check name to true when the check passed.
using Results = std::map<std::string, bool>;

class Case {
 public:
  explicit Case(RegistryPtr registry);

  // Adds each type the list does not hold yet, in the order given.
  Case& WithFilter(const std::vector<std::string>& types);
  Case& WithLogger(logger::LoggerPtr log);

  // Builds every check first (in ascending type order; every registered
  // type when no filter was given), then runs them one by one. The error
  // is set only when a check cannot be built; nothing has run then.
  core::Result<Results> Exec(const core::Context& ctx);

  const std::vector<std::string>& ChecksTypes() const { return checksTypes_; }

 private:
  logger::LoggerPtr log_;
  RegistryPtr registry_;
  std::vector<std::string> checksTypes_;
};
using CasePtr = std::shared_ptr<Case>;

CasePtr New(RegistryPtr registry);

}  // namespace vvz::cases::schema::verify
