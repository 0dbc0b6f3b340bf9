#include "internal/adapter/etcd/connect.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <grpc/support/log.h>

namespace vvz::adapter::etcd {
namespace {

core::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::Errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return core::Fail(core::Errorf("read {}: {}", path, std::strerror(errno)));
  return out.str();
}

// Every PEM block of the bundle must hold an X.509 certificate.
core::Error CheckCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  core::Error err;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    const unsigned char* p = data;
    X509* cert = d2i_X509(nullptr, &p, len);
    if (!cert) err = core::Errorf("x509: malformed certificate in PEM block {}", name ? name : "");
    X509_free(cert);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (err) break;
  }
  BIO_free(bio);
  return err;
}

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
  if (level == "debug") gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
  else gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
}

}  // namespace

core::Result<TLSMaterial> LoadTLSMaterial(const std::string& certFile, const std::string& keyFile,
                                          const std::string& caFile) {
  TLSMaterial tls;
  if (!caFile.empty()) {
    auto ca = ReadFile(caFile);
    if (!ca) return core::Fail(ca.error());
    if (auto err = CheckCertificates(*ca)) return core::Fail(err);
    tls.RootCerts = *ca;
  }
  if (!certFile.empty() && !keyFile.empty()) {
    auto cert = ReadFile(certFile);
    if (!cert) return core::Fail(cert.error());
    auto key = ReadFile(keyFile);
    if (!key) return core::Fail(key.error());
    tls.CertChain = *cert;
    tls.PrivateKey = *key;
  }
  return tls;
}

core::Result<std::shared_ptr<EtcdV3Store>> NewStoreFromConnInfo(const core::Context& ctx,
                                                                const entities::store::ClusterStoreConnInfo& info,
                                                                logger::LoggerPtr log) {
  ClientConfig config;
  config.Endpoints = SplitEndpoints(info.StoreConnInfo.Endpoints);
  config.DialTimeout = info.StoreTimeout;
  for (const auto& ep : config.Endpoints) {
    if (ep.starts_with("https")) {
      auto tls = LoadTLSMaterial(info.StoreConnInfo.CertFile, info.StoreConnInfo.Key, info.StoreConnInfo.CAFile);
      if (!tls) return core::Fail(core::Errorw(tls.error(), "failed to create store tls config: {}", tls.error()));
      config.TLS = *tls;
      break;
    }
  }
  if (log) SetClientLogLevel(log->GetLevel());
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
