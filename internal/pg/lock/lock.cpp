#include "internal/pg/lock/lock.h"

#include <mutex>
#include <utility>

#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::pg::lock {
namespace {

class mylock final : public Lock {
 public:
  mylock(broadcast::BroadcasterPtr bc, logger::LoggerPtr log) : bc_(std::move(bc)), log_(std::move(log)) {}
  ~mylock() override { Unlock(core::Context::Background()); }

  void Unlock(const core::Context&) override {
    std::call_once(once_, [this] { bc_->Close(); });
  }

 private:
  broadcast::BroadcasterPtr bc_;
  logger::LoggerPtr log_;
  std::once_flag once_;
};

}  // namespace

core::Result<LockPtr> New(const core::Context& ctx, broadcast::Builder& builder, logger::LoggerPtr log) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (!log) log = logger::silent::New();
  auto bc = builder.Build(sctx);
  if (!bc) {
    log->Errorf("Init broadcaster error: {}", bc.error());
    return core::Fail(span->SetError(bc.error()));
  }
  (*bc)->Begin(sctx);
  log->Debug("Waiting for extension lock...");
  // One group at a time, in ascending group id (the order node addition
  // takes it in too): two takers that requested it on all groups at once
  // could each hold a group the other waits for, and no server sees that
  // deadlock. In one order, whoever holds the lowest group gets them all.
  core::Error err;
  for (int id : (*bc)->GroupIDs()) {
    (*bc)->SingleExec(sctx, id, kLockStatement);
    if ((err = (*bc)->SingleStatus(sctx, id))) break;
  }
  // Every group has done Begin and its lock statement; any failure on one
  // of them (the context's own included) shows here.
  if (!err) err = (*bc)->Status(sctx);
  if (err) {
    log->Errorf("Get extension lock error: {}", err);
    (*bc)->Close();
    return core::Fail(span->SetError(core::Errorw(err, "Failed to sync with broadcaster: {}", err)));
  }
  return LockPtr(std::make_unique<mylock>(std::move(*bc), std::move(log)));
}

}  // namespace vvz::pg::lock
