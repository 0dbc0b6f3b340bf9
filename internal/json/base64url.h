#pragma once
// Base64 with the URL alphabet ("-" and "_" for "+" and "/") and without
// padding: the segments of a signed token. Decoding is strict: no padding,
// no line breaks, and the unused bits of the last sextet zero; a failure
// reads "illegal base64 data at input byte N".

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vvz::json {

std::string EncodeBase64URL(std::string_view data);
core::Result<std::string> DecodeBase64URL(std::string_view text);

}  // namespace vvz::json
