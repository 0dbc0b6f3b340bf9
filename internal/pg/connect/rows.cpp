/*
 * Turns the current row into typed targets or plain text, and finds the server's code in an error
 * chain.
 */
#include "internal/pg/connect/rows.h"

namespace vvz::pg::connect {

core::Error Rows::ScanTargets(std::span<const Target> targets) {
  size_t n = FieldCount();
  // Checked before decoding, so three columns with two targets fail with "got 3 and 2" and no
  // target is touched.
  if (n != targets.size()) {
    return core::Errorf("number of field descriptions must equal number of destinations, got {} and {}", n,
                        targets.size());
  }
  for (size_t i = 0; i < n; ++i) {
    // Stops at the first column that fails; targets before it already hold their new values.
    if (auto err = targets[i].decode(Field(i), targets[i].ptr)) {
      return core::Errorw(err, "can't scan into dest[{}]: {}", i, err);
    }
  }
  return {};
}

core::Result<std::vector<std::optional<std::string>>> Rows::Values() {
  std::vector<std::optional<std::string>> out;
  for (size_t i = 0; i < FieldCount(); ++i) {
    DBValue v = Field(i);
    if (v.null) out.emplace_back(std::nullopt);
    else out.emplace_back(std::string(v.text));
  }
  return out;
}

std::string GetPgErrorCode(const core::Error& err) {
  if (auto pg = core::As<PgError>(err)) return pg->Code();
  return "";
}

}  // namespace vvz::pg::connect
