#include "internal/adapter/etcd/retrier.h"

namespace vvz::adapter::etcd {

RetrierPtr NewStoreRetrier(core::Duration tryTimeout, core::Duration pause, int maxTries) {
  auto r = std::make_shared<retrier::Retrier>();
  r->WithFuncTimeout(tryTimeout).WithRetryTimeout(pause).WithMaxRetries(maxTries).OnAllErrors();
  return r;
}

}  // namespace vvz::adapter::etcd
