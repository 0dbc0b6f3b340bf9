#pragma once
// A pool of idle connections, one queue per connection string (the exact
// text), oldest released first. The pool is itself a Connector: its
// connections go back with Release instead of Close.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/pg/connect/connect.h"

namespace vvz::pg::connect {

class PooledConn;

class Pool final : public Connector, public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> New(ConnectorPtr connector);

  // Closes every idle connection, once; connections in use are left alone.
  void Close(const core::Context& ctx);
  // An idle connection for exactly this string, or a new one.
  core::Result<ConnectPtr> Connect(const core::Context& ctx, std::string_view connstr) override;
  // Switches the pool's connector to its silent form; returns the pool.
  std::shared_ptr<Connector> NoLogger() override;

  // Idle connections waiting for connstr.
  size_t IdleCount(const std::string& connstr);

 private:
  friend class PooledConn;
  explicit Pool(ConnectorPtr connector) : connector_(std::move(connector)) {}
  void Release(PooledConn* conn);

  std::mutex mu_;
  std::map<std::string, std::deque<std::shared_ptr<PooledConn>>> idle_;
  ConnectorPtr connector_;
  std::once_flag close_once_;
};

// A connection of the pool: every operation goes to the wrapped one, except
// Release, which gives it back.
class PooledConn final : public Connect, public std::enable_shared_from_this<PooledConn> {
 public:
  PooledConn(ConnectPtr inner, std::string connstr, std::weak_ptr<Pool> pool)
      : inner_(std::move(inner)), connstr_(std::move(connstr)), pool_(std::move(pool)) {}

  core::Error CopyFrom(const core::Context& ctx, std::istream& source, std::string_view sql) override {
    return inner_->CopyFrom(ctx, source, sql);
  }
  core::Error CopyTo(const core::Context& ctx, std::ostream& sink, std::string_view sql) override {
    return inner_->CopyTo(ctx, sink, sql);
  }
  core::Error Exec(const core::Context& ctx, std::string_view sql, const Args& args = {}) override {
    return inner_->Exec(ctx, sql, args);
  }
  core::Result<RowsPtr> Query(const core::Context& ctx, std::string_view sql, const Args& args = {}) override {
    return inner_->Query(ctx, sql, args);
  }
  Row QueryRow(const core::Context& ctx, std::string_view sql, const Args& args = {}) override {
    return inner_->QueryRow(ctx, sql, args);
  }
  core::Result<TxPtr> Begin(const core::Context& ctx) override { return inner_->Begin(ctx); }
  core::Error BeginFunc(const core::Context& ctx, const TxFunc& body) override { return inner_->BeginFunc(ctx, body); }
  core::Error Close(const core::Context& ctx) override { return inner_->Close(ctx); }
  connect::Config Config() const override { return inner_->Config(); }
  bool IsClosed() const override { return inner_->IsClosed(); }
  void Release() override;

  const API& ScanAPI() const override { return inner_->ScanAPI(); }
  void LogQueryFailed(std::string_view sql, const core::Error& err) override { inner_->LogQueryFailed(sql, err); }
  void LogScanFailed(std::string_view sql, const core::Error& err) override { inner_->LogScanFailed(sql, err); }

  const ConnectPtr& Inner() const { return inner_; }

 private:
  friend class Pool;
  ConnectPtr inner_;
  std::string connstr_;
  std::weak_ptr<Pool> pool_;
  bool active_ = true;  // guarded by the pool's lock
};

}  // namespace vvz::pg::connect
