#pragma once
// Trimming text, for every module.

#include <string_view>

namespace vvz::core {

// ASCII white space: space, \t, \n, \v, \f and \r.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

// s without the characters of cutset at both ends; TrimRight only at the
// end. The result views s.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
// s without white space at both ends.
inline std::string_view TrimSpace(std::string_view s) { return Trim(s, kSpace); }

}  // namespace vvz::core
