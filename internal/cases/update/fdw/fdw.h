#pragma once
// The foreign-server options update: every replication group reaches every
// other one through a foreign server "korvane_rg_<id>"; its options (the
// other group's current primary, the option template's foreign-server
// options, the cluster's FDWOptions and the global tables) are set anew on
// every group in one distributed transaction ended by two-phase commit, so
// that every group gets the new options or none does.
//
//   fdw::Case c(store, provider);
//   c.WithLogger(log);
//   auto err = c.Exec(ctx);                      // the whole update
//   auto err = c.PartUpdate(ctx, id, groups, data, tx);  // one group, inside the caller's transaction

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/param_provider.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"
#include "internal/pg/connstr.h"

namespace vvz::cases::update::fdw {

using entities::cluster::ClusterData;
using entities::cluster::ParamProvider;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;
// An open coordinator transaction; its owner ends it and closes it.
using CoordinatorTx = std::shared_ptr<pg::connect::TinyTx>;
using ParamProviderPtr = std::shared_ptr<const ParamProvider>;

// The store operations the update needs.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  // Commits the coordinator transaction (when given), then the prepared
  // transaction of gid on every group.
  virtual core::Error CommitTx(const core::Context& ctx, const ClusterData& data, const CoordinatorTx& tx,
                               std::string_view gid) = 0;
  // The global tables as the servers' "relations" option.
  virtual core::Result<std::string> FormRelationsOpt(const core::Context& ctx) = 0;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  // A connection to the group's primary as the admin user.
  virtual core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData& data) = 0;
  // The connection parameters of the group's primary for the admin user,
  // overlaid with the cluster's FDWOptions.
  virtual core::Result<pg::ConnParams> GetConnstrMap(const core::Context& ctx, const RepGroup& group,
                                                     const ClusterData& data) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
  virtual core::Result<std::pair<CoordinatorTx, std::string>> GetTwophaseGID(const core::Context& ctx) = 0;
  virtual core::Error RollbackTx(const core::Context& ctx, const ClusterData& data, const CoordinatorTx& tx,
                                 std::string_view gid) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

// "korvane_rg_<id>".
std::string ServerName(int rgID);

class Case {
 public:
  Case(ClusterStorePtr cs, ParamProviderPtr provider);
  // A null logger changes nothing.
  Case& WithLogger(logger::LoggerPtr log);

  core::Error Exec(const core::Context& ctx);
  // Inside the caller's open transaction on the primary of group rgID:
  // locks the foreign-server rows, then clears and re-sets the options of
  // the server of every other group of groups. Neither prepares, commits
  // nor rolls back: the caller ends the transaction. Locks not granted
  // within lockTimeout fail it, naming the transactions left prepared on
  // the group (a part of an earlier update whose end nobody learnt holds
  // the rows until it is finished).
  core::Error PartUpdate(const core::Context& ctx, int rgID, const RepGroups& groups, const ClusterData& data,
                         pg::connect::DML& tx);

 private:
  core::Error groupStep(const core::Context& ctx, int rgID, const RepGroup& group, const RepGroups& groups,
                        const ClusterData& data, std::string_view gid);
  // The lock failure with the global ids left prepared on the group.
  core::Error lockFailure(const core::Context& ctx, const RepGroup& group, const ClusterData& data, core::Error err);
  core::Error alterFDWServer(const core::Context& ctx, int otherID, const RepGroups& groups, const ClusterData& data,
                             pg::connect::DML& tx, std::string_view onShard);

  ClusterStorePtr cs_;
  ParamProviderPtr provider_;
  logger::LoggerPtr log_;
};

// How long PartUpdate waits for the foreign-server rows (tests shorten it).
inline core::Duration lockTimeout = core::Second * 30;

// The pause between two attempts of CommitPrepared (tests shorten it).
inline core::Duration commitRetryPause = core::Second * 2;
inline constexpr int kCommitAttempts = 3;

// The decided end of a two-phase transaction whose groups have all
// prepared: the coordinator commits first; then every group's prepared
// transaction is committed, up to three attempts over the groups, since the
// decision is made and a group left prepared would keep its locks. A
// coordinator failure and the last attempt's failure (which names the
// global id and the groups left prepared) come back as "failed to commit
// tx: %w".
core::Error CommitPrepared(const core::Context& ctx, ClusterStore& cs, const ClusterData& data,
                           const CoordinatorTx& tx, std::string_view gid, const logger::LoggerPtr& log);

// Rolls the two-phase transaction back on every group; a failure is only
// logged (Warn "rollback tx error"), the caller returns its own error.
void RollbackPrepared(const core::Context& ctx, ClusterStore& cs, const ClusterData& data, const CoordinatorTx& tx,
                      std::string_view gid, const logger::LoggerPtr& log);

// Closes a connection on every way out of a scope.
struct ConnCloser {
  const core::Context& ctx;
  pg::connect::ConnectPtr conn;
  ~ConnCloser() {
    if (conn) (void)conn->Close(ctx);
  }
};

// Closes the coordinator transaction on every way out of a scope.
struct TxCloser {
  const core::Context& ctx;
  CoordinatorTx tx;
  ~TxCloser() {
    if (tx) (void)tx->Close(ctx);
  }
};

}  // namespace vvz::cases::update::fdw
