#pragma once
// Statement texts go into logs, error messages and span attributes; the
// secrets some statements carry must not.

#include <string>
#include <string_view>

namespace vvz::pg {

// The statement with password literals masked: PASSWORD '...' (role
// passwords, user-mapping options) becomes PASSWORD '******', and
// password=... inside a connection string becomes password=******.
std::string RedactStatement(std::string_view sql);

}  // namespace vvz::pg
