/*
 * Answers repair-request and keeper-name checks without keeping state beyond one compiled pattern.
 * Both repair functions settle an empty value first, then read the rest through DecodeIDs, so
 * malformed JSON fails the same way in each.
 */
#include "internal/keeper/util/util.h"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "internal/json/json.h"

namespace vvz::keeper::util {
namespace {

const RE2& KeeperIDPattern() {
  static const RE2 pattern("^[a-z0-9_]+$");
  return pattern;
}
// Compiled when the program starts, not on the first check.
[[maybe_unused]] const RE2& kCompiled = KeeperIDPattern();

// Anything but a JSON array of strings fails; the prefix tells callers which field was bad.
core::Result<std::vector<std::string>> DecodeIDs(std::string_view value) {
  std::vector<std::string> ids;
  if (auto err = json::Decode(value, ids)) {
    return core::Fail(core::Errorw(err, "unmarshal repair mode key error: {}", err));
  }
  return ids;
}

}  // namespace

core::Result<bool> CheckRepairMode(const core::Context& ctx, std::string_view value, std::string_view keeper_id) {
  (void)ctx;
  // Empty text is not valid JSON, so it must be answered before decoding.
  if (value.empty()) return false;
  auto ids = DecodeIDs(value);
  if (!ids) return core::Fail(ids.error());
  // Absence from the list means the repair is still due: "[]" gives true.
  return std::find(ids->begin(), ids->end(), keeper_id) == ids->end();
}

core::Result<std::string> UpdateRepairMode(const core::Context& ctx, std::string_view value,
                                           std::string_view keeper_id) {
  (void)ctx;
  if (value.empty()) return std::string();
  auto ids = DecodeIDs(value);
  if (!ids) return core::Fail(ids.error());
  // Returning the input rather than re-encoding it keeps its original spacing.
  if (std::find(ids->begin(), ids->end(), keeper_id) != ids->end()) return std::string(value);
  ids->emplace_back(keeper_id);
  auto encoded = json::TryEncode(*ids);
  if (!encoded) return core::Fail(core::Errorw(encoded.error(), "marshal repair mode key error: {}", encoded.error()));
  return *encoded;
}

bool IsValidKeeperName(std::string_view id) { return RE2::FullMatch(id, KeeperIDPattern()); }

}  // namespace vvz::keeper::util
