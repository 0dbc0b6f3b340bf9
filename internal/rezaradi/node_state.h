#pragma once
// NodeState: the daemon's state object, and its event loop, the one task
// that decides when the daemon reconfigures itself, runs remote commands,
// restarts or stops. The loop reacts to changes of the cluster and layout
// documents, to the end of a unit, to a retry timer, to queued remote
// commands and restart requests, and to the end of the root context.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/adapter/etcd/store.h"
#include "internal/cluster/store.h"
#include "internal/core/channel.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"
#include "internal/metrics/meter.h"
#include "internal/rezaradi/service_manager.h"
#include "internal/rezaradi/timer.h"
#include "pkg/dto/rezaradi/rezaradi.h"

namespace vvz::rezaradi {

using RequestRPC = dto::rezaradi::RequestRPC;
using adapter::etcd::WatchChan;
using adapter::etcd::WatchResponse;

// The daemon's own metric handles.
struct RezaradiMetrics {
  std::shared_ptr<metrics::IntCounter> EtcdErrorsCounter;
  std::shared_ptr<metrics::IntCounter> ReconfigureCounter;
  std::shared_ptr<metrics::IntGauge> EtcdUnavailableTime;
};

// The keys of the two documents the loop watches.
class StorePathGetter {
 public:
  virtual ~StorePathGetter() = default;
  virtual std::string ClusterDataStorePath() const = 0;
  virtual std::string TureenDataStorePath() const = 0;
};
class ClusterStorePaths final : public StorePathGetter {
 public:
  explicit ClusterStorePaths(cluster::ClusterStorePtr cs) : cs_(std::move(cs)) {}
  std::string ClusterDataStorePath() const override { return cs_->ClusterDataStorePath(); }
  std::string TureenDataStorePath() const override { return cs_->TureenDataStorePath(); }

 private:
  cluster::ClusterStorePtr cs_;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual WatchChan Watch(const core::Context& ctx, const std::string& key) = 0;
};
class StoreWatcher final : public Watcher {
 public:
  explicit StoreWatcher(adapter::etcd::StorePtr store) : store_(std::move(store)) {}
  WatchChan Watch(const core::Context& ctx, const std::string& key) override { return store_->Watch(ctx, key); }

 private:
  adapter::etcd::StorePtr store_;
};

// What the loop runs.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual void ProcessRPC(const core::Context& ctx, const RequestRPC& request) = 0;
  virtual core::Error Reconfigure(const core::Context& ctx) = 0;
  // Ends the process after a short pause; returns only when the context
  // ended during the pause.
  virtual void RestartRezaradi(const core::Context& ctx) = 0;
  virtual void StopRezaradi(const core::Context& ctx) = 0;
};

// The table of remote commands.
class RPCManager {
 public:
  virtual ~RPCManager() = default;
  virtual void Process(const core::Context& ctx, const RequestRPC& request) = 0;
};
using RPCManagerPtr = std::shared_ptr<RPCManager>;

// The daemon's HTTP servers, as a pass reconfigures them.
class HTTPServers {
 public:
  virtual ~HTTPServers() = default;
  // The servers listen on the settings' ports before it returns; a
  // failure is returned and the next pass tries again.
  virtual core::Error Reconfigure(const core::Context& ctx, const entities::cluster::HTTP& settings) = 0;
};
using HTTPServersPtr = std::shared_ptr<HTTPServers>;

struct NodeOptions {
  // The pause before a pass that could not complete is tried again, and
  // the period of node information updates. Never zero: a zero retry
  // reads the store without pause while documents are missing.
  core::Duration RetryInterval = core::Second * 2;
  core::Duration UpdateNodeInfoInterval = core::Second * 5;
  core::Clock* Clock = &core::RealClock();
  // Ends the process after a restart request (status 0).
  std::function<void()> Exit;
};

class NodeState final : public ServiceManager {
 public:
  NodeState(RezaradiMetrics metrics, ManagerPtr procMng, NodeOptions options = {});
  ~NodeState() override;

  NodeState& WithClusterStore(cluster::ClusterStorePtr cs);
  NodeState& WithRPCManager(RPCManagerPtr rpc);
  NodeState& WithHTTP(HTTPServersPtr http);
  NodeState& WithLogger(logger::LoggerPtr log);

