#pragma once
// Monitor: one periodic job of the node daemon. Every tick it runs its
// work (a tact) under a deadline; with a lock key it runs only on the
// daemon that holds the monitor's lock in the store, a key leased for two
// ticks and renewed after every tact, so that the work is done once per
// cluster.
//
//   auto m = monitor::New(monitor::LockStoreOf(cs), "host1", work);
//   (*m)->WithLock("min-sync-monitor").WithMonitorName("min-sync-monitor").WithMonitorTick(15s);
//   std::thread([&] { (*m)->Start(ctx); });   // returns once stopped
//   (*m)->Stop();

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/adapter/etcd/store.h"
#include "internal/cluster/store.h"
#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/logger/logger.h"

namespace vvz::rezaradi::monitor {

inline const core::Error ErrInvalidParam = core::Sentinel("invalid param");
inline const core::Error ErrTickNotPositive = core::Sentinel("monitor tick must be positive");

// Where the lock lives.
class LockStore {
 public:
  virtual ~LockStore() = default;
  // The store key of a lock: the cluster's data prefix, "monitor", lockKey.
  virtual std::string LockKeyName(const std::string& lockKey) const = 0;
  virtual adapter::etcd::StorePtr GetStore() const = 0;
};
using LockStorePtr = std::shared_ptr<const LockStore>;
LockStorePtr LockStoreOf(cluster::ClusterStorePtr cs);

using TactFn = std::function<core::Error(const core::Context&)>;

class Monitor {
 public:
  Monitor& WithLogger(logger::LoggerPtr log);
  Monitor& WithLock(std::string lockKey);
  Monitor& WithTactTimeout(core::Duration d);
  Monitor& WithMonitorName(std::string name);
  Monitor& WithMonitorTick(core::Duration d);

  const std::string& Name() const { return name_; }
  core::Duration Tick() const { return monitorTick_; }
  core::Duration TactTimeout() const { return tactTimeout_; }
  const std::string& LockKey() const { return lockKey_; }

  // Runs the loop until ctx ends or Stop is called; a tick that is not
  // positive is refused at once (ErrTickNotPositive).
  core::Error Start(const core::Context& ctx);
  // Ends the loop, also one that has not begun yet.
  void Stop();

 private:
  friend core::Result<std::shared_ptr<Monitor>> New(LockStorePtr cs, std::string address, TactFn fn);
  Monitor() = default;
  void tact(const core::Context& ctx);
  void lockedTick(const core::Context& ctx, const std::string& key);

  std::mutex pingerLock_;
  LockStorePtr cs_;
  logger::LoggerPtr log_;
  core::Duration tactTimeout_ = core::Second * 15;
  core::Duration monitorTick_ = core::Second * 15;
  std::string address_;
  TactFn fn_;
  std::string lockKey_;
  std::string name_ = "monitor";

  std::mutex mu_;
  core::CancelFunc cancel_;
  bool started_ = false;
  bool stopped_ = false;
};
using MonitorPtr = std::shared_ptr<Monitor>;

// Fails with "cluster store not set: invalid param", "tact fn not set:
// invalid param" or "address not set: invalid param".
core::Result<MonitorPtr> New(LockStorePtr cs, std::string address, TactFn fn);

}  // namespace vvz::rezaradi::monitor
