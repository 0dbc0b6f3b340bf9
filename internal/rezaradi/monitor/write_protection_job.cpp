/*
 * Builds the tact that asks every replication group, one after another, to lift write blocks left
 * by moves that are gone. The maker checks the store and prepares the connector once at
 * registration; the tact then reads the connection strings anew on each run, so changed groups are
 * picked up. A group that fails is noted and the rest are still visited.
 */
#include <string>
#include <vector>

#include "internal/pg/connect/conn.h"
#include "internal/rezaradi/monitor/jobs.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::rezaradi::monitor {
namespace {

// A group that stopped answering ends the statement within seconds.
constexpr const char* kConnOptions =
    " connect_timeout=5 keepalives=1 keepalives_idle=5 keepalives_interval=2 keepalives_count=2 tcp_user_timeout=10000";

core::Error LiftOnGroup(const core::Context& ctx, pg::connect::Connector& connector, int rgid,
                        const std::string& connstr, logger::Logger& log) {
  // The options are appended after a space, so the connection string must be in key=value form,
  // not a URI.
  auto conn = connector.Connect(ctx, connstr + kConnOptions);
  if (!conn) return core::Errorw(conn.error(), "replication group {}: {}", rgid, conn.error());
  std::vector<std::string> lifted;
  // The query does the lifting itself and returns the partitions it lifted. Its error is kept
  // until the connection has been closed.
  auto err = (*conn)->Select(ctx, lifted, "select korvane.lift_stale_write_protection()");
  (void)(*conn)->Close(ctx);
  if (err) return core::Errorw(err, "replication group {}: {}", rgid, err);
  for (const auto& part : lifted)
    log.Warnw("lifted the write protection of a partition whose move is gone", "rgid", rgid, "partition", part);
  return {};
}

}  // namespace

JobMaker WriteProtectionJob() {
  return [](const cluster::ClusterStorePtr& cs, logger::LoggerPtr log) -> core::Result<TactFn> {
    if (!cs) return core::Fail(ErrStoreNotSet);
    if (!log) log = logger::silent::New();
    auto connector = pg::connect::NewConnector(log)->NoLogger();
    // Captured by value, so store, logger and connector live as long as the tact.
    return TactFn([cs, log, connector](const core::Context& parent) -> core::Error {
      auto [ctx, span] = tracing::Start(parent);
      tracing::SpanEnd end(span);
      auto connstrs = cs->GetConnstrs(ctx);
      if (!connstrs) return span->SetError(connstrs.error());
      std::vector<core::Error> failures;
      for (const auto& [rgid, connstr] : *connstrs) {
        if (auto err = LiftOnGroup(ctx, *connector, rgid, connstr, *log)) {
          log->Warnw("could not look for write protection left by moves", "rgid", rgid, "error", err);
          failures.push_back(err);
        }
      }
      if (failures.empty()) return {};
      // Joined, so the tact's error names every group that failed, not just the first.
      return span->SetError(core::Join(failures));
    });
  };
}

}  // namespace vvz::rezaradi::monitor
