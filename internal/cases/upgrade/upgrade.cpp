/*
 * Upgrades the extensions of all replication groups in parallel. Exec reads the cluster data and
 * the groups once, then feeds the groups through a channel to a few workers, each of which runs
 * groupStep and, after korvane is settled, processAllExtensions on one connection. Failures inside
 * a group are logged and counted in the shared atomic errCnt_ instead of being returned, so the
 * remaining groups still get their turn. Exec turns a count above zero into ErrUpgradeFailed once
 * the workers have ended.
 */
#include "internal/cases/upgrade/upgrade.h"

#include <algorithm>

#include "internal/cluster/store.h"
#include "internal/core/channel.h"
#include "internal/core/task_group.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/quote.h"
#include "internal/tracing/span.h"

namespace vvz::cases::upgrade {

namespace {

constexpr const char* kInstalledVersion = "SELECT extversion FROM pg_extension WHERE extname = 'korvane'";
constexpr const char* kLibraryVersion = "SELECT korvane.get_library_version(false)";
constexpr const char* kUpdateKorvane = "ALTER EXTENSION korvane UPDATE";
constexpr const char* kInstalledExtensions = "SELECT extname FROM pg_extension ORDER BY extname";
// The SQLSTATE for undefined_function, which the server reports when kLibraryVersion calls a
// function the database does not have.
constexpr const char* kUndefinedFunction = "42883";

// Adapts the cluster package's store to the narrower interface of this package by forwarding each
// call. It shares ownership of the wrapped store and expects it to be non-null, which ViewOf
// checks.
class StoreView final : public ClusterStore {
 public:
  explicit StoreView(std::shared_ptr<::vvz::cluster::ClusterStore> cs) : cs_(std::move(cs)) {}
  core::Result<ClusterData> GetClusterData(const core::Context& ctx) override { return cs_->GetClusterData(ctx); }
  core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                      const ClusterData& data) override {
    return cs_->GetConnection(ctx, group, data);
  }
  core::Result<RepGroups> GetRepGroups(const core::Context& ctx) override { return cs_->GetRepGroups(ctx); }

 private:
  std::shared_ptr<::vvz::cluster::ClusterStore> cs_;
};

}  // namespace

ClusterStorePtr ViewOf(std::shared_ptr<::vvz::cluster::ClusterStore> store) {
  // A null store stays a null view, so a caller can still test the pointer. A StoreView around
  // null would fail only at its first call.
  if (!store) return nullptr;
  return std::make_shared<StoreView>(std::move(store));
}

// Starts with a silent logger so that log_ can be used without a null check; WithLogger keeps it
// when handed null.
Case::Case(ClusterStorePtr cs, std::vector<std::string> shipped)
    : log_(logger::silent::New()), cs_(std::move(cs)), shipped_(std::move(shipped)) {
  // Fixes the order in which extensions are updated, whatever order the caller passed. The lookup
  // later on does not depend on it.
  std::sort(shipped_.begin(), shipped_.end());
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

// Returns the store's error if the cluster data or the groups cannot be read, and in that case
// touches no group.
core::Error Case::Exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto data = cs_->GetClusterData(sctx);
  if (!data) {
    auto err = core::Errorw(data.error(), "get cluster data error: {}", data.error());
    log_->Error(err.Text());
    return span->SetError(err);
  }
  auto groups = cs_->GetRepGroups(sctx);
  if (!groups) {
    auto err = core::Errorw(groups.error(), "get repgroups error: {}", groups.error());
    log_->Error(err.Text());
    return span->SetError(err);
  }
  // RepGroups is ordered by id: the queue gets the groups in ascending order.
  const size_t workers = std::min(groups->size(), kMaxWorkers);
  // With 20 groups there are 8 workers, with 3 groups 3. With none, no worker starts, the send
  // loop has nothing to do and the run succeeds.
  core::Channel<RepGroup> queue(workers);
  core::TaskGroup tasks(sctx);
  for (size_t i = 0; i < workers; ++i) {
    // The lambda refers to queue and data on this stack frame, so Wait has to finish before Exec
    // returns.
    tasks.Go([&](const core::Context& c) -> core::Error {
      for (;;) {
        auto group = queue.Recv(c);
        // An empty receive ends the worker without an error, so the state of the context is
        // checked separately after Wait.
        if (!group) return {};
        groupStep(c, *group, *data);
      }
    });
  }
  for (const auto& [id, group] : *groups) {
    if (auto err = queue.Send(sctx, group)) break;
  }
  // Tells the workers that no more groups follow. Without it they would keep waiting in Recv and
  // Wait would not return.
  queue.Close();
  if (auto err = tasks.Wait()) return span->SetError(err);
  // Checked before the failure count, so a cancelled run reports the context's error even when
  // some groups failed as well.
  if (auto err = sctx.Err()) return span->SetError(err);
  if (errCnt_.load() > 0) return span->SetError(ErrUpgradeFailed);
  return {};
}

