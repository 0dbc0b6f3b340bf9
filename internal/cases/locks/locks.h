#pragma once
// The metadata-lock report: who holds the cluster's metadata lock, from
// the record the holder writes beside it. The report only reads. A record
// whose holder has ended (its session lapsed, the lock free) is reported
// as stale.

#include <functional>
#include <memory>
#include <string>

#include "internal/adapter/etcd/store.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/store/store.h"
#include "internal/logger/logger.h"

namespace vvz::cases::locks {

using entities::store::MetaLockInfo;

inline const core::Error ErrInvalidParam = core::Sentinel("invalid param");

class Store {
 public:
  virtual ~Store() = default;
  // adapter::etcd::ErrNoMetaLockInfo when there is no record.
  virtual core::Result<MetaLockInfo> GetMetaLockInfo(const core::Context& ctx) = 0;
  // Whether some session holds the lock now.
  virtual core::Result<bool> IsMetaLockHeld(const core::Context& ctx) = 0;
};
using StorePtr = std::shared_ptr<Store>;

// The view over the store adapter of the named cluster.
StorePtr StoreView(adapter::etcd::StorePtr store, std::string clusterName);

// Gets the record and whether its holder still holds the lock.
using Printer = std::function<core::Error(const MetaLockInfo& info, bool held)>;

class Case {
 public:
  core::Error Exec(const core::Context& ctx);

 private:
  friend core::Result<std::unique_ptr<Case>> NewCase(logger::LoggerPtr log, StorePtr store, Printer printer);
  Case() = default;
  logger::LoggerPtr log_;
  StorePtr store_;
  Printer printer_;
};

// "empty logger: %w", "empty store: %w", "empty printer: %w" over
// ErrInvalidParam, in that order.
core::Result<std::unique_ptr<Case>> NewCase(logger::LoggerPtr log, StorePtr store, Printer printer);

}  // namespace vvz::cases::locks
