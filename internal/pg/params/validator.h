#pragma once
// Checks of the server parameters a user gives for the cluster's
// instances (the shard specification's pgParameters), before they are
// accepted. Callers run a list of validators and stop at the first failure.
//
//   Validator: every name must be in the installed server's catalogue and
//   every value must fit its type, unit, bounds and enumeration;
//   shared_preload_libraries must keep the libraries the cluster needs.
//
//   NoDecreasingValidator: max_connections, max_worker_processes and
//   max_prepared_transactions may not go below the current values.

#include <map>
#include <memory>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/shard/shard_spec.h"
#include "internal/logger/logger.h"
#include "internal/pg/params/loader.h"

namespace vvz::pg::params {

using Parameters = std::map<std::string, std::string>;

// Wrapped into the failure of NoDecreasingValidator, so callers can tell it.
inline const core::Error ErrPgParametersValidate = core::Sentinel("pg parameters validate");

class ParametersValidator {
 public:
  virtual ~ParametersValidator() = default;
  virtual core::Error ValidatePgParameters(const core::Context& ctx, const Parameters& params) const = 0;
};

class Validator final : public ParametersValidator {
 public:
  explicit Validator(LoaderPtr loader);
  // Sets the logger when one is given.
  Validator& WithLogger(logger::LoggerPtr log);
  // Loads the catalogue anew (unless the loader keeps it) and checks every
  // given parameter; the first failure found.
  core::Error ValidatePgParameters(const core::Context& ctx, const Parameters& params) const override;

 private:
  logger::LoggerPtr log_;
  LoaderPtr loader_;
};

std::shared_ptr<Validator> NewService(LoaderPtr loader);

class NoDecreasingValidator final : public ParametersValidator {
 public:
  explicit NoDecreasingValidator(entities::shard::ShardSpec current) : currentSpec_(std::move(current)) {}
  // params is the complete new parameter map, not a difference.
  core::Error ValidatePgParameters(const core::Context& ctx, const Parameters& params) const override;

 private:
  entities::shard::ShardSpec currentSpec_;
};

std::shared_ptr<NoDecreasingValidator> NewNoDecreasingValidator(entities::shard::ShardSpec current);

// The check of one value against its catalogue entry (type, unit, bounds,
// enumeration).
core::Error ValidateValue(const ConfigParameter& param, const std::string& value);
// The check that a shared_preload_libraries value names every library the
// cluster needs ("missing extensions: ...").
core::Error ValidateSharedPreloadLibraries(const core::Context& ctx, const std::string& value);

}  // namespace vvz::pg::params
