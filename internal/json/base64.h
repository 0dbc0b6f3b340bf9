#pragma once
// Standard base64 with padding.

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vvz::json {

std::string EncodeBase64(std::string_view data);

// Line feeds and carriage returns in the text are skipped; anything else
// outside the alphabet, or misplaced padding, fails with
// "illegal base64 data at input byte N".
core::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace vvz::json
