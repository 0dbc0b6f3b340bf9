#pragma once
// The SCRAM-SHA-256 verifier of a password, made on the client, so that a
// password change sends the server only what it stores
// ("SCRAM-SHA-256$<iterations>:<salt>$<stored key>:<server key>").

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vvz::pg::connect {

// A fresh random salt each call; libpq's own builder (with its SASLprep
// of the password), which needs no server.
core::Result<std::string> ScramVerifier(std::string_view password);

}  // namespace vvz::pg::connect
