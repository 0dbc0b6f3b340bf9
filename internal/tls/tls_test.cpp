/*
 * Tests reading PEM files into a Config and what a client context built from it accepts. The
 * fixture makes two authorities, a server certificate signed by the second and a client
 * certificate signed by the first, all in memory; File writes chosen parts to disk for
 * NewTLSConfig to read. Trust is judged by a real handshake between two OpenSSL endpoints in the
 * same process, so no socket or network is needed.
 */
#include "internal/tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vvz::tls {
namespace {

namespace fs = std::filesystem;

// One certificate with its key, both as PEM text and as OpenSSL objects. Copies share the raw
// pointers, and nothing is freed here: the fixture's TearDown does it once per Pair.
struct Pair {
  std::string cert, key;
  X509* x509 = nullptr;
  EVP_PKEY* pkey = nullptr;
};

// Captures what a PEM writer puts out as a string. The writer is a plain function pointer, so the
// lambdas passed in must not capture anything.
std::string Pem(int (*write)(BIO*, void*), void* obj) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, obj);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A certificate for cn, signed by issuer (self-signed when none).
Pair MakeCert(const std::string& cn, const Pair* issuer, bool ca) {
  Pair p;
  p.pkey = EVP_EC_gen("P-256");
  p.x509 = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(p.x509, 2);
  // Shared by all calls, so no two certificates of one run have the same serial number, including
  // those from the same issuer.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(p.x509), serial++);
  // Valid from an hour ago until an hour from now, in seconds.
  X509_gmtime_adj(X509_getm_notBefore(p.x509), -3600);
  X509_gmtime_adj(X509_getm_notAfter(p.x509), 3600);
  X509_set_pubkey(p.x509, p.pkey);
  X509_NAME* name = X509_get_subject_name(p.x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(p.x509, issuer ? X509_get_subject_name(issuer->x509) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Tells the extension code who issues and who is certified; a self-signed certificate is both.
  X509V3_set_ctx(&v3, issuer ? issuer->x509 : p.x509, p.x509, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(p.x509, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  // The handshake checks the name "localhost", which has to match this entry.
  if (!ca) add(NID_subject_alt_name, "DNS:localhost");
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(p.x509, issuer ? issuer->pkey : p.pkey, EVP_sha256());
  p.cert = Pem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, p.x509);
  p.key = Pem(
      [](BIO* b, void* o) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
      },
      p.pkey);
  return p;
}

class TLSConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / fmt::format("vvz-tls-{}", getpid());
    fs::create_directories(dir_);
    ca1_ = MakeCert("ca one", nullptr, true);
    ca2_ = MakeCert("ca two", nullptr, true);
    // Signed by the second authority on purpose: a bundle reader that stopped after the first
    // certificate would make BundleOfTwoTrustsBoth fail.
    server_ = MakeCert("localhost", &ca2_, false);
    client_ = MakeCert("client", &ca1_, false);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    for (Pair* p : {&ca1_, &ca2_, &server_, &client_}) {
      X509_free(p->x509);
      EVP_PKEY_free(p->pkey);
    }
  }
  std::string File(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    std::ofstream(path) << text;
    return path.string();
  }

  // An in-memory handshake of a client with these settings against the
  // server certificate; true when the client accepts the server.
  bool ClientAcceptsServer(const Config& config) {
    auto client_ctx = NewClientContext(config);
    EXPECT_TRUE(client_ctx.has_value());
    if (!client_ctx) return false;
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server_ctx, server_.x509);
    SSL_CTX_use_PrivateKey(server_ctx, server_.pkey);
    SSL* c = SSL_new(client_ctx->get());
    SSL* s = SSL_new(server_ctx);
    // Makes the client check the server's name as well as its chain.
    SSL_set1_host(c, "localhost");
    BIO *cb, *sb;
    // Joins the two ends in memory: what one side writes, the other reads. Size 0 selects
    // OpenSSL's default buffer.
    BIO_new_bio_pair(&cb, 0, &sb, 0);
    // Each SSL object takes over its BIO, so the SSL_free calls below release the pair as well.
    SSL_set_bio(c, cb, cb);
    SSL_set_bio(s, sb, sb);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    bool ok = false;
    // Neither end can block, so they take turns: the client writes its hello and wants to read,
    // the server answers, and so on. The limit of 20 rounds keeps a stalled handshake from looping
    // forever.
    for (int i = 0; i < 20; i++) {
      int rc = SSL_do_handshake(c);
      SSL_do_handshake(s);
      if (rc == 1) {
        ok = SSL_get_verify_result(c) == X509_V_OK;
        break;
      }
      int e = SSL_get_error(c, rc);
      // Wanting to read or write only means that it is the other end's turn; anything else, such
      // as a refused certificate, ends the attempt with ok still false.
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
    }
    SSL_free(c);
    SSL_free(s);
    SSL_CTX_free(server_ctx);
    return ok;
  }

  fs::path dir_;
  Pair ca1_, ca2_, server_, client_;
};

