#pragma once
// Store: the key-value operations the cluster store needs, implemented on
// etcd v3 by EtcdV3Store. TTLs are in seconds.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/etcd/errors.h"
#include "internal/core/channel.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/store/store.h"

namespace vvz::adapter::etcd {

using entities::store::KVPair;
using entities::store::MetaLockInfo;

struct Member {
  uint64_t ID = 0;
  std::string Name;
  std::vector<std::string> PeerURLs;
  std::vector<std::string> ClientURLs;
  bool IsLearner = false;
};

struct ResponseHeader {
  uint64_t ClusterId = 0;
  uint64_t MemberId = 0;
  int64_t Revision = 0;
  uint64_t RaftTerm = 0;
};

struct MemberResponse {
  std::vector<Member> Members;
  ResponseHeader Header;
};

struct StatusResponseHeader {
  uint64_t ClusterId = 0;
  uint64_t MemberId = 0;
  int64_t Revision = 0;
  uint64_t RaftTerm = 0;
  uint64_t Applied = 0;
};

struct StatusResponse {
  std::vector<Member> Members;
  StatusResponseHeader Header;
};

// One notification of a watched key. It carries no key or value: the
// watcher reads the key again.
struct WatchResponse {
  bool Cancelled = false;
  core::Error Err;
};
// Closed when the watch ends (its context is done or the client closed).
using WatchChan = core::Channel<WatchResponse>;

// A held store lock.
class Lock {
 public:
  virtual ~Lock() = default;
  // Releases the lock; later calls do nothing.
  virtual void Unlock(const core::Context& ctx) = 0;
};
using LockPtr = std::shared_ptr<Lock>;

class Store {
 public:
  virtual ~Store() = default;

  // Writes key only when it is unchanged since previous was read (by its
  // modification revision) or, without previous, when it does not exist.
  virtual core::Result<KVPair> AtomicPutWithTTL(const core::Context& ctx, std::string_view key, std::string_view value,
                                                const std::optional<KVPair>& previous, int64_t ttl) = 0;
  virtual core::Error Close() = 0;
  virtual core::Error Delete(const core::Context& ctx, std::string_view key, bool prefix) = 0;
  virtual std::vector<std::string> Endpoints() = 0;
  // No pair and no error when the key is absent.
  virtual core::Result<std::optional<KVPair>> Get(const core::Context& ctx, std::string_view key) = 0;
  virtual core::Result<MetaLockInfo> GetMetaLockInfo(const core::Context& ctx) = 0;
  // Every key that begins with prefix (plain text), in ascending key order.
  virtual core::Result<std::vector<KVPair>> List(const core::Context& ctx, std::string_view prefix,
                                                 bool keysOnly) = 0;
  virtual core::Result<LockPtr> Lock(const core::Context& ctx, std::string_view key) = 0;
  virtual core::Result<MemberResponse> MemberList(const core::Context& ctx) = 0;
  virtual core::Result<LockPtr> MetaLock(const core::Context& ctx) = 0;
  virtual core::Error Put(const core::Context& ctx, std::string_view key, std::string_view value) = 0;
  virtual core::Error PutWithTTL(const core::Context& ctx, std::string_view key, std::string_view value,
                                 int64_t ttl) = 0;
  virtual core::Result<StatusResponse> Status(const core::Context& ctx, std::string_view endpoint) = 0;
  virtual core::Result<LockPtr> TryLock(const core::Context& ctx, std::string_view key) = 0;
  virtual core::Result<LockPtr> TryMetaLock(const core::Context& ctx) = 0;
  virtual WatchChan Watch(const core::Context& ctx, std::string_view key) = 0;
};
using StorePtr = std::shared_ptr<Store>;

}  // namespace vvz::adapter::etcd