  // The loop; returns the remembered error once the root context has
  // ended (or nothing after a restart).
  core::Error ProcessNodeEvents(const core::Context& rootCtx, const core::CancelFunc& rootCancel,
                                const StorePathGetter& paths, ServiceManager& sm, core::Channel<bool> restart,
                                Watcher& watcher, core::Channel<RequestRPC> rpc, core::Channel<std::string> stop);

  void ProcessRPC(const core::Context& ctx, const RequestRPC& request) override;
  core::Error Reconfigure(const core::Context& ctx) override;
  void RestartRezaradi(const core::Context& ctx) override;
  void StopRezaradi(const core::Context& ctx) override;

  // Tells the loop that the store answers again after it did not: the
  // watches are made anew (a watch stream may not survive the outage)
  // and a pass runs.
  void StoreAvailableAgain() { (void)storeBack_.TrySend(true); }

  // Stops a unit, removes its entries in the store and purges its
  // directories; the next pass starts it anew.
  core::Error DisableUnit(const core::Context& ctx, const ServiceInfo& info) { return disableUnit(ctx, info); }

  std::string ClusterUUID() const;
  const std::string& BootUUID() const { return bootUUID_; }
  cluster::ClusterStorePtr ClusterStore() const;
  const RezaradiMetrics& Metrics() const { return metrics_; }
  const ManagerPtr& ProcMng() const { return procMng_; }
  const NodeOptions& Options() const { return options_; }

 private:
  struct SpecUnit {
    std::string name;
    std::string clusterUUID;
    std::string shard;
    keeper::Config config;
    bool isKeeper = true;
    LayoutEntry keeperInfo;
  };

  void stopAllServices(const core::Context& ctx);
  void saveClusterUUID(const TureenData& tureen);
  void resetRetryTimer();
  void createWatches(const core::Context& ctx, const StorePathGetter& paths, Watcher& watcher);
  core::Error handleWatchResponse(const core::Context& ctx, const std::optional<WatchResponse>& resp,
                                  const std::string& name, ServiceManager& sm);

  // The pass and its parts.
  core::Error reconfigure(const core::Context& ctx, const TureenData& tureen, const ClusterData& cd,
                          const std::vector<ServiceInfo>& running, const std::vector<SpecUnit>& wanted);
  core::Error disableUnit(const core::Context& ctx, const ServiceInfo& info);
  core::Error maybeCleanupStore(const core::Context& ctx, const ServiceInfo& info);
  core::Error purgeTablespaces(const std::string& dataDir);
  std::vector<SpecUnit> getOnlineSpecUnits(const TureenData& tureen, const entities::cluster::NodeLayout* host,
                                           const ClusterData& cd, const std::string& address) const;
  core::Error checkDataDirValidity(const TureenData& tureen);
  core::Error checkUnitsToShouldCleanDataDir(const core::Context& ctx, const ClusterData& cd,
                                             const TureenData& tureen);
  core::Error clearCleanDataFlag(const core::Context& ctx, const TureenData& tureen);
  void forgetCleanDataMark(const core::Context& ctx, const std::string& address);

  ManagerPtr procMng_;
  NodeOptions options_;
  std::unique_ptr<RetryTimer> retryTimer_;
  cluster::ClusterStorePtr cs_;
  RPCManagerPtr rpcManager_;
  HTTPServersPtr http_;
  core::Channel<bool> storeBack_{1};
  core::Context watchCtx_ = core::Context::Background();
  core::CancelFunc cancelWatches_;
  std::optional<WatchChan> tureenDataWatchCh_;
  std::optional<WatchChan> clusterDataWatchCh_;
  mutable std::mutex pingerLock_;
  std::string clusterUUID_;
  std::string bootUUID_;
  RezaradiMetrics metrics_;
  logger::LoggerPtr log_;
  // This host's layout address as the last pass found it.
  std::string lastAddress_;
};
using NodeStatePtr = std::shared_ptr<NodeState>;

// Store settings under which the clean-on-init marks of hosts are kept.
inline constexpr const char* kCleanDataMarks = "cleanDataOnInit";

}  // namespace vvz::rezaradi
