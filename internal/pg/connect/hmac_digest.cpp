// libpq's SCRAM client derives the salted password of every login with
// 4096 HMAC-SHA-256 rounds and initialises each round with
// HMAC_Init_ex(ctx, key, len, EVP_sha256(), NULL). Since OpenSSL 3,
// EVP_sha256() is a descriptor without an implementation: each
// initialisation looks the implementation up by name under a lock of the
// library's default context, so logins made at once from threads of one
// process take turns on that lock (a lock of the library, not ours).
//
// This definition of HMAC_Init_ex is linked into every executable that
// links libpq and exported from it, so libpq binds to it ahead of
// libcrypto. It hands libcrypto a SHA-256 implementation fetched once;
// every other digest, and the case where the fetch failed, goes to the
// library's own HMAC_Init_ex with the caller's arguments unchanged.

#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

using HmacInitFn = int (*)(HMAC_CTX*, const void*, int, const EVP_MD*, ENGINE*);

struct Digests {
  HmacInitFn real = nullptr;
  const EVP_MD* legacy_sha256 = nullptr;
  EVP_MD* sha256 = nullptr;

  Digests() {
    // The next definition after this executable's own: libcrypto's.
    real = reinterpret_cast<HmacInitFn>(dlsym(RTLD_NEXT, "HMAC_Init_ex"));
    legacy_sha256 = EVP_sha256();
    // Kept for the life of the process (never freed: a call may come from
    // any thread up to the end).
    sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  }
};

const Digests& Get() {
  static const Digests d;  // initialised once, thread-safe
  return d;
}

}  // namespace

extern "C" int HMAC_Init_ex(HMAC_CTX* ctx, const void* key, int len, const EVP_MD* md, ENGINE* impl) {
  const Digests& d = Get();
  if (d.real == nullptr) return 0;
  if (md != nullptr && md == d.legacy_sha256 && d.sha256 != nullptr && impl == nullptr) md = d.sha256;
  return d.real(ctx, key, len, md, impl);
}
