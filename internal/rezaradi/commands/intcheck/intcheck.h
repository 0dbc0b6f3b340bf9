/*
 * Declares the checksum command together with the two interfaces it depends on, one for the
 * cluster data and one for this node's address. The caller chooses the scopes in Params and gets
 * back either a success text or an error. Sentinel errors let it distinguish bad parameters from
 * the outcomes the tool reports.
 */
#pragma once
// "pg_fixity_audit": the checksum utility run over every PostgreSQL
// instance of this node, one after another, stopping at the first failure.

#include <memory>
#include <string>
#include <utility>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/spec.h"
#include "internal/exec/command.h"
#include "internal/json/descriptor.h"
#include "internal/logger/logger.h"

namespace vvz::rezaradi::commands::intcheck {

// Returned before the store is read or a process is started.
inline const core::Error ErrInvalidParams = core::Sentinel("invalid params");
// This and the next two stand for the tool's exit codes 1, 2 and 3, in that order; Exec relies on
// that mapping.
inline const core::Error ErrInitialChecksum =
    core::Sentinel("an error occurred during the initial checksum calculation for read-only files");
inline const core::Error ErrChecksumChanged =
    core::Sentinel("checksum validation revealed changes in one or more of the controlled objects");
inline const core::Error ErrUnexpected = core::Sentinel("an unexpected error occurred during checksum validation");

// The defaults select no scope, which Exec rejects, so a request must set at least one of the
// first three flags.
struct Params {
  bool IsSystem = false;
  bool IsUser = false;
  bool IsCatalog = false;
  // Read from the JSON key "output" and passed to the tool as -o.
  bool IsWrite = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("system", &Params::IsSystem), json::Field("user", &Params::IsUser),
                           json::Field("catalog", &Params::IsCatalog), json::Field("output", &Params::IsWrite));
  }
};

// What the command reads of the cluster store.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::string GetClusterName() const = 0;
  virtual core::Result<std::pair<entities::cluster::TureenData, entities::cluster::ClusterData>>
  GetTureenAndClusterData(const core::Context& ctx) = 0;
};
using StorePtr = std::shared_ptr<Store>;

class AddressResolver {
 public:
  virtual ~AddressResolver() = default;
  // The address has to be a key of the layout's node map, since Exec looks up the keepers by it.
  virtual core::Result<std::string> CurrentAddress(const entities::cluster::TureenData& layout) const = 0;
};
using AddressResolverPtr = std::shared_ptr<const AddressResolver>;

class Command {
 public:
  // dataDir: the directory of the keeper directories; tool: the utility.
  Command(logger::LoggerPtr log, StorePtr cs, exec::CommandFactoryPtr cf, AddressResolverPtr r, std::string dataDir,
          std::string tool);

  // The text is empty whenever the error is set.
  std::pair<std::string, core::Error> Exec(const core::Context& ctx, const Params& params) const;

 private:
  logger::LoggerPtr log_;
  StorePtr cs_;
  exec::CommandFactoryPtr cf_;
  AddressResolverPtr r_;
  std::string dataDir_;
  std::string tool_;
};

}  // namespace vvz::rezaradi::commands::intcheck
