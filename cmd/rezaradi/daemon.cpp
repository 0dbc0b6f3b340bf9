/*
 * Runs the node daemon from command line to exit status. Execute blocks signals, reads the
 * settings and hands them to NodeMain, which builds the service manager, monitors, node state and
 * HTTP servers and then runs the event loop beside a store probe and a signal thread. These share
 * one root context: ending it is what lets the tasks and the thread finish. The servers, manager
 * and monitors are shut down only after the tasks and the signal thread are done, on the normal
 * path and on a failed start alike.
 */
#include "cmd/rezaradi/daemon.h"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "cmd/common_flags.h"
#include "cmd/rezaradi/signals.h"
#include "internal/adapter/etcd/connect.h"
#include "internal/cli/cli.h"
#include "internal/cluster/store.h"
#include "internal/core/task_group.h"
#include "internal/flagutil/flagutil.h"
#include "internal/global/global.h"
#include "internal/logger/structured/structured.h"
#include "internal/rezaradi/commands/commands.h"
#include "internal/rezaradi/httpapi/server.h"
#include "internal/rezaradi/monitor/jobs.h"
#include "internal/rezaradi/monitor/monitors.h"

namespace vvz::cmd::rezaradi {
namespace {

// Set once by the start of the program, before any task exists.
const core::Time g_start = core::Time::Now();

// The match is exact and case-sensitive. For a text such as "INFO" or "trace" Execute skips
// SetLevel, so the logger keeps the level it was created with and the daemon still starts.
bool KnownLevel(const std::string& level) {
  return level == "debug" || level == "info" || level == "warn" || level == "error";
}

}  // namespace

// Both sources write through the flags into s, which the flags are bound to, so s has to stay in
// place until they have run. A failure of either source ends the load with its error.
core::Result<Settings> LoadSettings(const std::string& defaultsDir, const EnvLookup& env) {
  Settings s;
  // The control tool's global flags, on a command of their own that only
  // serves as the record the two sources fill.
  cli::Command holder("rezaradi", "rezaradi settings");
  AddCommonFlags(&holder, &s.Store, &s.LogLevel, &s.LogFormat);
  // This has to follow AddCommonFlags, which puts "cluster0" there. Once cleared, an empty name
  // means that no source has set one, which the fallback below and the check in Execute depend on.
  s.Store.ClusterName.clear();  // no built-in cluster name for the daemon
  auto flags = flagutil::FullFlagSet(&holder);
  flagutil::EnvLookup lookup;
  if (env) lookup = env;
  if (auto err = flagutil::SetFlagsFromEnv(flags, "VRK", lookup)) return core::Fail(err);
  if (auto err = flagutil::SetFlagsFromFile(flags, "VRK", defaultsDir)) return core::Fail(err);
  // The name is looked up directly in the file's parameters when the flag setters have left it
  // empty. A file that cannot be read is no error at this point: the name stays empty and Execute
  // refuses to go on.
  if (s.Store.ClusterName.empty()) {
    auto params = flagutil::ConfigParamsFromFile(defaultsDir);
    if (params) {
      auto it = params->find("VRK_CLUSTER_NAME");
      if (it != params->end()) s.Store.ClusterName = it->second;
    }
  }
  return s;
}

// The two gauges are computed by callbacks when observed. The keepers callback holds a shared
// pointer, so the manager lives at least as long as that callback. Unlike the gauges, a missing
// counter or the unavailable-time gauge makes the whole registration fail.
core::Result<core_::RezaradiMetrics> RegisterMetrics(metrics::Meter& meter, core::Time start,
                                                     std::shared_ptr<core_::Manager> mgr) {
  // A failed registration of an observed gauge only loses that gauge.
  (void)meter.IntCallback("uptime", "service uptime metric",
                          [start] { return static_cast<int64_t>(core::Time::Now().Sub(start).Seconds()); });
  (void)meter.IntCallback("keepers", "total keepers", [mgr] {
    int64_t n = 0;
    // IsKeeper adds as 0 or 1: two keepers beside one other service give 2.
    for (const auto& svc : mgr->GetServices()) n += svc.IsKeeper;
    return n;
  });
  core_::RezaradiMetrics m;
  auto errors = meter.IntCounter("etcd_errors_total", "etcd error counter");
  if (!errors) return core::Fail(errors.error());
  auto unavailable = meter.IntGauge("etcd_unavailable_time_seconds", "etcd unavailable time");
  if (!unavailable) return core::Fail(unavailable.error());
  auto reconfigurations = meter.IntCounter("reconfigurations_number_total", "cluster reconfigurations total");
  if (!reconfigurations) return core::Fail(reconfigurations.error());
  m.EtcdErrorsCounter = *errors;
  m.ReconfigureCounter = *reconfigurations;
  m.EtcdUnavailableTime = *unavailable;
  return m;
}

// Starting lastSuccess_ at construction gives a store that has never answered a sensible outage
// length, counted from the probe's creation.
StoreProbe::StoreProbe(core_::NodeState& state, core::Clock& clock, logger::LoggerPtr log)
    : state_(state), clock_(clock), log_(std::move(log)), lastSuccess_(clock.Now()) {}

// Probes run one after another in this loop, so a slow one delays the next instead of overlapping
// it, and the members of the probe need no lock.
void StoreProbe::Run(const core::Context& ctx) {
  auto ticker = clock_.NewTicker(core::Second * 2);
  while (!ticker->Wait(ctx)) Tack(ctx);
}

// One read decides between two outcomes: success resets the gauge and the time of last success,
// failure counts an error and publishes how long the store has been away.
void StoreProbe::Tack(const core::Context& parent) {
  auto cs = state_.ClusterStore();
  // NodeMain starts the probe before it connects to the store, so the first probes may find no
  // cluster store. That counts neither as a success nor as a failure.
  if (!cs) {
    log_->Debug("etcd check: cluster unavailable");
    return;
  }
  // The deadline derives from parent, so a shutdown also cuts a waiting read. The metrics below
  // are given parent, because ctx is already cancelled by then.
  auto [ctx, cancel] = core::WithTimeout(parent, core::Second * 5);
  auto tureen = cs->GetTureenData(ctx);
  cancel();
  const auto& m = state_.Metrics();
  // ErrNoData is an answer from a working store that merely holds no layout yet, as in a new
  // cluster, so it counts as available.
  if (tureen || core::Is(tureen.error(), cluster::ErrNoData)) {
    if (m.EtcdUnavailableTime) m.EtcdUnavailableTime->Set(parent, 0);
    lastSuccess_ = clock_.Now();
    // StoreAvailableAgain is called on the change from failing to working, not on each good probe:
    // after fail, fail, success, success it is called once, at the first success.
    if (failing_) state_.StoreAvailableAgain();
    failing_ = false;
    return;
  }
  failing_ = true;
  log_->Debugw("etcd check failed", "error", tureen.error());
  if (m.EtcdErrorsCounter) m.EtcdErrorsCounter->Add(parent, 1);
  if (m.EtcdUnavailableTime) {
    // With the last success 7.9 s ago the gauge is set to 7, as the cast drops the fraction.
    // lastSuccess_ stays put while probes fail, so the value grows until the store answers.
    m.EtcdUnavailableTime->Set(parent, static_cast<int64_t>(clock_.Now().Sub(lastSuccess_).Seconds()));
  }
}

// The parts are wired before a thread or task starts, then the store is connected, and the event
// loop starts last. Failures before the signal thread exists may return directly; later ones must
// go through fail.
core::Error NodeMain(const Settings& settings, const logger::LoggerPtr& log, const DaemonOptions& options) {
  const auto& cfg = settings.Store;
  auto mgr = std::make_shared<core_::Manager>(cfg);
  mgr->WithLogger(log).WithKeeperFactory(options.Keepers);
  metrics::SetLogger(log);
  auto meter = metrics::New({metrics::WithServiceName("rezaradi"), metrics::WithPrometheus(),
                             metrics::WithSkipPatternURL("/metrics"), metrics::WithSkipPatternURL("/healthz"),
                             metrics::WithSkipPatternURL("/prometheus/discover"), metrics::WithGoStat()});
  if (!meter) log->Fatal(meter.error());
  auto handles = RegisterMetrics(**meter, g_start, mgr);
  if (!handles) return handles.error();
  // The periodic monitors; each runs on one daemon of the cluster at a time.
  ::vvz::rezaradi::monitor::Options monitorOptions;
  monitorOptions.log = log;
  monitorOptions.processLog = log;
  monitorOptions.jobs.minSync = ::vvz::rezaradi::monitor::MinSyncJob(*meter);
  monitorOptions.jobs.syncPoint = ::vvz::rezaradi::monitor::SyncPointJob();
  monitorOptions.jobs.schemaDump = ::vvz::rezaradi::monitor::SchemaDumpJob();
  monitorOptions.jobs.writeProtection = ::vvz::rezaradi::monitor::WriteProtectionJob();
  auto monitors = std::make_shared<::vvz::rezaradi::monitor::Monitors>(std::move(monitorOptions));
  mgr->WithMonitors(monitors);

  core_::NodeOptions nodeOptions;
  auto state = std::make_shared<core_::NodeState>(*handles, mgr, nodeOptions);
  state->WithLogger(log);

  std::vector<std::string> etcdURLs;
  // Splits the endpoints at commas and skips empty pieces: "a,,b" gives "a" and "b". After the
  // last piece from becomes size + 1, which ends the loop; an empty text runs it once and adds
  // nothing.
  for (size_t from = 0; from <= cfg.StoreConnInfo.Endpoints.size();) {
    size_t comma = cfg.StoreConnInfo.Endpoints.find(',', from);
    if (comma == std::string::npos) comma = cfg.StoreConnInfo.Endpoints.size();
    if (comma > from) etcdURLs.push_back(cfg.StoreConnInfo.Endpoints.substr(from, comma - from));
    from = comma + 1;
  }
  ::vvz::rezaradi::httpapi::Deps httpDeps;
  httpDeps.clusterName = cfg.ClusterName;
  httpDeps.etcdURLs = std::move(etcdURLs);
  // The state owns the servers, so their view of it does not own it; they
  // are stopped before the state goes.
  httpDeps.state = ::vvz::rezaradi::httpapi::NodeViewOf(std::shared_ptr<const core_::NodeState>(std::shared_ptr<void>(), state.get()));
  httpDeps.procMng = ::vvz::rezaradi::httpapi::ServicesOf(mgr);
  httpDeps.keeperStates = mgr->KeeperStates();
  httpDeps.storeConn = std::make_shared<entities::store::ClusterStoreConnInfo>(cfg);
  httpDeps.log = log;
  httpDeps.meter = *meter;
  // The remote-command routes offer to the servers' queue, known once the
  // servers' manager exists (before any server starts).
  auto rpcQueue = std::make_shared<std::optional<core::Channel<core_::RequestRPC>>>();
  // Shared by the routes and by the Processor set further down: a result the event loop stores is
  // the one a later poll by id finds.
  auto rpcResults = ::vvz::rezaradi::commands::NewResults();
  httpDeps.commands = ::vvz::rezaradi::commands::Routes([rpcQueue] { return *rpcQueue; }, rpcResults);
  auto http = std::make_shared<::vvz::rezaradi::httpapi::ManagerHTTP>(std::move(httpDeps));
  *rpcQueue = http->RPCQueue();
  state->WithHTTP(http);
  log->Debugw("rezaradi timers", "retryStoreConnInterval", state->Options().RetryInterval,
              "updateNodeInfoInterval", state->Options().UpdateNodeInfoInterval);

  auto [rootCtx, rootCancel] = core::WithCancel(core::Context::Background());
  core::Error loopResult;
  {
    // The thread must be joined on each way out of this block, since destroying a joinable
    // std::thread terminates the process.
    std::thread signals([ctx = rootCtx, cancel = rootCancel, log] { HandleSignals(ctx, cancel, log); });
    // The group gets its own background context, and its tasks ignore the one it passes them. They
    // watch the captured rootCtx, which is therefore what stops them.
    core::TaskGroup tasks(core::Context::Background());
    StoreProbe probe(*state, core::RealClock(), log);
    tasks.Go([&, ctx = rootCtx](const core::Context&) {
      probe.Run(ctx);
      return core::Error();
    });

    // The HTTP API hands restart requests and remote commands to the loop.
    core::Channel<bool> restart = http->RestartChan();
    core::Channel<core_::RequestRPC> rpc = http->RPCQueue();

    // For failures once the probe and the signal thread run. The cancel has to come first: the
    // probe loops until rootCtx ends, so Wait would otherwise never return. The rest is the same
    // shutdown as at the end of NodeMain.
    auto fail = [&](core::Error err) {
      rootCancel();
      (void)tasks.Wait();
      signals.join();
      http->Stop();
      mgr->Close();
      monitors->Close();
      return err;
    };
    auto store = adapter::etcd::NewStoreFromConnInfo(rootCtx, cfg, log);
    if (!store) return fail(store.error());
    auto cs = cluster::NewClusterStore(cfg, log, *store);
    if (!cs) return fail(cs.error());
    state->WithClusterStore(*cs);
    state->WithRPCManager(std::make_shared<::vvz::rezaradi::commands::Processor>(
        ::vvz::rezaradi::commands::createRPCManager({.log = log, .state = state.get(), .cs = *cs, .procMng = mgr}),
        rpcResults));

    // Execute has already refused an empty name; this covers a direct caller of NodeMain. As tasks
    // are running by now, it leaves through fail.
    if (cfg.ClusterName.empty()) return fail(core::New("invalid value of cluster anme"));
    if (cfg.StoreConnInfo.Endpoints.empty()) return fail(core::New("invalid value of etcd urls"));

    core_::ClusterStorePaths paths(*cs);
    core_::StoreWatcher watcher(*store);
    // The captured references to paths, watcher and the channels stay valid because Wait below
    // returns before the block ends. The loop's error travels in loopResult, which is read only
    // after Wait and so needs no lock.
    tasks.Go([&, ctx = rootCtx, cancel = rootCancel](const core::Context&) {
      loopResult = state->ProcessNodeEvents(ctx, cancel, paths, *state, restart, watcher, rpc, mgr->StopChan());
      return core::Error();
    });
    (void)tasks.Wait();
    signals.join();
  }
  // The servers go first because their handlers use the manager and the state, which must still be
  // there for a request in progress.
  http->Stop();
  mgr->Close();
  monitors->Close();
  return loopResult;
}

int Execute(int argc, const char* const* argv, DaemonOptions options) {
  // Before any thread: every thread inherits the blocked signals.
  BlockSignals();
  cli::Command app{"rezaradi", "Korvane configuration daemon"};
  app.set_version_flag("--version", fmt::format("rezaradi version {}", kVersion));
  app.allow_extras();
  // A false return means the run ends here with the parser's status, as for help or version.
  if (int status = 0; !app.parse(argc, argv, &status)) return status;

  // The logger is created before the settings are read so that a failure to read them can be
  // logged; level and format follow once known. The settings are dereferenced right after the
  // Fatal call, which must therefore not return.
  auto log = logger::structured::NewLogger();
  if (options.DefaultsDir.empty()) options.DefaultsDir = std::string(global::DefaultsDir());
  auto settings = LoadSettings(options.DefaultsDir, options.Env);
  if (!settings) log->Fatal(settings.error());
  if (KnownLevel(settings->LogLevel)) log->SetLevel(settings->LogLevel);
  (void)log->SetFormat(settings->LogFormat == "json" ? "json" : "text");

  if (settings->Store.ClusterName.empty()) log->Fatal("cluster name required");
  if (auto err = NodeMain(*settings, log, options)) {
    log->Error(err);
    return 1;
  }
  return 0;
}

}  // namespace vvz::cmd::rezaradi
