#pragma once
// The daemon's periodic monitors, as the service manager restarts and
// stops them: "min-sync-monitor", "sync-point-monitor" and
// "korvane-schema-dump-monitor" under their store locks, and
// "store-dump-monitor" on every daemon, each on a task of its own.
//
//   auto mons = std::make_shared<monitor::Monitors>(monitor::Options{.log = log, .jobs = jobs});
//   manager->WithMonitors(mons);   // the reconfiguration pass restarts them

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/os/manager.h"
#include "internal/adapter/resolver/resolver.h"
#include "internal/cases/store/dump/dump.h"
#include "internal/cluster/store.h"
#include "internal/rezaradi/monitor/monitor.h"
#include "internal/rezaradi/service_manager.h"

namespace vvz::rezaradi::monitor {

inline constexpr const char* kMinSyncMonitor = "min-sync-monitor";
inline constexpr const char* kSyncPointMonitor = "sync-point-monitor";
inline constexpr const char* kStoreDumpMonitor = "store-dump-monitor";
inline constexpr const char* kSchemaDumpMonitor = "korvane-schema-dump-monitor";
inline constexpr const char* kWriteProtectionMonitor = "write-protection-monitor";
inline constexpr const char* kStoreDumpFile = "etcd_dump.json";

inline const core::Error ErrStoreNotSet = core::Sentinel("store not set");
inline const core::Error ErrNoKeysToDump = cases::store::dump::ErrNoKeysToDump;

// The work of the cluster-wide monitors, built at each registration over
// the cluster store; an error is the registration's.
using JobMaker = std::function<core::Result<TactFn>(const cluster::ClusterStorePtr& cs, logger::LoggerPtr log)>;

struct Jobs {
  JobMaker minSync;
  JobMaker syncPoint;
  JobMaker schemaDump;
  JobMaker writeProtection;
};

struct Options {
  // The manager's logger (may be empty) and the process's.
  logger::LoggerPtr log;
  logger::LoggerPtr processLog;
  adapter::resolver::Resolver resolver;
  Jobs jobs;
  adapter::os::ManagerPtr osm;
  // The daemon's data directory, read at each store-dump tact.
  std::function<std::string()> dataDir;
};

// The store dump file's text of the cluster; requires the cluster, layout
// and replication-group documents.
core::Result<std::string> DumpStore(const core::Context& ctx, const cluster::ClusterStorePtr& cs,
                                    const logger::LoggerPtr& log);

class Monitors final : public rezaradi::Monitors {
 public:
  explicit Monitors(Options options);
  ~Monitors() override;

  // Finds this host in the layout, stops every monitor, registers the
  // switched-on ones anew from the cluster document and starts them.
  core::Error Restart(const core::Context& ctx, const TureenData& tureen, const cluster::ClusterStorePtr& cs,
                      const ClusterData& cd) override;
  // Every monitor, or with all false every one but the store dump. The
  // entries leave the table when their tasks end.
  void Stop(bool all) override;
  // Stops every monitor and waits for every task.
  void Close();

  // The monitors in the table, by name.
  std::map<std::string, MonitorPtr> Registered() const;

 private:
  core::Error registerMonitor(const std::string& name, const cluster::ClusterStorePtr& cs,
                              const std::string& address, TactFn fn, core::Duration tick, core::Duration timeout,
                              const std::string& lockKey);
  TactFn storeDumpTact(const cluster::ClusterStorePtr& cs) const;
  void reap();

  Options opts_;
  mutable std::mutex mtx_;
  std::map<std::string, MonitorPtr> monitors_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
};
using MonitorsPtr = std::shared_ptr<Monitors>;

}  // namespace vvz::rezaradi::monitor
