#pragma once
// EtcdV3Store: Store on one etcd client. Key-value operations run through
// the store retrier; compare-and-swap writes are transactions, TTL writes
// lease-backed puts, and locks lease-backed sessions with a mutex, watched
// by a task that ends the process when a held lock's session is lost.

#include <functional>
#include <memory>
#include <string>

#include "internal/adapter/etcd/client_ptr.h"
#include "internal/adapter/etcd/retrier.h"
#include "internal/adapter/etcd/store.h"
#include "internal/logger/logger.h"

namespace vvz::adapter::etcd {

// What the lock watchdog prints before it ends the process.
inline constexpr std::string_view kSessionLostMessage =
    "Session terminated while holding lock. Likely cluster store is not available.";

class EtcdV3Store final : public Store, public std::enable_shared_from_this<EtcdV3Store> {
 public:
  EtcdV3Store(ClientPtr client, std::string clusterName, RetrierPtr retrier, logger::LoggerPtr log);

  // Lease TTL in seconds of lock sessions; 0 or less means 60.
  std::shared_ptr<EtcdV3Store> WithSessionTimeout(int64_t seconds);
  // What a watchdog does when its session is lost; by default it prints
  // the message above and ends the process with exit status 1.
  std::shared_ptr<EtcdV3Store> WithSessionLostHandler(std::function<void()> handler);

  core::Result<KVPair> AtomicPutWithTTL(const core::Context& ctx, std::string_view key, std::string_view value,
                                        const std::optional<KVPair>& previous, int64_t ttl) override;
  core::Error Close() override;
  core::Error Delete(const core::Context& ctx, std::string_view key, bool prefix) override;
  std::vector<std::string> Endpoints() override;
  core::Result<std::optional<KVPair>> Get(const core::Context& ctx, std::string_view key) override;
  core::Result<MetaLockInfo> GetMetaLockInfo(const core::Context& ctx) override;
  core::Result<std::vector<KVPair>> List(const core::Context& ctx, std::string_view prefix, bool keysOnly) override;
  core::Result<LockPtr> Lock(const core::Context& ctx, std::string_view key) override;
  core::Result<MemberResponse> MemberList(const core::Context& ctx) override;
  core::Result<LockPtr> MetaLock(const core::Context& ctx) override;
  core::Error Put(const core::Context& ctx, std::string_view key, std::string_view value) override;
  core::Error PutWithTTL(const core::Context& ctx, std::string_view key, std::string_view value,
                         int64_t ttl) override;
  core::Result<StatusResponse> Status(const core::Context& ctx, std::string_view endpoint) override;
  core::Result<LockPtr> TryLock(const core::Context& ctx, std::string_view key) override;
  core::Result<LockPtr> TryMetaLock(const core::Context& ctx) override;
  WatchChan Watch(const core::Context& ctx, std::string_view key) override;

  const std::string& ClusterName() const { return cluster_name_; }
  std::string MetaLockKey() const;
  std::string MetaLockInfoKey() const;

 private:
  friend class StoreLock;
  core::Result<std::shared_ptr<class StoreLock>> lock(const core::Context& ctx, std::string_view key,
                                                      bool* waitTimedOut);
  core::Result<LockPtr> writeMetaLockInfo(const core::Context& ctx, core::Result<std::shared_ptr<StoreLock>> lock);
  // Put through the retrier, returning the revision of the write.
  core::Result<int64_t> put(const core::Context& ctx, std::string_view key, std::string_view value);

  ClientPtr c_;
  std::string cluster_name_;
  RetrierPtr retrier_;
  int64_t session_timeout_ = 30;
  logger::LoggerPtr log_;
  std::function<void()> on_session_lost_;
};

std::shared_ptr<EtcdV3Store> NewEtcdV3Store(ClientPtr client, std::string clusterName, RetrierPtr retrier,
                                            logger::LoggerPtr log);

}  // namespace vvz::adapter::etcd
