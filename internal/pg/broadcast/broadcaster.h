#pragma once
// Broadcaster: runs statements on every replication group at once (or on a
// chosen set of groups), one connection and one worker thread per group,
// and ends the work with a plain commit on every group or with a two-phase
// commit decided by one coordinator transaction.
//
//   auto bc = NewBroadcaster(ctx, store, {WithLogger(log)});
//   if (!bc) return bc.error();
//   (*bc)->Begin(ctx);
//   (*bc)->Exec(ctx, "update t set x = $1", {42});
//   if (auto err = (*bc)->Status(ctx)) ...;   // every group ran it
//   auto err = (*bc)->Commit(ctx, /*twoPhase=*/true);
//   (*bc)->Close();
//
// Begin and Exec return as soon as the request is queued for every worker
// (all groups start on it at once); a
// failure on a group is kept by that group's worker (later statements are
// skipped there) and reported by the next Status, Query or Commit. One
// caller at a time; Close is idempotent and also runs on destruction.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/logger/logger.h"
#include "internal/pg/broadcast/store.h"
#include "internal/pg/connect/connect.h"

namespace vvz::pg::broadcast {

// One row: the column values as text in column order, NULL as no value.
using RowValues = std::vector<std::optional<std::string>>;
using QueryRows = std::vector<RowValues>;
// Group id to the rows that group returned.
using GroupRows = std::map<int, QueryRows>;

// What Query gives: every group's rows, and the failure of the groups that
// failed. A failed group still appears in Rows, with one row of one column
// holding its error text, so that its output can be shown beside the
// others; Err then names every failed group.
struct QueryResult {
  GroupRows Rows;
  core::Error Err;
};

inline const core::Error ErrInvalidClusterStore = core::Sentinel("invalid cluster store value");
inline const core::Error ErrInvalidLogger = core::Sentinel("invalid logger value");
inline const core::Error ErrInvalidRepGroups = core::Sentinel("invalid replication groups value");
inline const core::Error ErrInvalidClusterData = core::Sentinel("invalid cluster data");
// Prepare without Begin.
inline const core::Error ErrNoOpenTransaction = core::Sentinel("no open transaction");
// Commit prepared or rollback prepared of an identifier the worker did not prepare.
inline const core::Error ErrNoPreparedTransaction = core::Sentinel("no prepared transaction");
// A single-group operation for a group the broadcaster does not serve.
inline const core::Error ErrUnknownRepGroup = core::Sentinel("unknown repgroup");
// An operation after Close.
inline const core::Error ErrClosed = core::Sentinel("broadcaster is closed");

class Broadcaster {
 public:
  virtual ~Broadcaster() = default;

  // Starts a transaction on every group.
  virtual void Begin(const core::Context& ctx) = 0;
  // Stops every worker and closes its connection (an open transaction ends
  // with it, uncommitted); later calls do nothing.
  virtual void Close() = 0;
  // Ends the transaction on every group. Plain: each group commits on its
  // own, a failed group rolls back, and the last failure is returned.
  // Two-phase: every group prepares under one identifier and the
  // coordinator transaction decides; a failure before that decision leaves
  // no group changed.
  virtual core::Error Commit(const core::Context& ctx, bool twoPhase) = 0;
  virtual void Exec(const core::Context& ctx, std::string_view query, const connect::Args& args = {}) = 0;
  virtual QueryResult Query(const core::Context& ctx, std::string_view query, const connect::Args& args = {}) = 0;
  // The single-group forms serve one group of the broadcaster's; for any
  // other id SingleExec logs and does nothing, the others fail with
  // ErrUnknownRepGroup.
  virtual void SingleExec(const core::Context& ctx, int rgID, std::string_view query,
                          const connect::Args& args = {}) = 0;
  virtual core::Result<QueryRows> SingleQuery(const core::Context& ctx, int rgID, std::string_view query,
                                              const connect::Args& args = {}) = 0;
  // The group's first failure, or none.
  virtual core::Error SingleStatus(const core::Context& ctx, int rgID) = 0;
  // Waits until every group has done every earlier request; the failure of
  // the group whose report came last among the failed ones, or none.
  virtual core::Error Status(const core::Context& ctx) = 0;
  // The ids of the groups served, ascending.
  virtual std::vector<int> GroupIDs() const = 0;
};
using BroadcasterPtr = std::shared_ptr<Broadcaster>;

// Construction settings, changed by options.
struct Settings {
  core::Duration connectTimeout = std::chrono::seconds(30);
  logger::LoggerPtr log;
  std::optional<RepGroups> rgs;
  std::optional<ClusterData> cldata;
  std::string dbName;
};

using Option = std::function<core::Error(Settings&)>;

// How long the workers may take to connect (default 30 s).
Option WithInitTimeout(core::Duration d);
// Fails with ErrInvalidLogger for a null logger.
Option WithLogger(logger::LoggerPtr log);
// The groups to serve instead of every group of the store; fails with
// ErrInvalidRepGroups when given none.
Option WithRepGroups(std::optional<RepGroups> groups);
// The cluster document to connect with instead of the stored one; fails
// with ErrInvalidClusterData when given none.
Option WithClusterData(std::optional<ClusterData> data);
// The database to connect to on every group; empty keeps the store's choice.
Option WithDBName(std::string name);

// Connects one worker per group within the init timeout. Fails with
// ErrInvalidClusterStore, an option's error, "broadcaster get cluster data
// error: %w", "broadcaster get replication groups error: %w", the context's
// error, or the first "connect repgroup %d (%s) error: %w"; whatever was
// started is stopped and closed before a failure is returned.
core::Result<BroadcasterPtr> NewBroadcaster(const core::Context& ctx, ClusterStorePtr store,
                                            const std::vector<Option>& options = {});

}  // namespace vvz::pg::broadcast
