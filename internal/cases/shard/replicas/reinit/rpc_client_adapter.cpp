/*
 * Carries a rebuild request to the node daemons through the remote-call case and logs what they
 * answer. The method, shard and time limit are fixed when the client is built; the hosts come with
 * each Reinit call, whose callback hands the results to Report.
 */
#include "internal/cases/shard/replicas/reinit/rpc_client_adapter.h"

#include <fmt/format.h>

#include "internal/core/strings.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/terminal/terminal.h"

namespace vvz::cases::shard::replicas::reinit {

namespace {

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace

ReinitClient::ReinitClient(rpc::CasePtr rpcClient) : log_(logger::silent::New()), rpcClient_(std::move(rpcClient)) {}

core::Result<ReinitClientPtr> NewReinitClient(rpc::ClusterStorePtr store, rpc::ClientPtr client,
                                              const std::string& shard) {
  auto c = rpc::NewCase(std::move(store), std::move(client), kMethodReplicaReinit,
                        json::ToJSON(ReinitParams{.ShardName = shard}));
  if (!c) return core::Fail(core::Errorw(c.error(), "failed to create rpc client: {}", c.error()));
  (*c)->WithCallLimit(kReinitCallLimit);
  return std::make_shared<ReinitClient>(*c);
}

ReinitClient& ReinitClient::WithLogger(logger::LoggerPtr log) {
  if (log) {
    log_ = log;
    rpcClient_->WithLogger(std::move(log));
  }
  return *this;
}

void ReinitClient::Report(const std::string& host, const rpc::DataRPC& result) const {
  if (!result.IsSuccess) {
    // A string is taken as it is, because dump would put it in JSON quotes; other values are
    // logged as JSON text.
    const std::string cause = result.Error.is_string() ? result.Error.get<std::string>() : result.Error.dump();
    log_->Errorf("node {} call {} status: {}", host, kMethodReplicaReinit, rpc::Failed(cause));
    return;
  }
  log_->Debugf("node {} call {} status: {}", host, kMethodReplicaReinit, terminal::ColorGreen("success"));
  ReinitCmdResult report;
  // Decode gives an error when the data does not fit. That is only logged: the call itself
  // succeeded, and Report cannot change the result of Reinit.
  if (json::Decode(json::Encode(result.Data), report)) {
    log_->Error("failed to unmarshal command result");
    return;
  }
  if (report.Done && !report.Done->empty()) log_->Debugf("{}\n", Lines(*report.Done));
  if (report.Problems && !report.Problems->empty())
    log_->Errorf("node {} problems:\n{}\n", host, Lines(*report.Problems));
}

core::Error ReinitClient::Reinit(const core::Context& ctx, const std::vector<std::string>& hosts) {
  // The callback holds this, so the client must outlive the call.
  rpcClient_->WithHosts(hosts).WithCallback(
      [this](const std::string& host, const rpc::DataRPC& result) { Report(host, result); });
  return rpcClient_->Exec(ctx);
}

}  // namespace vvz::cases::shard::replicas::reinit
