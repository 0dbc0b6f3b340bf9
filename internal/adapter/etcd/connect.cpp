/*
 * Turns a cluster's connection settings into a ready store. The endpoint list is split, TLS files
 * are read when an endpoint needs them, and the client is dialled; only then are the retrier and
 * the store built around it. A failure to load the TLS files or to dial returns an error with its
 * own prefix and no store.
 */
#include "internal/adapter/etcd/connect.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpc/support/log.h>

#include "internal/adapter/etcd/client.h"
#include "internal/tls/tls.h"

namespace vvz::adapter::etcd {
namespace {

// Blanks around an entry are cut and empty entries are dropped: " a:1, ,b:2" gives "a:1" and
// "b:2".
std::vector<std::string> SplitEndpoints(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string ep = list.substr(start, end - start);
    auto first = ep.find_first_not_of(" \t");
    auto last = ep.find_last_not_of(" \t");
    if (first != std::string::npos) out.push_back(ep.substr(first, last - first + 1));
    start = end + 1;
  }
  return out;
}

// gRPC's informational entries are connection tracing, not the store
// client's own information: they show only when the process logs at debug.
void SetClientLogLevel(const std::string& level) {
  // The verbosity is one setting for the whole process, so the latest store opened with a logger
  // decides it for every gRPC user.
  if (level == "debug") gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
  else gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
}

}  // namespace

core::Result<TLSMaterial> LoadTLSMaterial(const std::string& certFile, const std::string& keyFile,
                                          const std::string& caFile) {
  auto config = tls::NewTLSConfig(certFile, keyFile, caFile);
  if (!config) return core::Fail(config.error());
  // gRPC reads empty roots as the system's: a CA file without a
  // certificate must not widen the trust to them.
  if (config->TrustsNothing()) return core::Fail(core::Errorf("x509: no certificate in CA file {}", caFile));
  return TLSMaterial{.RootCerts = config->RootCAsPEM(), .CertChain = config->CertChainPEM,
                     .PrivateKey = config->PrivateKeyPEM};
}

core::Result<std::shared_ptr<EtcdV3Store>> NewStoreFromConnInfo(const core::Context& ctx,
                                                                const entities::store::ClusterStoreConnInfo& info,
                                                                logger::LoggerPtr log) {
  ClientConfig config;
  config.Endpoints = SplitEndpoints(info.StoreConnInfo.Endpoints);
  config.DialTimeout = info.StoreTimeout;
  for (const auto& ep : config.Endpoints) {
    // One set of certificates serves all https endpoints, so the first one found is enough; with
    // none, the files are not even read.
    if (ep.starts_with("https")) {
      auto tls = LoadTLSMaterial(info.StoreConnInfo.CertFile, info.StoreConnInfo.Key, info.StoreConnInfo.CAFile);
      if (!tls) return core::Fail(core::Errorw(tls.error(), "failed to create store tls config: {}", tls.error()));
      config.TLS = *tls;
      break;
    }
  }
  if (log) SetClientLogLevel(log->GetLevel());
  // Joined now because config is moved into the client on the next line, and the error text below
  // still needs the list.
  std::string endpoints = fmt::format("{}", fmt::join(config.Endpoints, ","));
  auto client = Client::New(ctx, std::move(config));
  if (!client) {
    return core::Fail(
        core::Errorw(client.error(), "failed to create etcd client: endpoints {}: {}", endpoints, client.error()));
  }
  auto retrier = NewStoreRetrier(info.StoreTimeout, core::Second, static_cast<int>(info.Retries));
  return NewEtcdV3Store(*client, info.ClusterName, retrier, std::move(log))->WithSessionTimeout(info.SessionTimeout);
}

}  // namespace vvz::adapter::etcd
