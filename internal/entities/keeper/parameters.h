#pragma once
// Parameters: the server settings an instance runs with, name to value.
// Absent (never set) and empty are different values.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vvz::entities::keeper {

using ParameterMap = std::map<std::string, std::string>;
using Parameters = std::optional<ParameterMap>;

// Deep equality: both absent, or both present with the same entries.
bool Equals(const Parameters& r, const Parameters& o);

// The names that differ between r and o: first each name of o whose value
// differs from r's or that r lacks, then each name of r that o lacks.
std::vector<std::string> Diff(const Parameters& r, const Parameters& o);

}  // namespace vvz::entities::keeper
