/*
 * Runs the daemon's event loop: store watches, a retry timer, remote commands, stop and restart
 * requests and the end of the root context all meet in one select. Most events lead to a full
 * Reconfigure, whatever they carry. When that fails, the error is remembered and the root context
 * cancelled, so the loop leaves by the same path as an ordinary stop and returns the error after
 * the services are down. pingerLock_ guards the cluster store and its UUID, which have accessors
 * outside the loop.
 */
#include "internal/rezaradi/node_state.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <tuple>

#include "internal/logger/silent/silent.h"
#include "internal/util/uuid/uuid.h"

namespace vvz::rezaradi {
namespace {

constexpr const char* kNilUUID = "00000000-0000-0000-0000-000000000000";

// Falls back to the nil UUID when no random one can be made, so construction never fails on it.
std::string NewBootUUID() {
  auto id = util::uuid::NewRandom();
  if (!id) return kNilUUID;
  return id->String();
}

}  // namespace

// The logger starts silent and the setters ignore null, so log_ can be used without a check.
NodeState::NodeState(RezaradiMetrics metrics, ManagerPtr procMng, NodeOptions options)
    : procMng_(std::move(procMng)),
      options_(std::move(options)),
      bootUUID_(NewBootUUID()),
      metrics_(std::move(metrics)),
      log_(logger::silent::New()) {
  if (!options_.Clock) options_.Clock = &core::RealClock();
  // Never zero: see NodeOptions.
  if (options_.RetryInterval.Nanoseconds() <= 0) options_.RetryInterval = core::Second * 2;
  if (options_.UpdateNodeInfoInterval.Nanoseconds() <= 0) options_.UpdateNodeInfoInterval = core::Second * 5;
  if (!options_.Exit) {
    options_.Exit = [] {
      // _exit doesn't flush stdio buffers and skips exit handlers and static destructors, so
      // pending output is written out first.
      std::fflush(nullptr);
      ::_exit(0);
    };
  }
  // The first turn of the loop creates the watches and runs the first pass.
  retryTimer_ = std::make_unique<RetryTimer>(*options_.Clock, core::Duration());
}

NodeState::~NodeState() = default;

// A null store is ignored and the earlier one stays.
NodeState& NodeState::WithClusterStore(cluster::ClusterStorePtr cs) {
  if (!cs) return *this;
  std::lock_guard lock(pingerLock_);
  cs_ = std::move(cs);
  return *this;
}
NodeState& NodeState::WithRPCManager(RPCManagerPtr rpc) {
  if (rpc) rpcManager_ = std::move(rpc);
  return *this;
}
NodeState& NodeState::WithHTTP(HTTPServersPtr http) {
  if (http) http_ = std::move(http);
  return *this;
}
NodeState& NodeState::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

// Returns a shared pointer of its own, so the caller can use the store after the lock is released,
// even if it is replaced.
cluster::ClusterStorePtr NodeState::ClusterStore() const {
  std::lock_guard lock(pingerLock_);
  return cs_;
}

std::string NodeState::ClusterUUID() const {
  std::lock_guard lock(pingerLock_);
  return clusterUUID_;
}

void NodeState::saveClusterUUID(const TureenData& tureen) {
  std::lock_guard lock(pingerLock_);
  clusterUUID_ = tureen.ClusterUUID;
}

// Replaces any pending timer, so the wait (2 seconds by default) counts from the latest trouble.
void NodeState::resetRetryTimer() { retryTimer_ = std::make_unique<RetryTimer>(*options_.Clock, options_.RetryInterval); }

// Creates just what is missing, so repeated calls are harmless: after the tureen channel alone has
// closed, the cluster watch is kept. Both watches share one cancellable context under ctx.
void NodeState::createWatches(const core::Context& ctx, const StorePathGetter& paths, Watcher& watcher) {
  if (!cancelWatches_) std::tie(watchCtx_, cancelWatches_) = core::WithCancel(ctx);
  if (!tureenDataWatchCh_) tureenDataWatchCh_ = watcher.Watch(watchCtx_, paths.TureenDataStorePath());
  if (!clusterDataWatchCh_) clusterDataWatchCh_ = watcher.Watch(watchCtx_, paths.ClusterDataStorePath());
}

// Returns an error only when Reconfigure fails, which the loop treats as fatal. Trouble with a
// watch counts as success and arms the retry timer.
core::Error NodeState::handleWatchResponse(const core::Context& ctx, const std::optional<WatchResponse>& resp,
                                           const std::string& name, ServiceManager& sm) {
  if (!resp) {
    log_->Errorf("{} data watch channel is closed", name);
    // A closed channel is always ready, so keeping it would spin the loop. Emptying it also lets
    // createWatches open a new one when the timer fires.
    if (name == "tureen") tureenDataWatchCh_.reset();
    else clusterDataWatchCh_.reset();
    resetRetryTimer();
    return {};
  }
  if (resp->Cancelled) {
    log_->Errorw(fmt::format("{} data watch channel error", name), "error", resp->Err);
    resetRetryTimer();
    return {};
  }
  if (auto err = sm.Reconfigure(ctx)) {
    log_->Errorw("couldn't reconfigure nodes", "error", err);
    return err;
  }
  return {};
}

// Blocks until the root context ends or a restart request finishes it. The handlers run inside
// Wait on the calling thread, so they share the local variables without a lock.
core::Error NodeState::ProcessNodeEvents(const core::Context& rootCtx, const core::CancelFunc& rootCancel,
                                         const StorePathGetter& paths, ServiceManager& sm,
                                         core::Channel<bool> restart, Watcher& watcher,
                                         core::Channel<RequestRPC> rpc, core::Channel<std::string> stop) {
  // Not returned at once: the cancelled root context first brings the loop to the source that
  // stops the services.
  core::Error remembered;
  // The end of the root context as one more source, so that it competes
  // with the others on equal terms.
  core::Channel<bool> done;
  // Closing the channel makes it ready for good, so the end of the context can't be missed even if
  // other sources win several turns first.
  auto onDone = rootCtx.OnDone([done]() mutable { done.Close(); });
  // Cleared when a channel closes, to keep an always-ready source out of later turns.
  bool stopOpen = true, rpcOpen = true, restartOpen = true;
  std::minstd_rand rng(std::random_device{}());

  auto reconfigure = [&] {
    if (auto err = sm.Reconfigure(rootCtx)) {
      log_->Errorw("couldn't reconfigure nodes", "error", err);
      remembered = err;
      rootCancel();
    }
  };

  for (;;) {
    bool finished = false;
    core::Error result;
    // Built anew each turn, because handlers add and drop watches, the timer and closed channels.
    std::vector<std::function<void(core::Select&)>> sources;
    if (clusterDataWatchCh_) {
      sources.push_back([&](core::Select& s) {
        s.Recv(*clusterDataWatchCh_, [&](std::optional<WatchResponse> r) {
          if (auto err = handleWatchResponse(rootCtx, r, "cluster", sm)) {
            remembered = err;
            rootCancel();
          }
        });
      });
    }
    if (tureenDataWatchCh_) {
      sources.push_back([&](core::Select& s) {
        s.Recv(*tureenDataWatchCh_, [&](std::optional<WatchResponse> r) {
          if (auto err = handleWatchResponse(rootCtx, r, "tureen", sm)) {
            remembered = err;
            rootCancel();
          }
        });
      });
    }
    if (stopOpen) {
      sources.push_back([&](core::Select& s) {
        s.Recv(stop, [&](std::optional<std::string> name) {
          if (!name) {
            stopOpen = false;
            return;
          }
          // The name is not used: whichever service stopped, the whole state is reconfigured.
          reconfigure();
        });
      });
    }
    if (retryTimer_) {
      sources.push_back([&](core::Select& s) {
        s.Recv(retryTimer_->C(), [&](std::optional<bool>) {
          // The timer fires once and is dropped. It comes back only through resetRetryTimer, when
          // a watch has trouble.
          retryTimer_.reset();
          createWatches(rootCtx, paths, watcher);
          reconfigure();
        });
      });
    }
    sources.push_back([&](core::Select& s) {
      s.Recv(storeBack_, [&](std::optional<bool>) {
        log_->Info("store is available again, watching anew");
        // Both channels and the cancel function must be emptied before createWatches, which would
        // otherwise keep the old watches and their cancelled context.
        if (cancelWatches_) cancelWatches_();
        cancelWatches_ = nullptr;
        tureenDataWatchCh_.reset();
        clusterDataWatchCh_.reset();
        createWatches(rootCtx, paths, watcher);
        reconfigure();
      });
    });
    if (rpcOpen) {
      sources.push_back([&](core::Select& s) {
        s.Recv(rpc, [&](std::optional<RequestRPC> request) {
          if (!request) {
            rpcOpen = false;
            return;
          }
          log_->Debugf("got rpc command: {}", json::Encode(*request));
          sm.ProcessRPC(rootCtx, *request);
        });
      });
    }
    if (restartOpen) {
      sources.push_back([&](core::Select& s) {
        s.Recv(restart, [&](std::optional<bool> all) {
          if (!all) {
            restartOpen = false;
            return;
          }
          // True ends the root context and so stops everything in order; false restarts the daemon
          // through RestartRezaradi without stopping the services first.
          if (*all) {
            rootCancel();
            return;
          }
          log_->Info("got restart korvaned command");
          sm.RestartRezaradi(rootCtx);
          // Still here: the daemon was told to stop during the pause, and
          // the next turn stops it as for any stop.
          finished = !rootCtx.Err();
        });
      });
    }
    sources.push_back([&](core::Select& s) {
      s.Recv(done, [&](std::optional<bool>) {
        log_->Info("stopping korvaned");
        sm.StopRezaradi(rootCtx);
        finished = true;
        result = remembered;
      });
    });
    // Of several ready sources the first in this order is taken: a fresh
    // order every turn gives each the same chance.
    std::shuffle(sources.begin(), sources.end(), rng);
    // Not tied to the root context, whose end arrives through the done channel like any other
    // event.
    core::Select select(core::Context::Background());
    for (auto& add : sources) add(select);
    (void)select.Wait();
    if (finished) return result;
  }
}

void NodeState::ProcessRPC(const core::Context& ctx, const RequestRPC& request) {
  if (!rpcManager_) {
    log_->Errorw("no remote commands", "method", request.Method);
    return;
  }
  rpcManager_->Process(ctx, request);
}

// Waits a second before exiting. If ctx ends during the pause, it returns without exiting and
// leaves the stop to the loop.
void NodeState::RestartRezaradi(const core::Context& ctx) {
  if (options_.Clock->Sleep(ctx, core::Second)) return;
  options_.Exit();
}

// Closes the store first, then stops the services, then the monitors. The loop calls this once the
// root context has ended, so the services are awaited under a fresh one.
void NodeState::StopRezaradi(const core::Context&) {
  {
    std::lock_guard lock(pingerLock_);
    if (cs_ && cs_->GetStore()) (void)cs_->GetStore()->Close();
  }
  stopAllServices(core::Context::Background());
  procMng_->StopMonitors(true);
}

// Services go down one at a time, each awaited before the next is killed. One that can't be killed
// is logged and skipped, so it doesn't keep the others running.
void NodeState::stopAllServices(const core::Context& ctx) {
  for (const auto& svc : procMng_->GetServices()) {
    log_->Debugf("stop service: {}", svc.Name);
    auto end = procMng_->KillService(svc.Name);
    if (!end) {
      log_->Errorf("stop service {} error: {}", svc.Name, end.error());
      continue;
    }
    WaitEnd(ctx, *end);
  }
}

}  // namespace vvz::rezaradi
