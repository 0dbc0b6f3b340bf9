#pragma once
// What the client needs from the cluster's documents: the daemons' HTTP
// settings inside the cluster document, read through a narrow getter.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vvz::adapter::rezaradi {

inline constexpr int kDefaultHTTPPort = 15432;

struct HTTP {
  int Port = kDefaultHTTPPort;
  int PortMetrics = kDefaultHTTPPort;
  std::string SSLCert;
  std::string SSLKey;
};

struct ClusterSpec {
  std::optional<rezaradi::HTTP> HTTP;
};

struct ClusterData {
  uint64_t FormatVersion = 0;
  ClusterSpec Spec;
};

// A node daemon's status as the control tool reads it.
struct DaemonInfo {
  std::string Status;
  std::string Cluster;
  int64_t Uptime = 0;
  std::vector<std::string> NetInterfaces;
  std::vector<std::string> ClusterStore;
  std::string LogLevel;
  int RunServices = 0;
  std::string ClusterUUID;
  std::string BootUUID;
};

// The cluster store as the client sees it.
class ConfigGetter {
 public:
  virtual ~ConfigGetter() = default;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
};
using ConfigGetterPtr = std::shared_ptr<ConfigGetter>;

}  // namespace vvz::adapter::rezaradi
