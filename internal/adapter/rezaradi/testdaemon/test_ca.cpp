/*
 * Makes an authority and a server certificate with OpenSSL and leaves them, with the server's key,
 * as PEM files in a temporary directory that TestCA deletes when destroyed. Names and extensions
 * are set before each signing, because the signature covers them.
 */
#include "internal/adapter/rezaradi/testdaemon/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace vvz::adapter::rezaradi::testdaemon {

namespace {

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context supplies
// the certificates that "hash" and "keyid" are computed from. X509_add_ext stores a copy, so the
// extension is freed here.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return true;
}

X509* NewCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, so a slightly late clock still accepts it, until 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

// Writes the certificate if there is one, otherwise the key, unencrypted.
bool WritePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  return ok;
}

}  // namespace

TestCA::~TestCA() {
  if (!dir.empty()) {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir, ec);
  }
}

TestCA MakeTestCA(const std::vector<std::string>& alt_names) {
  TestCA out;
  char tmpl[] = "/tmp/rezaradi_ca_XXXXXX";
  // mkdtemp replaces the X's in place, so the template must be a writable array.
  if (!::mkdtemp(tmpl)) return out;
  std::string dir = tmpl;

  EVP_PKEY* ca_key = NewKey();
  X509* ca = NewCert(ca_key, "test authority", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must precede the server certificate, whose "keyid" extension is taken from this identifier.
  AddExt(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, "rezaradi", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  std::string sans;
  for (const auto& n : alt_names) sans += (sans.empty() ? "" : ",") + n;
  AddExt(cert, ca, NID_basic_constraints, "CA:FALSE");
  AddExt(cert, ca, NID_ext_key_usage, "serverAuth");
  AddExt(cert, ca, NID_authority_key_identifier, "keyid");
  if (!sans.empty()) AddExt(cert, ca, NID_subject_alt_name, sans);
  X509_sign(cert, ca_key, EVP_sha256());

  out.dir = dir;
  out.ca_cert = dir + "/ca.pem";
  out.server_cert = dir + "/server.pem";
  out.server_key = dir + "/server.key";
  bool ok = WritePEM(out.ca_cert, ca, nullptr) && WritePEM(out.server_cert, cert, nullptr) &&
            WritePEM(out.server_key, nullptr, key);
  X509_free(ca);
  X509_free(cert);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(key);
  // A failed write shows as an empty ca_cert; dir stays set so that the destructor still removes
  // the directory.
  if (!ok) out.ca_cert.clear();
  return out;
}

}  // namespace vvz::adapter::rezaradi::testdaemon
