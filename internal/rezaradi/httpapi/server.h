#pragma once
// The node daemon's HTTP side: the API routes under "/rezaradi/v1" and the
// monitoring routes at the root, on one port or two, and ManagerHTTP,
// which starts and restarts the servers when the cluster's HTTP settings
// change.
//
//   auto http = std::make_shared<httpapi::ManagerHTTP>(httpapi::Deps{
//       .clusterName = name, .etcdURLs = urls, .state = httpapi::NodeViewOf(node),
//       .procMng = httpapi::ServicesOf(manager), .keeperStates = manager->KeeperStates(),
//       .storeConn = settings, .log = log, .meter = meter});
//   node->WithHTTP(http);                 // each pass calls Reconfigure(ctx, settings)
//   node->ProcessNodeEvents(..., http->RestartChan(), ..., http->RPCQueue(), ...);
//   http->Stop();                         // on the way out

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/adapter/resolver/resolver.h"
#include "internal/cluster/store.h"
#include "internal/core/channel.h"
#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/core/task_group.h"
#include "internal/entities/cluster/spec.h"
#include "internal/entities/store/store.h"
#include "internal/keeper/keeper_states.h"
#include "internal/logger/logger.h"
#include "internal/metrics/meter.h"
#include "internal/port/http/handler.h"
#include "internal/port/http/server.h"
#include "internal/rezaradi/node_state.h"
#include "internal/rezaradi/service_manager.h"
#include "internal/token/token.h"
#include "pkg/dto/rezaradi/rezaradi.h"

namespace vvz::rezaradi::httpapi {

namespace http = vvz::port::http;

// What the handlers read of the node state.
class NodeView {
 public:
  virtual ~NodeView() = default;
  virtual std::string ClusterUUID() const = 0;
  virtual std::string BootUUID() const = 0;
  virtual cluster::ClusterStorePtr ClusterStore() const = 0;
};
using NodeViewPtr = std::shared_ptr<const NodeView>;
NodeViewPtr NodeViewOf(std::shared_ptr<const NodeState> state);

// What the handlers use of the service manager.
class Services {
 public:
  virtual ~Services() = default;
  // Sorted by name.
  virtual std::vector<ServiceInfo> GetServices() const = 0;
  virtual size_t GetServicesTotal() const = 0;
  virtual core::Error ResetErrors(const std::string& name) = 0;
};
using ServicesPtr = std::shared_ptr<Services>;
ServicesPtr ServicesOf(ManagerPtr manager);

// The two remote-command routes; served by the command queue's handlers.
struct CommandRoutes {
  http::Handler submit;  // POST "/commands"
  http::Handler status;  // GET "/commands/{id}"
};

// Everything the servers share.
struct Deps {
  std::string clusterName;
  std::vector<std::string> etcdURLs;
  NodeViewPtr state;
  ServicesPtr procMng;
  // Read by the role probes.
  std::shared_ptr<const keeper::KeeperStates> keeperStates;
  adapter::resolver::Resolver resolver;
  // The daemon's store connection settings (cluster status).
  std::shared_ptr<const entities::store::ClusterStoreConnInfo> storeConn;
  logger::LoggerPtr log;
  // The process-wide meter: request metrics and "/metrics".
  metrics::MeterPtr meter;
  CommandRoutes commands;
  // Checks the bearer tokens; tokens without expiry are refused.
  token::Validator validator = token::NewValidator().RequireExpiry();
  // The request deadline.
  core::Duration requestTimeout = core::Second * 5;
};

inline const core::Error ErrInvalidTLSFiles = core::Sentinel("invalid value of private key or ssl cert");

// One listening port.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // Fails with "invalid value of private key or ssl cert" when exactly
  // one file is given, "invalid logger" without a logger.
  static core::Result<std::shared_ptr<Server>> NewServer(int port, logger::LoggerPtr log, NodeViewPtr state,
                                                         const std::string& cert, const std::string& key);

  Server& WithDeps(const Deps& deps);
  Server& WithRestartChan(std::optional<core::Channel<bool>> ch);
  Server& WithRPCQueue(std::optional<core::Channel<dto::rezaradi::RequestRPC>> ch);
  Server& WithAPIEndpoints();
  Server& WithMonitoringEndpoints();
  Server& WithManager(ServicesPtr manager);
  Server& WithClusterNamer(const std::string& name);
  Server& WithEtcdURLs(const std::vector<std::string>& urls);

