/*
 * Checks the log settings and sends them as the JSON parameters of one rpc call to the chosen
 * nodes. Exec refuses a bad level or format before the rpc case is built, so nothing is sent for
 * it. The rpc case then gets its logger, hosts, call limit and poll interval before its own Exec
 * does the work. The method name is the caller's and is passed on unchanged.
 */
#include "internal/cases/daemon/set/set.h"

#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/json/json.h"
#include "internal/tracing/span.h"

namespace vvz::cases::daemon::set {

namespace {

// Compares exactly, case included: "info" matches but "INFO" does not.
bool OneOf(const std::string& v, std::initializer_list<std::string_view> list) {
  for (auto s : list)
    if (v == s) return true;
  return false;
}

}  // namespace

Case::Case(rpc::ClusterStorePtr store, rpc::ClientPtr client, std::string method, Params params,
           std::vector<std::string> nodes)
    : store_(std::move(store)),
      client_(std::move(client)),
      method_(std::move(method)),
      params_(std::move(params)),
      nodes_(std::move(nodes)) {}

CasePtr NewCase(rpc::ClusterStorePtr store, rpc::ClientPtr client, std::string method, Params params,
                std::vector<std::string> nodes) {
  return std::make_shared<Case>(std::move(store), std::move(client), std::move(method), std::move(params),
                                std::move(nodes));
}

Case& Case::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}

Case& Case::WithPollInterval(core::Duration interval) {
  interval_ = interval;
  return *this;
}

core::Error Case::Exec(const core::Context& parent) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"log_level", params_.LogLevel}, {"log_format", params_.LogFormat}});
  // An empty value skips its check, so a level can be given without a format: "debug" with no
  // format passes, while "trace" is refused.
  if (!params_.LogLevel.empty() && !OneOf(params_.LogLevel, {"debug", "warn", "info", "error"}))
    return span->SetError(core::Errorf("invalid log level: {}", core::Quote(params_.LogLevel)));
  if (!params_.LogFormat.empty() && !OneOf(params_.LogFormat, {"text", "json"}))
    return span->SetError(core::Errorf("invalid log format: {}", core::Quote(params_.LogFormat)));

  // The members are copied and not moved from, so the case still holds them after the run.
  auto call = rpc::NewCase(store_, client_, method_, json::ToJSON(params_));
  if (!call) return span->SetError(core::Errorw(call.error(), "failed to create rpc client: {}", call.error()));
  (*call)->WithLogger(log_).WithHosts(nodes_).WithCallLimit(kCallLimit).WithPollInterval(interval_);
  if (auto err = (*call)->Exec(ctx))
    return span->SetError(core::Errorw(err, "failed to set log params: {}", err));
  return {};
}

}  // namespace vvz::cases::daemon::set
