#pragma once
// Re-indenting of JSON text as written, without decoding it: member order,
// strings and number texts stay exactly as they are.

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vvz::json {

// The text with every member and array element on a line of its own,
// nested levels indented by one more `indent`, one blank after each colon,
// and empty objects and arrays as {} and []. White space before the value
// is dropped, white space after it is kept. Text that is not one JSON value
// fails with the error Validate gives.
core::Result<std::string> Indent(std::string_view text, std::string_view indent);

}  // namespace vvz::json
