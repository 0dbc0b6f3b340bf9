#pragma once
// Session: a lease kept alive by a task of its own for as long as the
// session lives. The session ends, and Done() is done, when the lease
// expires or is revoked, when the keep-alives cannot reach the store
// before the lease would run out, or when the client closes.

#include <memory>
#include <thread>

#include "internal/adapter/etcd/client.h"
#include "internal/core/context.h"

namespace vvz::adapter::etcd {

class Session {
 public:
  // Grants a lease of ttl seconds under ctx and starts keeping it alive.
  // The keep-alive is tied to the client's lifetime, not to ctx.
  static core::Result<std::shared_ptr<Session>> New(const core::Context& ctx, ClientPtr client, int64_t ttl);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int64_t Lease() const { return lease_; }
  int64_t TTL() const { return ttl_; }
  // Done when the session is lost (not when it is closed).
  const core::Context& Done() const { return done_; }
  const ClientPtr& client() const { return client_; }

  // Stops the keep-alive and revokes the lease.
  core::Error Close(const core::Context& ctx);

 private:
  Session(ClientPtr client, int64_t lease, int64_t ttl);
  void KeepAlive();
  void Stop();

  ClientPtr client_;
  int64_t lease_;
  int64_t ttl_;
  core::Context done_ = core::Context::Background();
  core::Context stopped_ = core::Context::Background();
  core::CancelFunc lose_, stop_;
  std::thread keeper_;
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace vvz::adapter::etcd
