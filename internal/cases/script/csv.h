#pragma once
// The list flags of the script command: every occurrence of the flag is one
// record of comma-separated values, read by the rules of CSV.

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vvz::cases::script {

// The fields of the first record of text. A field enclosed in double
// quotes may hold commas and line breaks, "" standing for one quote; a
// double quote inside a field not so enclosed is an error. A line break
// outside quotes ends the record (the rest is ignored); blank lines before
// it are skipped. An empty text gives no fields.
core::Result<std::vector<std::string>> ParseCSVRecord(std::string_view text);

}  // namespace vvz::cases::script
