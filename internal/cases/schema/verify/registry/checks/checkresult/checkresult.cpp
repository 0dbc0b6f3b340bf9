/*
 * Turns the extension's JSON answer into records, swaps group ids for shard names and drops
 * results without errors. The functions share no state and pass the records on by value.
 */
#include "internal/cases/schema/verify/registry/checks/checkresult/checkresult.h"

namespace vvz::cases::schema::verify::checks::checkresult {

core::Result<std::vector<CheckResult>> Parse(std::string_view text) {
  std::vector<CheckResult> out;
  if (auto err = json::Decode(text, out)) return core::Fail(err);
  return out;
}

std::vector<CheckResult> ConvertRgidToShardName(const std::vector<CheckResult>& results,
                                                const entities::cluster::RepGroups& groups) {
  std::vector<CheckResult> out;
  out.reserve(results.size());
  for (const auto& r : results) {
    CheckResult c{r.Name, r.Type, {}};
    for (const auto& e : r.Errors) {
      Errors converted{e.Message, {}, {}};
      // With groups 1 = s1 and 2 = s2, the ids {2, 7} become {s2}. The error is kept even if no id
      // matches, and its RgID list stays empty.
      for (int id : e.RgID) {
        auto it = groups.find(id);
        if (it != groups.end()) converted.ShardNames.push_back(it->second.MarloName);
      }
      c.Errors.push_back(std::move(converted));
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<CheckResult> WithErrors(std::vector<CheckResult> results) {
  std::erase_if(results, [](const CheckResult& r) { return r.Errors.empty(); });
  return results;
}

}  // namespace vvz::cases::schema::verify::checks::checkresult
