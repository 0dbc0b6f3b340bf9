#pragma once
// The retry policy the store runs its key-value operations under: Exec
// runs an operation with a per-try time-out and tries it again after a
// pause, and GetFuncTimeout is that per-try time-out.

#include <functional>
#include <memory>

#include "internal/core/context.h"
#include "internal/core/duration.h"

namespace vvz::adapter::etcd {

class Retrier {
 public:
  virtual ~Retrier() = default;
  virtual core::Error Exec(const core::Context& ctx, const std::function<core::Error(const core::Context&)>& op) = 0;
  virtual core::Duration GetFuncTimeout() const = 0;
};
using RetrierPtr = std::shared_ptr<Retrier>;

// The store's own policy: every error is tried again, up to maxTries tries
// (at least one) with the given pause between them; the caller's context
// ending during a pause ends the retrying with the context's error.
RetrierPtr NewStoreRetrier(core::Duration tryTimeout, core::Duration pause, int maxTries);

}  // namespace vvz::adapter::etcd
