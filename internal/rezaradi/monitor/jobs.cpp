/*
 * Builds the work of the cluster-wide monitors as job makers, functions that take the cluster
 * store and a logger and return the tact to repeat. What a maker checks fails the registration
 * once, while an error inside the tact goes back to the monitor at each tick. The tacts capture
 * what they need by value, because they outlive the maker's call.
 */
#include "internal/rezaradi/monitor/jobs.h"

#include "internal/cases/minsync/cluster_store.h"
#include "internal/cases/schema/dump/cluster_store.h"
#include "internal/cases/schema/verify/run/run.h"
#include "internal/cases/minsync/minsync.h"
#include "internal/cases/syncpoint/cluster_store.h"
#include "internal/cases/syncpoint/syncpoint.h"
#include "internal/exec/command.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::rezaradi::monitor {

JobMaker MinSyncJob(metrics::MeterPtr meter) {
  // The meter's callbacks may hold the service manager that holds the
  // monitors: a weak reference keeps that from becoming a cycle.
  std::weak_ptr<metrics::Meter> weak = meter;
  return [weak](const cluster::ClusterStorePtr& cs, logger::LoggerPtr log) -> core::Result<TactFn> {
    auto updater = cases::minsync::NewSpecUpdater(cases::minsync::FromClusterStore(cs));
    if (!updater) return core::Fail(updater.error());
    // The meter is locked only while the counter is fetched; the tact keeps the counter and not
    // the meter. A meter that is already gone fails the registration with ErrMeterNotSet.
    auto meter = weak.lock();
    if (!meter) return core::Fail(ErrMeterNotSet);
    auto counter = meter->IntCounter("min_sync_standbys_updates", "min_sync_standbys update counter");
    if (!counter) return core::Fail(counter.error());
    return TactFn([u = *updater, c = *counter, log](const core::Context& ctx) {
      u->WithCounter(c).WithLogger(log);
      return u->Exec(ctx);
    });
  };
}

JobMaker SyncPointJob() {
  return [](const cluster::ClusterStorePtr& cs, logger::LoggerPtr log) -> core::Result<TactFn> {
    auto view = cases::syncpoint::FromClusterStore(cs);
    if (!view) return core::Fail(ErrStoreNotSet);
    // The tact sets the logger on the command through this shared pointer, as a lambda's own
    // captures are const. The silent logger stays in place when the registration brings none.
    auto cmd = std::make_shared<cases::syncpoint::Command>(cases::syncpoint::Command{view, logger::silent::New()});
    return TactFn([cmd, log](const core::Context& ctx) {
      if (log) cmd->log = log;
      return cmd->Exec(ctx);
    });
  };
}

JobMaker SchemaDumpJob() {
  return [](const cluster::ClusterStorePtr& cs, logger::LoggerPtr log) -> core::Result<TactFn> {
    if (!cs) return core::Fail(ErrStoreNotSet);
    auto [ctx, span] = tracing::Start(core::Context::Background());
    tracing::SpanEnd end(span);
    // The tact logs a failed dump without a check for null, so a missing logger is replaced here.
    if (!log) log = logger::silent::New();
    return TactFn([cs, log](const core::Context& parent) -> core::Error {
      auto [ctx, span] = tracing::Start(parent);
      tracing::SpanEnd end(span);
      // A failed check means no dump this tact.
      if (auto err = cases::schema::verify::run::Verify(ctx, cs, log)) return span->SetError(err);
      // A new dump is built for each tact, so no dump state is carried from one tick to the next.
      auto dump = cases::schema::dump::New(cases::schema::dump::FromClusterStore(cs), exec::NewFactory());
      if (auto err = dump->WithLogger(log).WithSilentMode(true).Exec(ctx)) {
        log->Errorw("korvane schema dump failed", "error", err);
        return span->SetError(err);
      }
      return {};
    });
  };
}

}  // namespace vvz::rezaradi::monitor
