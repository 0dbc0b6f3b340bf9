#pragma once
// The cluster-work frame: every command that touches the cluster runs its
// work inside ClusterWork. The frame connects to the store, refuses a
// stopped cluster (unless the command may run on one), takes the cluster
// metadata lock (unless the command is exempt), runs the work, records the
// command in the command history whatever the result (unless exempt), and
// after a success runs one follow-up: the schema dump or the keeper-error
// reset. SIGINT, SIGTERM and SIGQUIT cancel the work's context; a fault
// (an exception) inside the work becomes the error "panic=<what>". The
// lock is released on every way out.
//
// What applies to a command is decided by its path ("vivevezazo nodes
// add") in the lists below.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/cluster/store.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/store/store.h"
#include "internal/logger/logger.h"

namespace vvz::cmd {

using WorkFunc = std::function<core::Error(const core::Context& ctx, const cluster::ClusterStorePtr& store)>;

inline const core::Error ErrClusterStopped = core::Sentinel("cluster is stopped");

// The five lists, full paths.
const std::set<std::string>& StoppedClusterCommands();
const std::set<std::string>& NoLockCommands();
const std::set<std::string>& NoHistoryCommands();
const std::set<std::string>& ResetErrorsCommands();
const std::set<std::string>& SchemaDumpCommands();

// Follow-ups after a successful command, wired by the subsystems that
// provide them; an unset one is skipped.
using FollowUp =
    std::function<core::Error(const core::Context& ctx, const cluster::ClusterStorePtr& store, logger::LoggerPtr log)>;
// The dump of the extension's metadata schema of every group into the store.
void SetSchemaDump(FollowUp dump);
// The reset of the keepers' errors through the node daemons.
void SetResetErrors(FollowUp reset);

// What a work returns when it ends with nothing done (a "no" to its
// question): the run is a success, recorded as one, and no follow-up runs.
inline const core::Error ErrNothingDone = core::Sentinel("nothing done");

core::Error ClusterWork(const core::Context& ctx, const entities::store::ClusterStoreConnInfo* cfg,
                        logger::LoggerPtr log, const WorkFunc& work);

// The store adapter over a new etcd client for the settings.
core::Result<cluster::StorePtr> CreateEtcdClient(const core::Context& ctx,
                                                 const entities::store::ClusterStoreConnInfo* cfg,
                                                 logger::LoggerPtr log);

// Appends the history record of this run ("ERROR" when err is set).
core::Error AddCommandToHistory(const core::Context& ctx, cluster::ClusterStore& store, const core::Error& err);

// The record of this run as the history keeps it.
cluster::CommandResult MakeCommandResult(const core::Error& err);

}  // namespace vvz::cmd
