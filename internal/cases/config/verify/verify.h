#pragma once
// The check of a specification file without applying it: strict
// decoding, the defaults and rules of the option template, the cluster
// settings' validation and the server-parameter validator.
//
//   verify::Case c{.validator = v, .spec = text, .log = log, .provider = params};
//   if (auto err = c.Exec(ctx)) return err;

#include <map>
#include <memory>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/param_provider.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"

namespace vvz::cases::config::verify {

// A check of server parameters by name.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual core::Error ValidatePgParameters(const core::Context& ctx,
                                           const std::map<std::string, std::string>& params) = 0;
};

struct Case {
  std::shared_ptr<Validator> validator;
  std::string spec;
  logger::LoggerPtr log;
  std::shared_ptr<const entities::cluster::ParamProvider> provider;

  core::Error Exec(const core::Context& ctx) const;
};

// The first JSON value of text decoded strictly (a key the file format
// does not define is an error); what follows it is not read. Failure:
// "failed to decode spec: %w".
core::Result<entities::cluster::ClusterSpecNew> DecodeSpecFile(std::string_view text);

}  // namespace vvz::cases::config::verify
