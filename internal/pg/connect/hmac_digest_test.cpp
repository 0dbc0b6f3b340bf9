// The executable's own HMAC_Init_ex (hmac_digest.cpp): libpq must bind to
// it, and every digest must still give the right MAC.

#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The symbol the dynamic linker gives shared libraries such as libpq is the
// one this executable defines and exports, not libcrypto's.
TEST(HmacDigestTest, ExecutableExportsTheDefinitionLibrariesBindTo) {
  void* bound = dlsym(RTLD_DEFAULT, "HMAC_Init_ex");
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound, reinterpret_cast<void*>(&HMAC_Init_ex));
  void* library = dlsym(RTLD_NEXT, "HMAC_Init_ex");
  ASSERT_NE(library, nullptr);
  EXPECT_NE(library, bound);
}

std::string Hex(const unsigned char* p, unsigned len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The MAC of data under key, initialised as libpq does: HMAC_Init_ex with a
// digest descriptor, then again with no digest and no key (same key, same
// digest) as a context's reuse does.
std::string Mac(const EVP_MD* md, const std::string& key, const std::string& data, bool reuse) {
  HMAC_CTX* c = HMAC_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  std::string hex;
  if (HMAC_Init_ex(c, key.data(), static_cast<int>(key.size()), md, nullptr) == 1 &&
      (!reuse || (HMAC_Update(c, reinterpret_cast<const unsigned char*>("junk"), 4) == 1 &&
                  HMAC_Final(c, out, &len) == 1 && HMAC_Init_ex(c, nullptr, 0, nullptr, nullptr) == 1)) &&
      HMAC_Update(c, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
      HMAC_Final(c, out, &len) == 1) {
    hex = Hex(out, len);
  }
  HMAC_CTX_free(c);
  return hex;
}

// The second test of RFC 4231 (and its SHA-1 counterpart), from several
// threads at once.
TEST(HmacDigestTest, DigestsGiveTheirKnownMacs) {
  struct Case {
    const char* name;
    const EVP_MD* md;
    const char* want;
  } cases[] = {
      {"sha256", EVP_sha256(), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"sha512", EVP_sha512(),
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6"
       "b4b636e070a38bce737"},
      {"sha1", EVP_sha1(), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
  };
  for (const auto& c : cases) {
    for (bool reuse : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reuse ? ", context reused" : ""));
      std::vector<std::string> got(8);
      std::vector<std::thread> threads;
      for (auto& g : got) {
        threads.emplace_back([&g, &c, reuse] { g = Mac(c.md, "Jefe", "what do ya want for nothing?", reuse); });
      }
      for (auto& t : threads) t.join();
      for (const auto& g : got) EXPECT_EQ(g, c.want);
    }
  }
}

}  // namespace