  // Binds the listening socket now; its error is returned.
  core::Error Listen();
  // Builds the router and serves until ctx ends (listening first when
  // Listen was not called); returns once the graceful stop is over.
  void Start(const core::Context& ctx);
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

  // The router with its middleware and routes (tests serve it directly).
  http::Handler BuildRouter();

 private:
  Server() = default;

  // API handlers.
  void handleStatus(http::ResponseWriter& w, http::Request& r) const;
  void handlerRestart(http::ResponseWriter& w, http::Request& r) const;
  void handlerResetErrors(http::ResponseWriter& w, http::Request& r) const;
  void handleRole(http::ResponseWriter& w, http::Request& r, const std::set<std::string>& accepted) const;
  void handleClusterTopology(http::ResponseWriter& w, http::Request& r) const;
  void handleClusterStatus(http::ResponseWriter& w, http::Request& r) const;
  // Monitoring handlers.
  void discover(http::ResponseWriter& w, http::Request& r) const;

  http::Handler authHandler(http::Handler next) const;
  void writeJSON(http::ResponseWriter& w, const std::string& body) const;

  std::optional<http::Server> server_;
  std::string clusterName_;
  std::vector<std::string> etcdURLs_;
  ServicesPtr manager_;
  std::optional<core::Channel<bool>> restartChan_;
  std::optional<core::Channel<dto::rezaradi::RequestRPC>> rpcQueue_;
  logger::LoggerPtr log_;
  bool api_ = false;
  bool monitoring_ = false;
  NodeViewPtr state_;
  Deps deps_;
  http::Handler router_;
  // The context the server runs under: a restart request waiting for the
  // queue gives up when the server stops.
  core::Context serveCtx_ = core::Context::Background();
  http::Handler metHandler_;
};
using ServerPtr = std::shared_ptr<Server>;

// Sets "Content-Type: application/json".
void writeDefaultHeaders(http::ResponseWriter& w);
// The status and {"version":"v1","error": the reason phrase}; no headers.
void sendError(http::ResponseWriter& w, int code);

// The state of the keepers (of one shard when shard is not empty) and
// how many there are; "UNKNOWN" when none.
std::pair<std::string, int> getKeeperStates(const keeper::KeeperStates& states, const std::string& shard);

// "host:port" of a store endpoint, with or without scheme.
core::Result<std::string> removeProtocol(std::string_view endpoint);

// The daemon's HTTP servers.
class ManagerHTTP final : public HTTPServers {
 public:
  explicit ManagerHTTP(Deps deps);
  ~ManagerHTTP() override;

  // Starts, restarts or stops the servers when the ports or the TLS flag
  // change; the same ports and flag change nothing. The servers listen
  // before it returns: a server that cannot be made or cannot listen is
  // the error returned, no server of the new settings runs then, and the
  // next call with the same settings tries again. The servers run under
  // ctx until the next change or Stop.
  core::Error Reconfigure(const core::Context& ctx, const entities::cluster::HTTP& settings) override;
  // The same, from the settings record itself (PortMetrics below 1 is set
  // to Port in it); none stops every server.
  core::Error Reconfigure(const core::Context& ctx, entities::cluster::HTTP* settings);
  // Cancels the servers and waits for them.
  void Stop();

  core::Channel<bool> RestartChan() const { return restartChan_; }
  core::Channel<dto::rezaradi::RequestRPC> RPCQueue() const { return rpcQueue_; }
  const std::set<std::string>& ActivePorts() const { return activePorts_; }

 private:
  // The servers of the settings, listening; a failure names the role.
  core::Result<std::vector<ServerPtr>> makeServers(const entities::cluster::HTTP& settings) const;

  Deps deps_;
  std::set<std::string> activePorts_;
  bool activeSSL_ = false;
  core::Channel<bool> restartChan_{1};
  core::Channel<dto::rezaradi::RequestRPC> rpcQueue_{16};

  // The running servers' tasks and what cancels them.
  core::CancelFunc cancelFunc_;
  std::unique_ptr<core::TaskGroup> servers_;
};
using ManagerHTTPPtr = std::shared_ptr<ManagerHTTP>;

}  // namespace vvz::rezaradi::httpapi
