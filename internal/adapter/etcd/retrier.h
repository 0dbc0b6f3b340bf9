#pragma once
// The retry policy the store runs its key-value operations under: the
// shared retrier, retrying every error.

#include <memory>

#include "internal/core/duration.h"
#include "internal/retrier/retrier.h"

namespace vvz::adapter::etcd {

using Retrier = retrier::Executor;
using RetrierPtr = std::shared_ptr<const Retrier>;

// Every error is tried again, up to maxTries tries (at least one) with the
// given pause between them; the caller's context ending during a pause ends
// the retrying with the context's error.
RetrierPtr NewStoreRetrier(core::Duration tryTimeout, core::Duration pause, int maxTries);

}  // namespace vvz::adapter::etcd
