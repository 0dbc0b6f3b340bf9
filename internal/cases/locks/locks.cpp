/*
 * Reports who holds a cluster's metadata lock. Exec reads the stored record first, then asks
 * whether the lock is held, and passes both to the printer; the first failure is logged, set on
 * the span and returned. StoreView supplies the two reads from the etcd adapter, and NewCase
 * refuses a missing logger, store or printer, so Exec uses them without checks.
 */
#include "internal/cases/locks/locks.h"

#include "internal/adapter/etcd/errors.h"
#include "internal/core/format.h"
#include "internal/tracing/span.h"

namespace vvz::cases::locks {
namespace {

class View final : public Store {
 public:
  // The trailing slash matters: for c1 the prefix is korvane/c1/data/metalock/, which the record's
  // key korvane/c1/data/metalock_info does not start with, so a leftover record alone never reads
  // as a held lock.
  View(adapter::etcd::StorePtr store, std::string clusterName)
      : store_(std::move(store)), lockPrefix_("korvane/" + clusterName + "/data/metalock/") {}
  core::Result<MetaLockInfo> GetMetaLockInfo(const core::Context& ctx) override { return store_->GetMetaLockInfo(ctx); }
  core::Result<bool> IsMetaLockHeld(const core::Context& ctx) override {
    auto keys = store_->List(ctx, lockPrefix_, true);
    if (!keys) return core::Fail(keys.error());
    return !keys->empty();
  }

 private:
  adapter::etcd::StorePtr store_;
  std::string lockPrefix_;
};

}  // namespace

StorePtr StoreView(adapter::etcd::StorePtr store, std::string clusterName) {
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store), std::move(clusterName));
}

core::Result<std::unique_ptr<Case>> NewCase(logger::LoggerPtr log, StorePtr store, Printer printer) {
  if (!log) return core::Fail(core::Errorw(ErrInvalidParam, "empty logger: {}", ErrInvalidParam));
  if (!store) return core::Fail(core::Errorw(ErrInvalidParam, "empty store: {}", ErrInvalidParam));
  if (!printer) return core::Fail(core::Errorw(ErrInvalidParam, "empty printer: {}", ErrInvalidParam));
  std::unique_ptr<Case> c(new Case());
  c->log_ = std::move(log);
  c->store_ = std::move(store);
  c->printer_ = std::move(printer);
  return c;
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto info = store_->GetMetaLockInfo(ctx);
  if (!info) {
    // A missing record is an ordinary result: the printer is not called and the run succeeds.
    if (core::Is(info.error(), adapter::etcd::ErrNoMetaLockInfo)) {
      log_->Info("no lock info");
      return {};
    }
    log_->Errorf("get meta lock: {}", info.error());
    return span->SetError(info.error());
  }
  auto held = store_->IsMetaLockHeld(ctx);
  if (!held) {
    log_->Errorf("get meta lock: {}", held.error());
    return span->SetError(held.error());
  }
  // A free lock does not stop the run: the record still goes to the printer, with held false.
  if (!*held) log_->Warn("the metadata lock is free: this record was left by a holder that has ended");
  if (auto err = printer_(*info, *held)) {
    log_->Errorf("print meta lock info: {}", err);
    return span->SetError(err);
  }
  return {};
}

}  // namespace vvz::cases::locks
