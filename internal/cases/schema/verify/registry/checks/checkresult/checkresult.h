#pragma once
// The findings the server extension's attribute checks answer with: a JSON
// array of results, each naming the checked object and listing its errors
// with the replication groups concerned.

#include <map>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/json/json.h"

namespace vvz::cases::schema::verify::checks::checkresult {

struct Errors {
  std::string Message{};
  std::vector<int> RgID{};
  std::vector<std::string> ShardNames{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("message", &Errors::Message),
                           json::Field("rgid", &Errors::RgID, json::OmitEmpty),
                           json::Field("shard_names", &Errors::ShardNames, json::OmitEmpty));
  }
  bool operator==(const Errors&) const = default;
};

struct CheckResult {
  std::string Name{};
  std::string Type{};
  std::vector<checkresult::Errors> Errors{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &CheckResult::Name), json::Field("type", &CheckResult::Type),
                           json::Field("errors", &CheckResult::Errors, json::NullWhenEmpty));
  }
  bool operator==(const CheckResult&) const = default;
};

// Decodes the extension's answer; keys the records lack are ignored.
core::Result<std::vector<CheckResult>> Parse(std::string_view text);

// A copy of the results whose errors name their groups by shard name
// instead of id; ids of no listed group are left out.
std::vector<CheckResult> ConvertRgidToShardName(const std::vector<CheckResult>& results,
                                                const entities::cluster::RepGroups& groups);

// The results that carry at least one error.
std::vector<CheckResult> WithErrors(std::vector<CheckResult> results);

}  // namespace vvz::cases::schema::verify::checks::checkresult
