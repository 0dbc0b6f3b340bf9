/*
 * Lets the sections of a report reuse each other's database connections. A request goes through
 * take(), which picks an idle connection under the same key and tests it, or opens a new one
 * within a time limit, and wraps it in a Handle. Closing the Handle passes the connection to
 * giveBack(), which keeps it for the next request. The idle lists and the closed flag are shared
 * under one mutex, and after CloseIdle() returned connections are closed for real. The time limits
 * used here and by the checks are scaled by one common factor.
 */
#include "internal/status/shared_connections.h"

#include <atomic>

#include "internal/core/format.h"
#include "internal/status/checks.h"

namespace vvz::status {

namespace {
// Multiplies all four limits below. It is atomic because the limits are read from tasks that run
// in parallel.
std::atomic<int> g_limitFactor{1};
}  // namespace

core::Duration StoreMemberTimeout() { return kStoreMemberTimeout * g_limitFactor.load(); }
core::Duration GroupCheckTimeout() { return kGroupCheckTimeout * g_limitFactor.load(); }
core::Duration VelhaTimeout() { return kVelhaTimeout * g_limitFactor.load(); }
core::Duration ConnectTimeout() { return kConnectTimeout * g_limitFactor.load(); }
// Each call replaces the factor and does not build on the last one: 3 and then 2 gives twice the
// base limits. Zero and negative values count as 1, so the limits never fall below their base.
void WidenTimeLimits(int factor) { g_limitFactor = factor > 1 ? factor : 1; }

namespace {

// Connections opened through the store's own connector log their failed
// statements; those of GetConnection log nothing. They are kept apart so
// that each section's connections log as they would on their own.
std::string Key(bool quiet, std::string_view connstr) {
  return std::string(quiet ? "q " : "l ") + std::string(connstr);
}

}  // namespace

core::Result<pg::connect::ConnectPtr> SharedConnections::Bounded(
    const core::Context& ctx, const std::function<core::Result<pg::connect::ConnectPtr>(const core::Context&)>& open) {
  auto [cctx, cancel] = core::WithTimeout(ctx, ConnectTimeout());
  auto conn = open(cctx);
  // True only when the limit set here ran out. If the caller's own context has ended, the original
  // error is passed on unchanged. This must be read before cancel(), which would itself put an
  // error on cctx.
  const bool timed_out = !conn && cctx.Err() && !ctx.Err();
  cancel();
  if (timed_out) {
    return core::Fail(core::Errorw(conn.error(), "no connection within {}: {}", ConnectTimeout(), conn.error()));
  }
  return conn;
}

// The connection a section holds: every statement goes to the shared one;
// closing it gives the shared one back. One that ran a transaction is
// closed for real, as the section left it.
class SharedConnections::Handle final : public pg::connect::Connect {
 public:
  // Holding the owner keeps the shared store alive until the last handle is gone, so Close() can
  // always give back to it.
  Handle(std::shared_ptr<SharedConnections> owner, std::string key, pg::connect::ConnectPtr inner)
      : owner_(std::move(owner)), key_(std::move(key)), inner_(std::move(inner)) {}

  core::Error CopyFrom(const core::Context& ctx, std::istream& source, std::string_view sql) override {
    return inner_->CopyFrom(ctx, source, sql);
  }
  core::Error CopyTo(const core::Context& ctx, std::ostream& sink, std::string_view sql) override {
    return inner_->CopyTo(ctx, sink, sql);
  }
  core::Error Exec(const core::Context& ctx, std::string_view sql, const pg::connect::Args& args = {}) override {
    return inner_->Exec(ctx, sql, args);
  }
  core::Result<pg::connect::RowsPtr> Query(const core::Context& ctx, std::string_view sql,
                                           const pg::connect::Args& args = {}) override {
    return inner_->Query(ctx, sql, args);
  }
  pg::connect::Row QueryRow(const core::Context& ctx, std::string_view sql,
                            const pg::connect::Args& args = {}) override {
    return inner_->QueryRow(ctx, sql, args);
  }
  core::Result<pg::connect::TxPtr> Begin(const core::Context& ctx) override {
    // Set before the call, so that a transaction that failed to start also keeps the connection
    // from being reused.
    transactions_ = true;
    return inner_->Begin(ctx);
  }
  core::Error BeginFunc(const core::Context& ctx, const pg::connect::TxFunc& body) override {
    transactions_ = true;
    return inner_->BeginFunc(ctx, body);
  }
  core::Error Close(const core::Context& ctx) override {
    // A second Close() must do nothing: otherwise the same connection would be put on the idle
    // list twice and handed to two sections at once.
    if (given_back_) return {};
    given_back_ = true;
    if (transactions_) return inner_->Close(ctx);
    owner_->giveBack(key_, inner_);
    return {};
  }
  pg::connect::Config Config() const override { return inner_->Config(); }
  // To its section a handle is closed once given back, even though the connection beneath it may
  // still be open.
  bool IsClosed() const override { return given_back_ || inner_->IsClosed(); }
  void Release() override { (void)Close(core::Context::Background()); }

