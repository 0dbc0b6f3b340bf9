#pragma once
// The dotenv reader of the defaults file: NAME=VALUE lines, "#" comments,
// an optional "export" before the name, bare, single-quoted (literal) and
// double-quoted (escapes expanded) values, and $NAME / ${NAME} references
// to names defined earlier in the same file (bare and double-quoted values
// only).

#include <map>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vvz::flagutil {

core::Result<std::map<std::string, std::string>> ParseDotenv(std::string_view text);

}  // namespace vvz::flagutil
