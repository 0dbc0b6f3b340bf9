#pragma once
// Mutex: the lease-and-revision lock recipe. Each contender owns the entry
// {prefix}{lease id in lower-case hex}, bound to its session's lease; the
// entry with the lowest creation revision under the prefix holds the lock,
// and a waiter waits until every entry created before its own is gone, so
// waiters are served in order of arrival.

#include <string>

#include "internal/adapter/etcd/session.h"

namespace vvz::adapter::etcd {

// The waiter's own entry vanished (its lease ended) before it got the lock.
inline const core::Error ErrSessionExpired = core::Sentinel("mutex: session is expired");

class Mutex {
 public:
  // prefix is the lock key followed by "/".
  Mutex(SessionPtr session, std::string prefix);

  // Waits for the lock under ctx; on failure the own entry is removed.
  core::Error Lock(const core::Context& ctx);
  // Deletes the own entry.
  core::Error Unlock(const core::Context& ctx);

  const std::string& Key() const { return key_; }
  int64_t Revision() const { return rev_; }

 private:
  core::Error WaitDeletes(const core::Context& ctx, int64_t maxCreateRev);
  core::Error WaitDelete(const core::Context& ctx, const std::string& key, int64_t rev);

  SessionPtr session_;
  std::string prefix_;
  std::string key_;
  int64_t rev_ = 0;
};

}  // namespace vvz::adapter::etcd
