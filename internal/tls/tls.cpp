/*
 * Turns PEM files into a Config and a Config into an OpenSSL client context. NewTLSConfig reads
 * and checks the files up front, so a broken CA bundle or a key that does not fit shows up before
 * a connection is tried. NewClientContext then works from the PEM text in the Config alone and
 * touches no CA, certificate or key file named by the caller. Helpers empty OpenSSL's per-thread
 * error queue after a failure, so an old entry is not taken for the reason of a later one.
 */
#include "internal/tls/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/core/errno_text.h"

namespace vvz::tls {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

core::Result<std::string> ReadFile(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return core::Fail(core::Errorf("open {}: {}", path, core::ErrnoText(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return core::Fail(core::Errorf("read {}: {}", path, core::ErrnoText(errno)));
  return out.str();
}

// Takes the oldest queued error, usually the root cause, and drops the rest. The fallback serves
// when OpenSSL queued nothing.
std::string OpenSSLReason(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The BIO reads text in place without copying it, so text must outlive the BIO; do not pass a
// temporary.
BioPtr MemBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

std::string ToPEM(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Every PEM block of text, whatever its label, parsed as a certificate.
core::Result<std::vector<std::string>> ParseRoots(const std::string& text) {
  // Text without a PEM block gives an empty list, not an error. Config keeps that apart from
  // having no CA file at all.
  std::vector<std::string> roots;
  auto bio = MemBio(text);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();  // no further block
      break;
    }
    const unsigned char* p = data;
    X509Ptr cert(d2i_X509(nullptr, &p, len), X509_free);
    // d2i_X509 moves p past what it parsed. If a block decodes to 503 bytes and the certificate
    // takes 500, p stops 3 short of the end and the block is refused.
    bool whole = cert && p == data + len;
    // Freed before the check so that both outcomes release the buffers; the parsed certificate
    // does not need them.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!whole) {
      ERR_clear_error();
      return core::Fail(core::New("x509: malformed certificate"));
    }
    // Encoding it anew gives each root the standard certificate label and leaves out the text
    // around it, so NewClientContext can read it back and RootCAsPEM can simply join the entries.
    roots.push_back(ToPEM(cert.get()));
  }
  return roots;
}

// Compares the key with the first certificate in cert_pem, which is the client's own; any chain
// certificates after it are not looked at here.
core::Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  auto cert_bio = MemBio(cert_pem);
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) {
    ERR_clear_error();
    return core::New("tls: failed to find any PEM data in certificate input");
  }
  auto key_bio = MemBio(key_pem);
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return core::New("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return core::New("tls: private key does not match public key");
  }
  return {};
}

}  // namespace

std::string Config::RootCAsPEM() const {
  std::string out;
  if (RootCAs)
    for (const auto& pem : *RootCAs) out += pem;
  return out;
}

core::Result<Config> NewTLSConfig(std::string_view cert_file, std::string_view key_file, std::string_view ca_file) {
  Config config;
  if (!ca_file.empty()) {
    auto text = ReadFile(ca_file);
    if (!text) return core::Fail(text.error());
    auto roots = ParseRoots(*text);
    if (!roots) return core::Fail(roots.error());
    // Set even when the list is empty: an empty list trusts nobody, while an unset one means the
    // system's roots.
    config.RootCAs = std::move(*roots);
  }
  // With only one of the two files named, neither is read and no client certificate is set.
  if (!cert_file.empty() && !key_file.empty()) {
    auto cert = ReadFile(cert_file);
    if (!cert) return core::Fail(cert.error());
    auto key = ReadFile(key_file);
    if (!key) return core::Fail(key.error());
    if (auto err = CheckKeyPair(*cert, *key)) return core::Fail(err);
    config.CertChainPEM = std::move(*cert);
    config.PrivateKeyPEM = std::move(*key);
  }
  return config;
}

core::Result<SSLContextPtr> NewClientContext(const Config& config) {
  SSLContextPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return core::Fail(core::New(OpenSSLReason("tls: cannot create context")));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // On a client this makes the handshake fail when the chain does not verify. It does not compare
  // host names; that is set per connection, with SSL_set1_host for example.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (config.RootCAs) {
    // Starts from an empty store, so the system's roots play no part once a CA file was given.
    X509_STORE* store = X509_STORE_new();
    for (const auto& pem : *config.RootCAs) {
      auto bio = MemBio(pem);
      X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
      // The store takes its own reference, so cert can still free its one. Skipping an unreadable
      // entry can only narrow the trust.
      if (cert) X509_STORE_add_cert(store, cert.get());
    }
    SSL_CTX_set_cert_store(ctx.get(), store);  // the context owns it now
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return core::Fail(core::New(OpenSSLReason("tls: cannot load the system's trusted roots")));
  }
  if (config.HasClientCertificate()) {
    auto cert_bio = MemBio(config.CertChainPEM);
    // The first certificate is the client's own. The loop below goes on reading from the same BIO,
    // so the rest become the chain in file order.
    X509Ptr leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1)
      return core::Fail(core::New(OpenSSLReason("tls: bad client certificate")));
    while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add_extra_chain_cert(ctx.get(), extra) != 1) {  // owns extra on success
        X509_free(extra);
        return core::Fail(core::New(OpenSSLReason("tls: bad client certificate chain")));
      }
    }
    // The loop ends on a failed read, which leaves an error queued even when all went well.
    ERR_clear_error();
    auto key_bio = MemBio(config.PrivateKeyPEM);
    KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    // The key comes after the certificate, so OpenSSL can refuse one that does not belong to it.
    if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
      return core::Fail(core::New(OpenSSLReason("tls: bad client key")));
  }
  return ctx;
}

}  // namespace vvz::tls
