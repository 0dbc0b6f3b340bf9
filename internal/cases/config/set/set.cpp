/*
 * Turns "name=value" arguments into a JSON patch of server parameters and hands it to the updater.
 * Exec decodes the arguments, has the validator check them and encodes the patch before it reads
 * the cluster data, so faulty input is refused without touching the store. The updater then
 * receives the patch with a copy of the stored template.
 */
#include "internal/cases/config/set/set.h"

#include "internal/cluster/errors.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/tracing/span.h"

namespace vvz::cases::config::set {

namespace {

// Gives the map its outer key: {a: 1} is encoded as {"pgParameters": {"a": "1"}}, with the values
// as strings.
struct patch {
  PgParameters pgParameters;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("pgParameters", &patch::pgParameters)); }
};

}  // namespace

core::Result<entities::cluster::ClusterData> ReadClusterData(const core::Context& ctx, ClusterStore& store,
                                                            const logger::LoggerPtr& log) {
  auto data = store.GetClusterData(ctx);
  if (data) return data;
  // Only the "no data" error is translated; any other store error is passed on as it came.
  if (core::Is(data.error(), cluster::ErrNoData)) {
    log->Errorw("cluster not initialized", "error", ErrNotInitialized);
    return core::Fail(ErrNotInitialized);
  }
  log->Errorw("failed to get cluster data", "error", data.error());
  return core::Fail(data.error());
}

core::Result<PgParameters> DecodeParamsPairs(const std::vector<std::string>& args, const logger::LoggerPtr& log) {
  PgParameters params;
  bool faulty = false;
  for (const auto& arg : args) {
    // Only the first "=" separates, so "a=b=c" sets a to "b=c", and "a=" sets it to an empty
    // string.
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      log->Errorf("invalid parameter definition: {}", arg);
      // The loop goes on after a fault, so one run logs every bad argument. The parameters
      // gathered so far are discarded at the end.
      faulty = true;
      continue;
    }
    auto name = arg.substr(0, eq);
    if (params.contains(name)) {
      log->Errorf("dublicate parameter: {}", name);
      faulty = true;
      continue;
    }
    params.emplace(std::move(name), arg.substr(eq + 1));
  }
  if (faulty) return core::Fail(ErrFoundErrors);
  return params;
}

// The three pointers are stored unchecked and Exec dereferences them, so they must not be null.
Case::Case(ClusterStorePtr store, UpdaterPtr updater, ValidatorPtr validator)
    : log_(logger::silent::New()),
      updater_(std::move(updater)),
      store_(std::move(store)),
      validator_(std::move(validator)) {}

Case& Case::WithParams(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

core::Error Case::Exec(const core::Context& ctx) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  if (args_.empty()) {
    log_->Errorw("no parameters provided for set operation", "error", ErrNoParams);
    return span->SetError(ErrNoParams);
  }
  auto params = DecodeParamsPairs(args_, log_);
  if (!params) {
    log_->Errorw("failed to decode params", "error", params.error());
    return span->SetError(params.error());
  }
  if (auto err = validator_->ValidatePgParameters(sctx, *params)) {
    log_->Errorw("validate pg params failed", "error", err);
    return span->SetError(err);
  }
  // The patch takes a copy of the parameters, which are still needed for the log line below.
  auto text = json::TryEncode(patch{*params});
  if (!text) return span->SetError(core::Errorw(text.error(), "marshal pgParameters error: {}", text.error()));
  auto data = ReadClusterData(sctx, *store_, log_);
  if (!data) return span->SetError(data.error());
  log_->Infow("update parameters", "param", *params);
  // The updater gets a deep copy of the template, separate from the data read here, and the
  // validator once more, because the check above saw only the new parameters and not the template
  // they are applied to.
  if (auto err = updater_->Exec(sctx, *text, data->Spec.MarloSpec.DeepCopy(), validator_)) {
    log_->Errorw("failed to update cluster", "error", err);
    return span->SetError(err);
  }
  log_->Info("success set params");
  return {};
}

std::shared_ptr<Case> NewCase(ClusterStorePtr store, UpdaterPtr updater, ValidatorPtr validator) {
  return std::make_shared<Case>(std::move(store), std::move(updater), std::move(validator));
}

}  // namespace vvz::cases::config::set
