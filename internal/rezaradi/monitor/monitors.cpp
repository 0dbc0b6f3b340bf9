/*
 * Keeps a table of periodic monitors and runs each started one on its own thread. Restart drives
 * it: it stops the current monitors, fills monitors_ again from the cluster document, then starts
 * a thread for each name it registered. A finishing thread takes its own entry out of the table
 * and raises a flag, by which the next Restart joins it; Close joins whatever is left. mtx_ guards
 * monitors_ and tasks_, and no thread may be joined while it is held, because the threads lock it
 * on their way out.
 */
#include "internal/rezaradi/monitor/monitors.h"

#include <exception>
#include <sstream>

#include "internal/adapter/os/atomic_write.h"
#include "internal/global/global.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::rezaradi::monitor {

// The dump case writes through a pointer into the local stream, so the text is read after Exec has
// returned. If Exec fails, whatever was already written is dropped.
core::Result<std::string> DumpStore(const core::Context& ctx, const cluster::ClusterStorePtr& cs,
                                    const logger::LoggerPtr& log) {
  std::ostringstream out;
  auto c = cases::store::dump::NewCase(cases::store::dump::StoreOf(cs), cases::store::dump::ClusterOf(cs), &out);
  if (!c) return core::Fail(c.error());
  if (auto err = (*c)->WithLogger(log).WithCheck(true).Exec(ctx)) return core::Fail(err);
  return out.str();
}

// processLog is filled in here and later used without a check. opts_.log may stay empty, so its
// direct uses test it first.
Monitors::Monitors(Options options) : opts_(std::move(options)) {
  if (!opts_.processLog) opts_.processLog = opts_.log ? opts_.log : logger::silent::New();
  if (!opts_.osm) opts_.osm = adapter::os::NewManager();
  if (!opts_.dataDir) opts_.dataDir = [] { return global::RezaradIataDir(); };
}

// The threads hold this and lock mtx_, so they must be joined before the members go. Destroying a
// std::thread that is still joinable would also end the process.
Monitors::~Monitors() { Close(); }

// The returned function holds its own copies and not this, so it depends on no later state of the
// object.
TactFn Monitors::storeDumpTact(const cluster::ClusterStorePtr& cs) const {
  auto log = opts_.log;
  auto osm = opts_.osm;
  auto dataDir = opts_.dataDir;
  return [cs, log, osm, dataDir](const core::Context& ctx) -> core::Error {
    // Checked at every run and not at registration, so a missing store fails that tact and not the
    // Restart.
    if (!cs->GetStore()) return ErrStoreNotSet;
    // The dump is made whole before the file is touched: a failing tact
    // leaves the previous dump as it was.
    auto dump = DumpStore(ctx, cs, log ? log : logger::silent::New());
    if (!dump) return dump.error();
    return adapter::os::WriteFileAtomic(*osm, dataDir() + "/" + kStoreDumpFile, 0600, *dump);
  };
}

// Puts a configured monitor into the table without starting it; Restart starts it later. An empty
// lockKey is passed on as it is, as the store dump does.
core::Error Monitors::registerMonitor(const std::string& name, const cluster::ClusterStorePtr& cs,
                                      const std::string& address, TactFn fn, core::Duration tick,
                                      core::Duration timeout, const std::string& lockKey) {
  auto m = New(LockStoreOf(cs), address, std::move(fn));
  if (!m) return m.error();
  (*m)->WithMonitorName(name).WithLogger(opts_.log).WithTactTimeout(timeout).WithLock(lockKey);
  // A zero tick would keep the default; the start refuses one that is not positive.
  if (tick.Nanoseconds() != 0)
    (*m)->WithMonitorTick(tick);
  std::lock_guard lock(mtx_);
  // This may replace an older monitor whose thread is still ending. That thread compares pointers
  // before it erases, so the new entry survives.
  monitors_[name] = *m;
  return {};
}

