#pragma once
// ParamStore: the option template read once into the foreign-server option
// rules and the server-parameter rules, each kept for the lumo transport on
// and off, and handed out through cluster::ParamProvider.
//
//   auto store = params::New({params::WithFile(path), params::WithLogger(log)});
//   if (!store) return store.error();
//   for (const auto& p : (*store)->GetPgOptions(ctx, true)) ...
//
// After New the store is only read; any number of tasks may share it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/param_provider.h"
#include "internal/entities/cluster/records.h"
#include "internal/logger/logger.h"

namespace vvz::pg::params {

using entities::cluster::Param;

class ParamStore;

// Changes the store before the template is read; may fail.
using Option = std::function<core::Error(ParamStore&)>;

class ParamStore final : public entities::cluster::ParamProvider {
 public:
  void EachFdwOptions(const core::Context& ctx, bool lumo, const ParamFunc& fn) const override;
  void EachPgOptions(const core::Context& ctx, bool lumo, const ParamFunc& fn) const override;
  std::vector<Param> GetFdwOptions(const core::Context& ctx, bool lumo) const override;
  std::vector<Param> GetPgOptions(const core::Context& ctx, bool lumo) const override;

  const std::string& Path() const { return path_; }

 private:
  friend core::Result<std::shared_ptr<ParamStore>> New(std::vector<Option> options);
  friend Option WithFile(std::string path);
  friend Option WithLogger(logger::LoggerPtr log);

  ParamStore();
  core::Error Load();

  std::string path_;
  // Index 1: the lumo transport on, index 0: off.
  std::vector<Param> pg_options_[2];
  std::vector<Param> fdw_options_[2];
  logger::LoggerPtr log_;
};

using ParamStorePtr = std::shared_ptr<ParamStore>;

// Reads the template (default global::KorvanePgOptionsPath()) after
// applying the options in order. Fails with the first option's error, the
// file's opening error, or "error parsing options config to maps: ...".
core::Result<ParamStorePtr> New(std::vector<Option> options = {});

// Reads the template at path instead; an empty path keeps the default.
Option WithFile(std::string path);
// Logs through log; none keeps the silent logger.
Option WithLogger(logger::LoggerPtr log);

}  // namespace vvz::pg::params
