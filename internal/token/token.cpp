/*
 * Makes and checks tokens of three base64url segments joined by dots: header, claims and
 * signature. Maker::CreateToken reads the clock, takes the ring's signing key and goes through
 * Sign. Validator::Validate cuts the token apart, checks shape, algorithm and claims, and then
 * computes one HMAC per accepted key until one matches. Both use the real clock and the process's
 * key ring when none was set.
 */
#include "internal/token/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/json/base64url.h"

namespace vvz::token {

namespace {

// The match is exact and case-sensitive; null means a refused algorithm, and both callers test for
// it before using a key.
const EVP_MD* Digest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

core::Result<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr)
    return core::Fail(core::New("hmac failed"));
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The clock is borrowed, so whoever set it must keep it alive as long as the Maker or Validator is
// used.
core::Time NowOf(core::Clock* clock) { return clock ? clock->Now() : core::RealClock().Now(); }

// The reference points into the ring the shared pointer holds; callers pass their own member,
// which keeps the ring alive during the call.
const KeyRing& KeysOf(const std::shared_ptr<const KeyRing>& keys) { return keys ? *keys : ProcessKeys(); }

// A numeric claim, or nullopt when absent; false when present but not a
// number.
bool NumericClaim(const nlohmann::json& claims, const char* name, std::optional<double>& out) {
  auto it = claims.find(name);
  // A JSON null counts as absent: out stays empty and the claim is not refused.
  if (it == claims.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

}  // namespace

std::string EncodeSegment(std::string_view data) { return json::EncodeBase64URL(data); }

core::Result<std::string> DecodeSegment(std::string_view text) {
  auto out = json::DecodeBase64URL(text);
  if (!out) return core::Fail(core::New("illegal base64url segment"));
  return out;
}

core::Result<std::string> Sign(std::string_view header_json, std::string_view claims_json, std::string_view alg,
                               std::string_view key) {
  const EVP_MD* md = Digest(alg);
  if (md == nullptr) return core::Fail(core::Errorf("unexpected method: {}", alg));
  // The signature covers the encoded text, so a checker can verify the received characters without
  // serialising the JSON again.
  std::string signing_input = EncodeSegment(header_json) + "." + EncodeSegment(claims_json);
  auto sig = Hmac(md, key, signing_input);
  if (!sig) return core::Fail(sig.error());
  return signing_input + "." + EncodeSegment(*sig);
}

Maker NewMaker(core::Duration lifetime) { return Maker(lifetime); }

Maker& Maker::WithKeys(std::shared_ptr<const KeyRing> keys) {
  keys_ = std::move(keys);
  return *this;
}

Maker& Maker::WithClock(core::Clock* clock) {
  clock_ = clock;
  return *this;
}

core::Result<std::string> Maker::CreateToken(const core::Context&) const {
  // A single clock reading feeds all three time claims: with a 60 s lifetime at 1700000000, iat
  // and nbf are 1700000000 and exp is 1700000060.
  core::Time now = NowOf(clock_);
  int64_t iat = now.UnixSeconds();
  int64_t exp = now.Add(lifetime_).UnixSeconds();
  auto key = KeysOf(keys_).SigningKey();
  if (!key) return core::Fail(core::Errorw(key.error(), "create token: {}", key.error()));
  nlohmann::ordered_json claims = {{"exp", exp}, {"iat", iat}, {"nbf", iat}, {"sub", kSubject}};
  // The header's alg and the third argument must agree, because Validate picks the digest from the
  // header.
  auto token = Sign(R"({"alg":"HS512","typ":"JWT"})", claims.dump(), "HS512", *key);
  if (!token) return core::Fail(core::Errorw(token.error(), "create token: {}", token.error()));
  return *token;
}

Validator NewValidator() { return Validator(); }

Validator& Validator::WithKeys(std::shared_ptr<const KeyRing> keys) {
  keys_ = std::move(keys);
  return *this;
}

Validator& Validator::WithClock(core::Clock* clock) {
  clock_ = clock;
  return *this;
}

Validator& Validator::RequireExpiry() {
  requireExpiry_ = true;
  return *this;
}

core::Error Validator::Validate(const core::Context&, std::string_view token) const {
  core::Time now = NowOf(clock_);
  // The same reading of the clock selects the day keys and judges the time claims. A ring that
  // failed to load gives the common error, so its cause does not reach the caller.
  auto keys = KeysOf(keys_).AcceptedKeys(now);
  if (!keys) return ErrInvalidToken;

  auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return ErrInvalidToken;
  auto dot2 = token.find('.', dot1 + 1);
  // Exactly two dots are allowed; a third one is refused here.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return ErrInvalidToken;
  std::string_view signing_input = token.substr(0, dot2);
  auto header_text = DecodeSegment(token.substr(0, dot1));
  auto claims_text = DecodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = DecodeSegment(token.substr(dot2 + 1));
  if (!header_text || !claims_text || !signature) return ErrInvalidToken;

  // With exceptions turned off, bad JSON comes back as a discarded value, tested below together
  // with non-object values.
  auto header = nlohmann::json::parse(*header_text, nullptr, false);
  auto claims = nlohmann::json::parse(*claims_text, nullptr, false);
  if (header.is_discarded() || !header.is_object() || claims.is_discarded() || !claims.is_object())
    return ErrInvalidToken;
  auto alg_it = header.find("alg");
  if (alg_it == header.end() || !alg_it->is_string()) return ErrInvalidToken;
  // Only the HMAC family is offered a key; anything else ("unexpected
  // method") is refused before any key is tried.
  const EVP_MD* md = Digest(alg_it->get<std::string>());
  if (md == nullptr) return ErrInvalidToken;

  std::optional<double> exp, nbf;
  if (!NumericClaim(claims, "exp", exp) || !NumericClaim(claims, "nbf", nbf)) return ErrInvalidToken;
  if (requireExpiry_ && !exp) return ErrInvalidToken;
  double now_sec = static_cast<double>(now.UnixSeconds());
  // The expiry second is already too late, while the nbf second is early enough. Fractions are
  // dropped: exp 1700000060.9 is refused from 1700000060 on.
  if (exp && now_sec >= std::floor(*exp)) return ErrInvalidToken;
  if (nbf && now_sec < std::floor(*nbf)) return ErrInvalidToken;
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string() || sub->get<std::string>() != kSubject) return ErrInvalidToken;

  for (const auto& key : *keys) {
    auto expected = Hmac(md, key, signing_input);
    if (!expected) continue;
    // Sizes must match first, since CRYPTO_memcmp reads the same number of bytes from both sides.
    // Its running time does not depend on where they differ.
    if (expected->size() == signature->size() &&
        CRYPTO_memcmp(expected->data(), signature->data(), expected->size()) == 0)
      return {};
  }
  return ErrInvalidToken;
}

}  // namespace vvz::token
