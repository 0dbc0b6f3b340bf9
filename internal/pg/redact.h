#pragma once
// Statement texts go into logs, error messages and span attributes; the
// secrets some statements carry must not.

#include <string>
#include <string_view>

#include "internal/core/secret.h"

namespace vvz::pg {

// The statement with its secrets masked by the one masker (PASSWORD
// literals, password=... inside connection strings, URL passwords).
inline std::string RedactStatement(std::string_view sql) { return core::MaskSecrets(sql); }

}  // namespace vvz::pg
