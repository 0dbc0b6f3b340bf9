#pragma once
// The default cluster specification file: the built-in users with a
// placeholder password, the shard settings, the option template's
// foreign-server options and server parameters and, on request, an
// example topology of three shards on three hosts.
//
//   generate::Case c{.log = log, .out = &std::cout, .withTopology = false, .provider = params};
//   auto err = c.Exec(ctx);

#include <memory>
#include <ostream>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/param_provider.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"

namespace vvz::cases::config::generate {

// What the generated file holds where the administrator must put a
// password of the cluster's own.
inline constexpr std::string_view PlaceholderPassword = "###SWAP_THIS###";

struct Case {
  logger::LoggerPtr log;
  std::ostream* out = nullptr;
  bool withTopology = false;
  std::shared_ptr<const entities::cluster::ParamProvider> provider;

  // Writes the document in one write: "failed to marshal spec: %w" or
  // "failed to write spec: %w".
  core::Error Exec(const core::Context& ctx) const;
};

// The default specification as Exec writes it.
entities::cluster::ClusterSpecNew DefaultSpec(const core::Context& ctx, const entities::cluster::ParamProvider& provider,
                                              bool withTopology);

// The document text: indented by one blank, one newline at the end.
core::Result<std::string> Render(const entities::cluster::ClusterSpecNew& spec);

// Refuses a specification in which a user (or a legacy password field)
// still holds the placeholder password.
core::Error CheckNoPlaceholderPassword(const entities::cluster::ClusterSpecNew& spec);

}  // namespace vvz::cases::config::generate
