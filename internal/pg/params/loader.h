#pragma once
// The catalogue of server parameters the installed PostgreSQL offers with
// the cluster's extensions loaded, learned from a throw-away instance:
// initdb into a temporary directory, a single-user server that creates the
// extensions and prints korvane.describe_config_yaml(), and the YAML read
// back. Every Load starts afresh and removes its directory; it takes
// seconds, so a caller that needs the catalogue more than once wraps the
// loader in NewCachedLoader.
//
// Run as root, the throw-away server runs as the owner of the
// installation's data directory (global::RezaradIataDir()); Load fails
// when that directory is missing or belongs to root.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/os/manager.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/records.h"
#include "internal/exec/command.h"
#include "internal/logger/logger.h"

namespace vvz::pg::params {

using entities::cluster::ConfigParameter;
using Catalogue = std::map<std::string, ConfigParameter>;

// Where the validator gets the catalogue.
class Loader {
 public:
  virtual ~Loader() = default;
  virtual core::Result<Catalogue> Load(const core::Context& ctx) = 0;
};

using LoaderPtr = std::shared_ptr<Loader>;

class PostgresConfigLoader final : public Loader {
 public:
  PostgresConfigLoader(exec::CommandFactoryPtr factory, adapter::os::ManagerPtr osm);

  // Sets the logger when one is given.
  PostgresConfigLoader& WithLogger(logger::LoggerPtr log);
  core::Result<Catalogue> Load(const core::Context& ctx) override;

 private:
  struct RunAs {
    unsigned uid = 0;
    unsigned gid = 0;
  };

  core::Error InitDB(const core::Context& ctx, const std::string& dir, const std::optional<RunAs>& run_as);
  core::Result<exec::CommandPtr> Command(const core::Context& ctx, const std::string& program,
                                         std::vector<std::string> args, const std::optional<RunAs>& run_as,
                                         const std::string& dir) const;
  core::Result<std::optional<RunAs>> ServerAccount(const std::string& dir) const;

  exec::CommandFactoryPtr factory_;
  adapter::os::ManagerPtr osm_;
  logger::LoggerPtr log_;
};

std::shared_ptr<PostgresConfigLoader> New(exec::CommandFactoryPtr factory, adapter::os::ManagerPtr osm);

// The YAML that the single-user server printed as the value of
// describe_config_yaml, decoded: "failed parse command output" when the
// value can't be found, "invalid describe config yaml settings: ..." when
// it is not a list of parameters.
core::Result<std::vector<ConfigParameter>> ParseYAMLConfig(const core::Context& ctx, std::string_view output,
                                                           const logger::LoggerPtr& log);

// Keeps the first catalogue another loader learns and hands it out again;
// a failure is not kept, so the next call tries anew.
class CachedLoader final : public Loader {
 public:
  explicit CachedLoader(LoaderPtr inner) : inner_(std::move(inner)) {}
  core::Result<Catalogue> Load(const core::Context& ctx) override;

 private:
  LoaderPtr inner_;
  std::mutex mu_;
  std::optional<Catalogue> cached_;
};

LoaderPtr NewCachedLoader(LoaderPtr inner);

}  // namespace vvz::pg::params