  const pg::connect::API& ScanAPI() const override { return inner_->ScanAPI(); }
  void LogQueryFailed(std::string_view sql, const core::Error& err) override { inner_->LogQueryFailed(sql, err); }
  void LogScanFailed(std::string_view sql, const core::Error& err) override { inner_->LogScanFailed(sql, err); }

 private:
  std::shared_ptr<SharedConnections> owner_;
  std::string key_;
  pg::connect::ConnectPtr inner_;
  bool given_back_ = false;
  bool transactions_ = false;
};

// The store's connector as the report's sections use it.
class SharedConnections::Sharing final : public pg::connect::Connector {
 public:
  Sharing(std::shared_ptr<SharedConnections> owner, pg::connect::ConnectorPtr inner, bool quiet)
      : owner_(std::move(owner)), inner_(std::move(inner)), quiet_(quiet) {}

  core::Result<pg::connect::ConnectPtr> Connect(const core::Context& ctx, std::string_view connstr) override {
    return owner_->take(ctx, inner_, Key(quiet_, connstr), connstr);
  }
  std::shared_ptr<pg::connect::Connector> NoLogger() override {
    return std::make_shared<Sharing>(owner_, inner_->NoLogger(), true);
  }

 private:
  std::shared_ptr<SharedConnections> owner_;
  pg::connect::ConnectorPtr inner_;
  bool quiet_;
};

std::shared_ptr<SharedConnections> SharedConnections::New(ClusterStorePtr inner) {
  // The object has to be owned by a shared_ptr from the start, because shared_from_this() is used
  // whenever a connection or connector is handed out.
  return std::shared_ptr<SharedConnections>(new SharedConnections(std::move(inner)));
}

SharedConnections::~SharedConnections() { CloseIdle(); }

void SharedConnections::CloseIdle() {
  std::map<std::string, std::vector<pg::connect::ConnectPtr>> idle;
  {
    std::lock_guard lock(mu_);
    // From here on giveBack() closes what it receives, so handles still in use at this time do not
    // fill the lists again.
    closed_ = true;
    // The lists are taken out under the lock and closed after it is released, so slow closes do
    // not hold up other sections.
    idle.swap(idle_);
  }
  for (auto& [key, list] : idle) {
    for (auto& conn : list) (void)conn->Close(core::Context::Background());
  }
}

pg::connect::ConnectorPtr SharedConnections::GetConnector() {
  auto inner = inner_->GetConnector();
  if (!inner) return nullptr;
  return std::make_shared<Sharing>(shared_from_this(), std::move(inner), false);
}

core::Result<pg::connect::ConnectPtr> SharedConnections::GetConnection(const core::Context& ctx,
                                                                       const RepGroup& group,
                                                                       const ClusterData& data,
                                                                       const ConnOptionList& options) {
  // The key does not include the options, so a connection opened with any is neither shared nor
  // kept; the same goes for a store without a connector.
  auto connector = options.empty() ? inner_->GetConnector() : nullptr;
  if (!connector) {
    return Bounded(ctx, [&](const core::Context& cctx) { return inner_->GetConnection(cctx, group, data, options); });
  }
  auto connstr = inner_->GetConnstrWithPriority(ctx, group, data);
  if (!connstr) return core::Fail(connstr.error());
  return take(ctx, connector->NoLogger(), Key(true, connstr->first), connstr->first);
}

core::Result<pg::connect::ConnectPtr> SharedConnections::take(const core::Context& ctx,
                                                              const pg::connect::ConnectorPtr& connector,
                                                              const std::string& key, std::string_view connstr) {
  pg::connect::ConnectPtr conn;
  {
    std::lock_guard lock(mu_);
    if (auto it = idle_.find(key); it != idle_.end() && !it->second.empty()) {
      // Taken off the list under the lock, so no two sections can get the same connection. The
      // test below runs without the lock, as it waits for the server.
      conn = std::move(it->second.back());
      it->second.pop_back();
    }
  }
  // One round trip tells whether the connection given back still works;
  // if not, a new one is opened, as the section would have done.
  if (conn) {
    auto [pctx, cancel] = core::WithTimeout(ctx, ConnectTimeout());
    // Exec returns an error, which counts as true, so a failed or timed-out statement marks the
    // connection as broken.
    const bool broken = conn->IsClosed() || conn->Exec(pctx, "select 1");
    cancel();
    if (broken) {
      (void)conn->Close(core::Context::Background());
      conn.reset();
    }
  }
  if (!conn) {
    auto fresh = Bounded(ctx, [&](const core::Context& cctx) { return connector->Connect(cctx, connstr); });
    if (!fresh) return core::Fail(fresh.error());
    conn = std::move(*fresh);
  }
  return pg::connect::ConnectPtr(std::make_shared<Handle>(shared_from_this(), key, std::move(conn)));
}

void SharedConnections::giveBack(const std::string& key, pg::connect::ConnectPtr conn) {
  // A connection that broke in use, or comes back after CloseIdle(), is not kept and falls through
  // to the close at the end.
  if (!conn->IsClosed()) {
    std::lock_guard lock(mu_);
    if (!closed_) {
      idle_[key].push_back(std::move(conn));
      return;
    }
  }
  (void)conn->Close(core::Context::Background());
}

}  // namespace vvz::status
