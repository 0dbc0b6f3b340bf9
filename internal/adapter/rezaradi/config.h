#pragma once
// What the client needs from the cluster's documents: the daemons' HTTP
// settings inside the cluster document, read through a narrow getter (the
// cluster store).

#include <memory>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/records.h"
#include "internal/entities/cluster/spec.h"

namespace vvz::adapter::rezaradi {

using entities::cluster::ClusterData;
using entities::cluster::DaemonInfo;
using entities::cluster::HTTP;

class ConfigGetter {
 public:
  virtual ~ConfigGetter() = default;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
};
using ConfigGetterPtr = std::shared_ptr<ConfigGetter>;

}  // namespace vvz::adapter::rezaradi