TEST_F(TLSConfig, BundleOfTwoTrustsBoth) {
  // The text before and between the blocks has to be skipped without ending the list.
  auto ca = File("ca.pem", "leading text\n" + ca1_.cert + "between\n" + ca2_.cert);
  auto cfg = NewTLSConfig("", "", ca);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  ASSERT_TRUE(cfg->RootCAs.has_value());
  EXPECT_EQ(cfg->RootCAs->size(), 2u);
  EXPECT_FALSE(cfg->HasClientCertificate());
  EXPECT_TRUE(ClientAcceptsServer(*cfg)) << "the server's issuer is the second certificate";

  // Counter-check with the same server: without its issuer in the list the handshake must fail.
  auto only_first = NewTLSConfig("", "", File("ca1.pem", ca1_.cert));
  ASSERT_TRUE(only_first.has_value());
  EXPECT_FALSE(ClientAcceptsServer(*only_first)) << "the roots replace the system's";
}

TEST_F(TLSConfig, NoBlockTrustsNothing) {
  auto cfg = NewTLSConfig("", "", File("empty.pem", "no certificates here\n"));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->TrustsNothing());
  // TrustsNothing has to hold in practice too: the context gets an empty store and does not fall
  // back to the system's roots.
  EXPECT_FALSE(ClientAcceptsServer(*cfg));
}

TEST_F(TLSConfig, Errors) {
  // The first block is a good certificate, but the key block after it does not parse as one, and
  // that fails the whole file.
  auto key_block = NewTLSConfig("", "", File("key.pem", ca1_.cert + ca1_.key));
  ASSERT_FALSE(key_block.has_value());
  EXPECT_EQ(key_block.error().Text(), "x509: malformed certificate");

  auto missing = NewTLSConfig("", "", (dir_ / "absent.pem").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + (dir_ / "absent.pem").string() + ": no such file or directory");

  // Both keys are on the same curve, so only the comparison of the public keys can tell them
  // apart.
  auto mismatch = NewTLSConfig(File("c.pem", client_.cert), File("k.pem", server_.key), "");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Text(), "tls: private key does not match public key");

  // The certificate is fine here, so the check gets as far as the key, where no PEM block is
  // found.
  auto bad_key = NewTLSConfig(File("c2.pem", client_.cert), File("k2.pem", "junk"), "");
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().Text(), "tls: failed to find any PEM data in key input");
}

TEST_F(TLSConfig, ClientCertificateOnlyWithBothFiles) {
  auto cert = File("client.pem", client_.cert);
  auto key = File("client.key", client_.key);
  // A certificate without its key is ignored, not reported as an error.
  auto only_cert = NewTLSConfig(cert, "", "");
  ASSERT_TRUE(only_cert.has_value());
  EXPECT_FALSE(only_cert->HasClientCertificate());
  EXPECT_FALSE(only_cert->RootCAs.has_value()) << "no CA file: the system's roots";

  auto both = NewTLSConfig(cert, key, "");
  ASSERT_TRUE(both.has_value()) << both.error().Text();
  EXPECT_TRUE(both->HasClientCertificate());
  // The file's text is kept unchanged, unlike the roots, which are encoded anew.
  EXPECT_EQ(both->CertChainPEM, client_.cert);
  auto ctx = NewClientContext(*both);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
  // Shows that the certificate reached the OpenSSL context and not just the Config.
  EXPECT_NE(SSL_CTX_get0_certificate(ctx->get()), nullptr);
}

}  // namespace
}  // namespace vvz::tls
