#pragma once

#include <string>

namespace vvz::adapter::etcd {

// PEM texts for TLS endpoints; empty texts fall back to the system roots or
// to no client certificate.
struct TLSMaterial {
  std::string RootCerts;
  std::string CertChain;
  std::string PrivateKey;
};

}  // namespace vvz::adapter::etcd
