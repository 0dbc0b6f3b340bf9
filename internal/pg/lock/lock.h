#pragma once
// The cluster-wide extension lock: the advisory transaction lock keyed by
// the object id of korvane.repgroups, held on every replication group by
// the open transactions of one broadcaster. Operations that change the
// extension's metadata on all groups take it, so they never overlap.
//
//   auto held = lock::New(ctx, builder, log);
//   if (!held) return held.error();
//   ...                          // the work under the lock
//   (*held)->Unlock(ctx);        // also on every way out
//
// New takes it group by group in ascending group id, waiting (within the
// caller's context) until each one granted it.

#include <memory>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/logger/logger.h"
#include "internal/pg/broadcast/builder.h"

namespace vvz::pg::lock {

// The statement taking the lock inside a group's transaction.
inline constexpr const char* kLockStatement = "SELECT pg_advisory_xact_lock('korvane.repgroups'::regclass::bigint)";

class Lock {
 public:
  virtual ~Lock() = default;
  // Releases the lock on every group; later calls do nothing. The
  // context is not used: releasing cannot be cut short.
  virtual void Unlock(const core::Context& ctx) = 0;
};
using LockPtr = std::unique_ptr<Lock>;

// Takes the lock on every group the builder's broadcaster serves. A build
// failure is returned unchanged; a group that fails, or the caller's
// context ending first, gives "Failed to sync with broadcaster: %w" and no
// group keeps the lock. A null logger means the silent one.
core::Result<LockPtr> New(const core::Context& ctx, broadcast::Builder& builder, logger::LoggerPtr log);

}  // namespace vvz::pg::lock
