#pragma once
// TLS client settings of the store connection, from PEM files: the
// authorities that verify the server and the client's own certificate.
//
//   auto cfg = tls::NewTLSConfig(cert, key, ca);
//   if (!cfg) return core::Errorw(cfg.error(), "failed to create store tls config: {}", cfg.error());
//
// The server's certificate is always verified: against RootCAs when a CA
// file was given, else against the system's trusted roots.

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vvz::tls {

struct Config {
  // Set when a CA file was given: the only trusted authorities, one PEM
  // certificate each. An empty list trusts no server at all.
  std::optional<std::vector<std::string>> RootCAs;
  // The client certificate chain and its private key (PEM), both empty
  // when no client certificate is presented.
  std::string CertChainPEM;
  std::string PrivateKeyPEM;

  bool HasClientCertificate() const { return !CertChainPEM.empty(); }
  // True when a CA file held no certificate: no server can be verified.
  // (Libraries that read empty roots as "the system's" must refuse.)
  bool TrustsNothing() const { return RootCAs && RootCAs->empty(); }
  // RootCAs joined into one PEM bundle; empty without a CA file.
  std::string RootCAsPEM() const;
};

// cert and key: the client certificate and key files (used only when both
// are given); ca: the CA bundle (every PEM block must be a certificate).
// File and parse errors are returned as they come.
core::Result<Config> NewTLSConfig(std::string_view cert_file, std::string_view key_file, std::string_view ca_file);

using SSLContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// An OpenSSL client context with these settings, peer verification on.
core::Result<SSLContextPtr> NewClientContext(const Config& config);

}  // namespace vvz::tls
