// Waits for replication groups: a writable primary (optionally showing a
// state the caller's query tests for), and the high-availability
// extension's leader and followers.

#include "internal/cluster/waits.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/cluster/store.h"
#include "internal/tracing/span.h"

namespace vvz::cluster {

namespace {

// PostgreSQL reports true for recovery on a standby, so the negated answer is true on a primary.
constexpr const char* kWritableQuery = "select not pg_is_in_recovery()";
// Gives no row when no node's id equals its leader_id. The scan then fails, and the check reports
// a query error instead of an unexpected state.
constexpr const char* kLeaderQuery = "SELECT online, state FROM velha.status_v WHERE id=leader_id";
constexpr const char* kFollowersQuery = "SELECT id, online, state FROM velha.status_v WHERE id!=leader_id";

// These helpers fix what a step can tell the wait: not done, with a text or an error, means try
// again; done with an error ends the wait as failed; done without one ends it well.
waiting::TactResult notDone(std::string_view message) {
  return {.done = false, .message = std::string(message), .err = {}};
}
waiting::TactResult notDone(core::Error err) { return {.done = false, .message = {}, .err = std::move(err)}; }
waiting::TactResult failed(core::Error err) { return {.done = true, .message = {}, .err = std::move(err)}; }
waiting::TactResult done() { return {.done = true, .message = std::string(waits::kStatusSuccess), .err = {}}; }

}  // namespace

namespace waits {

waiting::TactResult CheckQuery(const core::Context& ctx, pg::connect::DML& conn, std::string_view checkQuery,
                               const pg::connect::Args& args) {
  bool writable = false;
  // An error here is reported with the same text as a standby, so in both cases the wait simply
  // tries again.
  if (auto err = conn.QueryRow(ctx, kWritableQuery).Scan(writable); err || !writable) {
    return notDone(kStatusInRecovery);
  }
  if (checkQuery.empty()) return done();
  bool ok = false;
  // A check query that fails, such as SELECT 1/0, returns its error and not the "apply
  // configuration" text. The caller therefore doesn't take it as a sign that the configuration is
  // still pending.
  if (auto err = conn.QueryRow(ctx, checkQuery, args).Scan(ok)) return notDone(err);
  if (ok) return done();
  return notDone(kStatusApplyConfiguration);
}

core::Error CheckLeaderRWState(const core::Context& ctx, pg::connect::Connect& conn) {
  bool online = false;
  std::string state;
  if (auto err = conn.QueryRow(ctx, kLeaderQuery).Scan(online, state)) {
    return core::Errorw(err, "query leader state error: {}", err);
  }
  // Both parts are needed: a leader that is online but in state LEADER_RO is refused, and so is
  // one marked LEADER_RW that is offline.
  if (online && state == entities::keeper::StateLeaderRW.String()) return {};
  return core::Errorf("unexpected leader state: host={}, online={}, state={}", conn.Config().Host, online, state);
}

// Stops at the first node that doesn't fit and names it in the error. With no other node the query
// gives no rows, and the check passes.
core::Error CheckFollowersState(const core::Context& ctx, pg::connect::Connect& conn) {
  auto rows = conn.Query(ctx, kFollowersQuery);
  if (!rows) return core::Errorw(rows.error(), "query followers state error: {}", rows.error());
  // Closes the rows on every way out, including the early returns inside the loop. It is declared
  // after the rows and so is destroyed before them.
  struct CloseRows {
    pg::connect::Rows& rows;
    ~CloseRows() { rows.Close(); }
  } closer{**rows};
  while ((*rows)->Next()) {
    int64_t id = 0;
    bool online = false;
    std::string state;
    if (auto err = (*rows)->Scan(id, online, state)) {
      return core::Errorw(err, "scan followers state error: {}", err);
    }
    if (!online || !FollowerStates().contains(entities::keeper::InstantState(state))) {
      return core::Errorf("unexpected follower state: host={}, id={}, online={}, state={}", conn.Config().Host, id,
                          online, state);
    }
  }
  // The loop also ends when reading breaks off. Without this check, followers that were not read
  // would count as good.
  if (auto err = (*rows)->Err()) return core::Errorw(err, "followers rows error: {}", err);
  return {};
}

}  // namespace waits

// Each wait gets a fresh object, since the callers add their own tasks to it.
waiting::Waiting ClusterStore::newWaiting() const {
  waiting::Waiting w;
  w.WithCheckInterval(waitInterval_).WithLogger(log_).WithIndicatorLevels({"debug", "info"});
  return w;
}

// Zero or a negative interval becomes one second, which keeps the polling from running without a
// pause; 20 ms is taken as it is.
ClusterStore& ClusterStore::WithWaitInterval(core::Duration interval) {
  waitInterval_ = interval > core::Duration() ? interval : core::Duration(std::chrono::seconds(1));
  return *this;
}

core::Error ClusterStore::WaitRepGroupGoingOnline(const core::Context& ctx, const ClusterData& data,
                                                  const RepGroup& group, std::string_view checkQuery) {
  return waits::WaitRepGroupGoingOnline(ctx, *this, data, group, checkQuery, {}, newWaiting());
}

namespace waits {

// Each pass looks up the primary, connects, runs CheckQuery and closes the connection. A missing
// primary, a failed connection or an unfinished check leads to another pass, while any other
// lookup failure or a missing connector ends the wait at once.
core::Error WaitRepGroupGoingOnline(const core::Context& parent, ClusterStore& cs, const ClusterData& data,
                                    const RepGroup& group, std::string_view checkQuery,
                                    const pg::connect::Args& args, waiting::Waiting w) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"shard", group.MarloName}});

  // Set when the check query answered that the configuration is not
  // applied yet; cleared by a failed connection attempt.
  auto configPending = std::make_shared<std::atomic<bool>>(false);
  const std::string query(checkQuery);
  // The group, query and arguments are copied into the step, but the store and the cluster data
  // are held by reference and must outlive the wait.
  auto step = [&cs, &data, group, query, args, configPending](const core::Context& tctx) -> waiting::TactResult {
    // Chooses the error for a context that has ended: if the last sign was a pending
    // configuration, that is the more useful answer than the bare context error.
    auto ended = [&]() {
      if (configPending->load()) return failed(ErrConfigNotChanged);
      return failed(tctx.Err());
    };
    if (tctx.Err()) return ended();
    auto connstr = cs.GetConnstrWithPriority(tctx, group, data);
    if (!connstr) {
      if (core::Is(connstr.error(), ErrMasterNotFound)) return notDone(connstr.error());
      return failed(core::Errorw(connstr.error(), "failed to check connstring of new rg: {}", connstr.error()));
    }
    auto connector = cs.GetConnector();
    if (!connector) return failed(core::Errorw(ErrInvalidParam, "no database connector: {}", ErrInvalidParam));
    auto conn = connector->NoLogger()->Connect(tctx, connstr->first);
    if (!conn) {
      // An attempt cut short by the caller's own deadline says nothing
      // about the instance.
      if (tctx.Err()) return ended();
      // With SELECT false followed by refused connections, the wait must end with the deadline
      // error, because the instance can no longer be said to lack the configuration.
      configPending->store(false);
      return notDone(conn.error());
    }
    auto result = CheckQuery(tctx, **conn, query, args);
    (void)(*conn)->Close(tctx);
    // Only a plain false from the check query sets the flag. A standby or a failing query leaves
    // it as it was.
    if (!result.done && !result.err && result.message == kStatusApplyConfiguration) {
      configPending->store(true);
    }
    return result;
  };
  const std::string name = fmt::format("Waiting for repgroup {} going online", group.MarloName);
  w.WithTask(waiting::NewTask([name] { return name; }, step));
  auto err = w.Start(ctx);
  // The deadline can also surface from the wait itself and not from a step, so the same
  // translation is made here. A cancellation returned by the wait stays a cancellation.
  if (err && core::Is(err, core::ErrDeadlineExceeded) && configPending->load()) {
    return span->SetError(ErrConfigNotChanged);
  }
  return span->SetError(err);
}

}  // namespace waits

