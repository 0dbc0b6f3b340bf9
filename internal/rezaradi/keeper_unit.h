#pragma once
// What the service manager needs of a keeper, and the factory that builds
// one. The daemon's program fills the factory with the instance keeper;
// tests fill it with keepers of their own.

#include <functional>
#include <memory>

#include "internal/adapter/os/manager.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/exec/command.h"
#include "internal/keeper/config.h"
#include "internal/keeper/keeper_states.h"
#include "internal/keeper/store.h"
#include "internal/logger/logger.h"

namespace vvz::rezaradi {

class KeeperUnit {
 public:
  virtual ~KeeperUnit() = default;
  // Runs until the context ends (or the keeper gives up by itself); on
  // return nothing of the keeper works on its directory any more and its
  // lock file is released.
  virtual void Start(const core::Context& ctx, std::shared_ptr<keeper::KeeperStates> states) = 0;
  // Takes over a changed configuration; a failure keeps the previous one.
  virtual core::Error ApplyConfig(keeper::Config cfg) = 0;
  virtual void ResetErrors() = 0;
};
using KeeperUnitPtr = std::shared_ptr<KeeperUnit>;

// Builds a keeper from its configuration; the keeper takes the lock file
// of its directory before it is returned.
using KeeperFactory = std::function<core::Result<KeeperUnitPtr>(
    keeper::Config cfg, keeper::StorePtr store, exec::CommandFactoryPtr commands, logger::LoggerPtr log,
    adapter::os::ManagerPtr osm)>;

}  // namespace vvz::rezaradi