// Called from several workers at once, hence the atomic counter. Exec only asks whether it is
// above zero, so one group may add to it more than once.
void Case::failed(const logger::LoggerPtr& log, const core::Error& err) {
  log->Error(err.Text());
  errCnt_.fetch_add(1);
}

// Handles one group from connect to close. A failure to connect, to read a version or to update
// korvane ends the step early, and the group's other extensions are then left alone.
void Case::groupStep(const core::Context& ctx, const RepGroup& group, const ClusterData& data) {
  auto log = log_->With("repgroup", group.MarloName);
  if (!log) log = log_;
  auto conn = cs_->GetConnection(ctx, group, data);
  if (!conn) return failed(log, core::Errorw(conn.error(), "connect error: {}", conn.error()));
  // Closes the connection on every way out of the function, including the early returns below.
  struct Closer {
    pg::connect::ConnectPtr c;
    const core::Context& ctx;
    ~Closer() { c->Close(ctx); }
  } closer{*conn, ctx};

  std::string installed;
  if (auto err = (*conn)->Get(ctx, installed, kInstalledVersion)) {
    return failed(log, core::Errorw(err, "get current korvane extension version error: {}", err));
  }
  std::string library;
  if (auto err = (*conn)->Get(ctx, library, kLibraryVersion)) {
    // Only the missing function is tolerated. The library then counts as "unknown", which differs
    // from a version such as 1.0, so the update below is run.
    if (pg::connect::GetPgErrorCode(err) != kUndefinedFunction) {
      return failed(log, core::Errorw(err, "get korvane extension version from library error: {}", err));
    }
    library = "unknown";
  }
  if (installed == library) {
    log->Info("the latest version of korvane extension is already installed");
  } else {
    log->Info("update korvane extension");
    // WrapQuery can fail by itself, in which case nothing is sent to the server.
    auto sql = data.Spec.WrapQuery(kUpdateKorvane);
    if (!sql) return failed(log, core::Errorw(sql.error(), "repgroup alter extension korvane error: {}", sql.error()));
    if (auto err = (*conn)->Exec(ctx, *sql)) {
      return failed(log, core::Errorw(err, "repgroup alter extension korvane error: {}", err));
    }
  }
  processAllExtensions(ctx, **conn, group, data, log);
}

// Updates the extensions that are both shipped and installed, except korvane, which groupStep has
// dealt with. With korvane, not_installed_here and postgres_fdw shipped and only korvane and
// postgres_fdw installed, a single ALTER EXTENSION is sent, for postgres_fdw.
void Case::processAllExtensions(const core::Context& ctx, pg::connect::Connect& conn, const RepGroup& group,
                                const ClusterData& data, const logger::LoggerPtr& log) {
  std::vector<std::string> names;
  if (auto err = conn.Select(ctx, names, kInstalledExtensions)) {
    return failed(log, core::Errorw(err, "repgroup get installed extension error: {}", err));
  }
  for (const auto& name : shipped_) {
    if (name == "korvane" || std::find(names.begin(), names.end(), name) == names.end()) continue;
    // Extension names may hold characters that need quoting as an identifier, such as the hyphen
    // in uuid-ossp.
    const std::string quoted = pg::QI(name);
    auto sql = data.Spec.WrapQuery("ALTER EXTENSION " + quoted + " UPDATE");
    // Folds a failed wrap and a failed statement into one error. Either is counted, and the loop
    // goes on with the next extension.
    core::Error err = sql ? conn.Exec(ctx, *sql) : sql.error();
    if (err) {
      failed(log, core::Errorw(err, "repgroup {} alter extension {} error: {}", group.MarloName, quoted, err));
      continue;
    }
    log->Debugf("process extension {}", name);
  }
}

}  // namespace vvz::cases::upgrade