// Adds one task per group and returns the outcome of them all. Every pass opens a new connection,
// so the check sees whichever node is found at that moment.
core::Error ClusterStore::waitVelhaState(const core::Context& ctx, const ClusterData& data,
                                         const std::vector<RepGroup>& groups, std::string_view nameFormat,
                                         VelhaCheck check) {
  auto w = newWaiting();
  // One stability counter per group, touched only by that group's step.
  auto counters = std::make_shared<std::vector<int>>(groups.size(), 0);
  for (size_t i = 0; i < groups.size(); ++i) {
    const RepGroup group = groups[i];
    // The format arrives as a parameter, so fmt can't check it at compile time. It needs a single
    // placeholder, for the group's name.
    std::string name = fmt::format(fmt::runtime(nameFormat), group.MarloName);
    auto step = [this, &data, group, i, counters, check](const core::Context& tctx) -> waiting::TactResult {
      if (tctx.Err()) return failed(tctx.Err());
      auto conn = GetVelhaConnection(tctx, group, data);
      if (!conn) return notDone(conn.error());
      auto err = check(tctx, **conn);
      (void)(*conn)->Close(tctx);
      int& counter = (*counters)[i];
      // Counting starts at 0. The first seven good checks raise it to 7 and report stabilization,
      // and the eighth finds 7 and finishes. A bad check after five good ones sets it back to 0,
      // so eight more are needed.
      if (err) {
        counter = 0;
        return notDone(err);
      }
      if (counter == waits::kStablePasses) return done();
      ++counter;
      return notDone(waits::kStatusStabilization);
    };
    w.WithTask(waiting::NewTask([name] { return name; }, step));
  }
  return w.Start(ctx);
}

core::Error ClusterStore::WaitLeaderRWState(const core::Context& parent, const ClusterData& data,
                                            const std::vector<RepGroup>& groups) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // Records the outcome on the span and hands the same error back to the caller.
  return span->SetError(
      waitVelhaState(ctx, data, groups, "Waiting for Velha leaders of {} to become online", waits::CheckLeaderRWState));
}

core::Error ClusterStore::WaitFollowersState(const core::Context& parent, const ClusterData& data,
                                             const std::vector<RepGroup>& groups) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  return span->SetError(
      waitVelhaState(ctx, data, groups, "Waiting for followers of {} to become online", waits::CheckFollowersState));
}

}  // namespace vvz::cluster
