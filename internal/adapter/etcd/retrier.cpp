#include "internal/adapter/etcd/retrier.h"

#include <algorithm>

#include "internal/tracing/span.h"

namespace vvz::adapter::etcd {
namespace {

class StoreRetrier final : public Retrier {
 public:
  StoreRetrier(core::Duration tryTimeout, core::Duration pause, int maxTries)
      : try_timeout_(tryTimeout), pause_(pause), max_tries_(std::max(maxTries, 1)) {}

  core::Error Exec(const core::Context& parent, const std::function<core::Error(const core::Context&)>& op) override {
    auto [ctx, span] = tracing::Start(parent);
    tracing::SpanEnd end(span);
    core::Error last;
    for (int i = 0; i < max_tries_; ++i) {
      {
        auto [attempt, cancel] = core::WithTimeout(ctx, try_timeout_);
        last = op(attempt);
        cancel();
      }
      if (!last) return {};
      if (auto err = ctx.Sleep(pause_)) return err;
    }
    return span->SetError(last);
  }

  core::Duration GetFuncTimeout() const override { return try_timeout_; }

 private:
  core::Duration try_timeout_, pause_;
  int max_tries_;
};

}  // namespace

RetrierPtr NewStoreRetrier(core::Duration tryTimeout, core::Duration pause, int maxTries) {
  return std::make_shared<StoreRetrier>(tryTimeout, pause, maxTries);
}

}  // namespace vvz::adapter::etcd
