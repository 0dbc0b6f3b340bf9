#pragma once
// The daemon's table of remote commands, as start-up builds it:
// "pg_fixity_audit", "replica.reinit" and "set.log.params".

#include <memory>

#include "internal/adapter/resolver/resolver.h"
#include "internal/cluster/store.h"
#include "internal/logger/logger.h"
#include "internal/rezaradi/commands/queue.h"
#include "internal/rezaradi/node_state.h"
#include "internal/rezaradi/service_manager.h"

namespace vvz::rezaradi::commands {

inline constexpr const char* kMethodFixityAudit = "pg_fixity_audit";
inline constexpr const char* kMethodReplicaReinit = "replica.reinit";
inline constexpr const char* kMethodSetLogParams = "set.log.params";

struct TableDeps {
  logger::LoggerPtr log;
  // Not owned: the node state outlives the event loop that runs commands.
  NodeState* state = nullptr;
  cluster::ClusterStorePtr cs;
  rezaradi::ManagerPtr procMng;
};

// The cluster store as the re-initialisation reads it.
std::shared_ptr<class ReinitStore> ReinitStoreOf(cluster::ClusterStorePtr cs);

// The table with its three entries.
ManagerPtr createRPCManager(const TableDeps& deps);

}  // namespace vvz::rezaradi::commands