core::Error Monitors::Restart(const core::Context& ctx, const TureenData& tureen, const cluster::ClusterStorePtr& cs,
                              const ClusterData& cd) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  // Resolved before anything is stopped: if this host's address can't be found, the running
  // monitors carry on.
  auto address = opts_.resolver.CurrentAddress(tureen);
  if (!address) return span->SetError(address.error());
  // The old threads are not waited for here. reap joins those that have already raised their flag;
  // the others stay in tasks_ for a later Restart or Close.
  Stop(true);
  reap();

  const auto& spec = cd.Spec.MarloSpec;
  std::vector<std::string> registered;
  auto failed = [&](const char* msg, const core::Error& err) {
    if (opts_.log) opts_.log->Errorw(msg, "error", err);
    return span->SetError(err);
  };
  // Three outcomes: an error fails the Restart, an empty function means there is no maker and
  // leads to a warning, and a filled one gets registered.
  auto job = [&](const JobMaker& maker, const char* name) -> core::Result<TactFn> {
    if (!maker) return TactFn();
    auto fn = maker(cs, opts_.log);
    if (!fn) return core::Fail(fn.error());
    (void)name;
    return *fn;
  };
  auto missing = [&](const char* name) {
    if (opts_.log) opts_.log->Warnw("monitor work not available", "unit", name);
  };

  if (spec.MinSyncMonitorEnabled) {
    auto fn = job(opts_.jobs.minSync, kMinSyncMonitor);
    if (!fn) return failed("failed to register min sync monitor", fn.error());
    if (!*fn) {
      missing(kMinSyncMonitor);
    } else if (auto err = registerMonitor(kMinSyncMonitor, cs, *address, *fn, core::Second * 15, core::Second * 15,
                                          kMinSyncMonitor)) {
      return failed("failed to register min sync monitor", err);
    } else {
      registered.push_back(kMinSyncMonitor);
    }
  }
  if (spec.SyncpointMonitorEnabled) {
    auto fn = job(opts_.jobs.syncPoint, kSyncPointMonitor);
    if (!fn) return failed("failed to register syncpoint monitor", fn.error());
    if (!*fn) {
      missing(kSyncPointMonitor);
    } else if (auto err = registerMonitor(kSyncPointMonitor, cs, *address, *fn, core::Second * 60, core::Second * 30,
                                          kSyncPointMonitor)) {
      return failed("failed to register syncpoint monitor", err);
    } else {
      registered.push_back(kSyncPointMonitor);
    }
  }
  // On unless disabled, the reverse of the two switches above. It takes no lock key, so it can run
  // on every daemon at once.
  if (!spec.StoreDumpMonitorDisabled) {
    core::Duration tick = core::Second * 60;
    // An absent, zero or negative tick leaves 60 seconds; a tick of 5 seconds is taken as given.
    if (spec.StoreDumpMonitorTick && spec.StoreDumpMonitorTick->Nanoseconds() > 0) tick = *spec.StoreDumpMonitorTick;
    if (auto err = registerMonitor(kStoreDumpMonitor, cs, *address, storeDumpTact(cs), tick, core::Second * 15, ""))
      return failed("failed to register store dump monitor", err);
    registered.push_back(kStoreDumpMonitor);
  }
  // Runs only when the switch is present and false: an absent value keeps this monitor off, just
  // as true does.
  if (spec.KorvaneSchemaDumpMonitorDisabled && !*spec.KorvaneSchemaDumpMonitorDisabled) {
    core::Duration tick = core::Second * 15;
    // Zero keeps the 15 seconds, while any other value, even a negative one, goes on to the
    // monitor.
    if (spec.KorvaneSchemaDumpMonitorTick && spec.KorvaneSchemaDumpMonitorTick->Nanoseconds() != 0)
      tick = *spec.KorvaneSchemaDumpMonitorTick;
    auto fn = job(opts_.jobs.schemaDump, kSchemaDumpMonitor);
    if (!fn) return failed("failed to register korvane schema dump monitor", fn.error());
    if (!*fn) {
      missing(kSchemaDumpMonitor);
    } else if (auto err = registerMonitor(kSchemaDumpMonitor, cs, *address, *fn, tick, core::Second * 300,
                                          kSchemaDumpMonitor)) {
      return failed("failed to register korvane schema dump monitor", err);
    } else {
      registered.push_back(kSchemaDumpMonitor);
    }
  }

  // Always on where the daemon has the work: a write block whose move is
  // gone must end without an operator.
  if (opts_.jobs.writeProtection) {
    auto fn = job(opts_.jobs.writeProtection, kWriteProtectionMonitor);
    if (!fn) return failed("failed to register write protection monitor", fn.error());
    if (auto err = registerMonitor(kWriteProtectionMonitor, cs, *address, *fn, core::Second * 10, core::Second * 30,
                                   kWriteProtectionMonitor))
      return failed("failed to register write protection monitor", err);
    registered.push_back(kWriteProtectionMonitor);
  }

  // Held over the whole loop, so a monitor that ends at once waits to erase its entry until all
  // threads are started and recorded in tasks_.
  std::lock_guard lock(mtx_);
  for (const auto& name : registered) {
    MonitorPtr m = monitors_[name];
    // Shared by the thread and its Task, so the flag outlives whichever of them goes first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto plog = opts_.processLog;
    auto mlog = opts_.log;
    // The copy of m keeps the monitor alive after its table entry is replaced or erased.
    tasks_.push_back({std::thread([this, m, sctx = sctx, done, plog, mlog] {
                        plog->Infow("starting monitor", "unit", m->Name());
                        // An exception leaving a thread's function would terminate the whole
                        // daemon, so a fault ends this monitor alone.
                        try {
                          (void)m->Start(sctx);
                        } catch (const std::exception& e) {
                          if (mlog) {
                            mlog->StackTrace("error");
                            mlog->Errorf("monitor fault: {}", e.what());
                          }
                        } catch (...) {
                          if (mlog) mlog->Error("monitor fault: unknown");
                        }
                        {
                          // The lock is released before the flag is raised. Once reap sees the
                          // flag, the thread needs nothing more and the join is short.
                          std::lock_guard l(mtx_);
                          auto it = monitors_.find(m->Name());
                          // If Restart has meanwhile put a new monitor under the same name, the
                          // pointers differ and the entry stays.
                          if (it != monitors_.end() && it->second == m) monitors_.erase(it);
                        }
                        *done = true;
                      }),
                      done});
  }
  return {};
}

