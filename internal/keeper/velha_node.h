#pragma once
// The keeper's side of its velha node: the node's files (rewritten after a
// restore so that they describe this node as a group of one) and the two
// reconciliations the leader's keeper runs on every step, the group's
// quorum and the minimum of synchronous standbys.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/keeper/keeper_info.h"
#include "internal/entities/keeper/parameters.h"
#include "internal/keeper/config.h"
#include "internal/keeper/pgmanager/manager.h"
#include "internal/logger/logger.h"

namespace vvz::keeper {

using entities::keeper::InstantStatus;
using entities::keeper::ParameterMap;
using entities::keeper::StatusConfig;
using entities::keeper::Membership;

// What the reconciliations ask of the instance manager.
class VelhaGroup {
 public:
  virtual ~VelhaGroup() = default;
  virtual core::Result<InstantStatus> GetVelhaStatus(const core::Context& ctx, int64_t node_id) = 0;
  virtual core::Result<StatusConfig> GetVelhaStatusConfig(const core::Context& ctx, const std::string& host,
                                                          const std::string& port) = 0;
  virtual core::Result<Membership> GetVelhaMembership(const core::Context& ctx, const std::string& host,
                                                      const std::string& port, int64_t node_id) = 0;
  virtual core::Result<std::vector<InstantStatus>> GetVelhaFollowersStatuses(const core::Context& ctx) = 0;
  virtual core::Error SetNQuorumAndMinNodes(const core::Context& ctx, int64_t nquorum, int64_t minnodes) = 0;
  virtual core::Error SetVelhaSyncStandbysMin(const core::Context& ctx, int64_t min) = 0;
  virtual core::Result<ParameterMap> CurrentVelhaConfig(const core::Context& ctx) = 0;
};

// The instance manager behind that view.
std::unique_ptr<VelhaGroup> ManagerVelhaGroup(pgmanager::ManagerPtr pgm);

// The node file's text of this node alone: its id, address and ports.
core::Result<std::string> GroupOfOneText(const Config& cfg);

// The text followed by "crc=N\n", N the CRC-32C of the text in decimal.
std::string signVelhaData(const std::string& text);
// The NUL bytes that end a velha file: to a multiple of 16, then 16 more.
std::string padVelhaData(const std::string& signed_text);

// Files below the instance data directory.
class VelhaNodeFiles {
 public:
  VelhaNodeFiles(adapter::os::ManagerPtr osm, logger::LoggerPtr log, std::string data_dir)
      : osm_(std::move(osm)), log_(std::move(log)), dataDir_(std::move(data_dir)) {}

  // pg_velha/velha.conf: this node alone.
  core::Error WriteVelhaConf(const Config& cfg);
  // pg_velha/velha.state: node_id and leader_id name this node.
  core::Error UpdateVelhaState(const Config& cfg);
  // postgresql.velha.conf: the node's own values in the named lines.
  core::Error PreprocessPgVelhaConf(const Config& cfg);
  // pg_velha/velha.conf of a leader whose address or ports changed while
  // it was down: its own member line names the new ones under the next
  // version, so that its followers take the list (and follow the leader's
  // line) again. Nothing changes on a follower: its list is its leader's.
  core::Error MoveLeaderLine(const Config& cfg);

  // Appends the NUL bytes and writes the file whole (0600 when new).
  core::Error writeVelhaFile(const std::string& path, const std::string& text);

 private:
  core::Result<std::string> readVelhaFile(const std::string& path);

  adapter::os::ManagerPtr osm_;
  logger::LoggerPtr log_;
  std::string dataDir_;
};

// Brings the group's quorum and minimum node count to the configuration's
// once every follower is in state FOLLOWER; only on the leader.
core::Error updateVelhaConfig(const core::Context& ctx, VelhaGroup& velha, const Config& cfg, int64_t node_id,
                              logger::Logger& log);
// Brings velha's minimum of synchronous standbys to the shard's stored
// minSynchronousStandbys; only on the leader.
core::Error MinSyncStandbyUpdate(const core::Context& ctx, VelhaGroup& velha, const Config& cfg,
                                 std::optional<uint16_t> min_sync, logger::Logger& log);

}  // namespace vvz::keeper
