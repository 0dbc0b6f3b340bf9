/*
 * Takes named server parameters out of the stored shard template and hands the result to the
 * updater. Exec reads the cluster data, lets DeleteKeysFromPgParameters work on a copy of the
 * table, puts the reduced table into its own copy of the template and sends that as JSON with the
 * names, the force flag and the wait. A failure on the way returns before the updater is called,
 * so a refused name means nothing is sent. The With methods must come before Exec, which only
 * reads what they set.
 */
#include "internal/cases/config/unset/unset.h"

#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::config::unset {

const std::set<std::string>& CriticalParameters() {
  static const std::set<std::string> names{"max_connections", "max_prepared_transactions", "max_worker_processes",
                                           "default_transaction_isolation", "shared_preload_libraries"};
  return names;
}

core::Result<entities::shard::PGParameters> DeleteKeysFromPgParameters(const core::Context& ctx,
                                                                       entities::shard::PGParameters table,
                                                                       const std::vector<std::string>& names,
                                                                       const logger::LoggerPtr& log) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  for (const auto& name : names) {
    // Absence is tested before criticality, so a critical name that is not stored is skipped and
    // not refused. A name listed twice is skipped the second time, as it is already gone.
    if (!table.contains(name)) continue;
    if (CriticalParameters().contains(name)) {
      log->Errorw("Cannot unset critical parameter", "param", name);
      return core::Fail(span->SetError(core::Errorf("Cannot unset critical parameter: {}", name)));
    }
    table.erase(name);
  }
  span->AddAttrs({{"param", names}});
  return table;
}

Case::Case(ClusterStorePtr store, UpdaterPtr updater)
    : log_(logger::silent::New()), updater_(std::move(updater)), store_(std::move(store)) {}

Case& Case::WithParams(std::vector<std::string> names) {
  names_ = std::move(names);
  return *this;
}

Case& Case::WithForce(bool force) {
  force_ = force;
  return *this;
}

Case& Case::WithWait(core::Duration wait) {
  wait_ = wait;
  return *this;
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  // Ignoring null keeps the silent logger from the constructor, so log_ can be used without a
  // check.
  if (log) log_ = std::move(log);
  return *this;
}

core::Error Case::Exec(const core::Context& ctx) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (names_.empty()) {
    log_->Errorw("no parameters provided for unset operation", "error", ErrNoParams);
    return span->SetError(ErrNoParams);
  }
  auto data = set::ReadClusterData(sctx, *store_, log_);
  if (!data) return span->SetError(data.error());
  auto tmpl = data->Spec.MarloSpec;
  auto table = DeleteKeysFromPgParameters(sctx, tmpl.PGParameters.value_or(entities::shard::PGParameters{}), names_,
                                          log_);
  if (!table) {
    log_->Errorw("failed to delete keys from PgParameters", "error", table.error(), "param", names_);
    return span->SetError(table.error());
  }
  // A template that had no table keeps none, instead of gaining an empty one from the value_or
  // above.
  if (tmpl.PGParameters) tmpl.PGParameters = std::move(*table);
  auto text = json::TryEncode(tmpl);
  if (!text) {
    log_->Errorw("failed to marshal shard spec", "error", text.error());
    return span->SetError(text.error());
  }
  if (auto err = updater_->Exec(sctx, *text, force_, wait_, names_)) return span->SetError(err);
  log_->Info("unset success");
  return {};
}

std::shared_ptr<Case> NewCase(ClusterStorePtr store, UpdaterPtr updater) {
  return std::make_shared<Case>(std::move(store), std::move(updater));
}

}  // namespace vvz::cases::config::unset