// Runs with mtx_ held, so a monitor's Stop must not wait for its thread, which needs mtx_ to erase
// its entry. The table itself is left unchanged here.
void Monitors::Stop(bool all) {
  std::lock_guard lock(mtx_);
  for (const auto& [name, m] : monitors_) {
    if (!all && name == kStoreDumpMonitor) continue;
    opts_.processLog->Debugw("stopping monitor", "unit", name);
    m->Stop();
  }
}

// Moves finished tasks out under the lock and joins them after releasing it. Tasks still running
// are left alone, so a long tact doesn't hold up Restart.
void Monitors::reap() {
  std::vector<Task> finished;
  {
    std::lock_guard lock(mtx_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (*it->done) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.thread.join();
}

// The tasks are swapped out first, since joining under mtx_ would deadlock with threads erasing
// their entries. A second call finds an empty list and does nothing more.
void Monitors::Close() {
  Stop(true);
  std::vector<Task> all;
  {
    std::lock_guard lock(mtx_);
    all.swap(tasks_);
  }
  for (auto& t : all)
    if (t.thread.joinable()) t.thread.join();
}

// Returns a copy, so the caller can walk it without the lock while monitors come and go.
std::map<std::string, MonitorPtr> Monitors::Registered() const {
  std::lock_guard lock(mtx_);
  return monitors_;
}

}  // namespace vvz::rezaradi::monitor
