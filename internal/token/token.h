#pragma once
// Bearer tokens of the node daemons' changing requests: compact JSON Web
// Tokens signed with HMAC SHA-512, subject "vivevezazo", a short lifetime.
// The tool makes one per request with a Maker; the daemon checks it with a
// Validator. Every refusal is the same "invalid token".

#include <memory>
#include <string>
#include <string_view>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/token/keys.h"

namespace vvz::token {

inline const core::Error ErrInvalidToken = core::Sentinel("invalid token");

inline constexpr std::string_view kSubject = "vivevezazo";

class Maker {
 public:
  explicit Maker(core::Duration lifetime) : lifetime_(lifetime) {}
  // Keys other than the process's (tests, tools).
  Maker& WithKeys(std::shared_ptr<const KeyRing> keys);
  Maker& WithClock(core::Clock* clock);

  // The signed token, or "create token: <cause>".
  core::Result<std::string> CreateToken(const core::Context& ctx) const;

 private:
  core::Duration lifetime_;
  std::shared_ptr<const KeyRing> keys_;
  core::Clock* clock_ = nullptr;
};

Maker NewMaker(core::Duration lifetime);

class Validator {
 public:
  Validator& WithKeys(std::shared_ptr<const KeyRing> keys);
  Validator& WithClock(core::Clock* clock);
  // Refuses tokens that carry no "exp" claim (the daemon's routes).
  Validator& RequireExpiry();

  // No error when one of the accepted keys verifies the token and its
  // claims hold; ErrInvalidToken otherwise.
  core::Error Validate(const core::Context& ctx, std::string_view token) const;

 private:
  std::shared_ptr<const KeyRing> keys_;
  core::Clock* clock_ = nullptr;
  bool requireExpiry_ = false;
};

Validator NewValidator();

// Signs header and claims (JSON texts) with HMAC of the named algorithm
// ("HS256", "HS384", "HS512"); for tools and tests that need tokens of
// other shapes.
core::Result<std::string> Sign(std::string_view header_json, std::string_view claims_json, std::string_view alg,
                               std::string_view key);

// base64url without padding.
std::string EncodeSegment(std::string_view data);
core::Result<std::string> DecodeSegment(std::string_view text);

}  // namespace vvz::token
