#pragma once
// The service manager: the daemon's units, one task per PostgreSQL
// instance of this host, each running one keeper. It starts a unit from a
// layout entry, cancels units, hands new configurations to running
// keepers, lists the units and reports every unit whose task has ended on
// its stop queue. It also holds the periodic monitors.
//
// A unit stays in the table from StartNewKeeper until its task has ended:
// its keeper has returned and the lock file of its directory is free
// again. Only then is its End queue closed and its name sent on the stop
// queue, so whoever waits on End may touch the directory afterwards.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/adapter/os/manager.h"
#include "internal/adapter/resolver/resolver.h"
#include "internal/cluster/store.h"
#include "internal/core/channel.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/task_group.h"
#include "internal/entities/cluster/layout.h"
#include "internal/entities/cluster/spec.h"
#include "internal/entities/store/store.h"
#include "internal/keeper/config.h"
#include "internal/keeper/keeper_states.h"
#include "internal/logger/logger.h"
#include "internal/rezaradi/keeper_unit.h"

namespace vvz::rezaradi {

using entities::cluster::ClusterData;
using entities::cluster::TureenData;
using LayoutEntry = entities::cluster::KeeperInfo;

inline const core::Error ErrAlreadyStarted = core::Sentinel("already started");
inline const core::Error ErrNotFound = core::Sentinel("not found");
// The lock file of a keeper directory is still held by a keeper.
inline const core::Error ErrKeeperStillRunning = core::Sentinel("keeper still running on its directory");

// Closed when a unit's task has ended.
using EndChan = core::Channel<bool>;
// Waits until the End queue is closed (or the context ends).
void WaitEnd(const core::Context& ctx, EndChan end);

// The public summary of a running unit.
struct ServiceInfo {
  std::string Name;
  std::string StoreKey;  // the keeper's status document
  std::string DataDir;   // the keeper directory
  std::string ClusterUUID;
  bool IsKeeper = false;
  bool operator==(const ServiceInfo&) const = default;
};

// The periodic monitors the manager restarts and stops.
class Monitors {
 public:
  virtual ~Monitors() = default;
  virtual core::Error Restart(const core::Context& ctx, const TureenData& tureen, const cluster::ClusterStorePtr& cs,
                              const ClusterData& cd) = 0;
  // Every monitor, or with all false every one but the store dump.
  virtual void Stop(bool all) = 0;
};
using MonitorsPtr = std::shared_ptr<Monitors>;

// The process's table of keeper states, shared by every manager.
std::shared_ptr<keeper::KeeperStates> ProcessKeeperStates();

// Unit name, keeper directory and status key of a layout entry.
std::string KeeperUnitName(const std::string& cluster, const std::string& shard, int uid);
std::string KeeperDirName(const std::string& cluster, const std::string& shard, int uid);
std::string KeeperStoreKey(const std::string& cluster, const std::string& shard, int uid);

// Whether the lock file of a keeper directory can be taken (no keeper
// holds it); a directory or lock file that does not exist is free.
core::Result<bool> KeeperLockFree(adapter::os::Manager& osm, const std::string& dir);

class Manager {
 public:
  explicit Manager(entities::store::ClusterStoreConnInfo cfg);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Manager& WithLogger(logger::LoggerPtr log);
  Manager& WithKeeperFactory(KeeperFactory factory);
  Manager& WithResolver(adapter::resolver::Resolver resolver);
  Manager& WithOS(adapter::os::ManagerPtr osm);
  Manager& WithMonitors(MonitorsPtr monitors);
  Manager& WithKeeperStates(std::shared_ptr<keeper::KeeperStates> states);

  // The stop queue (read side): names of units whose task has ended.
  core::Channel<std::string> StopChan() const { return stop_; }
  const entities::store::ClusterStoreConnInfo& Settings() const { return cfg_; }
  const adapter::resolver::Resolver& Resolver() const { return resolver_; }
  adapter::os::ManagerPtr OS() const { return osm_; }
  std::shared_ptr<keeper::KeeperStates> KeeperStates() const { return states_; }

  // Sorted by name.
  std::vector<ServiceInfo> GetServices() const;
  size_t GetServicesTotal() const;
  // The keeper configuration of a running unit, read under the lock; none
  // when the unit has ended.
  std::optional<keeper::Config> ServiceConfig(const std::string& name) const;

  core::Error StartNewKeeper(const TureenData& tureen, const ClusterData& cd, const LayoutEntry& entry,
                             const cluster::ClusterStorePtr& cs);
  // Cancels a unit without waiting; its End queue.
  core::Result<EndChan> KillService(const std::string& name);
  core::Error ApplyConfig(const std::string& name, const keeper::Config& cfg);
  core::Error ResetErrors(const std::string& name);
  core::Result<bool> IsConfigChanged(const std::string& name, const keeper::Config& cfg);
  // Cancels every unit, waits for every task, closes the stop queue; once.
  void Close();

  // The keeper configuration of a layout entry; the documents are only
  // read (their users are completed on a copy).
  keeper::Config MakeNewKeeperConfig(const TureenData& tureen, const ClusterData& cd, const std::string& name,
                                     const std::string& address, const LayoutEntry& entry) const;

  core::Error RestartMonitors(const core::Context& ctx, const TureenData& tureen, const cluster::ClusterStorePtr& cs,
                              const ClusterData& cd);
  void StopMonitors(bool all);

  // The directory every keeper directory lives in.
  static std::string DataDir();

 private:
  struct Service {
    uint64_t id = 0;
    std::string Name;
    keeper::Config Config;
    core::CancelFunc StopFunc;
    EndChan End;
    std::string ClusterUUID;
    std::function<core::Error(keeper::Config)> ApplyConfig;
    std::function<void()> ResetErrors;
  };
  void runUnit(uint64_t id, std::string name, std::string dir, KeeperUnitPtr unit, core::Context ctx, EndChan end,
               logger::LoggerPtr log);
  void waitLockFree(const std::string& dir, const logger::LoggerPtr& log);

  entities::store::ClusterStoreConnInfo cfg_;
  std::regex keeperUnitRegexp_;
  KeeperFactory factory_;
  adapter::resolver::Resolver resolver_;
  adapter::os::ManagerPtr osm_;
  MonitorsPtr monitors_;
  std::shared_ptr<keeper::KeeperStates> states_;

  mutable std::shared_mutex mtx_;
  std::map<std::string, Service> services_;
  logger::LoggerPtr log_;
  uint64_t nextID_ = 0;

  core::Context ctx_;
  core::CancelFunc cancel_;
  std::once_flag once_;
  core::Channel<std::string> stop_{32};
  // The unit tasks; Close waits for every one of them to have ended.
  std::unique_ptr<core::TaskGroup> units_;
};
using ManagerPtr = std::shared_ptr<Manager>;

}  // namespace vvz::rezaradi
