#pragma once
// The high-availability extension's control tool, velhactl, as the keeper
// runs it: "init" turns a stopped, set-up instance into the first node of a
// new group, "add" builds this node as a member of an existing group from
// its leader. Every argument is a word of its own; nothing passes through a
// shell, and velhactl gets no credentials on its command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/user.h"
#include "internal/exec/command.h"

namespace vvz::adapter::velha {

struct InitArgs {
  int64_t NQuorum = 0;
  int64_t MinNodes = 0;
  std::string NodeID;
  std::string VelhaPort;
  std::string Host;
  std::string Port;
  std::optional<uint16_t> SyncStandbysMin;
  std::optional<uint16_t> SyncStandbys;
};

struct AddArgs {
  std::string NodeID;
  std::string VelhaPort;
  std::string Host;
  std::string Port;
  std::string LeaderHost;
  std::string LeaderPort;
  std::string LeaderVelhaPort;
  bool Referee = false;
  bool WithWal = false;
  // Build the follower with the backup utility.
  bool WithTidekeep = false;
};

class Adapter {
 public:
  // execute_dir: the working directory of every run (the keeper's
  // directory); data_dir: the instance's data directory.
  Adapter(exec::CommandFactoryPtr factory, std::string execute_dir, std::string data_dir);

  // The users are accepted and not used.
  core::Error InitLeader(const core::Context& ctx, const InitArgs& args,
                         const std::vector<entities::cluster::User>& users);
  core::Error AddFollower(const core::Context& ctx, const AddArgs& args,
                          const std::vector<entities::cluster::User>& users);

  // The argument lists, without the program.
  std::vector<std::string> InitCommandLine(const InitArgs& args) const;
  std::vector<std::string> AddCommandLine(const AddArgs& args, int processors) const;

 private:
  core::Error run(const core::Context& ctx, std::vector<std::string> args);

  exec::CommandFactoryPtr factory_;
  std::string executeDir_;
  std::string dataDir_;
};

// The number of processors this process may run on (at least 1).
int UsableProcessors();

}  // namespace vvz::adapter::velha
