#pragma once
// What the root command hands to every command group: the process logger,
// the store connection settings (filled by the global flags while the
// command line is parsed), the PostgreSQL connector and the parameter
// provider over the option template.

#include <memory>

#include "internal/entities/cluster/param_provider.h"
#include "internal/entities/store/store.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cmd {

struct CommonSettings {
  logger::LoggerPtr Logger;
  entities::store::ClusterStoreConnInfo* Config = nullptr;
  pg::connect::ConnectorPtr Connector;
  std::shared_ptr<const entities::cluster::ParamProvider> ParamStore;
};

// The variant the shard group hands to its subcommands.
struct CommonSettingsShard {
  CommonSettings* Common = nullptr;
  const std::string* ShardName = nullptr;
};

}  // namespace vvz::cmd
