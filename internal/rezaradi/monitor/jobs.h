#pragma once
// The work of the cluster-wide monitors that this build has, as the
// monitors register it (monitors.h, Jobs).

#include "internal/metrics/meter.h"
#include "internal/rezaradi/monitor/monitors.h"

namespace vvz::rezaradi::monitor {

inline const core::Error ErrMeterNotSet = core::Sentinel("meter not set");

// "min-sync-monitor": each registration builds the synchronous-standby
// adjustment over the cluster store and the counter
// "min_sync_standbys_updates" of the meter; each tact hands both the
// counter and the manager's logger and runs one pass.
JobMaker MinSyncJob(metrics::MeterPtr meter);

// "sync-point-monitor": each registration builds the syncpoint command
// over the cluster store; each tact gives it the manager's logger and
// records one cluster-wide syncpoint.
JobMaker SyncPointJob();

// "korvane-schema-dump-monitor": each tact runs every schema check over
// the cluster and, when all passed, dumps the extension's metadata schema
// of every group into the store (silently: no progress display).
JobMaker SchemaDumpJob();

// "write-protection-monitor": each tact asks the primary of every group to
// lift the write protection of the partitions it holds whose move job is
// gone (the tool was killed during a move's write block), and logs each
// partition it lifted. A group that does not answer is logged and the
// others are still asked.
JobMaker WriteProtectionJob();

}  // namespace vvz::rezaradi::monitor
