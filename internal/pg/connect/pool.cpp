/*
 * Hands out idle connections by connection string and opens a new one when none waits. A
 * connection travels from Connect to its user and back through Release into the queue of its
 * string; the mutex guards the queues, the connector and each active flag.
 */
#include "internal/pg/connect/pool.h"

namespace vvz::pg::connect {

std::shared_ptr<Pool> Pool::New(ConnectorPtr connector) {
  return std::shared_ptr<Pool>(new Pool(std::move(connector)));
}

core::Result<ConnectPtr> Pool::Connect(const core::Context& ctx, std::string_view connstr) {
  std::string key(connstr);
  ConnectorPtr connector;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it != idle_.end() && !it->second.empty()) {
      auto conn = std::move(it->second.front());
      it->second.pop_front();
      conn->active_ = true;
      return ConnectPtr(conn);
    }
    // Copied under the lock because NoLogger may replace the member meanwhile.
    connector = connector_;
  }
  // Opened outside the lock: the workers of a load open theirs at once,
  // and a slow server does not hold up callers that find an idle one.
  auto inner = connector->Connect(ctx, connstr);
  if (!inner) return core::Fail(inner.error());
  // The weak pointer keeps connections from prolonging the pool's life; Release does nothing once
  // the pool is gone.
  return ConnectPtr(std::make_shared<PooledConn>(std::move(*inner), std::move(key), weak_from_this()));
}

void Pool::Release(PooledConn* conn) {
  std::lock_guard lock(mu_);
  // A second Release must not queue the connection twice, or two callers would share it; a closed
  // one is not queued.
  if (!conn->active_ || conn->inner_->IsClosed()) return;
  conn->active_ = false;
  idle_[conn->connstr_].push_back(conn->shared_from_this());
}

void Pool::Close(const core::Context& ctx) {
  std::call_once(close_once_, [&] {
    std::lock_guard lock(mu_);
    for (auto& [connstr, list] : idle_) {
      for (auto& conn : list) (void)conn->inner_->Close(ctx);
    }
  });
}

std::shared_ptr<Connector> Pool::NoLogger() {
  std::lock_guard lock(mu_);
  connector_ = connector_->NoLogger();
  return shared_from_this();
}

size_t Pool::IdleCount(const std::string& connstr) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(connstr);
  return it == idle_.end() ? 0 : it->second.size();
}

void PooledConn::Release() {
  if (auto pool = pool_.lock()) pool->Release(this);
}

}  // namespace vvz::pg::connect
