#pragma once
// Point-in-time restore of a group's leader: what it needs of the instance
// manager, and the recovery options it hands to it.

#include <memory>
#include <optional>

#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/entities/shard/shard_spec.h"
#include "internal/keeper/pgmanager/manager.h"

namespace vvz::keeper {

// Failed restores in a row after which a keeper stops trying.
inline constexpr int64_t kRecoveryCounterLimit = 5;
inline const core::Error ErrRecoveryCounterLimit = core::Sentinel("recovery counter limit exceeded");

class InitPITRManager {
 public:
  virtual ~InitPITRManager() = default;
  virtual core::Error RemoveAll(const core::Context& ctx) = 0;
  virtual core::Error Restore(const core::Context& ctx, const std::string& command,
                              pgmanager::RestoreFailure on_failure) = 0;
  virtual void SetParameters(pgmanager::Parameters parameters) = 0;
  virtual void SetRecoveryOptions(std::optional<pgmanager::RecoveryOptions> options) = 0;
  virtual core::Error StartTmpMerged(const core::Context& ctx) = 0;
  virtual core::Error StopIfStarted(const core::Context& ctx, bool fast) = 0;
  virtual core::Error WaitReady(const core::Context& ctx, core::Duration timeout) = 0;
  virtual core::Error WaitRecoveryDone(const core::Context& ctx, core::Duration timeout) = 0;
};
using InitPITRManagerPtr = std::shared_ptr<InitPITRManager>;

// The instance manager behind that view.
InitPITRManagerPtr ManagerInitPITR(pgmanager::ManagerPtr pgm);

// The recovery parameters of a restore: the archive's restore command (with
// archiving off) and the target, which the server reaches, then promotes.
pgmanager::RecoveryOptions createRecoveryOptions(pgmanager::RecoveryMode mode,
                                                 const std::optional<entities::shard::ArchiveRecoverySettings>& archive,
                                                 const std::optional<entities::shard::RecoveryTargetSettings>& target);

}  // namespace vvz::keeper
