#pragma once
// Fixed errors of the store adapter, compared with core::Is.

#include "internal/core/error.h"

namespace vvz::adapter::etcd {

inline const core::Error ErrKeyModified = core::Sentinel("unable to complete atomic operation, key modified");
inline const core::Error ErrLockAlreadyAcquired = core::Sentinel("lock already acquired");
inline const core::Error ErrNoMetaLockInfo = core::Sentinel("no metalock info");
// A write whose reply was lost and whose effect could not be read back:
// it may or may not have been applied.
inline const core::Error ErrOutcomeUnknown = core::Sentinel("outcome unknown");

}  // namespace vvz::adapter::etcd
